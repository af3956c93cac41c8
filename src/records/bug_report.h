// Bug-report and system-information records.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace kes::records {

// One attachment as it arrives in a call. Positional form makes the field order matter: ["a.txt",
// "aGk="] gives the name a.txt and base64 content that decodes to "hi".
struct BugAttachmentDto {
  std::string name;
  std::string dataBase64;

  static constexpr std::string_view json_name = "BugAttachmentDto";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("name", &BugAttachmentDto::name),
                      field("dataBase64", &BugAttachmentDto::dataBase64)};
  }
};

struct AttachmentFile {
  std::string name;
  // Held apart from dataBase64, whose length is not the byte count: base64 turns 3 bytes into 4
  // characters.
  std::uint64_t size = 0;
  std::string dataBase64;

  static constexpr std::string_view json_name = "AttachmentFile";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("name", &AttachmentFile::name), field("size", &AttachmentFile::size),
                      field("dataBase64", &AttachmentFile::dataBase64)};
  }
};

// An object with one key and not a bare string, so further fields can join without changing the
// shape of the reply.
struct BugReportReceipt {
  std::string reportId;

  static constexpr std::string_view json_name = "BugReportReceipt";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("reportId", &BugReportReceipt::reportId)};
  }
};

struct GpuInfo {
  std::string name;
  // Formatted text, so comparing or adding amounts means parsing it first; test for empty before
  // that.
  std::string vram;  // "<n.n> GB", or empty when unknown

  static constexpr std::string_view json_name = "GpuInfo";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("name", &GpuInfo::name), field("vram", &GpuInfo::vram)};
  }
};

// A description of the machine. Its keys use underscores while the attachment records use
// camelCase, so each key must be taken as spelled in json_fields.
struct SysInfo {
  std::string os;
  std::string os_version;
  std::string arch;
  // A number, unlike the two memory fields below, which are text; it stays 0 until filled.
  std::uint64_t cpu_cores = 0;
  std::string physical_memory;
  std::string logical_memory;
  // A list because a machine may have several adapters; it is empty when none has been added.
  std::vector<GpuInfo> gpus;
  std::string webview;

  static constexpr std::string_view json_name = "SysInfo";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("os", &SysInfo::os),
                      field("os_version", &SysInfo::os_version),
                      field("arch", &SysInfo::arch),
                      field("cpu_cores", &SysInfo::cpu_cores),
                      field("physical_memory", &SysInfo::physical_memory),
                      field("logical_memory", &SysInfo::logical_memory),
                      field("gpus", &SysInfo::gpus),
                      field("webview", &SysInfo::webview)};
  }
};

// The argument `attachments` of bug_report_submit: an array of objects or positional arrays.
Result<std::vector<BugAttachmentDto>> read_bug_attachments_arg(const json::CallArgs& args,
                                                               std::string_view command);

}  // namespace kes::records
