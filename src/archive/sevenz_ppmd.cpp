// PPMd through libarchive, which decodes it well only as a block's one coder (behind a filter,
// as 7-Zip puts BCJ before PPMd for programs, it stops short and calls a sound archive damaged)
// and has no 7z encryption. So the packed bytes of whatever chain they come from are handed to it
// inside an archive of one PPMd block and one file, streamed (nothing is held whole), exactly
// as long as they are, and what it decodes goes on through our own chain, whose filters and
// checksums are ours.
#include <archive.h>
#include <archive_entry.h>

#include <cerrno>

#include "archive/sevenz_internal.h"

namespace kes::archive::sevenz {

namespace {

struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// The archive as libarchive reads it: the signature header and the header from memory, the
// packed stream pulled from the chain below, forward only: libarchive reads the header at the
// end first, then the packed stream from its start (the last piece pulled is kept for the one
// step back it takes over a short stream).
class OneBlockArchive {
 public:
  OneBlockArchive(PullBytes input, OneCoderArchive layout, std::uint64_t packed_size)
      : input_(std::move(input)),
        layout_(std::move(layout)),
        pack_end_(kSignatureHeaderSize + packed_size) {}

  std::uint64_t size() const { return pack_end_ + layout_.header.size(); }
  const std::optional<Error>& failure() const { return failure_; }

  static la_ssize_t read(struct archive* a, void* self, const void** buffer) {
    return static_cast<OneBlockArchive*>(self)->read(a, buffer);
  }
  static la_int64_t seek(struct archive*, void* self, la_int64_t offset, int whence) {
    auto* me = static_cast<OneBlockArchive*>(self);
    const la_int64_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? static_cast<la_int64_t>(me->pos_)
                                                 : static_cast<la_int64_t>(me->size());
    if (offset < -base || base + offset > static_cast<la_int64_t>(me->size())) return ARCHIVE_FATAL;
    me->pos_ = static_cast<std::uint64_t>(base + offset);
    return static_cast<la_int64_t>(me->pos_);
  }

 private:
  la_ssize_t read(struct archive* a, const void** buffer) {
    if (pos_ < kSignatureHeaderSize) {
      *buffer = layout_.start.data() + pos_;
      const auto n = kSignatureHeaderSize - pos_;
      pos_ += n;
      return static_cast<la_ssize_t>(n);
    }
    if (pos_ >= pack_end_) {
      const std::uint64_t at = pos_ - pack_end_;
      if (at >= layout_.header.size()) return 0;
      *buffer = layout_.header.data() + at;
      const auto n = layout_.header.size() - at;
      pos_ += n;
      return static_cast<la_ssize_t>(n);
    }
    const std::uint64_t wanted = pos_ - kSignatureHeaderSize;
    // libarchive reads a short stream on its way to the header and comes back for it: the
    // last piece is kept for that.
    if (wanted < chunk_start_ || wanted >= chunk_start_ + chunk_len_) {
      if (wanted < pulled_) return give_up(a, other("PPMd data read twice"));
      // A skip forward reads past what is not wanted.
      while (pulled_ <= wanted) {
        auto n = pull();
        if (!n) return give_up(a, n.error());
        chunk_start_ = pulled_;
        chunk_len_ = *n;
        pulled_ += *n;
      }
    }
    const auto skip = static_cast<std::size_t>(wanted - chunk_start_);
    *buffer = chunk_.data() + skip;
    pos_ += chunk_len_ - skip;
    return static_cast<la_ssize_t>(chunk_len_ - skip);
  }

  // The next piece of the packed stream; never empty inside it. Nothing pads a stream that
  // ends early: libarchive's decoder runs on into bytes past the end and fails on them.
  SResult<std::size_t> pull() {
    const std::uint64_t region_left = pack_end_ - kSignatureHeaderSize - pulled_;
    const auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), region_left));
    KES_S_ASSIGN(n, input_(std::span(chunk_).first(cap)));
    if (n == 0) return fail_with(other("unexpected end of PPMd data"));
    return n;
  }

  la_ssize_t give_up(struct archive* a, Error error) {
    archive_set_error(a, EIO, "%s", error.text.c_str());
    failure_ = std::move(error);
    return ARCHIVE_FATAL;
  }

  PullBytes input_;
  OneCoderArchive layout_;
  std::uint64_t pack_end_;
  std::uint64_t pos_ = 0;
  std::uint64_t pulled_ = 0;       // bytes of the packed stream taken from the chain below
  std::uint64_t chunk_start_ = 0;  // where in the packed stream the last piece began
  std::size_t chunk_len_ = 0;
  std::array<std::uint8_t, 64 * 1024> chunk_{};
  std::optional<Error> failure_;
};

class PpmdReader final : public FolderReader {
 public:
  PpmdReader(std::unique_ptr<OneBlockArchive> source, std::uint64_t size)
      : source_(std::move(source)), left_(size) {}

  SResult<void> open() {
    a_.reset(archive_read_new());
    if (!a_) return fail_with(other("PPMd decoder unavailable"));
    archive_read_support_format_7zip(a_.get());
    archive_read_set_callback_data(a_.get(), source_.get());
    archive_read_set_read_callback(a_.get(), &OneBlockArchive::read);
    archive_read_set_seek_callback(a_.get(), &OneBlockArchive::seek);
    if (archive_read_open1(a_.get()) != ARCHIVE_OK) return fail_with(error());
    struct archive_entry* entry = nullptr;
    if (archive_read_next_header(a_.get(), &entry) != ARCHIVE_OK) return fail_with(error());
    return {};
  }

  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    if (want == 0) return std::size_t{0};
    const la_ssize_t n = archive_read_data(a_.get(), out.data(), want);
    if (n < 0) return fail_with(error());
    if (n == 0) return fail_with(other("unexpected end of PPMd data"));
    left_ -= static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }

 private:
  // What the chain below reported comes out as it was; libarchive's own texts as they read.
  Error error() const {
    if (source_->failure()) return *source_->failure();
    const char* text = archive_error_string(a_.get());
    std::string out = text ? text : "PPMd data error";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return other(out);
  }

  std::unique_ptr<OneBlockArchive> source_;
  std::unique_ptr<struct archive, ReadDeleter> a_;
  std::uint64_t left_;
};

}  // namespace

SResult<std::unique_ptr<FolderReader>> open_ppmd(PullBytes input, const Bytes& props,
                                                 std::uint64_t packed_size, std::uint64_t size) {
  // The order, then the model's memory, which the decoder allocates whole.
  if (props.size() != 5) return fail_with(other("bad PPMd coder properties"));
  const std::uint64_t memory = static_cast<std::uint64_t>(props[1]) | props[2] << 8 |
                               props[3] << 16 | static_cast<std::uint64_t>(props[4]) << 24;
  if (memory > kMaxDecoderMemory) return fail_with(other("PPMd model memory too large"));
  if (packed_size > (1ull << 62) || size > (1ull << 62))
    return fail_with(corrupt("PPMd stream size"));
  auto source = std::make_unique<OneBlockArchive>(
      std::move(input), one_coder_archive(kIdPpmd, props, packed_size, size), packed_size);
  auto reader = std::make_unique<PpmdReader>(std::move(source), size);
  KES_S_TRY(reader->open());
  return std::unique_ptr<FolderReader>(std::move(reader));
}

}  // namespace kes::archive::sevenz
