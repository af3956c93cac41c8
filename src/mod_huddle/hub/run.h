// The hub task, its listener and the connection tasks (private to the module; includes Boost).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "mod_huddle/hub/hub_state.h"

namespace kes::mod_huddle::hub {

// Starts the run loop and the listener on `acceptor` (already listening); returns at once.
HubHandle spawn(boost::asio::ip::tcp::acceptor acceptor, RoomContext room, std::uint16_t port);

}  // namespace kes::mod_huddle::hub
