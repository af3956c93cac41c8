// What the machine is: system name and release, processor, memory, graphics devices and the web
// engine, read from files that tests can point elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "records/bug_report.h"

namespace kes::sysinfo {

struct Sources {
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path drm = "/sys/class/drm";
};

// n / 2^30 with one decimal (ties to even) and " GB"; 0 gives "".
std::string format_gb(std::uint64_t bytes);

// PRETTY_NAME of an os-release text (quotes removed); "" when absent.
std::string pretty_name(std::string_view os_release_text);
// MemTotal and MemTotal + SwapTotal of a meminfo text, as gigabyte texts ("" when unreadable).
std::pair<std::string, std::string> memory_texts(std::string_view meminfo_text);

// The record; `web_engine` is the shell's engine line ("" without an engine). Never fails: a
// source that cannot be read leaves its field empty.
records::SysInfo gather(const Sources& sources, std::string web_engine);

}  // namespace kes::sysinfo
