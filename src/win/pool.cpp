/*
 * Holds the work behind three user requests and the helper that moves such work to the blocking
 * pool. run_blocking starts a body there, waits for its answer and turns a thrown exception into
 * an ordinary failure. The password functions first take the pending capture by its nonce, then
 * compare it with what the caller named, and only then reach the store. Bug reports are decoded in
 * full before they are submitted, and a picked memo is read whole and checked as UTF-8.
 */
#include "win/pool.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include "platform/shell.h"
#include "runtime/runtime.h"
#include "util/base64.h"
#include "util/unicode.h"

namespace kes::win::pool {
namespace {

constexpr std::string_view kStaleNonce = "保存请求已失效（nonce 不匹配）";
constexpr std::string_view kMismatch = "保存目标与提示不一致";

std::string valid_or_empty(const std::string& text) {
  return is_valid_utf8(text) ? text : std::string();
}

}  // namespace

Result<json::Value> run_blocking(std::function<Result<json::Value>()> body,
                                 std::string_view failure_prefix) {
  // A promise can't be copied; sharing it through a pointer keeps the lambda copyable and the
  // promise alive until the task has answered.
  auto promise = std::make_shared<std::promise<Result<json::Value>>>();
  auto answer = promise->get_future();
  runtime::spawn_blocking([promise, body = std::move(body)] {
    try {
      promise->set_value(body());
    } catch (...) {
      // Without this the exception would leave the task; stored in the promise, it is thrown again
      // by get() below.
      promise->set_exception(std::current_exception());
    }
  });
  try {
    // Blocks the calling thread until the body is done. A failure the body returns passes through
    // without the prefix, which is added only to exceptions.
    return answer.get();
  } catch (const std::exception& e) {
    return fail(std::string(failure_prefix) + e.what());
  } catch (...) {
    return fail(std::string(failure_prefix) + "task failed");
  }
}

Result<json::Value> password_save(const PasswordServices& services, std::string_view nonce,
                                  std::string_view origin, std::string_view username) {
  // Taking the capture removes it, so a mismatch found below has already used it up and a second
  // try with the same nonce counts as stale. An unset function is treated like a missing capture.
  auto capture =
      services.take_pending_capture ? services.take_pending_capture(nonce) : std::nullopt;
  if (!capture) return fail(std::string(kStaleNonce));
  if (capture->origin != origin || capture->username != username)
    return fail(std::string(kMismatch));
  return services.save_entry(*capture);
}

Result<json::Value> password_never_save(const PasswordServices& services, std::string_view nonce,
                                        std::string_view origin) {
  auto capture =
      services.take_pending_capture ? services.take_pending_capture(nonce) : std::nullopt;
  if (!capture) return fail(std::string(kStaleNonce));
  if (capture->origin != origin) return fail(std::string(kMismatch));
  // The origin handed on is the capture's own, equal to the argument by now.
  return services.add_never_save(capture->origin);
}

Result<json::Value> bug_report_submit(const ReportSubmitter& submit, const ReportRequest& request) {
  std::vector<DecodedAttachment> decoded;
  for (const auto& a : request.attachments) {
    auto data = base64::decode(a.data_base64);
    // The first attachment that fails to decode ends the whole report, and its name goes into the
    // message.
    if (!data) return fail("附件「" + a.name + "」数据解码失败: " + data.error());
    decoded.push_back({a.name, std::move(*data)});
  }
  // The value_or results are temporaries that live until this call returns, so a submitter that
  // keeps these views must copy the text.
  return submit(request.severity, request.symptoms.value_or(""), request.description,
                request.page_url.value_or(""), request.sysinfo.value_or(""), std::move(decoded));
}

Result<std::optional<records::MemoFile>> memo_pick(const std::filesystem::path& memos_folder) {
  platform::FileDialog dialog;
  dialog.kind = platform::FileDialogKind::OpenFile;
  dialog.title = "打开随手记文件";
  dialog.start_folder = memos_folder;
  dialog.filters = {{"随手记文件", {"txt", "md", "html"}}, {"所有文件", {"*"}}};
  auto picked = platform::shell().file_dialog(std::move(dialog));
  if (!picked) return fail(std::move(picked).error());
  // A cancelled dialog or an empty selection is a success with no file, unlike a dialog that
  // failed.
  if (!*picked || (*picked)->empty()) return std::optional<records::MemoFile>{};
  const std::filesystem::path path = (*picked)->front();
  if (path.empty() || !path.is_absolute()) return std::optional<records::MemoFile>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("读取文件失败: " + std::string(std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("读取文件失败: " + std::string(std::strerror(errno)));
  std::string content = ss.str();
  if (!is_valid_utf8(content)) return fail("读取文件失败: stream did not contain valid UTF-8");
  records::MemoFile file;
  file.path = lossy_utf8(path.string());
  file.name = valid_or_empty(path.filename().string());
  std::string ext = valid_or_empty(path.extension().string());
  // The extension comes with its dot: ".MD" becomes "md". The empty case is kept apart because
  // substr(1) on an empty string throws.
  file.ext = ext.empty() ? ext : to_lower(std::string_view(ext).substr(1));
  file.content = std::move(content);
  return std::optional<records::MemoFile>{std::move(file)};
}

}  // namespace kes::win::pool
