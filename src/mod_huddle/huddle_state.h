// The huddle rooms' part of the application state: the running rooms. The part rests on the data
// root the rooms' files live under, which the application state shares with every other part.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "data/state.h"
#include "util/guarded.h"

namespace kes::mod_huddle {

struct HuddleSession;

// The base is virtual: the application state is built on several such parts, and they all share
// its one data root.
struct HuddleState : virtual data::DataState {
  // Running huddle rooms by number: the rooms this node hosts and the ones it joined.
  Guarded<std::map<std::string, std::shared_ptr<HuddleSession>>> huddle_groups;
};

}  // namespace kes::mod_huddle
