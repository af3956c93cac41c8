// The part of the application state that the data module owns: the data root in use. The
// application's state record is built on it, so every caller passes its state as it is.
#pragma once

#include <filesystem>
#include <optional>

#include "util/guarded.h"

namespace kes::data {

struct DataState {
  // The data root in use (canonical), once settled; empty means the default root.
  Guarded<std::optional<std::filesystem::path>> data_root;
};

}  // namespace kes::data
