// The download store's part of the application state: the download list and the engine's ids of
// this run's downloads. The part rests on the data root downloads.json lives under and the window
// table its events go to, which the application state shares with every other part.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "data/state.h"
#include "events/events.h"
#include "records/history.h"
#include "util/guarded.h"

namespace kes::mod_downloads {

// The bases are virtual: the application state is built on several such parts, and they all
// share its one data root and window table.
struct DownloadsState : virtual data::DataState, virtual events::WindowTable {
  // The download list, newest first, at most 500 items; written only by the download store and
  // by init.
  Guarded<std::vector<records::DownloadItem>> downloads;
  // The engine's id of each download this run started, by item id (never stored on disk).
  Guarded<std::map<std::string, std::uint64_t>> download_engine_ids;
};

}  // namespace kes::mod_downloads
