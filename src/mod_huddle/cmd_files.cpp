// Pictures pasted into the message box, files picked for upload, downloads and the bytes of a
// shared file for an inline preview.
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/app_state.h"
#include "data/data.h"
#include "mod_huddle/cmd_internal.h"
#include "mod_huddle/commands.h"
#include "mod_huddle/files.h"
#include "mod_huddle/registry.h"
#include "util/base64.h"
#include "util/random.h"

namespace kes::mod_huddle::cmd {
namespace fs = std::filesystem;
namespace {

// Turns an errno value into the system's text for it; the generic category is the one whose codes
// are POSIX errno numbers.
std::string os_error(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Cuts after the last "/" or "\", whichever comes later, so "a\b/c.txt" gives "c.txt". A name that
// ends in a separator gives an empty view, and the result points into the caller's text.
std::string_view last_component(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

}  // namespace

// Maps the command layer's RemoveAfter onto the peer's own enum and hands over owned strings, so
// the transfer does not depend on the caller's views.
Result<std::string> begin_upload(const PeerHandle& peer, const fs::path& path,
                                 std::string_view name, std::string_view kind,
                                 RemoveAfter remove_after) {
  return peer::start_upload(
      peer, path, std::string(name), std::string(kind),
      remove_after == RemoveAfter::Yes ? peer::RemoveAfter::Yes : peer::RemoveAfter::No);
}

Result<void> begin_download(const PeerHandle& peer, std::string_view file_id, std::string_view name,
                            std::uint64_t size, std::string_view sha256, const fs::path& folder,
                            std::string_view save_as) {
  return peer::start_download(peer, std::string(file_id), std::string(name), size,
                              std::string(sha256), folder, std::string(save_as));
}

// Cuts at "/" only, unlike last_component: "pics/a.png" gives "a.png", while "pics\a.png" stays
// whole.
std::string_view name_base(std::string_view name) {
  const auto cut = name.rfind('/');
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Picks the type from the text after the last dot, without looking at the content. "photo.old.PNG"
// is lowered to "png" and gives image/png; a name without a dot is compared whole, and whatever
// matches nothing becomes application/octet-stream.
std::string mime_for_name(std::string_view name) {
  const auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  // Lowers ASCII letters only, so the result does not depend on the locale.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

// A pasted picture exists only as base64, while a transfer starts from a path, so the bytes are
// first written to the tmp folder and then uploaded like a picked file.
Result<std::string> img_send(app::AppState& state, std::string_view huddle_no,
                             std::string_view data_base64, std::string_view name) {
  auto bytes = base64::decode(data_base64);
  if (!bytes) return fail(std::string("图片数据解码失败"));
  auto data = data::versioned_data_dir(state);
  if (!data) return fail(std::move(data).error());
  const fs::path tmp = *data / "huddle" / "tmp";
  std::error_code ec;
  fs::create_directories(tmp, ec);
  if (ec) return fail(ec.message());
  const std::string base(name_base(name));
  // The random prefix keeps two pastes with the same name apart on disk; the room is still told
  // the plain base name.
  const fs::path path = tmp / (uuid_v4() + "-" + base);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fail(os_error(errno));
    out.write(reinterpret_cast<const char*>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
    // Closing here flushes the last buffered bytes while the stream can still report a failure,
    // such as a full disk; the destructor would drop that error. The upload then starts from a
    // complete file.
    out.close();
    if (!out) return fail(os_error(errno));
  }
  bytes->clear();
  auto peer = session_of(state, huddle_no);
  if (!peer) return fail(std::move(peer).error());
  return begin_upload(*peer, path, base, "img", RemoveAfter::No);
}

Result<std::string> upload(app::AppState& state, std::string_view huddle_no, std::string_view path,
                           std::string_view name, std::string_view msg) {
  auto peer = session_of(state, huddle_no);
  if (!peer) return fail(std::move(peer).error());
  // Anything other than exactly "img" is announced as an ordinary file.
  const std::string_view kind = msg == "img" ? "img" : "file";
  return begin_upload(*peer, fs::path(std::string(path)), name, kind, RemoveAfter::No);
}

Result<void> download(app::AppState& state, std::string_view huddle_no, std::string_view file_id,
                      std::string_view name, std::uint64_t size, std::string_view sha256,
                      std::string_view dest) {
  auto peer = session_of(state, huddle_no);
  if (!peer) return fail(std::move(peer).error());
  // The id becomes a file name in the cache branch, so it has to be a plain name before any path
  // is built from it.
  if (!records::is_plain_file_name(file_id)) return fail(std::string("文件标识无效"));
  // ":cache" is a marker, not a folder: the file goes to the room's cache under its id, the name
  // file_data looks for. Any other value is the target folder.
  if (dest == ":cache") {
    auto folder = room_cache_dir(state, huddle_no);
    if (!folder) return fail(std::move(folder).error());
    return begin_download(*peer, file_id, name, size, sha256, *folder, file_id);
  }
  // Only the last component names the saved file, so folders inside the shared name do not steer
  // where it lands; the full name still goes to the peer.
  const std::string_view save_as = last_component(name);
  if (!records::is_plain_file_name(save_as)) return fail(std::string("文件名无效"));
  return begin_download(*peer, file_id, name, size, sha256, fs::path(std::string(dest)), save_as);
}

Result<std::optional<records::HuddleFileData>> file_data(app::AppState& state,
                                                         std::string_view huddle_no,
                                                         std::string_view file_id,
                                                         std::string_view name) {
  using Reply = std::optional<records::HuddleFileData>;
  // The number becomes a folder name in the cache path below, so it is checked first.
  if (!records::is_group_no(huddle_no)) return fail(std::string(code::kNoInvalid));
  fs::path path;
  // A file known to the store wins; otherwise the cache copy is tried. An empty reply means there
  // is nothing to preview yet, as opposed to a failure.
  if (auto stored = files::find_file(state, huddle_no, file_id)) {
    path = std::move(stored->path);
  } else {
    if (!records::is_plain_file_name(file_id)) return Reply();
    auto data = data::versioned_data_dir(state);
    if (!data) return Reply();
    path = *data / "huddle" / "cache" / std::string(huddle_no) / std::string(file_id);
    std::error_code ec;
    (void)fs::status(path, ec);
    // A status error counts as a missing file and gives the empty reply.
    if (ec || !fs::exists(path, ec)) return Reply();
  }
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // Checked before reading, so an oversized file is not loaded into memory; exactly
  // kMaxPreviewBytes still passes. An error from file_size is left for the open below to report.
  if (!ec && size > kMaxPreviewBytes) return fail(std::string("文件过大，无法预览"));
  std::ifstream in(path, std::ios::binary);
  // Opening a directory for reading can succeed on Linux, so that case is tested separately and
  // gets EISDIR, as errno holds no open error then.
  if (!in || fs::is_directory(path, ec)) return fail(os_error(in ? EISDIR : errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(os_error(EIO));
  // A file grown past the limit since the size was read is not sent either.
  if (bytes.size() > kMaxPreviewBytes) return fail(std::string("文件过大，无法预览"));
  records::HuddleFileData reply;
  // Name and type come from the caller because a cached file is named by its id, which need not
  // carry an extension. The size counts the raw bytes, not the longer base64 text.
  reply.name = std::string(name);
  reply.size = bytes.size();
  reply.mime = mime_for_name(name);
  reply.dataBase64 = base64::encode(bytes);
  return Reply(std::move(reply));
}

}  // namespace kes::mod_huddle::cmd
