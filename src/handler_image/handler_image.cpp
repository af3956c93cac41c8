/*
 * Answers whether the image viewer takes a path, turns picture files into data URLs, and writes
 * pictures to disk. md_picture narrows a Markdown link to a real file under the document's folder,
 * then leaves the reading to read_desk_photo. image_write decodes, converts where the target is
 * ".webp", replaces the file and only then tells the windows, so no page hears of a picture that
 * was not written. image_save_as copies on its own and sends no event.
 */
#include "handler_image/handler_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

#include "events/events.h"
#include "settings/settings.h"
#include "settings/state.h"
#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/png.h"
#include "util/random.h"
#include "util/webp.h"

namespace kes::handler_image {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Keys are in lower case because the lookup lowers the extension first.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kDeskTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
}};

// The text after the last "." of the last component; none for "", "name", ".name" and "..".
std::optional<std::string> extension_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  // "name." gives an empty extension rather than none, so read_desk_photo tests for both.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// The new content beside the target, then renamed over it: readers and a crash see the old
// picture or the new one. An existing target's permissions carry over. The system's error number.
int replace_file(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes) {
  auto written = write_file_atomic(
      target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      FileMode::LikeTarget);
  return written ? 0 : last_file_errno();
}

// The editor's lossy quality, as its canvas encodes JPEG.
constexpr float kWebpQuality = 0.92f;

// What goes into a ".webp" target: WebP bytes as they came, a PNG encoded as WebP (an engine
// whose canvas has no WebP encoder sends PNG), anything else unchanged.
Result<std::vector<std::uint8_t>> webp_content(std::vector<std::uint8_t> bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Bytes whose PNG size cannot be read count as "anything else" here; only a PNG with a readable
  // size can fail in decoding below.
  if (webp::is_webp(view) || !png::read_size(view)) return bytes;
  auto pixels = png::decode_rgba(view);
  if (!pixels) return fail("图片数据解码失败");
  bytes = {};
  auto encoded = webp::encode_rgba(pixels->width, pixels->height, pixels->rgba, kWebpQuality);
  if (!encoded) return fail(std::move(encoded).error());
  return std::vector<std::uint8_t>(encoded->begin(), encoded->end());
}

}  // namespace

bool accepts_path(settings::SettingsState& state, std::string_view path) {
  bool enabled = false;
  std::string formats;
  {
    // Both values are copied out so that matching runs without the lock. If the lock cannot be
    // had, the viewer makes no claim.
    auto settings = state.settings.lock();
    if (!settings) return false;
    enabled = settings::get_bool(**settings, "dogfood.image.enable", false);
    formats = settings::get_string(**settings, "dogfood.image.formats", kDefaultFormats);
  }
  if (!enabled) return false;
  const std::string lower = ascii_lower(path);
  std::istringstream words(formats);
  // With "jpg png", "/a/B.PNG" becomes "/a/b.png" and ends with ".png". The words are used as
  // written, so they match only in lower case. An empty list claims nothing.
  for (std::string word; words >> word;) {
    const std::string suffix = "." + word;
    if (lower.size() >= suffix.size() &&
        lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

std::string internal_url(std::string_view path) {
  return "internal:image" + std::string(path);
}

std::optional<std::string> read_desk_photo(std::string_view path) {
  std::error_code ec;
  // Opening a directory for reading can succeed on Linux, so it is ruled out before the read.
  if (std::filesystem::is_directory(std::filesystem::path(std::string(path)), ec))
    return std::nullopt;
  auto bytes = read_file(std::filesystem::path(std::string(path)));
  if (!bytes) return std::nullopt;
  auto ext = extension_of(path);
  if (!ext || ext->empty()) return std::nullopt;
  const std::string lower = ascii_lower(*ext);
  for (const auto& [known, mime] : kDeskTypes)
    if (lower == known)
      return "data:" + std::string(mime) + ";base64," + base64::encode(std::string_view(*bytes));
  return std::nullopt;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path a Markdown link names: no scheme, no root, query and fragment dropped, %XX decoded.
std::optional<std::string> relative_link_path(std::string_view src) {
  const std::size_t end = src.find_first_of("?#");
  std::string_view link = src.substr(0, end);
  // Tested before decoding. A root that appears only through "%2F" is left to the folder test in
  // md_picture, which works on the resolved path.
  if (link.empty() || link.front() == '/' || link.front() == '\\') return std::nullopt;
  const std::size_t colon = link.find(':');
  // A colon counts as a scheme only before the first slash: "a/b:c.png" passes, "x:b.png" does
  // not. Without any slash, find gives npos and every colon counts.
  if (colon != std::string_view::npos && colon < link.find('/')) return std::nullopt;  // a scheme
  std::string out;
  for (std::size_t i = 0; i < link.size(); ++i) {
    // "%20" becomes 2 * 16 + 0 = 32, a space. An incomplete or non-hex escape stays as it is, so
    // "100%.png" is unchanged.
    if (link[i] == '%' && i + 2 < link.size() && hex_value(link[i + 1]) >= 0 &&
        hex_value(link[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(link[i + 1]) * 16 + hex_value(link[i + 2]));
      i += 2;
    } else {
      out += link[i];
    }
  }
  // A decoded "%00" would end the path early in system calls that take C strings.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// 32 * 1,048,576 = 33,554,432 bytes; a file of exactly that size still passes.
constexpr std::uintmax_t kMaxMarkdownPicture = 32ull << 20;

}  // namespace

std::optional<std::string> md_picture(std::string_view md_path, std::string_view src) {
  namespace fs = std::filesystem;
  auto link = relative_link_path(src);
  if (!link) return std::nullopt;
  std::error_code ec;
  const fs::path folder = fs::canonical(fs::path(std::string(md_path)).parent_path(), ec);
  if (ec) return std::nullopt;
  // Links and ".." resolved first: what counts is where the file really is.
  const fs::path target = fs::canonical(folder / *link, ec);
  if (ec) return std::nullopt;
  // Compares components, not characters: for folder "/n/doc", "/n/doc/p/a.png" runs through the
  // whole folder, while "/n/docs/a.png" stops at "docs". A target equal to the folder leaves no
  // rest and is refused.
  const auto [end, rest] =
      std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
  if (end != folder.end() || rest == target.end()) return std::nullopt;
  // The regular-file test comes first, which keeps pipes and devices from being read.
  if (!fs::is_regular_file(target, ec) || fs::file_size(target, ec) > kMaxMarkdownPicture || ec)
    return std::nullopt;
  // The resolved name is passed on, so the type follows the real file's extension, not that of a
  // symbolic link.
  return read_desk_photo(target.string());
}

Result<void> image_write(events::WindowTable& windows, const records::ImageWriteReq& req) {
  // Decoding and conversion both finish before the target is touched, so bad input leaves the old
  // picture in place.
  auto bytes = base64::decode(req.dataB64);
  if (!bytes) return fail("图片数据解码失败");
  if (auto ext = extension_of(req.path); ext && ascii_lower(*ext) == "webp") {
    auto webp = webp_content(std::move(*bytes));
    if (!webp) return fail(std::move(webp).error());
    bytes = std::move(*webp);
  }
  if (int err = replace_file(std::filesystem::path(req.path), *bytes))
    return fail("写入图片失败: " + os_error_text(err));
  json::Object payload;
  payload.set("path", json::Value(req.path));
  const json::Value saved(std::move(payload));
  // The search from position 0 is a prefix test: only windows labelled "win-..." are told, each
  // with the same payload.
  for (const auto& label : windows.window_labels())
    if (label.rfind("win-", 0) == 0)
      events::emit("image-editor://saved", events::Target::window(label), saved);
  return {};
}

Result<void> image_save_as(std::string_view src, std::string_view dst) {
  std::error_code ec;
  // The library reports an error when both paths name the same file, so saving a picture onto
  // itself fails.
  std::filesystem::copy_file(std::filesystem::path(std::string(src)),
                             std::filesystem::path(std::string(dst)),
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return {};
}

}  // namespace kes::handler_image
