/*
 * Reads the `req` argument of the two image commands, handing the command's name to json::arg
 * along with the arguments.
 */
#include "records/image.h"

namespace kes::records {

Result<ImageWriteReq> read_image_write_req_arg(const json::CallArgs& args,
                                               std::string_view command) {
  return json::arg<ImageWriteReq>(args, command, "req");
}

Result<ImageEditReq> read_image_edit_req_arg(const json::CallArgs& args, std::string_view command) {
  return json::arg<ImageEditReq>(args, command, "req");
}

}  // namespace kes::records
