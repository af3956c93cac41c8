/*
 * Decides by address text alone what a tab is called, which icon a local file gets and which
 * addresses count as built-in pages. Exact tables are consulted before prefixes, and prefixes
 * before URL parsing, so the order of the tests is part of the result. Icons are built by picking
 * a name from the file's extension, painting the SVG in a fixed colour and wrapping it as a data
 * URL. The remaining functions prepare an address for a web view or for a log line.
 */
#include "tab/pages.h"

#include <array>
#include <utility>

#include "url/url.h"
#include "util/base64.h"

namespace kes::tab {
namespace {

// Matched exactly; deeper bookmark and history addresses are accepted by prefix in
// is_internal_url. The array size must equal the number of entries: a larger one would leave empty
// views at the end, and the empty address would then count as built in.
constexpr std::array<std::string_view, 13> kInternalPages = {
    "about:todos",         "about:notes",     "about:config",    "about:themes",
    "about:history",       "about:advanced",  "about:bookmarks", "about:shortcuts",
    "about:downloads",     "about:passwords", "about:clipboard", "about:appearance",
    "about:clipboard/list"};

// Read before all other title rules, which is how "about:history/delete" gets a title of its own
// while other "about:history/" addresses show as they are. The size must match here too, or an
// empty address would find an empty title.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kPageTitles = {{
    {"about:todos", "待办事项"},
    {"about:notes", "阅读笔记"},
    {"about:config", "常用"},
    {"about:themes", "主题"},
    {"about:history", "历史"},
    {"about:advanced", "高级"},
    {"about:bookmarks", "书签管理器"},
    {"about:downloads", "下载"},
    {"about:passwords", "密码"},
    {"about:clipboard", "剪贴板"},
    {"about:shortcuts", "快捷键"},
    {"about:appearance", "外观"},
    {"about:clipboard/list", "剪贴板数据"},
    {"about:history/delete", "清除历史记录"},
}};

constexpr std::string_view kFolderColour = "#60a5fa";
constexpr std::string_view kFileColour = "#6b7280";

// The extension lists are written in lower case because file_favicon lowers the file's extension
// before comparing.
constexpr std::array<std::string_view, 11> kVideo = {"mp4", "mkv", "avi", "mov",  "wmv", "flv",
                                                     "m4v", "mpg", "3gp", "webm", "mpeg"};
constexpr std::array<std::string_view, 9> kAudio = {"mp3", "wav",  "ogg",  "m4a", "aac",
                                                    "wma", "flac", "opus", "aiff"};
constexpr std::array<std::string_view, 10> kArchive = {"zip", "rar", "tar", "bz2", "zst",
                                                       "iso", "tgz", "7z",  "gz",  "xz"};

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix is simply unequal.
  return text.substr(0, prefix.size()) == prefix;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  for (auto w : list)
    if (w == word) return true;
  return false;
}

// Compares whole words, so "jp" is not found in "jpg png". Runs of white space and blanks at
// either end produce no empty word.
bool in_words(std::string_view words, std::string_view word) {
  std::size_t i = 0;
  while (i < words.size()) {
    while (i < words.size() && (words[i] == ' ' || words[i] == '\t' || words[i] == '\n' ||
                                words[i] == '\r' || words[i] == '\f' || words[i] == '\v'))
      ++i;
    std::size_t start = i;
    while (i < words.size() && !(words[i] == ' ' || words[i] == '\t' || words[i] == '\n' ||
                                 words[i] == '\r' || words[i] == '\f' || words[i] == '\v'))
      ++i;
    if (i > start && words.substr(start, i - start) == word) return true;
  }
  return false;
}

// Changes only A to Z and ignores the locale, so the bytes of other UTF-8 letters pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string icon_url(std::string_view name, std::string_view colour) {
  return svg_data_url(icon_svg(name), colour);
}

}  // namespace

bool is_internal_url(std::string_view url) {
  if (listed(kInternalPages, url)) return true;
  return starts_with(url, "about:bookmarks/") || starts_with(url, "about:history/") ||
         starts_with(url, "view-source:");
}

std::string title_for_url(std::string_view url) {
  for (const auto& [page, title] : kPageTitles)
    if (url == page) return std::string(title);
  if (starts_with(url, "view-source:")) return "源代码";
  // Must come before the is_internal_url test, which would give the raw address as the title.
  if (starts_with(url, "about:bookmarks/")) return "书签管理器";
  if (is_internal_url(url)) return std::string(url);
  if (url.empty() || url == "about:blank") return "新标签页";
  if (starts_with(url, "file://")) return file_title(url.substr(7));
  if (auto parsed = url::parse(url); parsed && parsed->has_host() && !parsed->hostname().empty())
    return std::string(parsed->hostname());
  auto first = url.find("://");
  if (first == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(first + 3);
  return std::string(rest.substr(0, rest.find("://")));
}

std::string file_title(std::string_view path) {
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // "/home/a/" is trimmed to "/home/a" and gives "a". For "/" nothing is left after trimming, so
  // the path is returned as it came.
  auto slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty()) return std::string(path);
  return std::string(last);
}

std::optional<std::string> file_favicon(std::string_view url, std::string_view page_kind,
                                        std::string_view image_formats) {
  if (!starts_with(url, "file://")) return std::nullopt;
  // Tested before the extension, so a folder named "old.zip" still gets the folder icon.
  if (page_kind == "folder") return icon_url("folder-fill", kFolderColour);
  std::string name = ascii_lower(file_title(url.substr(7)));
  // The last dot counts: "a.tar.gz" is judged by "gz". A name without a dot, or ending in one,
  // gets the plain file icon.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size())
    return icon_url("file-earmark", kFileColour);
  std::string_view ext = std::string_view(name).substr(dot + 1);
  // The setting is asked first, so an extension listed there gets the image icon even if a table
  // below holds it too. Since the extension is in lower case, "A.JPG" matches "jpg", but a setting
  // written as "JPG" matches nothing.
  if (in_words(image_formats, ext)) return icon_url("file-image-fill", kFileColour);
  if (listed(kVideo, ext)) return icon_url("file-play-fill", kFileColour);
  if (listed(kAudio, ext)) return icon_url("file-music-fill", kFileColour);
  if (ext == "pdf") return icon_url("file-pdf-fill", kFileColour);
  if (listed(kArchive, ext)) return icon_url("file-zip-fill", kFileColour);
  return icon_url("file-earmark", kFileColour);
}

std::string svg_data_url(std::string_view svg, std::string_view colour) {
  constexpr std::string_view kCurrent = "currentColor";
  std::string text;
  text.reserve(svg.size());
  std::size_t i = 0;
  while (i < svg.size()) {
    // The colour is written into the SVG because an image loaded from a data URL does not inherit
    // the text colour of the page around it. Inserted text is not scanned again.
    if (svg.substr(i, kCurrent.size()) == kCurrent) {
      text += colour;
      i += kCurrent.size();
    } else {
      text += svg[i++];
    }
  }
  return "data:image/svg+xml;base64," + base64::encode(std::string_view(text));
}

std::string webview_url(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return "about:blank";
  return std::string(parsed->href());
}

std::string address_for_log(std::string_view address) {
  auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::string(address);
  std::size_t authority = scheme_end + 3;
  std::size_t authority_end = address.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = address.size();
  std::size_t at = address.rfind('@', authority_end - 1);
  if (at == std::string_view::npos || at < authority || authority_end == authority)
    return std::string(address);
  return std::string(address.substr(0, authority)) + std::string(address.substr(at + 1));
}

}  // namespace kes::tab
