/*
 * Sends a user's problem report as a multipart form post over libcurl and returns the report
 * number from the server's JSON reply. Attachments can be read from disk beforehand, with a size
 * cap, and come back base64-encoded, while the report itself carries raw bytes. Submitting checks
 * the report, reduces severity and symptoms to known values, picks a boundary found in no part,
 * builds the body, posts it and then interprets the reply. The endpoint sits in one process-wide
 * slot behind a mutex, but submit_report does not read that slot: the caller passes the target in.
 */
#include "mod_bug_report/submit.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "json/json.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/unicode.h"

#ifndef KES_BUG_REPORT_URL
// With this empty default, submit_report refuses to send until its caller supplies a target with a
// base address.
#define KES_BUG_REPORT_URL ""
#endif

namespace kes::mod_bug_report {
namespace {

// The limits named Chars count UTF-8 characters, not bytes: a description of 20000 Chinese
// characters passes although it takes about 60000 bytes.
constexpr std::size_t kMaxDescriptionChars = 20000;
constexpr std::size_t kMaxSysinfoChars = 4096;
constexpr std::size_t kMaxPageUrlChars = 2048;
constexpr std::size_t kMaxFileNameChars = 200;
constexpr std::size_t kMaxReplyBytes = 10485760;
constexpr std::size_t kReplyExcerptChars = 200;

std::mutex& endpoint_mutex() {
  static std::mutex m;
  return m;
}
// Hold endpoint_mutex while using the returned reference. The initial slot has no extra CA and a
// timeout of 20000 ms.
Endpoint& endpoint_slot() {
  static Endpoint e{KES_BUG_REPORT_URL, {}, 20000};
  return e;
}

// Unicode scalar values of valid UTF-8: every byte that does not continue a sequence.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the bit pattern 10xxxxxx. In "é", the bytes C3 A9, only C3 is counted,
  // which gives 1.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The first `limit` characters of valid UTF-8.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls on the first byte of the character after the limit, so no sequence is split.
    // With limit 1, "éa" is cut at index 2 and keeps both bytes of "é".
    if (seen == limit) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// Both separators count, so a Windows path is reduced to its last part on this platform too. The
// result is a view into the argument and must not outlive it.
std::string_view after_last_separator(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

std::string system_error(int code) {
  return std::strerror(code);
}

// Closes the descriptor on every return path. Do not copy it: each copy would close the same
// descriptor.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// libcurl's global setup has to finish before the first handle is made; call_once also makes
// concurrent first callers wait for it.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// too_long records why a transfer was stopped, since libcurl itself reports only a write error.
struct ReplyBuffer {
  std::string body;
  bool too_long = false;
};

// libcurl calls this for each piece of the reply. A piece that would push the total past the cap
// is dropped whole, and returning 0 instead of its size makes libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<ReplyBuffer*>(user);
  const std::size_t n = size * count;
  if (reply->body.size() + n > kMaxReplyBytes) {
    reply->too_long = true;
    return 0;
  }
  reply->body.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HeaderDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Every trailing slash is removed, so a base address gives the same result with or without them.
std::string report_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(kReportPath);
}

// Looks at the values as build_multipart_body will write them, including the cleaned file names,
// so severity and symptoms must be normalized before this is called.
bool occurs_in_parts(const Report& report, std::string_view boundary) {
  for (std::string_view text :
       {std::string_view(report.severity), std::string_view(report.symptoms),
        std::string_view(report.description), std::string_view(report.page_url),
        std::string_view(report.sysinfo)})
    if (text.find(boundary) != std::string_view::npos) return true;
  for (const auto& a : report.attachments) {
    const std::string_view data(reinterpret_cast<const char*>(a.data.data()), a.data.size());
    if (data.find(boundary) != std::string_view::npos ||
        part_file_name(a.name).find(boundary) != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

// Returns a copy made under the lock, so a later set_endpoint does not change what the caller
// holds.
Endpoint endpoint() {
  std::lock_guard lock(endpoint_mutex());
  return endpoint_slot();
}

void set_endpoint(Endpoint e) {
  std::lock_guard lock(endpoint_mutex());
  endpoint_slot() = std::move(e);
}

Result<records::AttachmentFile> bug_attachment_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("读取文件失败: " + system_error(errno));
  FdCloser closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail("读取文件失败: " + system_error(errno));
  // The size is known before any byte is read: a huge file never reaches memory.
  const auto too_big = [] {
    return fail("文件超过 10MB（上限 " + std::to_string(kMaxAttachmentBytes) + " 字节）");
  };
  // st_size describes the content only for regular files; for pipes and devices the check inside
  // the read loop is the one that applies.
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > kMaxAttachmentBytes)
    return too_big();
  std::string content;
  if (S_ISREG(info.st_mode)) content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal arrived before any data was read, so the read is simply repeated.
      if (errno == EINTR) continue;
      return fail("读取文件失败: " + system_error(errno));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // A file that grew while it was read, or one whose size the system does not tell.
    if (content.size() > kMaxAttachmentBytes) return too_big();
  }
  // Refused here already because check_report rejects attachments without data.
  if (content.empty()) return fail("文件为空，无法作为附件");
  records::AttachmentFile file;
  // The temporary path string lives until the end of this statement, so the view into it is copied
  // in time.
  file.name = std::string(after_last_separator(path.string()));
  // The size is that of the raw file, not of the longer base64 text.
  file.size = content.size();
  file.dataBase64 = base64::encode(content);
  return file;
}

// Returns the first problem found. Severity and symptoms are not checked, because submit_report
// replaces unknown values instead of rejecting them. White space is ignored only for the emptiness
// test; it still counts towards the length.
Result<void> check_report(const Report& report) {
  if (trim_white_space(report.description).empty()) return fail("问题描述不能为空");
  if (char_count(report.description) > kMaxDescriptionChars)
    return fail("问题描述过长（上限 " + std::to_string(kMaxDescriptionChars) + " 字符）");
  if (char_count(report.sysinfo) > kMaxSysinfoChars) return fail("系统信息过长");
  if (char_count(report.page_url) > kMaxPageUrlChars) return fail("页面地址过长");
  if (report.attachments.size() > kMaxAttachments)
    return fail("附件数量超限（最多 " + std::to_string(kMaxAttachments) + " 个）");
  for (const auto& a : report.attachments)
    if (a.data.empty() || a.data.size() > kMaxAttachmentBytes)
      return fail("附件大小超限（单个最多 10MB）");
  return {};
}

// Only the exact text "major" is kept; an empty or unknown value becomes "minor".
std::string normalize_severity(std::string_view severity) {
  return severity == "major" ? "major" : "minor";
}

// Pieces must match exactly and are not trimmed: "crash, white" keeps only "crash", because the
// second piece starts with a space. Order and repeats are preserved, and empty input gives an
// empty list.
std::vector<std::string> normalize_symptoms(std::string_view symptoms) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = symptoms.find(',', start);
    const std::string_view piece = symptoms.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (piece == "crash" || piece == "unresponsive" || piece == "white") kept.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return kept;
}

// The name ends up inside a quoted header value, where a quote or line break would end it early,
// so those characters are dropped. The length cut comes last and thus counts only characters that
// are really sent.
std::string part_file_name(std::string_view name) {
  std::string cleaned;
  for (char c : after_last_separator(name))
    if (c != '\0' && c != '\r' && c != '\n' && c != '"') cleaned.push_back(c);
  return std::string(first_chars(cleaned, kMaxFileNameChars));
}

// Letters, digits and dashes may stand unquoted in the Content-Type header, which is how
// submit_report writes the boundary.
std::string make_boundary() {
  return "----Kestrova" + random_hex(16);
}

std::string build_multipart_body(std::string_view boundary, const Report& report) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"app_version", "0.1.3"},
      {"severity", report.severity},
      {"symptoms", report.symptoms},
      {"description", report.description},
      {"page_url", report.page_url},
      {"sysinfo", report.sysinfo},
      {"honeypot", ""}};
  // Only an estimate for the reserve. The fixed text takes 49 bytes per field and 109 per
  // attachment, so the allowances of 64 and 128 cover it and large attachments are not copied
  // again as the body grows.
  std::size_t size = 64;
  for (const auto& [name, value] : texts) size += boundary.size() + name.size() + value.size() + 64;
  for (const auto& a : report.attachments)
    size += boundary.size() + a.name.size() + a.data.size() + 128;
  std::string body;
  body.reserve(size);
  // The line break that ends each part belongs to the delimiter after it, so receivers do not
  // count it as part of the value.
  const auto delimiter = [&] {
    body += "--";
    body += boundary;
    body += "\r\n";
  };
  for (const auto& [name, value] : texts) {
    delimiter();
    body += "Content-Disposition: form-data; name=\"";
    body += name;
    body += "\"\r\n\r\n";
    body += value;
    body += "\r\n";
  }
  for (const auto& a : report.attachments) {
    delimiter();
    body += "Content-Disposition: form-data; name=\"files[]\"; filename=\"";
    body += part_file_name(a.name);
    body += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    // The explicit length keeps zero bytes in binary attachments.
    body.append(reinterpret_cast<const char*>(a.data.data()), a.data.size());
    body += "\r\n";
  }
  // The two dashes after the boundary mark the end of the whole body.
  body += "--";
  body += boundary;
  body += "--\r\n";
  return body;
}

Result<std::string> read_reply(long status, std::string_view raw) {
  // Invalid bytes are replaced first, because first_chars and the error texts rely on valid UTF-8.
  const std::string body = lossy_utf8(raw);
  if (status >= 400) {
    const std::string_view excerpt = first_chars(body, kReplyExcerptChars);
    if (excerpt.empty()) return fail("服务器错误（HTTP " + std::to_string(status) + "）");
    return fail("服务器错误（HTTP " + std::to_string(status) + "）：" + std::string(excerpt));
  }
  auto parsed = json::parse(body);
  if (!parsed) return fail("服务器响应格式异常");
  if (parsed->is_object()) {
    const json::Value* ok = parsed->find("ok");
    // Only a JSON true counts as success; 1 or "true" falls through to the error branch. Success
    // without a non-empty report_id is still a failure, as the caller would have no number to
    // show.
    if (ok && ok->is_bool() && ok->as_bool()) {
      const json::Value* id = parsed->find("report_id");
      if (id && id->is_string() && !id->as_string().empty()) return id->as_string();
      return fail("服务器未返回报告编号");
    }
    const json::Value* error = parsed->find("error");
    if (error && error->is_string()) return fail(error->as_string());
  }
  return fail("服务器拒绝提交");
}

// Takes the report by value because severity and symptoms are rewritten in place before the body
// is built. The checks run first, so a faulty report is named even when no address is configured.
Result<std::string> submit_report(Report report, const Endpoint& target) {
  KES_TRY(check_report(report));
  report.severity = normalize_severity(report.severity);
  std::string symptoms;
  for (const auto& s : normalize_symptoms(report.symptoms)) {
    if (!symptoms.empty()) symptoms += ',';
    symptoms += s;
  }
  report.symptoms = std::move(symptoms);
  if (target.base_url.empty()) return fail("网络请求失败：报告服务地址未配置");

  // A boundary that occurs inside a part would cut it there: draw again.
  std::string boundary = make_boundary();
  while (occurs_in_parts(report, boundary)) boundary = make_boundary();
  // libcurl does not copy the data given through CURLOPT_POSTFIELDS, so this string must stay
  // alive and unchanged until the transfer ends.
  const std::string body = build_multipart_body(boundary, report);

  curl_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("网络请求失败：curl_easy_init failed");
  const std::string url = report_url(target.base_url);
  std::unique_ptr<curl_slist, HeaderDeleter> headers(curl_slist_append(
      nullptr, ("Content-Type: multipart/form-data; boundary=" + boundary).c_str()));
  // The body goes at once, without waiting for a "100 Continue" first.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  // Starts out empty so that the code after the transfer can tell whether libcurl wrote a detailed
  // message.
  char error_buffer[CURL_ERROR_SIZE] = {};
  ReplyBuffer reply;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Reports leave over https only, redirects included.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // The limit covers the entire transfer, including the upload of the attachments.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, target.timeout_ms);
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!target.extra_ca.empty()) {
    // The extra CA is trusted beside the system store, not instead of it.
    curl_easy_setopt(c, CURLOPT_CAINFO, target.extra_ca.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  // Without an explicit size libcurl would measure the body with strlen and stop at the first zero
  // byte of an attachment.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode code = curl_easy_perform(c);
  // Stays 0 when no response arrived, which the branch below uses to tell a broken reply from a
  // failed request.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    const std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    if (reply.too_long)
      return fail("读取服务器响应失败: 响应超过 " + std::to_string(kMaxReplyBytes) + " 字节");
    // A reply that began and broke off is a failed read; anything earlier is a failed request.
    if (status != 0 && (code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE ||
                        code == CURLE_OPERATION_TIMEDOUT))
      return fail("读取服务器响应失败: " + text);
    return fail("网络请求失败：" + text);
  }
  // HTTP error statuses get here too, because libcurl counts them as completed transfers unless
  // told otherwise.
  return read_reply(status, reply.body);
}

}  // namespace kes::mod_bug_report
