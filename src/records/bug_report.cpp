/*
 * Reads the `attachments` argument into typed records, leaving the shape check and its error to
 * json::arg.
 */
#include "records/bug_report.h"

namespace kes::records {

Result<std::vector<BugAttachmentDto>> read_bug_attachments_arg(const json::CallArgs& args,
                                                               std::string_view command) {
  return json::arg<std::vector<BugAttachmentDto>>(args, command, "attachments");
}

}  // namespace kes::records
