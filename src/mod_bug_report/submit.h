// Bug reports: reading an attachment, checking a report, building its multipart body and posting
// it to the report service, then reading the service's answer. Nothing of a report is kept.
//
// Every function may run on any thread; submit_report blocks for the network exchange (at most the
// endpoint's time limit) and belongs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/bug_report.h"
#include "util/result.h"

namespace kes::mod_bug_report {

inline constexpr std::uint64_t kMaxAttachmentBytes = 10485760;
inline constexpr std::size_t kMaxAttachments = 20;
inline constexpr std::string_view kReportPath = "/bugs/bugs-report.php";

// Where reports go: an https base address (the report path is appended), an optional extra CA
// file trusted besides the system store, and the one time limit of the whole exchange.
struct Endpoint {
  std::string base_url;
  std::filesystem::path extra_ca;
  long timeout_ms = 20000;
};
// The build's endpoint (KES_BUG_REPORT_URL), unless a harness replaced it for its run.
Endpoint endpoint();
void set_endpoint(Endpoint endpoint);

// The file as an attachment: its name, size and Base64 content; files over 10 MiB are refused
// before they are read.
Result<records::AttachmentFile> bug_attachment_read(const std::filesystem::path& path);

struct Attachment {
  std::string name;
  std::vector<std::uint8_t> data;
};
struct Report {
  std::string severity;
  std::string symptoms;
  std::string description;
  std::string page_url;
  std::string sysinfo;
  std::vector<Attachment> attachments;
};

// The first failed check's text, in the order the service expects them.
Result<void> check_report(const Report& report);
std::string normalize_severity(std::string_view severity);
std::vector<std::string> normalize_symptoms(std::string_view symptoms);
// The name a file part carries: after the last "/" or "\", without NUL, CR, LF and '"', at most
// 200 characters.
std::string part_file_name(std::string_view name);
// "----Kestrova" and 32 random hex digits.
std::string make_boundary();
// The seven text parts (values as given; severity and symptoms already normalised), then one part
// per attachment.
std::string build_multipart_body(std::string_view boundary, const Report& report);

// Checks, sends and reads the answer; the report id or the user's error text. The report is
// taken over (normalised in place), so that its attachments are held once beside the body.
Result<std::string> submit_report(Report report, const Endpoint& endpoint);
// The service's answer turned into the report id or an error text (status and body as received).
Result<std::string> read_reply(long status, std::string_view body);

}  // namespace kes::mod_bug_report
