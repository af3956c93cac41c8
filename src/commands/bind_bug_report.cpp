// The bug-report commands. Reading an attachment and submitting a report touch files and the
// network, so both run on the blocking pool and reply from there.
#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "mod_bug_report/submit.h"
#include "mod_bug_report/window.h"
#include "runtime/runtime.h"
#include "win/pool.h"

namespace kes::commands {

namespace {

// Connects the bug-report page to the code that opens its window, reads attachments and sends the
// report. A submission goes in two steps: the handler packs the page's fields and Base64
// attachments into a ReportRequest, then win::pool::bug_report_submit gets that request together
// with submit_decoded, which takes the attachments in decoded form. submit_decoded builds an
// owning Report, submits it and answers with an object holding reportId, or with the submission's
// own error.
Result<json::Value> submit_decoded(std::string_view severity, std::string_view symptoms,
                                   std::string_view description, std::string_view page_url,
                                   std::string_view sysinfo,
                                   std::vector<win::pool::DecodedAttachment> decoded) {
  mod_bug_report::Report report{std::string(severity),    std::string(symptoms),
                                std::string(description), std::string(page_url),
                                std::string(sysinfo),     {}};
  report.attachments.reserve(decoded.size());
  // Moved, not copied, since attachments can be large. The elements left in decoded are spent, and
  // the clear below drops them before the submission starts.
  for (auto& a : decoded) report.attachments.push_back({std::move(a.name), std::move(a.data)});
  decoded.clear();
  auto id = mod_bug_report::submit_report(std::move(report), mod_bug_report::endpoint());
  if (!id) return fail(std::move(id).error());
  json::Object receipt;
  receipt.set("reportId", json::Value(std::move(*id)));
  return json::Value(std::move(receipt));
}

}  // namespace

Result<void> bind_bug_report() {
  using app::app_state;
  KES_TRY(bind<cmd::bug_report_open>([](const CallContext&, cmd::bug_report_open::Args a) {
    mod_bug_report::bug_report_open(app_state(), std::move(a.url));
    return reply_null();
  }));
  KES_TRY(bind<cmd::bug_report_take_payload>(
      [](const CallContext&, cmd::bug_report_take_payload::Args) {
        return reply_of(mod_bug_report::bug_report_take_payload(app_state()));
      }));
  KES_TRY(bind_deferred<cmd::bug_attachment_read>(
      [](const CallContext&, cmd::bug_attachment_read::Args a, ReplyFn reply) {
        // The handler returns without waiting for this work, so the lambda must own both the path
        // and the reply; a reference to either could dangle.
        runtime::spawn_blocking([path = std::move(a.path), reply = std::move(reply)] {
          reply(reply_of(mod_bug_report::bug_attachment_read(path)));
        });
      }));
  KES_TRY(bind<cmd::bug_report_submit>([](const CallContext&, cmd::bug_report_submit::Args a) {
    win::pool::ReportRequest request;
    request.severity = std::move(a.severity);
    request.symptoms = std::move(a.symptoms);
    request.description = std::move(a.description);
    request.page_url = std::move(a.pageUrl);
    request.sysinfo = std::move(a.sysinfo);
    for (auto& attachment : a.attachments)
      request.attachments.push_back({std::move(attachment.name), std::move(attachment.dataBase64)});
    // The lambda borrows request from this stack frame, so it must not run after the handler has
    // returned. A deferred version would have to move request into the lambda.
    return reply_of(win::pool::run_blocking(
        [&request] { return win::pool::bug_report_submit(&submit_decoded, request); },
        win::pool::kReportFailure));
  }));
  return {};
}

}  // namespace kes::commands
