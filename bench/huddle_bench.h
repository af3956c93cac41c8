// What the huddle benchmarks share: the room their hub hosts, with fresh keys.
#pragma once

#include "mod_huddle/crypto.h"
#include "mod_huddle/hosting.h"

namespace kes::bench {

inline mod_huddle::HubStartArgs bench_room() {
  mod_huddle::HubStartArgs args;
  args.huddle_no = "12345678";
  args.name = "bench";
  args.owner_nick = "owner";
  args.salt = "AAECAwQFBgcICQoLDA0ODw==";
  args.admission_key = mod_huddle::crypto::random_key();
  args.transport_key = mod_huddle::crypto::random_key();
  return args;
}

}  // namespace kes::bench
