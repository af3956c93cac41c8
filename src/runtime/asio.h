// The runtime's Asio objects, for modules that run their own network I/O on the workers (the huddle
// hub and peers). Includes Boost; keep it out of public headers.
#pragma once

#include <boost/asio/io_context.hpp>

namespace kes::runtime {

// The workers' io_context; starts the runtime on first use.
boost::asio::io_context& io_context();

}  // namespace kes::runtime
