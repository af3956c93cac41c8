// Bodies that asynchronous commands run on the blocking pool: answering a save-password prompt,
// submitting a bug report with its attachments, and picking a memo file. The stores they reach
// are passed in, so the vault, bug-report and memo modules bind the commands to their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "records/files.h"
#include "util/result.h"

namespace kes::win::pool {

// Runs `body` on the blocking pool and waits for it. A task that fails on its own (it threw)
// answers `failure_prefix` followed by the runtime's description.
Result<json::Value> run_blocking(std::function<Result<json::Value>()> body,
                                 std::string_view failure_prefix);

inline constexpr std::string_view kPasswordSaveFailure = "保存任务执行失败: ";
inline constexpr std::string_view kNeverSaveFailure = "任务执行失败: ";
inline constexpr std::string_view kReportFailure = "报告提交任务执行失败: ";
inline constexpr std::string_view kMemoPickFailure = "文件选择对话框失败: ";

// The login a page submitted, waiting for the user's answer to the save prompt.
struct PendingCapture {
  std::string nonce;
  std::string origin;
  std::string username;
  std::string password;
  std::optional<std::string> page_url;
};

struct PasswordServices {
  // Removes and answers the pending capture only when its nonce equals `nonce`.
  std::function<std::optional<PendingCapture>(std::string_view nonce)> take_pending_capture;
  std::function<Result<json::Value>(const PendingCapture&)> save_entry;
  std::function<Result<json::Value>(std::string_view origin)> add_never_save;
};

// The password always comes from the capture, never from the page.
Result<json::Value> password_save(const PasswordServices& services, std::string_view nonce,
                                  std::string_view origin, std::string_view username);
Result<json::Value> password_never_save(const PasswordServices& services, std::string_view nonce,
                                        std::string_view origin);

struct ReportAttachment {
  std::string name;
  std::string data_base64;
};
struct DecodedAttachment {
  std::string name;
  std::vector<std::uint8_t> data;
};
struct ReportRequest {
  std::string severity;
  std::optional<std::string> symptoms;
  std::string description;
  std::optional<std::string> page_url;
  std::optional<std::string> sysinfo;
  std::vector<ReportAttachment> attachments;
};
using ReportSubmitter = std::function<Result<json::Value>(
    std::string_view severity, std::string_view symptoms, std::string_view description,
    std::string_view page_url, std::string_view sysinfo, std::vector<DecodedAttachment>)>;
// Every attachment decodes (strict base64) before anything is sent.
Result<json::Value> bug_report_submit(const ReportSubmitter& submit, const ReportRequest& request);

// The native open dialog over the memos folder; nothing when cancelled. `path` is the chosen path
// with invalid bytes replaced, `name` and `ext` (lower-cased) are empty when they are not text.
Result<std::optional<records::MemoFile>> memo_pick(const std::filesystem::path& memos_folder);

}  // namespace kes::win::pool
