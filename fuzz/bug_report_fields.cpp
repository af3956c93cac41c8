// Bug-report fields on any bytes: the checks and the normalising answer, a part's file name is one
// plain name, and the multipart body holds exactly its seven text parts and one part per
// attachment, each header on its own lines and each value as given.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mod_bug_report/submit.h"

namespace br = kes::mod_bug_report;

namespace {

// The fields, split at each 0xFF byte: severity, symptoms, description, page address, system
// information, then a name and the data of each attachment.
br::Report report_of(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t at; (at = text.find('\xff')) != std::string_view::npos;) {
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.push_back(text);
  pieces.resize(std::max<std::size_t>(pieces.size(), 5));
  br::Report r{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2]),
               std::string(pieces[3]), std::string(pieces[4]), {}};
  for (std::size_t i = 5; i + 1 < pieces.size() && r.attachments.size() < 25; i += 2) {
    r.attachments.push_back(
        {std::string(pieces[i]),
         std::vector<std::uint8_t>(pieces[i + 1].begin(), pieces[i + 1].end())});
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  br::Report report = report_of(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)br::check_report(report);
  const std::string severity = br::normalize_severity(report.severity);
  if (severity != "major" && severity != "minor") std::abort();
  for (const auto& s : br::normalize_symptoms(report.symptoms))
    if (s != "crash" && s != "unresponsive" && s != "white") std::abort();
  for (const auto& a : report.attachments)
    if (br::part_file_name(a.name).find_first_of(std::string_view("/\\\r\n\"\0", 6)) !=
        std::string::npos)
      std::abort();

  const std::string boundary = br::make_boundary();
  const std::string body = br::build_multipart_body(boundary, report);
  const std::string delimiter = "--" + boundary;
  std::vector<std::string_view> parts;
  std::string_view rest = body;
  if (!rest.starts_with(delimiter)) std::abort();
  rest.remove_prefix(delimiter.size());
  for (std::size_t at; (at = rest.find(delimiter)) != std::string_view::npos;) {
    parts.push_back(rest.substr(0, at));
    rest.remove_prefix(at + delimiter.size());
  }
  if (rest != "--\r\n" || parts.size() != 7 + report.attachments.size()) std::abort();
  const std::string_view values[] = {report.severity, report.symptoms, report.description,
                                     report.page_url, report.sysinfo};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (!part.starts_with("\r\n") || !part.ends_with("\r\n")) std::abort();
    part = part.substr(2, part.size() - 4);
    const std::size_t end = part.find("\r\n\r\n");
    if (end == std::string_view::npos) std::abort();
    const std::string_view header = part.substr(0, end);
    const std::string_view value = part.substr(end + 4);
    // One line for a text part, two for a file: a name can add none.
    const auto breaks = static_cast<std::size_t>(std::count(header.begin(), header.end(), '\n'));
    const auto returns = static_cast<std::size_t>(std::count(header.begin(), header.end(), '\r'));
    const bool file = i >= 7;
    if (breaks != (file ? 1u : 0u) || returns != breaks) std::abort();
    if (i >= 1 && i <= 5 && value != values[i - 1]) std::abort();
    if (file) {
      const auto& bytes = report.attachments[i - 7].data;
      if (value != std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
        std::abort();
    }
  }
  return 0;
}
