/*
 * Turns the start and end headers of a 7z archive into an Archive, and supplies the byte sources
 * and the password conversion that reading needs. read_archive checks the fixed start, loads the
 * header it points to, decodes that through open_folder_of while it is an encoded one, then parses
 * the plain result. The parsers share one ByteReader by reference, so each must stop exactly at
 * the end of its own section, where the next property id is read. Stream data and file entries are
 * parsed apart and joined by order at the end. open_folder then uses the finished Archive to
 * decode one block.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "archive/sevenz_internal.h"

namespace kes::archive::sevenz {
namespace {

// ---- reading the header bytes ----

class ByteReader {
 public:
  // Holds a view, not a copy, so the bytes must outlive the reader and the spans take() hands out.
  // pos_ never passes the end, which keeps left() from wrapping.
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool at_end() const { return pos_ >= bytes_.size(); }
  std::size_t left() const { return bytes_.size() - pos_; }

  SResult<std::uint8_t> byte() {
    if (pos_ >= bytes_.size()) return fail_with(corrupt("unexpected end"));
    return bytes_[pos_++];
  }
  // n is compared with left() instead of being added to pos_, so a huge 64-bit length cannot
  // overflow its way past the check. A failed take consumes nothing.
  SResult<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (n > left()) return fail_with(corrupt("unexpected end"));
    auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  // The leading one bits of the first byte tell how many bytes follow, lowest first; its bits
  // below the first zero are the top of the value. For 0x81 0x02, one byte follows and gives 2,
  // then the left-over 1 is shifted by 8, which makes 258.
  SResult<std::uint64_t> number() {
    auto first = byte();
    if (!first) return fail_with(first.error());
    std::uint8_t mask = 0x80;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if ((*first & mask) == 0) {
        const std::uint64_t high = *first & (mask - 1u);
        return value | (high << (8 * i));
      }
      auto next = byte();
      if (!next) return fail_with(next.error());
      value |= static_cast<std::uint64_t>(*next) << (8 * i);
      mask >>= 1;
    }
    // Reached only when the first byte is 0xFF: all eight following bytes are then the value and
    // the first adds nothing.
    return value;
  }
  // The limit itself is accepted, so a caller reading an index passes the count minus one.
  SResult<std::uint64_t> bounded(std::uint64_t limit, std::string_view what) {
    auto n = number();
    if (!n) return n;
    if (*n > limit) return fail_with(corrupt(std::string(what) + " out of range"));
    return n;
  }
  SResult<std::uint32_t> u32() {
    auto b = take(4);
    if (!b) return fail_with(b.error());
    // Little-endian. Each byte is widened before its shift, since a plain int could not hold a top
    // byte of 0x80 or more shifted by 24.
    return static_cast<std::uint32_t>((*b)[0]) | static_cast<std::uint32_t>((*b)[1]) << 8 |
           static_cast<std::uint32_t>((*b)[2]) << 16 | static_cast<std::uint32_t>((*b)[3]) << 24;
  }
  SResult<std::uint64_t> u64() {
    auto lo = u32();
    if (!lo) return fail_with(lo.error());
    auto hi = u32();
    if (!hi) return fail_with(hi.error());
    return static_cast<std::uint64_t>(*lo) | static_cast<std::uint64_t>(*hi) << 32;
  }
  // The highest bit of each byte comes first, and a started byte is used up whole: 10 bits take
  // two bytes and the last six bits are ignored. Space for n is reserved before anything is read,
  // so n must already be bounded by the caller.
  SResult<std::vector<bool>> bits(std::uint64_t n) {
    std::vector<bool> out;
    out.reserve(static_cast<std::size_t>(n));
    std::uint8_t current = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i % 8 == 0) {
        auto b = byte();
        if (!b) return fail_with(b.error());
        current = *b;
      }
      out.push_back((current & (0x80 >> (i % 8))) != 0);
    }
    return out;
  }
  // "all defined" byte, then a bit vector when it is 0.
  SResult<std::vector<bool>> defined(std::uint64_t n) {
    auto all = byte();
    if (!all) return fail_with(all.error());
    if (*all != 0) return std::vector<bool>(static_cast<std::size_t>(n), true);
    return bits(n);
  }
  // The result has n places whatever the bits say. Only defined checksums take up four bytes in
  // the header, so an undefined one must be skipped without reading.
  SResult<std::vector<std::optional<std::uint32_t>>> digests(std::uint64_t n) {
    auto which = defined(n);
    if (!which) return fail_with(which.error());
    std::vector<std::optional<std::uint32_t>> out(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (!(*which)[i]) continue;
      auto crc = u32();
      if (!crc) return fail_with(crc.error());
      out[i] = *crc;
    }
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The two substream vectors run in parallel and are flat: the substreams of the first folder, then
// those of the second, and so on. read_archive depends on that order to match them with files.
struct StreamsInfo {
  std::uint64_t pack_pos = 0;
  std::vector<std::uint64_t> pack_sizes;
  std::vector<Folder> folders;
  std::vector<std::uint64_t> substream_sizes;
  std::vector<std::optional<std::uint32_t>> substream_crcs;
};

SResult<void> parse_pack_info(ByteReader& r, StreamsInfo& info) {
  KES_S_ASSIGN(pos, r.number());
  KES_S_ASSIGN(count, r.bounded(kMaxItems, "pack stream count"));
  info.pack_pos = pos;
  info.pack_sizes.assign(static_cast<std::size_t>(count), 0);
  for (;;) {
    KES_S_ASSIGN(id, r.number());
    if (id == kEnd) break;
    if (id == kSize) {
      for (auto& size : info.pack_sizes) {
        KES_S_ASSIGN(n, r.number());
        size = n;
      }
    } else if (id == kCRC) {
      // These checksums are read only to move past them; nothing keeps them.
      KES_S_TRY(r.digests(count));
    } else {
      return fail_with(corrupt("pack info"));
    }
  }
  return {};
}

// In and out streams are numbered through all coders of the folder in order, so bind pairs and
// packed streams hold folder-wide indexes, not indexes within one coder.
SResult<Folder> parse_folder(ByteReader& r) {
  Folder folder;
  KES_S_ASSIGN(coders, r.bounded(kMaxCoders, "coder count"));
  if (coders == 0) return fail_with(corrupt("folder without coders"));
  std::uint64_t total_in = 0;
  std::uint64_t total_out = 0;
  for (std::uint64_t i = 0; i < coders; ++i) {
    KES_S_ASSIGN(flags, r.byte());
    if (flags & 0x80) return fail_with(other("unsupported 7z coder flags"));
    Coder coder;
    // The low four bits of the flags are the length of the id, so it has at most 15 bytes. Bit
    // 0x10 announces stream counts and 0x20 properties; without 0x10 the coder keeps its default
    // of one in and one out stream.
    KES_S_ASSIGN(id, r.take(flags & 0x0F));
    coder.id.assign(id.begin(), id.end());
    if (flags & 0x10) {
      KES_S_ASSIGN(in, r.bounded(kMaxCoders, "coder streams"));
      KES_S_ASSIGN(out, r.bounded(kMaxCoders, "coder streams"));
      coder.num_in = in;
      coder.num_out = out;
    }
    if (flags & 0x20) {
      KES_S_ASSIGN(size, r.bounded(1u << 16, "coder properties"));
      KES_S_ASSIGN(props, r.take(size));
      coder.props.assign(props.begin(), props.end());
    }
    total_in += coder.num_in;
    total_out += coder.num_out;
    folder.coders.push_back(std::move(coder));
  }
  // One out stream is left over as the folder's result, which gives total_out - 1 bind pairs. This
  // check keeps both that subtraction and the one for packed from wrapping below zero.
  if (total_out == 0 || total_in + 1 < total_out) return fail_with(corrupt("coder streams"));
  for (std::uint64_t i = 0; i + 1 < total_out; ++i) {
    KES_S_ASSIGN(in, r.bounded(total_in - 1, "bind pair"));
    KES_S_ASSIGN(out, r.bounded(total_out - 1, "bind pair"));
    folder.bind_pairs.emplace_back(in, out);
  }
  // In streams without a bind pair are fed from the archive. Two chained coders have 2 in, 2 out
  // and one pair, so packed is 1; a coder with 4 inputs and three simple ones before it have 7 in
  // and 4 out, so packed is 4. A single packed stream has no stored index and must be searched
  // for, while several are listed.
  const std::uint64_t packed = total_in - (total_out - 1);
  if (packed == 1) {
    for (std::uint64_t in = 0; in < total_in; ++in) {
      const bool bound = std::any_of(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                                     [&](const auto& p) { return p.first == in; });
      if (!bound) {
        folder.packed_streams.push_back(in);
        break;
      }
    }
    if (folder.packed_streams.empty()) return fail_with(corrupt("no packed stream"));
  } else {
    for (std::uint64_t i = 0; i < packed; ++i) {
      KES_S_ASSIGN(in, r.bounded(total_in - 1, "packed stream"));
      folder.packed_streams.push_back(in);
    }
  }
  // Only makes room: the sizes come after the whole folder list, and parse_unpack_info fills them
  // in.
  folder.unpack_sizes.assign(static_cast<std::size_t>(total_out), 0);
  return folder;
}

SResult<void> parse_unpack_info(ByteReader& r, StreamsInfo& info) {
  KES_S_ASSIGN(id, r.number());
  if (id != kFolder) return fail_with(corrupt("folder list"));
  KES_S_ASSIGN(count, r.bounded(kMaxItems, "folder count"));
  KES_S_ASSIGN(external, r.byte());
  if (external != 0) return fail_with(other("unsupported external folder list"));
  std::uint64_t pack_index = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    KES_S_ASSIGN(folder, parse_folder(r));
    // Pack streams are numbered through the whole archive in folder order. If the first folder
    // takes 1 and the second 4, the second starts at 1 and a third at 5.
    folder.first_pack_stream = pack_index;
    pack_index += folder.packed_streams.size();
    info.folders.push_back(std::move(folder));
  }
  KES_S_ASSIGN(sizes, r.number());
  if (sizes != kCodersUnPackSize) return fail_with(corrupt("unpack sizes"));
  for (auto& folder : info.folders) {
    for (auto& size : folder.unpack_sizes) {
      KES_S_ASSIGN(n, r.number());
      size = n;
    }
  }
  for (;;) {
    KES_S_ASSIGN(next, r.number());
    if (next == kEnd) break;
    if (next != kCRC) return fail_with(corrupt("unpack info"));
    KES_S_ASSIGN(crcs, r.digests(count));
    for (std::size_t i = 0; i < crcs.size(); ++i) info.folders[i].crc = crcs[i];
  }
  return {};
}

SResult<void> parse_substreams(ByteReader& r, StreamsInfo& info) {
  // One file per folder is the default when no counts are stored.
  for (auto& folder : info.folders) folder.substreams = 1;
  KES_S_ASSIGN(id0, r.number());
  std::uint64_t id = id0;
  std::uint64_t total = info.folders.size();
  if (id == kNumUnPackStream) {
    total = 0;
    for (auto& folder : info.folders) {
      KES_S_ASSIGN(n, r.bounded(kMaxItems, "substream count"));
      folder.substreams = n;
      total += n;
      if (total > kMaxItems) return fail_with(corrupt("substream count out of range"));
    }
    KES_S_ASSIGN(next, r.number());
    id = next;
  }
  const bool sizes_given = id == kSize;
  for (auto& folder : info.folders) {
    // A folder without substreams must add no size at all, or the files of later folders would
    // shift by one.
    if (folder.substreams == 0) continue;
    std::uint64_t sum = 0;
    // The last size of a folder is not stored but is what remains. A folder of 100 bytes with
    // three substreams stores, say, 30 and 50, and the last one gets 20. A folder with one
    // substream therefore needs no size list.
    for (std::uint64_t i = 0; i + 1 < folder.substreams; ++i) {
      if (!sizes_given) return fail_with(corrupt("substream sizes"));
      KES_S_ASSIGN(n, r.number());
      // A wrapped sum could look small enough to pass the comparison with the folder size, so it
      // is caught at each addition.
      if (sum + n < sum) return fail_with(corrupt("substream sizes"));
      sum += n;
      info.substream_sizes.push_back(n);
    }
    if (sum > folder.final_size()) return fail_with(corrupt("substream sizes"));
    info.substream_sizes.push_back(folder.final_size() - sum);
  }
  // Without a size list, id already holds the next property and must not be read over.
  if (sizes_given) {
    KES_S_ASSIGN(next, r.number());
    id = next;
  }
  // Folders of one substream with a folder CRC carry it over; the rest are listed here.
  std::uint64_t listed = 0;
  for (const auto& folder : info.folders)
    if (!(folder.substreams == 1 && folder.crc)) listed += folder.substreams;
  std::vector<std::optional<std::uint32_t>> crcs;
  while (id != kEnd) {
    if (id == kCRC) {
      KES_S_ASSIGN(read, r.digests(listed));
      crcs = std::move(read);
    } else {
      return fail_with(corrupt("substreams info"));
    }
    KES_S_ASSIGN(next, r.number());
    id = next;
  }
  // Walks the stored checksums only, so the test below must stay the same as the one that counted
  // listed. With a first folder of one file and its own checksum and a second of two files, listed
  // is 2, and the second folder takes places 0 and 1. Without a checksum list, those files get
  // none.
  std::size_t next_listed = 0;
  for (const auto& folder : info.folders) {
    if (folder.substreams == 1 && folder.crc) {
      info.substream_crcs.push_back(folder.crc);
      continue;
    }
    for (std::uint64_t i = 0; i < folder.substreams; ++i, ++next_listed)
      info.substream_crcs.push_back(next_listed < crcs.size() ? crcs[next_listed] : std::nullopt);
  }
  return {};
}

SResult<StreamsInfo> parse_streams_info(ByteReader& r) {
  StreamsInfo info;
  bool substreams_seen = false;
  for (;;) {
    KES_S_ASSIGN(id, r.number());
    if (id == kEnd) break;
    if (id == kPackInfo) {
      KES_S_TRY(parse_pack_info(r, info));
    } else if (id == kUnPackInfo) {
      KES_S_TRY(parse_unpack_info(r, info));
    } else if (id == kSubStreamsInfo) {
      KES_S_TRY(parse_substreams(r, info));
      substreams_seen = true;
    } else {
      return fail_with(corrupt("streams info"));
    }
  }
  // Without a substreams section each folder is one file, with the size and checksum of the
  // folder.
  if (!substreams_seen) {
    for (auto& folder : info.folders) {
      info.substream_sizes.push_back(folder.final_size());
      info.substream_crcs.push_back(folder.crc);
    }
  }
  std::uint64_t packed = 0;
  // first_pack_stream plus a folder's stream count must stay inside pack_sizes. Pack sizes that no
  // folder uses are accepted.
  for (const auto& folder : info.folders) packed += folder.packed_streams.size();
  if (packed > info.pack_sizes.size()) return fail_with(corrupt("pack streams"));
  return info;
}

std::string utf8_of_utf16le(std::span<const std::uint8_t> bytes) {
  std::string out;
  auto unit = [&](std::size_t i) {
    return static_cast<char32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600. The
      // extra step of i skips the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form, so the replacement character
      // stands in for it.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

SResult<std::vector<Entry>> parse_files(ByteReader& r, std::uint64_t header_size) {
  // The count is tied to the header's own size as well as to kMaxItems, so a tiny header cannot
  // ask for millions of entries: 100 bytes allow at most 808.
  KES_S_ASSIGN(count, r.bounded(std::min(kMaxItems, header_size * 8 + 8), "file count"));
  std::vector<Entry> entries(static_cast<std::size_t>(count));
  std::vector<bool> empty_stream(entries.size(), false);
  std::vector<bool> empty_file;
  std::vector<bool> anti;
  std::uint64_t empties = 0;
  for (;;) {
    KES_S_ASSIGN(type, r.number());
    if (type == kEnd) break;
    KES_S_ASSIGN(size, r.number());
    KES_S_ASSIGN(data, r.take(size));
    // Each property gets a reader of its own over just its bytes. r is already past them, so a
    // property that is ignored or only partly read does not disturb the next one.
    ByteReader p(data);
    switch (type) {
      case kEmptyStream: {
        KES_S_ASSIGN(v, p.bits(count));
        empty_stream = std::move(v);
        // kEmptyFile and kAnti store one bit per entry without a stream, not per entry, so their
        // length is known only once this property has been read.
        empties =
            static_cast<std::uint64_t>(std::count(empty_stream.begin(), empty_stream.end(), true));
        break;
      }
      case kEmptyFile: {
        KES_S_ASSIGN(v, p.bits(empties));
        empty_file = std::move(v);
        break;
      }
      case kAnti: {
        KES_S_ASSIGN(v, p.bits(empties));
        anti = std::move(v);
        break;
      }
      case kName: {
        KES_S_ASSIGN(external, p.byte());
        if (external != 0) return fail_with(other("unsupported external names"));
        for (auto& entry : entries) {
          // Each name runs to its UTF-16 NUL.
          Bytes name;
          for (;;) {
            // Both bytes of a unit must be zero to end the name; U+0100, for instance, has a zero
            // low byte.
            KES_S_ASSIGN(lo, p.byte());
            KES_S_ASSIGN(hi, p.byte());
            if (lo == 0 && hi == 0) break;
            name.push_back(lo);
            name.push_back(hi);
          }
          entry.name = utf8_of_utf16le(name);
        }
        break;
      }
      case kAttributes: {
        KES_S_ASSIGN(which, p.defined(count));
        KES_S_ASSIGN(external, p.byte());
        if (external != 0) return fail_with(other("unsupported external attributes"));
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (!which[i]) continue;
          // Only entries marked in the bit vector have an attribute value, so the others must not
          // consume four bytes.
          KES_S_ASSIGN(attr, p.u32());
          if (attr & 0x10) entries[i].is_dir = true;
        }
        break;
      }
      default:
        break;  // times and the rest are not needed to extract
    }
  }
  // Counts entries without a stream, which is how empty_file and anti are indexed. With the second
  // and fourth of four entries empty, the fourth looks at bit 1.
  std::size_t empty_index = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& entry = entries[i];
    entry.has_stream = !empty_stream[i];
    if (!entry.has_stream) {
      const bool is_file = empty_index < empty_file.size() && empty_file[empty_index];
      entry.is_anti = empty_index < anti.size() && anti[empty_index];
      // An entry without data is a directory unless the archive says it is an empty file; a
      // missing bit counts as not set.
      if (!is_file) entry.is_dir = true;
      ++empty_index;
    } else {
      entry.is_dir = false;
    }
    // Comes last so that the slash overrides the false set just above. has_stream is left alone,
    // so such an entry still takes its share of the substreams in read_archive.
    if (!entry.name.empty() && entry.name.back() == '/') entry.is_dir = true;
  }
  return entries;
}

// A read may give fewer bytes than asked for, so it loops; zero bytes before size is reached means
// the data is too short. The whole size is allocated first, so the caller has to cap it.
SResult<Bytes> read_all(FolderReader& reader, std::uint64_t size) {
  Bytes out(static_cast<std::size_t>(size));
  std::size_t have = 0;
  while (have < out.size()) {
    KES_S_ASSIGN(n, reader.read(std::span(out).subspan(have)));
    if (n == 0) return fail_with(other("unexpected end of header data"));
    have += n;
  }
  return out;
}

class FileSource final : public Source {
 public:
  // The descriptor is borrowed and not closed here, so it must stay open as long as the source is
  // used. The size is taken once; later growth of the file is not seen.
  explicit FileSource(int fd) : fd_(fd) {
    struct stat info {};
    size_ = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  }
  std::uint64_t size() const override { return size_; }
  SResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    for (;;) {
      // pread leaves the descriptor's own position alone, so the order of reads does not matter. A
      // call interrupted by a signal is simply repeated.
      const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR)
        return fail_with(
            Error{ErrorKind::Io, std::error_code(errno, std::generic_category()).message()});
    }
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  SResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // Also keeps the subtraction below from wrapping.
    if (offset >= bytes_.size()) return std::size_t{0};
    const auto n =
        std::min<std::size_t>(out.size(), bytes_.size() - static_cast<std::size_t>(offset));
    if (n > 0) std::memcpy(out.data(), bytes_.data() + offset, n);  // out may be empty and null
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

bool Folder::uses_aes() const {
  return std::any_of(coders.begin(), coders.end(), [](const Coder& c) { return c.id == kIdAes; });
}

// With two out streams and a bind pair that consumes number 1, the main one is number 0. It reads
// unpack_sizes, so it gives a real size only after those have been filled in.
std::uint64_t Folder::final_size() const {
  // The out stream no bind pair consumes.
  std::uint64_t index = 0;
  for (std::uint64_t out = 0; out < unpack_sizes.size(); ++out) {
    const bool bound = std::any_of(bind_pairs.begin(), bind_pairs.end(),
                                   [&](const auto& p) { return p.second == out; });
    if (!bound) {
      index = out;
      break;
    }
  }
  return unpack_sizes.empty() ? 0 : unpack_sizes[static_cast<std::size_t>(index)];
}

// header_encrypted counts by itself because an archive holding only directories and empty files
// can have an encrypted header and no folder at all.
bool Archive::uses_aes() const {
  return header_encrypted ||
         std::any_of(folders.begin(), folders.end(), [](const Folder& f) { return f.uses_aes(); });
}

std::unique_ptr<Source> file_source(int fd) {
  return std::make_unique<FileSource>(fd);
}
std::unique_ptr<Source> memory_source(std::span<const std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

std::string utf16le_of(std::string_view utf8) {
  std::string out;
  auto put = [&](char32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // Stays in force for a stray continuation byte or a lead byte of 0xF8 and up, and for a
    // sequence cut off by the end of the text; each such byte becomes one replacement character.
    char32_t c = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      if (i + len > utf8.size()) {
        len = 1;
      } else {
        // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three
        // and 0x07 for four.
        c = b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
          const auto cb = static_cast<unsigned char>(utf8[i + k]);
          if ((cb & 0xC0) != 0x80) {
            c = 0xFFFD;
            // Continues at the byte that broke the sequence, so it is not swallowed: E2 41 gives
            // the replacement character and then "A".
            len = k;
            break;
          }
          c = (c << 6) | (cb & 0x3F);
        }
      }
    }
    if (c >= 0x10000 && c <= 0x10FFFF) {
      // The reverse of the joining above: U+1F600 leaves 0xF600, whose upper bits give D83D and
      // whose lower ten give DE00.
      c -= 0x10000;
      put(0xD800 + (c >> 10));
      put(0xDC00 + (c & 0x3FF));
    } else {
      // A four-byte sequence can encode values beyond U+10FFFF, which UTF-16 cannot express.
      put(c > 0x10FFFF ? 0xFFFD : c);
    }
    i += len;
  }
  return out;
}

SResult<Archive> read_archive(Source& source, const std::string& password) {
  std::array<std::uint8_t, kSignatureHeaderSize> start{};
  KES_S_ASSIGN(got, source.read_at(0, start));
  if (got < start.size() || !std::equal(kSignature.begin(), kSignature.end(), start.begin()))
    return fail_with(other("not a 7z archive"));
  // Past the signature and two version bytes come the checksum, the header's offset, its size and
  // its checksum: 4 + 8 + 8 + 4 bytes, exactly the 24 left. That is why these reads are used
  // without a check, and why their order matters.
  ByteReader sig{std::span<const std::uint8_t>(start).subspan(8)};
  if (crc32_of(std::span(start).subspan(12, 20)) != *sig.u32())
    return fail_with(corrupt("start header CRC"));
  const std::uint64_t next_offset = *sig.u64();
  const std::uint64_t next_size = *sig.u64();
  const std::uint32_t next_crc = *sig.u32();
  Archive archive;
  // A start header without a following header is a valid archive with no entries.
  if (next_size == 0) return archive;
  if (next_size > kMaxHeaderBytes || next_offset > source.size() ||
      next_size > source.size() - kSignatureHeaderSize - std::min(next_offset, source.size()))
    return fail_with(corrupt("header out of range"));
  // next_size is at most kMaxHeaderBytes by now, which limits this allocation. The offset counts
  // from the end of the signature header.
  Bytes header(static_cast<std::size_t>(next_size));
  KES_S_ASSIGN(read, source.read_at(kSignatureHeaderSize + next_offset, header));
  if (read != header.size()) return fail_with(corrupt("header out of range"));
  if (crc32_of(header) != next_crc) return fail_with(corrupt("header CRC"));

  // Built in place because the cache holds a mutex and cannot be moved. It serves all nesting
  // levels, so a salt and power seen before cost no second key derivation.
  std::optional<KeyCache> keys;
  if (!password.empty()) keys.emplace(password);
  // An encoded header is itself a block to decode; 7-Zip never nests them deeply.
  for (int depth = 0; depth < 4 && !header.empty() && header[0] == kEncodedHeader; ++depth) {
    ByteReader r{std::span<const std::uint8_t>(header).subspan(1)};
    KES_S_ASSIGN(info, parse_streams_info(r));
    if (info.folders.empty()) return fail_with(corrupt("encoded header"));
    const Folder& folder = info.folders[0];
    if (folder.uses_aes()) archive.header_encrypted = true;
    const std::uint64_t size = folder.final_size();
    if (size > kMaxHeaderBytes) return fail_with(corrupt("header too large"));
    KES_S_ASSIGN(reader, open_folder_of(source, info.pack_pos, info.pack_sizes, folder,
                                        keys ? &*keys : nullptr));
    KES_S_ASSIGN(decoded, read_all(*reader, size));
    // With AES a wrong key usually shows up only as garbage, so a checksum mismatch is reported as
    // a wrong password; without AES it can only be damage.
    if (folder.crc && crc32_of(decoded) != *folder.crc) {
      if (folder.uses_aes())
        return fail_with(Error{ErrorKind::WrongPassword, "header CRC mismatch"});
      return fail_with(corrupt("header CRC"));
    }
    // The loop looks at the decoded bytes next. A header still encoded after four rounds falls out
    // of the loop and is refused below as no header.
    header = std::move(decoded);
  }

  ByteReader r(header);
  KES_S_ASSIGN(top, r.number());
  if (top != kHeader) return fail_with(corrupt("no header"));
  KES_S_ASSIGN(id0, r.number());
  std::uint64_t id = id0;
  if (id == kArchiveProperties) {
    for (;;) {
      KES_S_ASSIGN(type, r.number());
      if (type == kEnd) break;
      KES_S_ASSIGN(size, r.number());
      // Archive properties carry their own length, so they can be passed over without being
      // understood.
      KES_S_TRY(r.take(size));
    }
    KES_S_ASSIGN(next, r.number());
    id = next;
  }
  if (id == kAdditionalStreamsInfo) {
    // Parsed only to get past it; the result is dropped.
    KES_S_TRY(parse_streams_info(r));
    KES_S_ASSIGN(next, r.number());
    id = next;
  }
  StreamsInfo main;
  if (id == kMainStreamsInfo) {
    KES_S_ASSIGN(info, parse_streams_info(r));
    main = std::move(info);
    KES_S_ASSIGN(next, r.number());
    id = next;
  }
  if (id == kFilesInfo) {
    KES_S_ASSIGN(entries, parse_files(r, header.size()));
    archive.entries = std::move(entries);
    KES_S_ASSIGN(next, r.number());
    id = next;
  }
  // Each optional section reads the id after itself, so sections are accepted only in this order.
  // One that is unknown or out of place is still in id here and ends the reading.
  if (id != kEnd) return fail_with(corrupt("header end"));

  // The nth entry with a stream gets the nth substream: for a directory and two files with sizes
  // 10 and 20, the directory is passed over and the files get 10 and 20. Too few and too many
  // streams are both refused, since either would give files the wrong data.
  std::size_t substream = 0;
  for (auto& entry : archive.entries) {
    if (!entry.has_stream) continue;
    if (substream >= main.substream_sizes.size())
      return fail_with(corrupt("more files than streams"));
    entry.size = main.substream_sizes[substream];
    entry.crc = main.substream_crcs[substream];
    ++substream;
  }
  if (substream != main.substream_sizes.size())
    return fail_with(corrupt("more streams than files"));
  archive.pack_pos = main.pack_pos;
  archive.pack_sizes = std::move(main.pack_sizes);
  archive.folders = std::move(main.folders);
  return archive;
}

SResult<std::unique_ptr<FolderReader>> open_folder(Source& source, const Archive& archive,
                                                   std::size_t folder,
                                                   const std::string& password) {
  if (folder >= archive.folders.size()) return fail_with(other("no such block"));
  // The key cache lives with the reader it serves.
  struct Owning final : FolderReader {
    // Declared before inner so that it is destroyed after it: inner is opened with a raw pointer
    // to this cache.
    std::unique_ptr<KeyCache> keys;
    std::unique_ptr<FolderReader> inner;
    SResult<std::size_t> read(std::span<std::uint8_t> out) override { return inner->read(out); }
  };
  auto owning = std::make_unique<Owning>();
  // Each opened block has a cache of its own, so opening several encrypted blocks repeats the slow
  // derivation. Without a password the decoder chain gets a null pointer.
  if (!password.empty()) owning->keys = std::make_unique<KeyCache>(password);
  KES_S_ASSIGN(inner, open_folder_of(source, archive.pack_pos, archive.pack_sizes,
                                     archive.folders[folder], owning->keys.get()));
  owning->inner = std::move(inner);
  return std::unique_ptr<FolderReader>(std::move(owning));
}

}  // namespace kes::archive::sevenz
