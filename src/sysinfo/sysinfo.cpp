/*
 * Fills a machine record by reading small text files and asking the kernel, then turning the raw
 * values into display text. gather drives the work: each text source is read whole into a string
 * first, and separate text functions pick the values out of it, so they also work on sample text.
 * Failure travels as an empty string, a nullopt or a 0, and one bad source leaves the fields of
 * the others intact. No state is kept between calls.
 */
#include "sysinfo/sysinfo.h"

#include <sched.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

namespace kes::sysinfo {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives the same "" as an empty one. The stream is read to its end
// instead of by file size, because files under /proc report a size of 0.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The whole text must be one decimal number: "12 kB", "" and a value above 64 bits all give
// nullopt. One leading '+' is dropped first because from_chars does not accept it.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The kB count of one meminfo line ("MemTotal:  16314568 kB").
std::optional<std::uint64_t> meminfo_kib(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    // pos moves past the line before any continue, so skipped lines cannot stall the loop.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // The colon must follow the key directly, so a longer name that begins with the key does not
    // match. The first matching line decides, even when its number is unreadable.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view rest = trim(line.substr(key.size() + 1));
    if (rest.ends_with("kB")) rest = trim(rest.substr(0, rest.size() - 2));
    return parse_u64(rest);
  }
  return std::nullopt;
}

std::string machine() {
  utsname u{};
  if (uname(&u) != 0) return {};
  return u.machine;
}

// Counts the processors the calling thread may run on, which can be fewer than the machine has. A
// failed call gives 0.
std::uint64_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<std::uint64_t>(CPU_COUNT(&set));
}

// Trims before testing the prefix, as sysfs values end in a newline: "0x10de\n" becomes "10de".
std::string hex4(std::string_view text) {
  std::string t(trim(text));
  if (t.starts_with("0x")) t = t.substr(2);
  return t;
}

std::vector<records::GpuInfo> drm_devices(const fs::path& drm) {
  std::vector<std::pair<int, records::GpuInfo>> found;
  std::error_code ec;
  // The error_code forms keep a missing or vanishing directory from throwing; the loop ends and
  // the devices found so far are kept.
  for (fs::directory_iterator it(drm, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // card<N> only: the connectors (card0-DP-1) are not devices.
    if (!name.starts_with("card") || name.size() == 4) continue;
    auto n = parse_u64(std::string_view(name).substr(4));
    if (!n) continue;
    fs::path device = it->path() / "device";
    std::string driver;
    std::error_code link_ec;
    // The driver entry is a symbolic link whose last path segment is the driver's name; without
    // the link the name becomes "unknown".
    fs::path target = fs::read_symlink(device / "driver", link_ec);
    if (!link_ec) driver = target.filename().string();
    std::string vendor = hex4(read_text(device / "vendor"));
    std::string product = hex4(read_text(device / "device"));
    records::GpuInfo gpu;
    gpu.name =
        (driver.empty() ? std::string("unknown") : driver) + " [" + vendor + ":" + product + "]";
    // A device without this file reads as "", fails to parse and keeps its vram field untouched.
    if (auto vram = parse_u64(trim(read_text(device / "mem_info_vram_total"))); vram && *vram > 0)
      gpu.vram = format_gb(*vram);
    found.push_back({static_cast<int>(*n), std::move(gpu)});
  }
  // Directory order is arbitrary, so cards are sorted by number; as text, card10 would come before
  // card2.
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<records::GpuInfo> out;
  for (auto& [_, g] : found) out.push_back(std::move(g));
  return out;
}

}  // namespace

std::string format_gb(std::uint64_t bytes) {
  if (bytes == 0) return {};
  // For 16314568 kB the bytes are 16706117632, gb is about 15.559, tenths becomes 156 and the text
  // is "15.6 GB". A tie such as 0.25 gives 2 tenths, "0.2 GB".
  double gb = static_cast<double>(bytes) / 1073741824.0;
  // One decimal, ties to even (the default rounding mode of nearbyint).
  double tenths = std::nearbyint(gb * 10.0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f GB", tenths / 10.0);
  return buf;
}

std::string pretty_name(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string_view value = trim(line.substr(12));
    // The size test keeps a lone quote from being taken as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

// Without a positive MemTotal both texts are empty, while a missing SwapTotal counts as 0. With
// 8388608 and 2097152 kB the pair is "8.0 GB" and "10.0 GB".
std::pair<std::string, std::string> memory_texts(std::string_view text) {
  auto total = meminfo_kib(text, "MemTotal");
  auto swap = meminfo_kib(text, "SwapTotal");
  std::string physical = total && *total > 0 ? format_gb(*total * 1024) : std::string();
  std::string logical =
      total && *total > 0 ? format_gb((*total + swap.value_or(0)) * 1024) : std::string();
  return {physical, logical};
}

records::SysInfo gather(const Sources& sources, std::string web_engine) {
  records::SysInfo info;
  auto [physical, logical] = memory_texts(read_text(sources.meminfo));
  info.physical_memory = std::move(physical);
  info.logical_memory = std::move(logical);
  info.os = "linux";
  info.os_version = pretty_name(read_text(sources.os_release));
  info.arch = machine();
  info.cpu_cores = usable_cores();
  info.gpus = drm_devices(sources.drm);
  info.webview = std::move(web_engine);
  return info;
}

}  // namespace kes::sysinfo
