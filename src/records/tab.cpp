#include "records/tab.h"

namespace kes::records {

Result<AnchorRequest> read_anchor_request_arg(const json::CallArgs& args,
                                              std::string_view command) {
  return json::arg<AnchorRequest>(args, command, "req");
}

}  // namespace kes::records
