// History, download, page-source and certificate records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/db.h"
#include "json/json.h"

namespace kes::records {

// Filled from a database row by history_entry_from_row, which takes the members by the order of
// the selected columns, so a change to the select has to be made there too.
struct HistoryEntry {
  std::int64_t id = 0;
  std::string url;
  std::string title;
  std::string kind;
  std::int64_t created_at = 0;

  static constexpr std::string_view json_name = "HistoryEntry";
  static constexpr auto json_fields() {
    using namespace json;
    // Each JSON key is a string of its own beside a member pointer: renaming a member leaves the
    // JSON as it is, while changing the string changes what pages receive.
    return std::tuple{field("id", &HistoryEntry::id), field("url", &HistoryEntry::url),
                      field("title", &HistoryEntry::title), field("kind", &HistoryEntry::kind),
                      field("created_at", &HistoryEntry::created_at)};
  }
};

// `total` is a number of its own and nothing here ties it to items.size(), so the code that fills
// a page sets both. A page of 20 items may carry a total of 500.
struct HistoryPage {
  std::int64_t total = 0;
  std::vector<HistoryEntry> items;

  static constexpr std::string_view json_name = "HistoryPage";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("total", &HistoryPage::total), field("items", &HistoryPage::items)};
  }
};

// download_list replies write items directly; downloads.json and the tab://download-updated
// payload carry them through the in-memory road (sorted keys: created_at first).
struct DownloadItem {
  std::string id;
  std::string url;
  std::string filename;
  std::string destination;
  // Three states: no value, true and false. Testing the optional itself only tells whether a
  // result is present, so a failed download (false) still passes `if (success)`; the value has to
  // be read with *success.
  std::optional<bool> success;
  // No value differs from 0, which is a size that is present and happens to be zero bytes.
  std::optional<std::uint64_t> size;
  std::int64_t created_at = 0;
  std::optional<bool> interrupted;
  std::optional<std::string> win_id;

  static constexpr std::string_view json_name = "DownloadItem";
  static constexpr auto json_fields() {
    using namespace json;
    // downloads.json is read back through these same keys, so changing one also affects lists
    // already saved on disk.
    return std::tuple{field("id", &DownloadItem::id),
                      field("url", &DownloadItem::url),
                      field("filename", &DownloadItem::filename),
                      field("destination", &DownloadItem::destination),
                      field("success", &DownloadItem::success),
                      field("size", &DownloadItem::size),
                      field("created_at", &DownloadItem::created_at),
                      field("interrupted", &DownloadItem::interrupted),
                      field("win_id", &DownloadItem::win_id)};
  }
};

// Nothing here keeps `byte_end` in step with `text`; whoever fills a slice sets both. It counts
// bytes, not characters: in UTF-8 an "é" takes two.
struct SourceSlice {
  std::string text;
  std::uint64_t byte_end = 0;

  static constexpr std::string_view json_name = "SourceSlice";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("text", &SourceSlice::text), field("byte_end", &SourceSlice::byte_end)};
  }
};

// Describes a source without carrying its text. Both counts are 64-bit and start at 0, so a
// default record looks the same as one for an empty source.
struct SourceMeta {
  std::string url;
  std::string mode;  // "source" or "dom"
  std::uint64_t byte_len = 0;
  std::uint64_t line_count = 0;

  static constexpr std::string_view json_name = "SourceMeta";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("url", &SourceMeta::url), field("mode", &SourceMeta::mode),
                      field("byte_len", &SourceMeta::byte_len),
                      field("line_count", &SourceMeta::line_count)};
  }
};

// A file of the page-source cache, as log_cleanup_list's `temp` lists it. Always carried through
// the in-memory road: keys come out as modified, path, size.
struct CleanupFile {
  std::string path;
  std::uint64_t size = 0;      // bytes
  std::uint64_t modified = 0;  // seconds since the Unix epoch

  static constexpr std::string_view json_name = "CleanupFile";
  // Puts this type on the in-memory road wherever it is written. Written directly, its keys would
  // follow json_fields: path, size, modified. DownloadItem has no such flag and gets sorted keys
  // only where the caller converts it first, as download_list_file_text does.
  static constexpr bool json_through_value = true;
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("path", &CleanupFile::path), field("size", &CleanupFile::size),
                      field("modified", &CleanupFile::modified)};
  }
};

// Member names are in camel case here, unlike the other records of this header, and equal their
// JSON keys. Lists stand empty when there is nothing to show, while the optional members tell an
// absent value from an empty one.
struct CertInfo {
  std::string subject;
  std::string issuer;
  std::string subjectDn;
  std::string issuerDn;
  std::uint32_t version = 0;
  // Both validity bounds are kept as text, so comparing them with the current time needs parsing
  // first.
  std::string notBefore;
  std::string notAfter;
  std::string sha256;
  std::string sha1;
  std::string serial;
  std::string signatureAlgorithm;
  std::string keyAlgorithm;
  std::uint32_t keySize = 0;
  // Alternative names are split by kind, one list each; a certificate with DNS names only leaves
  // the other three empty.
  std::vector<std::string> sanDns;
  std::vector<std::string> sanIp;
  std::vector<std::string> sanEmail;
  std::vector<std::string> sanUri;
  std::vector<std::string> keyUsage;
  std::vector<std::string> extendedKeyUsage;
  bool isCa = false;
  // Optional because 0 has a meaning of its own in X.509: a CA with path length 0 may issue end
  // certificates but no further intermediate CAs. No value means no limit is given.
  std::optional<std::uint32_t> pathLen;
  // Both key identifiers come from certificate extensions, which a certificate may lack.
  std::optional<std::string> subjectKeyIdentifier;
  std::optional<std::string> authorityKeyIdentifier;
  std::vector<std::string> crlDistributionPoints;
  std::vector<std::string> ocspUrls;
  std::vector<std::string> policies;
  std::optional<std::string> issuerOrganization;

  static constexpr std::string_view json_name = "CertInfo";
  static constexpr auto json_fields() {
    using namespace json;
    // A new member reaches the JSON only once it is listed here; leaving it out still compiles and
    // the value is silently missing from the output.
    return std::tuple{field("subject", &CertInfo::subject),
                      field("issuer", &CertInfo::issuer),
                      field("subjectDn", &CertInfo::subjectDn),
                      field("issuerDn", &CertInfo::issuerDn),
                      field("version", &CertInfo::version),
                      field("notBefore", &CertInfo::notBefore),
                      field("notAfter", &CertInfo::notAfter),
                      field("sha256", &CertInfo::sha256),
                      field("sha1", &CertInfo::sha1),
                      field("serial", &CertInfo::serial),
                      field("signatureAlgorithm", &CertInfo::signatureAlgorithm),
                      field("keyAlgorithm", &CertInfo::keyAlgorithm),
                      field("keySize", &CertInfo::keySize),
                      field("sanDns", &CertInfo::sanDns),
                      field("sanIp", &CertInfo::sanIp),
                      field("sanEmail", &CertInfo::sanEmail),
                      field("sanUri", &CertInfo::sanUri),
                      field("keyUsage", &CertInfo::keyUsage),
                      field("extendedKeyUsage", &CertInfo::extendedKeyUsage),
                      field("isCa", &CertInfo::isCa),
                      field("pathLen", &CertInfo::pathLen),
                      field("subjectKeyIdentifier", &CertInfo::subjectKeyIdentifier),
                      field("authorityKeyIdentifier", &CertInfo::authorityKeyIdentifier),
                      field("crlDistributionPoints", &CertInfo::crlDistributionPoints),
                      field("ocspUrls", &CertInfo::ocspUrls),
                      field("policies", &CertInfo::policies),
                      field("issuerOrganization", &CertInfo::issuerOrganization)};
  }
};

// History rows selected as "id, url, title, kind, created_at".
Result<HistoryEntry> history_entry_from_row(const db::Statement& row);

// downloads.json: one object {"items": [...]} written through an in-memory value (so each item's
// keys come out sorted), indented. Reading fails as a whole on the first bad item.
std::string download_list_file_text(const std::vector<DownloadItem>& items);
// An object without "items" is a failure, not an empty list: {} fails with "missing field
// `items`", while {"items": []} gives an empty vector.
Result<std::vector<DownloadItem>> read_download_list_file(std::string_view text);

}  // namespace kes::records
