/*
 * Reads and writes the 7z container on top of a byte source or an open descriptor. Reading starts
 * at the fixed start header, finds the main header through it, unpacks that header if it is itself
 * packed, and parses it into folders and entries. A folder is then decoded by a chain of Stage
 * objects, each pulling bytes from the one below, down to the packed bytes in the Source. Writing
 * pushes the contents of all files through one LZMA2 encoder, with AES behind it when a password
 * is set, then appends the header and fills in the start header last. A password must therefore be
 * set before the first file with content is added.
 */
#include "archive/sevenz_container.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

namespace kes::archive::sevenz {
namespace {

constexpr std::array<std::uint8_t, 6> kSignature = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
// Pack positions and the main header's offset are counted from the end of these 32 bytes, so the
// reader adds this size to them and the writer reserves it up front.
constexpr std::size_t kSignatureHeaderSize = 32;
// Bounds a hostile header can ask for before anything is allocated.
constexpr std::uint64_t kMaxHeaderBytes = 64ull << 20;
// Caps the counts of pack streams, folders, substreams and files, each of which sizes a vector or
// a loop.
constexpr std::uint64_t kMaxItems = 1ull << 22;
// Also caps the in and out streams of a single coder, so a folder has at most 32 * 32 = 1024 of
// either and their sums cannot overflow.
constexpr std::uint64_t kMaxCoders = 32;
// Compared with liblzma's own estimate in XzStage::make, before the decoder allocates its
// dictionary.
constexpr std::uint64_t kMaxDecoderMemory = 1ull << 30;

// All ids are below 0x80, so the variable-length form of each is the byte itself. That is why the
// writer can use byte() for an id that the parser fetches with number().
enum Property : std::uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnPackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCRC = 0x0A,
  kFolder = 0x0B,
  kCodersUnPackSize = 0x0C,
  kNumUnPackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kCTime = 0x12,
  kATime = 0x13,
  kMTime = 0x14,
  kAttributes = 0x15,
  kEncodedHeader = 0x17,
  kDummy = 0x19,
};

using Bytes = std::vector<std::uint8_t>;

// Ids are compared as whole vectors, so the length counts: the one-byte Delta id does not match
// the longer ids that begin with the same byte.
const Bytes kIdCopy = {0x00};
const Bytes kIdDelta = {0x03};
const Bytes kIdX86 = {0x03, 0x03, 0x01, 0x03};
const Bytes kIdPpc = {0x03, 0x03, 0x02, 0x05};
const Bytes kIdIa64 = {0x03, 0x03, 0x04, 0x01};
const Bytes kIdArm = {0x03, 0x03, 0x05, 0x01};
const Bytes kIdArmThumb = {0x03, 0x03, 0x07, 0x01};
const Bytes kIdSparc = {0x03, 0x03, 0x08, 0x05};
const Bytes kIdLzma = {0x03, 0x01, 0x01};
const Bytes kIdLzma2 = {0x21};
const Bytes kIdBzip2 = {0x04, 0x02, 0x02};
const Bytes kIdDeflate = {0x04, 0x01, 0x08};
const Bytes kIdAes = {0x06, 0xF1, 0x07, 0x01};

Error other(std::string text) {
  return {ErrorKind::Other, std::move(text)};
}
Error corrupt(std::string_view what) {
  return other("damaged 7z header: " + std::string(what));
}

// Gives two digits per byte, so the id bytes 03 01 01 come out as "030101" in the refusal text.
std::string hex_id(const Bytes& id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (auto b : id) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// An empty span gives 0, the value zlib starts from.
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a 32-bit length; feed large spans in pieces.
  while (!bytes.empty()) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = crc32(crc, bytes.data(), n);
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

// ---- reading the header bytes ----

class ByteReader {
 public:
  // The reader keeps a view, not a copy, so the bytes must stay alive and unmoved while it is in
  // use.
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool at_end() const { return pos_ >= bytes_.size(); }
  // pos_ does not pass the end, because byte() and take() check before they advance, so this
  // subtraction cannot wrap.
  std::size_t left() const { return bytes_.size() - pos_; }

  SResult<std::uint8_t> byte() {
    if (pos_ >= bytes_.size()) return fail_with(corrupt("unexpected end"));
    return bytes_[pos_++];
  }
  // The length is compared as a 64-bit number before the cast, so an oversized one fails instead
  // of being cut down. The returned span points into the reader's own bytes.
  SResult<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (n > left()) return fail_with(corrupt("unexpected end"));
    auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  // Decodes the variable-length number: the leading one bits of the first byte say how many bytes
  // follow, low byte first, and its remaining bits are the top of the value. For 81 02 the first
  // mask bit is set, so 02 is read as the low byte; the next bit is clear, which leaves 1 as the
  // high part, and the result is 1 * 256 + 2 = 258. A first byte of FF is followed by a full eight
  // bytes.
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
    return value;
  }
  // The limit itself is still accepted. Counts that size an allocation or serve as an index go
  // through here rather than through number().
  SResult<std::uint64_t> bounded(std::uint64_t limit, std::string_view what) {
    auto n = number();
    if (!n) return n;
    if (*n > limit) return fail_with(corrupt(std::string(what) + " out of range"));
    return n;
  }
  SResult<std::uint32_t> u32() {
    auto b = take(4);
    if (!b) return fail_with(b.error());
    // Little-endian. Each byte is widened before the shift so that the top one does not land in
    // the sign bit of an int.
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
  // Flags are packed from the high bit down and take n / 8 bytes, rounded up: A0 with n = 3 gives
  // true, false, true, and the spare bits are ignored. The reserve relies on the caller having
  // bounded n.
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
  // CRCs are stored just for the streams marked as defined, packed together. With flags true,
  // false, true two values are read, for positions 0 and 2, and position 1 stays empty.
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

// Returns the error from the enclosing function, which must itself return an SResult. The do/while
// makes it one statement, so it can follow an unbraced if.
#define KES_S_TRY(expr)                                                \
  do {                                                                 \
    auto kes_s_try_result = (expr);                                    \
    if (!kes_s_try_result) return fail_with(kes_s_try_result.error()); \
  } while (0)
// Expands to several statements and declares both var and var_result in the current scope. It
// therefore needs braces around it under an if or a loop, and a name not yet used in that scope.
#define KES_S_ASSIGN(var, expr)                              \
  auto var##_result = (expr);                                \
  if (!var##_result) return fail_with(var##_result.error()); \
  auto var = std::move(*var##_result)

// substream_sizes and substream_crcs run in parallel, one element per unpacked stream in folder
// order, and read_archive matches them with the files by position.
struct StreamsInfo {
  std::uint64_t pack_pos = 0;
  std::vector<std::uint64_t> pack_sizes;
  std::vector<Folder> folders;
  std::vector<std::uint64_t> substream_sizes;
  std::vector<std::optional<std::uint32_t>> substream_crcs;
};

// Sizes stay 0 if the block gives none. Whether they fit the archive is not judged here but in
// open_folder_of, which knows the source's size.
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
      // Read just to step past them: the CRCs of packed streams are dropped, and checks rest on
      // the CRCs of unpacked data.
      KES_S_TRY(r.digests(count));
    } else {
      return fail_with(corrupt("pack info"));
    }
  }
  return {};
}

// Streams are numbered across the folder, coder after coder. A bind pair (in, out) feeds out
// stream `out` into in stream `in`. One out stream stays unbound as the folder's result, so there
// are total_out - 1 pairs, and the in streams left over take packed data. AES followed by LZMA2
// has 2 in, 2 out, the pair (1, 0), and in stream 0 as its packed stream.
SResult<Folder> parse_folder(ByteReader& r) {
  Folder folder;
  KES_S_ASSIGN(coders, r.bounded(kMaxCoders, "coder count"));
  if (coders == 0) return fail_with(corrupt("folder without coders"));
  std::uint64_t total_in = 0;
  std::uint64_t total_out = 0;
  for (std::uint64_t i = 0; i < coders; ++i) {
    KES_S_ASSIGN(flags, r.byte());
    // In the flag byte the low four bits are the id's length, 0x10 announces explicit stream
    // counts and 0x20 announces properties. Without 0x10 the coder keeps the counts it was
    // constructed with.
    if (flags & 0x80) return fail_with(other("unsupported 7z coder flags"));
    Coder coder;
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
  // Keeps the count of packed streams below from wrapping. If total_in is 0, this test leaves
  // total_out at 1, so there are no pairs and no packed streams to read and total_in - 1 is not
  // evaluated.
  if (total_out == 0 || total_in + 1 < total_out) return fail_with(corrupt("coder streams"));
  for (std::uint64_t i = 0; i + 1 < total_out; ++i) {
    KES_S_ASSIGN(in, r.bounded(total_in - 1, "bind pair"));
    KES_S_ASSIGN(out, r.bounded(total_out - 1, "bind pair"));
    folder.bind_pairs.emplace_back(in, out);
  }
  const std::uint64_t packed = total_in - (total_out - 1);
  // A single packed stream is not named in the header, so it is found by elimination as the in
  // stream no bind pair feeds. With several, their indexes are listed.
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
  // Just the slots, one per out stream. The sizes come later in the header, after the definitions
  // of all folders.
  folder.unpack_sizes.assign(static_cast<std::size_t>(total_out), 0);
  return folder;
}

// The block has a fixed order: all folder definitions, then the out sizes of all folders, then
// optional folder CRCs.
SResult<void> parse_unpack_info(ByteReader& r, StreamsInfo& info) {
  KES_S_ASSIGN(id, r.number());
  if (id != kFolder) return fail_with(corrupt("folder list"));
  KES_S_ASSIGN(count, r.bounded(kMaxItems, "folder count"));
  KES_S_ASSIGN(external, r.byte());
  if (external != 0) return fail_with(other("unsupported external folder list"));
  std::uint64_t pack_index = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    KES_S_ASSIGN(folder, parse_folder(r));
    // Folders take their packed streams consecutively from the archive's list. If the first folder
    // has four and the second one, they start at 0 and 4.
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
    // A folder CRC covers the folder's final output, so it can stand in for a file's CRC when the
    // folder holds a single file.
    for (std::size_t i = 0; i < crcs.size(); ++i) info.folders[i].crc = crcs[i];
  }
  return {};
}

// Splits each folder's output into the streams of single files. The counts, sizes and CRCs are
// each optional, so `id` holds the next id not yet handled and moves on after each part.
SResult<void> parse_substreams(ByteReader& r, StreamsInfo& info) {
  // Without a count list, each folder holds one stream.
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
      // Tested after each addition, so the sum stays small and the vectors filled below stay
      // within the item limit.
      if (total > kMaxItems) return fail_with(corrupt("substream count out of range"));
    }
    KES_S_ASSIGN(next, r.number());
    id = next;
  }
  const bool sizes_given = id == kSize;
  for (auto& folder : info.folders) {
    if (folder.substreams == 0) continue;
    std::uint64_t sum = 0;
    // The size of a folder's last stream is not stored but is what remains of the folder. With 100
    // bytes in three streams and stored sizes 30 and 50, the last one is 20. A folder of one
    // stream skips this loop and so needs no size list.
    for (std::uint64_t i = 0; i + 1 < folder.substreams; ++i) {
      if (!sizes_given) return fail_with(corrupt("substream sizes"));
      KES_S_ASSIGN(n, r.number());
      // Catches a sum that wraps past 64 bits, which could otherwise slip through the comparison
      // with the folder's size.
      if (sum + n < sum) return fail_with(corrupt("substream sizes"));
      sum += n;
      info.substream_sizes.push_back(n);
    }
    // Must come before the subtraction below, which would wrap if the stored sizes exceeded the
    // folder.
    if (sum > folder.final_size()) return fail_with(corrupt("substream sizes"));
    info.substream_sizes.push_back(folder.final_size() - sum);
  }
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
  std::size_t next_listed = 0;
  // Walks the folders with the same test that produced `listed`, so the stored CRCs fall on the
  // right streams. If the header gave no list, the streams concerned are left without a CRC.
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

// Reads up to and including the end mark of the block, which leaves the reader at the id that
// follows.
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
  // With no substreams block each folder is one stream, so the folder's size and CRC become that
  // stream's.
  if (!substreams_seen) {
    for (auto& folder : info.folders) {
      info.substream_sizes.push_back(folder.final_size());
      info.substream_crcs.push_back(folder.crc);
    }
  }
  std::uint64_t packed = 0;
  for (const auto& folder : info.folders) packed += folder.packed_streams.size();
  // Guarantees that the first_pack_stream indexes handed out by parse_unpack_info lie within
  // pack_sizes.
  if (packed > info.pack_sizes.size()) return fail_with(corrupt("pack streams"));
  return info;
}

// Joins surrogate pairs and turns a lone surrogate into U+FFFD; an odd last byte is ignored. The
// units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600, written as F0 9F 98 80.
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
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      // The low half has been used up together with the high half.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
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

// Fills the entries property by property and settles what is a directory in a last pass, since
// that depends on several properties at once.
SResult<std::vector<Entry>> parse_files(ByteReader& r, std::uint64_t header_size) {
  // Ties the file count to the header's size, so a small header cannot make the vector below huge:
  // 100 header bytes allow at most 808 files.
  KES_S_ASSIGN(count, r.bounded(std::min(kMaxItems, header_size * 8 + 8), "file count"));
  std::vector<Entry> entries(static_cast<std::size_t>(count));
  std::vector<bool> empty_stream(entries.size(), false);
  // This vector and `anti` are indexed by position among the entries without a stream, not among
  // all entries.
  std::vector<bool> empty_file;
  std::vector<bool> anti;
  std::uint64_t empties = 0;
  for (;;) {
    KES_S_ASSIGN(type, r.number());
    if (type == kEnd) break;
    KES_S_ASSIGN(size, r.number());
    // Each property gets a reader over just its own bytes, so parsing one cannot run into the
    // next, and one that is skipped or not read to its end does no harm.
    KES_S_ASSIGN(data, r.take(size));
    ByteReader p(data);
    switch (type) {
      case kEmptyStream: {
        KES_S_ASSIGN(v, p.bits(count));
        empty_stream = std::move(v);
        // The empty-file and anti lists are this long, so this property has to come before them.
        // If it does not, they are read as zero flags long.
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
        // Names carry no index and belong to the entries in order. A name without its terminator
        // runs into the end of the property and fails there.
        for (auto& entry : entries) {
          // Each name runs to its UTF-16 NUL.
          Bytes name;
          for (;;) {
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
          KES_S_ASSIGN(attr, p.u32());
          // 0x10 is the Windows directory attribute. It is provisional, because the last pass
          // clears it on entries that have content.
          if (attr & 0x10) entries[i].is_dir = true;
        }
        break;
      }
      default:
        break;  // times and the rest are not needed to extract
    }
  }
  // Counts the entries without a stream, to index empty_file and anti. With empty_stream false,
  // true, true and empty_file false, true, entry 1 becomes a directory and entry 2 an empty file.
  std::size_t empty_index = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& entry = entries[i];
    entry.has_stream = !empty_stream[i];
    if (!entry.has_stream) {
      // A list that is missing or too short counts as false, so an entry without content and
      // without the empty-file flag is a directory.
      const bool is_file = empty_index < empty_file.size() && empty_file[empty_index];
      entry.is_anti = empty_index < anti.size() && anti[empty_index];
      if (!is_file) entry.is_dir = true;
      ++empty_index;
    } else {
      entry.is_dir = false;
    }
    // Runs after the stream test, so a trailing slash makes a directory even of an entry that has
    // a stream.
    if (!entry.name.empty() && entry.name.back() == '/') entry.is_dir = true;
  }
  return entries;
}

// ---- keys and decoding stages ----

using Key = std::array<std::uint8_t, 32>;

struct AesProps {
  unsigned power = 0;
  Bytes salt;
  // Zero-filled, because the properties may hold a shorter IV, whose missing tail then counts as
  // zeros.
  std::array<std::uint8_t, 16> iv{};
};

// The first byte holds the power in its low six bits; its top two bits each add one to the salt
// and IV sizes, whose other part is in the two halves of the second byte. With both top bits set
// and a second byte of FF, salt and IV are 1 + 15 = 16 bytes each and the whole is 34 bytes. An IV
// size above 16 cannot be expressed, so the copy fits the array.
SResult<AesProps> parse_aes_props(const Bytes& props) {
  if (props.empty()) return fail_with(other("AES coder without properties"));
  AesProps out;
  const unsigned b0 = props[0];
  out.power = b0 & 0x3F;
  if ((b0 & 0xC0) == 0) {
    if (props.size() != 1) return fail_with(other("bad AES coder properties"));
  } else {
    if (props.size() < 2) return fail_with(other("bad AES coder properties"));
    const unsigned b1 = props[1];
    const unsigned salt_size = ((b0 >> 7) & 1) + (b1 >> 4);
    const unsigned iv_size = ((b0 >> 6) & 1) + (b1 & 0x0F);
    if (props.size() != 2 + salt_size + iv_size)
      return fail_with(other("bad AES coder properties"));
    out.salt.assign(props.begin() + 2, props.begin() + 2 + salt_size);
    std::copy(props.begin() + 2 + salt_size, props.end(), out.iv.begin());
  }
  // Each step of the power doubles the hashing in derive_key, so the limit has to be applied
  // before any key is derived.
  if (out.power > kMaxAesPower)
    return fail_with(other("AES key-stretching power " + std::to_string(out.power) +
                           " exceeds the limit " + std::to_string(kMaxAesPower)));
  return out;
}

// Makes the key as one SHA-256 over 2^power rounds of salt, password and round counter. The
// password is hashed byte for byte, and the writer hashes UTF-16LE, so the reading side must be
// given its password in UTF-16LE too or the keys will differ.
Key derive_key(unsigned power, const Bytes& salt, const std::string& password) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::array<std::uint8_t, 8> counter{};
  const std::uint64_t rounds = 1ull << power;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    EVP_DigestUpdate(sha.get(), salt.data(), salt.size());
    EVP_DigestUpdate(sha.get(), password.data(), password.size());
    EVP_DigestUpdate(sha.get(), counter.data(), counter.size());
    // Adds one to a little-endian counter: a byte that wraps to 0 carries into the next, so FF 00
    // becomes 00 01.
    for (auto& b : counter)
      if (++b != 0) break;
  }
  Key key{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha.get(), key.data(), &length);
  return key;
}

// One key per salt and power while an archive is read: the stretching is the slow part.
class KeyCache {
 public:
  explicit KeyCache(std::string password) : password_(std::move(password)) {}
  Key get(const AesProps& props) {
    // Held during the derivation as well, so a second caller asking for the same key waits for it
    // instead of computing it again.
    std::lock_guard lock(mutex_);
    std::string id(props.salt.begin(), props.salt.end());
    // The power takes exactly one byte at the end, so two different pairs of salt and power cannot
    // give the same map key.
    id += static_cast<char>(props.power);
    auto it = keys_.find(id);
    if (it == keys_.end())
      it = keys_.emplace(id, derive_key(props.power, props.salt, password_)).first;
    return it->second;
  }

 private:
  std::string password_;
  std::mutex mutex_;
  std::map<std::string, Key> keys_;
};

// One step of decoding. A read may deliver less than asked, so callers loop; 0 means that the
// stated size has been delivered or that no room was given, and data that ends before that size is
// an error.
class Stage {
 public:
  virtual ~Stage() = default;
  virtual SResult<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

class PackStage final : public Stage {
 public:
  // Keeps a reference to the source, which must outlive the whole chain.
  PackStage(Source& source, std::uint64_t offset, std::uint64_t size)
      : source_(source), offset_(offset), left_(size) {}
  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    if (n == 0) return std::size_t{0};
    KES_S_ASSIGN(got, source_.read_at(offset_, out.first(n)));
    // The source ran out while packed bytes were still due, which is a truncated archive and not a
    // normal end.
    if (got == 0) return fail_with(other("unexpected end of archive data"));
    offset_ += got;
    left_ -= got;
    return got;
  }

 private:
  Source& source_;
  std::uint64_t offset_;
  std::uint64_t left_;
};

// Hands out at most `limit` bytes of the stage below and fails when it ends sooner.
class Limited {
 public:
  explicit Limited(std::uint64_t limit) : left_(limit) {}
  std::uint64_t left() const { return left_; }
  std::size_t cap(std::size_t n) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
  }
  // The caller must have limited n with cap() first, or the remainder would wrap.
  void took(std::size_t n) { left_ -= n; }

 private:
  std::uint64_t left_;
};

// Passes bytes through but stops at its own size, which matters when the stage below still has
// data to give.
class CopyStage final : public Stage {
 public:
  CopyStage(std::unique_ptr<Stage> up, std::uint64_t size) : up_(std::move(up)), out_(size) {}
  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t want = out_.cap(out.size());
    if (want == 0) return std::size_t{0};
    KES_S_ASSIGN(n, up_->read(out.first(want)));
    if (n == 0) return fail_with(other("unexpected end of data"));
    out_.took(n);
    return n;
  }

 private:
  std::unique_ptr<Stage> up_;
  Limited out_;
};

// Decrypts AES-256-CBC block by block. The size given is that of the plain data, so it also cuts
// off the zeros that filled the last block: 100 bytes are stored as 112, and the stage stops after
// 100.
class AesStage final : public Stage {
 public:
  AesStage(std::unique_ptr<Stage> up, const Key& key, const std::array<std::uint8_t, 16>& iv,
           std::uint64_t size)
      : up_(std::move(up)), out_(size), ctx_(EVP_CIPHER_CTX_new()) {
    EVP_DecryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    // The format fills the last block with zeros. With padding on, OpenSSL would hold back a final
    // block and expect PKCS#7 bytes in it.
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~AesStage() override { EVP_CIPHER_CTX_free(ctx_); }
  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t given = 0;
    while (given < out.size() && out_.left() > 0) {
      if (plain_pos_ < plain_.size()) {
        const std::size_t n = out_.cap(std::min(out.size() - given, plain_.size() - plain_pos_));
        std::memcpy(out.data() + given, plain_.data() + plain_pos_, n);
        plain_pos_ += n;
        given += n;
        out_.took(n);
        continue;
      }
      // Returns what has been copied so far rather than decrypting more, so an error in the next
      // refill shows up on the next call and does not cost these bytes.
      if (given > 0) break;
      KES_S_TRY(refill());
    }
    return given;
  }

 private:
  SResult<void> refill() {
    std::array<std::uint8_t, 16 * 1024> cipher{};
    // Up to 15 bytes of an unfinished block may be left from the last refill, and they must go
    // ahead of the new ones to keep the blocks aligned.
    std::size_t have = pending_.size();
    // An empty vector may hold no buffer at all, and memcpy from a null pointer is undefined.
    if (have > 0) std::memcpy(cipher.data(), pending_.data(), have);
    pending_.clear();
    // The stage below may return just a few bytes at a time, and nothing can be decrypted until a
    // full block is there.
    while (have < 16) {
      KES_S_ASSIGN(n, up_->read(std::span(cipher).subspan(have)));
      if (n == 0) return fail_with(other("unexpected end of encrypted data"));
      have += n;
    }
    // Of 100 bytes, 96 are decrypted now and 4 wait in pending_.
    const std::size_t whole = have - have % 16;
    pending_.assign(cipher.begin() + static_cast<std::ptrdiff_t>(whole),
                    cipher.begin() + static_cast<std::ptrdiff_t>(have));
    plain_.resize(whole);
    int written = 0;
    if (EVP_DecryptUpdate(ctx_, plain_.data(), &written, cipher.data(), static_cast<int>(whole)) !=
        1)
      return fail_with(other("AES decryption failed"));
    plain_.resize(static_cast<std::size_t>(written));
    plain_pos_ = 0;
    return {};
  }

  std::unique_ptr<Stage> up_;
  Limited out_;
  EVP_CIPHER_CTX* ctx_;
  Bytes pending_;
  Bytes plain_;
  std::size_t plain_pos_ = 0;
};

// A decoder that pulls compressed bytes from the stage below into an input buffer.
class BufferedStage : public Stage {
 protected:
  BufferedStage(std::unique_ptr<Stage> up, std::uint64_t size) : up_(std::move(up)), out_(size) {}
  // Refills the input when it is empty; false at the end of the stage below.
  SResult<bool> fill() {
    if (in_pos_ < in_len_) return true;
    // Overwrites the whole buffer, so each decoder has to record in in_pos_ how much it consumed
    // after every call.
    KES_S_ASSIGN(n, up_->read(in_));
    in_pos_ = 0;
    in_len_ = n;
    return n > 0;
  }
  std::unique_ptr<Stage> up_;
  Limited out_;
  std::array<std::uint8_t, 64 * 1024> in_{};
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
};

// Runs a liblzma raw decoder, which may cover several coders of the folder at once: LZMA or LZMA2
// and the filters that follow it.
class XzStage final : public BufferedStage {
 public:
  // A factory rather than a public constructor, since the set-up can fail and has to return its
  // reason.
  static SResult<std::unique_ptr<Stage>> make(std::unique_ptr<Stage> up,
                                              std::vector<lzma_filter> filters,
                                              std::uint64_t size) {
    auto stage = std::unique_ptr<XzStage>(new XzStage(std::move(up), size));
    // liblzma finds the end of the filter list by this entry.
    filters.push_back({LZMA_VLI_UNKNOWN, nullptr});
    // liblzma reports an unsupported filter list as the largest possible memory use, so such a
    // list is refused here as well.
    if (lzma_raw_decoder_memusage(filters.data()) > kMaxDecoderMemory)
      return fail_with(other("LZMA dictionary too large"));
    if (lzma_raw_decoder(&stage->strm_, filters.data()) != LZMA_OK)
      return fail_with(other("unsupported LZMA settings"));
    return std::unique_ptr<Stage>(std::move(stage));
  }
  ~XzStage() override { lzma_end(&strm_); }
  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t want = out_.cap(out.size());
    if (want == 0) return std::size_t{0};
    strm_.next_out = out.data();
    strm_.avail_out = want;
    // Runs until at least one byte has come out, since returning 0 would read as the end. Filters
    // and headers can take in input for a while before they give any output.
    while (strm_.avail_out == want) {
      KES_S_ASSIGN(more, fill());
      strm_.next_in = in_.data() + in_pos_;
      strm_.avail_in = in_len_ - in_pos_;
      // LZMA_FINISH tells the decoder that no more input will come, so it can hand out what it
      // still holds.
      const lzma_ret ret = lzma_code(&strm_, more ? LZMA_RUN : LZMA_FINISH);
      in_pos_ = in_len_ - strm_.avail_in;
      if (ret == LZMA_STREAM_END) break;
      if (ret != LZMA_OK)
        return fail_with(
            other(ret == LZMA_DATA_ERROR ? "LZMA data error" : "LZMA decoding failed"));
      if (!more && strm_.avail_out == want) return fail_with(other("unexpected end of LZMA data"));
    }
    const std::size_t n = want - strm_.avail_out;
    // The stream ended by its own mark while the folder's size promised more.
    if (n == 0) return fail_with(other("unexpected end of LZMA data"));
    out_.took(n);
    return n;
  }

 private:
  XzStage(std::unique_ptr<Stage> up, std::uint64_t size) : BufferedStage(std::move(up), size) {}
  lzma_stream strm_ = LZMA_STREAM_INIT;
};

class Bzip2Stage final : public BufferedStage {
 public:
  Bzip2Stage(std::unique_ptr<Stage> up, std::uint64_t size) : BufferedStage(std::move(up), size) {
    // Remembered rather than reported, since a constructor returns no error: read() then fails,
    // and the destructor leaves the unused decoder alone.
    ok_ = BZ2_bzDecompressInit(&strm_, 0, 0) == BZ_OK;
  }
  ~Bzip2Stage() override {
    if (ok_) BZ2_bzDecompressEnd(&strm_);
  }
  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!ok_) return fail_with(other("BZip2 decoder unavailable"));
    const std::size_t want = out_.cap(out.size());
    if (want == 0) return std::size_t{0};
    strm_.next_out = reinterpret_cast<char*>(out.data());
    strm_.avail_out = static_cast<unsigned>(want);
    while (strm_.avail_out == want) {
      // A new stream is started just when output is still wanted, so a folder whose size has been
      // reached does not look for one. The input left in in_ is kept, because the next stream
      // begins right after the last.
      if (ended_) {
        // 7-Zip may store several BZip2 streams back to back.
        BZ2_bzDecompressEnd(&strm_);
        ok_ = BZ2_bzDecompressInit(&strm_, 0, 0) == BZ_OK;
        ended_ = false;
        strm_.next_out = reinterpret_cast<char*>(out.data());
        strm_.avail_out = static_cast<unsigned>(want);
      }
      KES_S_ASSIGN(more, fill());
      if (!more) return fail_with(other("unexpected end of BZip2 data"));
      strm_.next_in = reinterpret_cast<char*>(in_.data() + in_pos_);
      strm_.avail_in = static_cast<unsigned>(in_len_ - in_pos_);
      const int ret = BZ2_bzDecompress(&strm_);
      in_pos_ = in_len_ - strm_.avail_in;
      if (ret == BZ_STREAM_END)
        ended_ = true;
      else if (ret != BZ_OK)
        return fail_with(other("BZip2 data error"));
    }
    const std::size_t n = want - strm_.avail_out;
    out_.took(n);
    return n;
  }

 private:
  bz_stream strm_{};
  bool ok_ = false;
  bool ended_ = false;
};

class InflateStage final : public BufferedStage {
 public:
  InflateStage(std::unique_ptr<Stage> up, std::uint64_t size) : BufferedStage(std::move(up), size) {
    // The negative window size selects raw Deflate data, without the zlib header and checksum,
    // with a 32 KiB window.
    ok_ = inflateInit2(&strm_, -15) == Z_OK;
  }
  ~InflateStage() override {
    if (ok_) inflateEnd(&strm_);
  }
  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!ok_) return fail_with(other("Deflate decoder unavailable"));
    const std::size_t want = out_.cap(out.size());
    if (want == 0) return std::size_t{0};
    strm_.next_out = out.data();
    strm_.avail_out = static_cast<uInt>(want);
    while (strm_.avail_out == want) {
      KES_S_ASSIGN(more, fill());
      if (!more) return fail_with(other("unexpected end of Deflate data"));
      strm_.next_in = in_.data() + in_pos_;
      strm_.avail_in = static_cast<uInt>(in_len_ - in_pos_);
      const int ret = inflate(&strm_, Z_NO_FLUSH);
      in_pos_ = in_len_ - strm_.avail_in;
      // One Deflate stream is all there is. If it ends without giving a byte while some are still
      // due, the check after the loop reports it.
      if (ret == Z_STREAM_END) break;
      if (ret != Z_OK) return fail_with(other("Deflate data error"));
    }
    const std::size_t n = want - strm_.avail_out;
    if (n == 0) return fail_with(other("unexpected end of Deflate data"));
    out_.took(n);
    return n;
  }

 private:
  z_stream strm_{};
  bool ok_ = false;
};

// Names the filters that can join an LZMA decoder. They have no stage of their own, so one that
// does not follow LZMA, directly or behind other such filters, is refused by its id.
std::optional<lzma_vli> branch_filter(const Bytes& id) {
  if (id == kIdX86) return LZMA_FILTER_X86;
  if (id == kIdPpc) return LZMA_FILTER_POWERPC;
  if (id == kIdIa64) return LZMA_FILTER_IA64;
  if (id == kIdArm) return LZMA_FILTER_ARM;
  if (id == kIdArmThumb) return LZMA_FILTER_ARMTHUMB;
  if (id == kIdSparc) return LZMA_FILTER_SPARC;
  if (id == kIdDelta) return LZMA_FILTER_DELTA;
  return std::nullopt;
}

// The filter options liblzma decodes from a coder's properties, owned for the stage's set-up.
struct FilterOptions {
  std::vector<std::unique_ptr<void, void (*)(void*)>> owned;
};

// The returned filter merely points at its options, and `keep` owns them, so `keep` must outlive
// the use of the filter.
SResult<lzma_filter> lzma_filter_of(lzma_vli id, const Bytes& props, FilterOptions& keep,
                                    std::optional<std::uint64_t> lzma1_size) {
  lzma_filter filter{id, nullptr};
  if (lzma_properties_decode(&filter, nullptr, props.data(), props.size()) != LZMA_OK)
    return fail_with(other("bad coder properties"));
  // With no allocator passed, liblzma takes the options from malloc, so free is the matching
  // release. A filter without options leaves a null pointer, for which the deleter is not run.
  keep.owned.emplace_back(filter.options, [](void* p) { free(p); });
#ifdef LZMA_FILTER_LZMA1EXT
  if (id == LZMA_FILTER_LZMA1 && lzma1_size) {
    // With the size known the decoder ends exactly there, with or without an end marker.
    auto* opt = static_cast<lzma_options_lzma*>(filter.options);
    filter.id = LZMA_FILTER_LZMA1EXT;
    opt->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    // The size goes in as two 32-bit halves: 5 GiB is 0x140000000, so low is 0x40000000 and high
    // is 1.
    opt->ext_size_low = static_cast<std::uint32_t>(*lzma1_size);
    opt->ext_size_high = static_cast<std::uint32_t>(*lzma1_size >> 32);
  }
#else
  (void)lzma1_size;
#endif
  return filter;
}

class FolderStream final : public FolderReader {
 public:
  FolderStream(std::unique_ptr<Stage> stage, FilterOptions options, bool encrypted)
      : stage_(std::move(stage)), options_(std::move(options)), encrypted_(encrypted) {}
  SResult<std::size_t> read(std::span<std::uint8_t> out) override {
    auto n = stage_->read(out);
    // A wrong key does not fail in AES itself but yields garbage that a later decoder rejects, so
    // general errors of an encrypted folder are reported as a wrong password. Io errors keep their
    // kind, since they say nothing about the key.
    if (!n && encrypted_ && n.error().kind == ErrorKind::Other)
      return fail_with(Error{ErrorKind::WrongPassword, n.error().text});
    return n;
  }

 private:
  std::unique_ptr<Stage> stage_;
  FilterOptions options_;
  bool encrypted_;
};

// Orders the folder's coders into a chain and stacks one Stage per coder, or per group of LZMA
// with its filters, on top of a PackStage. `keys` may be null, which means that no password was
// given.
SResult<std::unique_ptr<FolderReader>> open_folder_of(Source& source, std::uint64_t pack_pos,
                                                      const std::vector<std::uint64_t>& pack_sizes,
                                                      const Folder& folder, KeyCache* keys) {
  // The linear chain from the main out stream back to the packed stream.
  std::vector<std::uint64_t> first_in(folder.coders.size());
  std::vector<std::uint64_t> first_out(folder.coders.size());
  std::uint64_t in = 0, out = 0;
  for (std::size_t i = 0; i < folder.coders.size(); ++i) {
    // With one stream in and one out per coder, a stream's number equals its coder's index. The
    // walk below relies on that when it takes an out stream's number as the next coder.
    if (folder.coders[i].num_in != 1 || folder.coders[i].num_out != 1)
      return fail_with(other("unsupported 7z coder " + hex_id(folder.coders[i].id)));
    first_in[i] = in++;
    first_out[i] = out++;
  }
  if (folder.packed_streams.size() != 1) return fail_with(other("unsupported 7z coder layout"));
  std::optional<std::size_t> current;
  for (std::size_t i = 0; i < folder.coders.size(); ++i) {
    const bool bound = std::any_of(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                                   [&](const auto& p) { return p.second == first_out[i]; });
    // The coder whose output nothing consumes delivers the folder's result, so the walk starts
    // there.
    if (!bound) current = i;
  }
  if (!current) return fail_with(corrupt("no main stream"));
  std::vector<std::size_t> chain;  // main coder first
  // Follows each coder's input back to the coder that feeds it. With AES as 0, LZMA2 as 1 and the
  // pair (1, 0), it starts at 1, finds that in stream 1 comes from out stream 0, and stops at
  // coder 0, whose input is the packed stream. The result 1, 0 is then reversed.
  while (current) {
    // Bind pairs can form a ring, which would otherwise keep this loop running.
    if (chain.size() > folder.coders.size()) return fail_with(corrupt("coder loop"));
    chain.push_back(*current);
    const std::uint64_t in_index = first_in[*current];
    current.reset();
    for (const auto& [bin, bout] : folder.bind_pairs)
      if (bin == in_index) current = static_cast<std::size_t>(bout);
    if (!current && in_index != folder.packed_streams[0]) return fail_with(corrupt("coder chain"));
  }
  // A coder the walk did not reach takes no part in the result, and such a folder is refused.
  if (chain.size() != folder.coders.size()) return fail_with(corrupt("coder chain"));
  std::reverse(chain.begin(), chain.end());  // packed side first

  if (folder.first_pack_stream >= pack_sizes.size()) return fail_with(corrupt("pack streams"));
  std::uint64_t offset = kSignatureHeaderSize + pack_pos;
  // Pack streams lie back to back from pack_pos, so the folder's data begins after all the earlier
  // ones.
  for (std::uint64_t i = 0; i < folder.first_pack_stream; ++i) offset += pack_sizes[i];
  if (offset > source.size() || pack_sizes[folder.first_pack_stream] > source.size() - offset)
    return fail_with(other("unexpected end of archive data"));
  std::unique_ptr<Stage> stage =
      std::make_unique<PackStage>(source, offset, pack_sizes[folder.first_pack_stream]);

  FilterOptions options;
  bool encrypted = false;
  for (std::size_t k = 0; k < chain.size(); ++k) {
    const Coder& coder = folder.coders[chain[k]];
    const std::uint64_t size = folder.unpack_sizes[first_out[chain[k]]];
    if (coder.id == kIdAes) {
      // Tested when the coder is met, so folders without AES open without a password.
      if (!keys) return fail_with(Error{ErrorKind::NeedPassword, "password required"});
      KES_S_ASSIGN(props, parse_aes_props(coder.props));
      stage = std::make_unique<AesStage>(std::move(stage), keys->get(props), props.iv, size);
      encrypted = true;
    } else if (coder.id == kIdLzma || coder.id == kIdLzma2) {
      const bool lzma2 = coder.id == kIdLzma2;
      // Branch and delta filters right after LZMA run inside the same liblzma decoder.
      std::vector<lzma_filter> filters;
      // Will mark the last coder of the run that goes into this one liblzma decoder.
      std::size_t last = k;
      while (last + 1 < chain.size() && branch_filter(folder.coders[chain[last + 1]].id)) ++last;
      // liblzma lists filters in encoding order, with LZMA last, while the chain here has the
      // packed side first. The run is therefore taken backwards: LZMA2 followed by x86 becomes
      // x86, LZMA2.
      for (std::size_t j = last; j > k; --j) {
        const Coder& branch = folder.coders[chain[j]];
        KES_S_ASSIGN(
            f, lzma_filter_of(*branch_filter(branch.id), branch.props, options, std::nullopt));
        filters.push_back(f);
      }
      // LZMA is given the size of its own output, not that of the filters after it.
      KES_S_ASSIGN(main, lzma_filter_of(lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, coder.props,
                                        options, size));
      filters.push_back(main);
      // The stage as a whole ends with the last filter of the run, so its limit is that coder's
      // size.
      KES_S_ASSIGN(xz, XzStage::make(std::move(stage), std::move(filters),
                                     folder.unpack_sizes[first_out[chain[last]]]));
      stage = std::move(xz);
      // The filters up to `last` have been handled, and the loop goes on with the coder after
      // them.
      k = last;
    } else if (coder.id == kIdBzip2) {
      stage = std::make_unique<Bzip2Stage>(std::move(stage), size);
    } else if (coder.id == kIdDeflate) {
      stage = std::make_unique<InflateStage>(std::move(stage), size);
    } else if (coder.id == kIdCopy) {
      stage = std::make_unique<CopyStage>(std::move(stage), size);
    } else {
      return fail_with(other("unsupported 7z coder " + hex_id(coder.id)));
    }
  }
  return std::unique_ptr<FolderReader>(
      std::make_unique<FolderStream>(std::move(stage), std::move(options), encrypted));
}

// Allocates the full size at once, so the caller has to bound it first. A size of 0 returns an
// empty buffer without a read.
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

// Borrows the descriptor and does not close it, so it must stay open for as long as the source is
// read.
class FileSource final : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {
    struct stat info {};
    // If fstat fails the size counts as 0, and the range checks that use it then refuse the
    // archive's contents.
    size_ = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  }
  std::uint64_t size() const override { return size_; }
  SResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    for (;;) {
      // pread leaves the descriptor's position alone, so several folder readers can share one
      // descriptor.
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
    // Past the end it reports 0 bytes like a file does, and it keeps the subtraction below from
    // wrapping.
    if (offset >= bytes_.size()) return std::size_t{0};
    const auto n =
        std::min<std::size_t>(out.size(), bytes_.size() - static_cast<std::size_t>(offset));
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

bool Folder::uses_aes() const {
  return std::any_of(coders.begin(), coders.end(), [](const Coder& c) { return c.id == kIdAes; });
}

// For AES followed by LZMA2 the pair (1, 0) consumes out stream 0, so the result is the size of
// out stream 1. A folder without sizes gives 0.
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

bool Archive::uses_aes() const {
  // The header's flag counts by itself: an archive of nothing but directories has no folder at
  // all, yet its header may be encrypted.
  return header_encrypted ||
         std::any_of(folders.begin(), folders.end(), [](const Folder& f) { return f.uses_aes(); });
}

std::unique_ptr<Source> file_source(int fd) {
  return std::make_unique<FileSource>(fd);
}
// The bytes are viewed, not copied, and must outlive the source.
std::unique_ptr<Source> memory_source(std::span<const std::uint8_t> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

// Malformed UTF-8 does not fail but becomes U+FFFD, so every input has a result.
std::string utf16le_of(std::string_view utf8) {
  std::string out;
  auto put = [&](char32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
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
        // A sequence cut off by the end of the text is replaced byte by byte.
        len = 1;
      } else {
        // Keeps the data bits of the lead byte: 0x1F for a length of 2, 0x0F for 3 and 0x07 for 4.
        c = b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
          const auto cb = static_cast<unsigned char>(utf8[i + k]);
          if ((cb & 0xC0) != 0x80) {
            c = 0xFFFD;
            // Goes on at the byte that broke the sequence, so that byte is not lost: E2 41 42
            // gives U+FFFD, then A and B.
            len = k;
            break;
          }
          c = (c << 6) | (cb & 0x3F);
        }
      }
    }
    if (c >= 0x10000 && c <= 0x10FFFF) {
      // Splits into surrogates: U+1F600 leaves 0xF600, whose upper part 0x3D gives D83D and whose
      // lower part 0x200 gives DE00.
      c -= 0x10000;
      put(0xD800 + (c >> 10));
      put(0xDC00 + (c & 0x3FF));
    } else {
      put(c > 0x10FFFF ? 0xFFFD : c);
    }
    i += len;
  }
  return out;
}

// Goes from the start header to the main header, decodes that as long as it is itself packed, then
// parses its sections and gives each file its size and CRC. An empty password means that none was
// given.
SResult<Archive> read_archive(Source& source, const std::string& password) {
  std::array<std::uint8_t, kSignatureHeaderSize> start{};
  KES_S_ASSIGN(got, source.read_at(0, start));
  if (got < start.size() || !std::equal(kSignature.begin(), kSignature.end(), start.begin()))
    return fail_with(other("not a 7z archive"));
  ByteReader sig{std::span<const std::uint8_t>(start).subspan(8)};
  // The CRC in bytes 8 to 11 covers the 20 bytes after it. The results here and below are used
  // unchecked because the 24 bytes in `sig` hold exactly the 4 + 8 + 8 + 4 that are read.
  if (crc32_of(std::span(start).subspan(12, 20)) != *sig.u32())
    return fail_with(corrupt("start header CRC"));
  const std::uint64_t next_offset = *sig.u64();
  const std::uint64_t next_size = *sig.u64();
  const std::uint32_t next_crc = *sig.u32();
  Archive archive;
  // An archive without entries has no main header, which is also how finish() writes one.
  if (next_size == 0) return archive;
  if (next_size > kMaxHeaderBytes || next_offset > source.size() ||
      next_size > source.size() - kSignatureHeaderSize - std::min(next_offset, source.size()))
    return fail_with(corrupt("header out of range"));
  Bytes header(static_cast<std::size_t>(next_size));
  KES_S_ASSIGN(read, source.read_at(kSignatureHeaderSize + next_offset, header));
  if (read != header.size()) return fail_with(corrupt("header out of range"));
  if (crc32_of(header) != next_crc) return fail_with(corrupt("header CRC"));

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
    // Checked before read_all, which allocates this many bytes in one go.
    if (size > kMaxHeaderBytes) return fail_with(corrupt("header too large"));
    KES_S_ASSIGN(reader, open_folder_of(source, info.pack_pos, info.pack_sizes, folder,
                                        keys ? &*keys : nullptr));
    KES_S_ASSIGN(decoded, read_all(*reader, size));
    // Garbage from a wrong key can still decode without an error, so for an encrypted header a CRC
    // mismatch is reported as a wrong password.
    if (folder.crc && crc32_of(decoded) != *folder.crc) {
      if (folder.uses_aes())
        return fail_with(Error{ErrorKind::WrongPassword, "header CRC mismatch"});
      return fail_with(corrupt("header CRC"));
    }
    // Comes last in the round because `r` views the old header bytes. If the header is still an
    // encoded one after four rounds, the test for kHeader below refuses it.
    header = std::move(decoded);
  }

  ByteReader r(header);
  KES_S_ASSIGN(top, r.number());
  if (top != kHeader) return fail_with(corrupt("no header"));
  KES_S_ASSIGN(id0, r.number());
  // The sections are optional but come in a fixed order. Each block below handles its section and
  // then fetches the next id, so a section out of order leaves an id that fails the final test for
  // kEnd.
  std::uint64_t id = id0;
  if (id == kArchiveProperties) {
    for (;;) {
      KES_S_ASSIGN(type, r.number());
      if (type == kEnd) break;
      KES_S_ASSIGN(size, r.number());
      KES_S_TRY(r.take(size));
    }
    KES_S_ASSIGN(next, r.number());
    id = next;
  }
  if (id == kAdditionalStreamsInfo) {
    // Parsed to step over it; the result is dropped.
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
  if (id != kEnd) return fail_with(corrupt("header end"));

  // Files with content take the unpacked streams in order, across all folders. The two counts must
  // agree exactly, because one stream too many or too few would give files the wrong data.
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

// The reader returned still refers to `source`, which must outlive it, but it holds nothing of
// `archive`.
SResult<std::unique_ptr<FolderReader>> open_folder(Source& source, const Archive& archive,
                                                   std::size_t folder,
                                                   const std::string& password) {
  if (folder >= archive.folders.size()) return fail_with(other("no such block"));
  // The key cache lives with the reader it serves.
  struct Owning final : FolderReader {
    std::unique_ptr<KeyCache> keys;
    std::unique_ptr<FolderReader> inner;
    SResult<std::size_t> read(std::span<std::uint8_t> out) override { return inner->read(out); }
  };
  auto owning = std::make_unique<Owning>();
  if (!password.empty()) owning->keys = std::make_unique<KeyCache>(password);
  KES_S_ASSIGN(inner, open_folder_of(source, archive.pack_pos, archive.pack_sizes,
                                     archive.folders[folder], owning->keys.get()));
  owning->inner = std::move(inner);
  return std::unique_ptr<FolderReader>(std::move(owning));
}

// ---- writing ----

namespace {

// The counterpart of ByteReader: what number(), u32(), u64() and bits() write here is what its
// methods of the same name read back.
class HeaderWriter {
 public:
  void byte(std::uint8_t b) { out.push_back(b); }
  void bytes(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  // Looks for the shortest form in which the value fits, setting one leading bit per extra byte.
  // 258 does not fit in 7 bits but does in 14, so the first byte is 80 | 01 = 81 and the low byte
  // 02 follows. From 2^56 on, the first byte is FF with eight bytes after it.
  void number(std::uint64_t value) {
    std::uint8_t first = 0;
    std::uint8_t mask = 0x80;
    int i = 0;
    for (; i < 8; ++i) {
      if (value < (1ull << (7 * (i + 1)))) {
        first |= static_cast<std::uint8_t>(value >> (8 * i));
        break;
      }
      first |= mask;
      mask >>= 1;
    }
    byte(first);
    for (; i > 0; --i) {
      byte(static_cast<std::uint8_t>(value));
      value >>= 8;
    }
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bits(const std::vector<bool>& v) {
    std::uint8_t current = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i]) current |= static_cast<std::uint8_t>(0x80 >> (i % 8));
      if (i % 8 == 7) {
        byte(current);
        current = 0;
      }
    }
    // The last byte is padded with zero bits, so ten flags take two bytes.
    if (v.size() % 8 != 0) byte(current);
  }
  Bytes out;
};

struct CoderSpec {
  Bytes id;
  Bytes props;
};

// One folder written as a linear chain, packed side first; sizes are each coder's output.
void write_folder(HeaderWriter& h, const std::vector<CoderSpec>& chain) {
  h.number(chain.size());
  for (const auto& coder : chain) {
    // The id's length plus 0x20 when properties follow, so AES with its four-byte id gives 24.
    // Leaving 0x10 out tells the parser that the coder has one stream in and one out.
    h.byte(static_cast<std::uint8_t>(coder.id.size() | (coder.props.empty() ? 0 : 0x20)));
    h.bytes(coder.id);
    if (!coder.props.empty()) {
      h.number(coder.props.size());
      h.bytes(coder.props);
    }
  }
  // Coder k takes coder k-1's output.
  for (std::size_t k = 1; k < chain.size(); ++k) {
    // In stream first, then the out stream that feeds it. In stream 0 stays unbound, and as the
    // single packed stream it needs no entry of its own.
    h.number(k);
    h.number(k - 1);
  }
}

// Writes one packed stream and one folder but leaves the streams block open: the caller adds a
// substreams block or not and then writes the closing kEnd. The sizes must be in the order of the
// chain.
void write_streams(HeaderWriter& h, std::uint64_t pack_pos, std::uint64_t pack_size,
                   const std::vector<CoderSpec>& chain, const std::vector<std::uint64_t>& sizes,
                   std::optional<std::uint32_t> folder_crc) {
  h.byte(kPackInfo);
  h.number(pack_pos);
  h.number(1);
  h.byte(kSize);
  h.number(pack_size);
  h.byte(kEnd);
  h.byte(kUnPackInfo);
  h.byte(kFolder);
  h.number(1);
  // The external byte: 0 says that the folder definitions follow right here.
  h.byte(0);
  write_folder(h, chain);
  h.byte(kCodersUnPackSize);
  for (auto s : sizes) h.number(s);
  if (folder_crc) {
    h.byte(kCRC);
    h.byte(1);
    h.u32(*folder_crc);
  }
  h.byte(kEnd);
}

// Writes at the descriptor's current position and goes on after a short write. The writer's
// offsets count on nobody else moving that position.
SResult<void> write_fd(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(
          Error{ErrorKind::Io, std::error_code(errno, std::generic_category()).message()});
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Encrypts a stream that arrives in pieces of any length. Of 100 bytes, 96 are returned at once
// and 4 wait in pending_ for the next call.
class AesEncryptor {
 public:
  AesEncryptor(const Key& key, const std::array<std::uint8_t, 16>& iv)
      : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    // The zeros come from finish(), so OpenSSL must not add a padding block of its own.
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~AesEncryptor() { EVP_CIPHER_CTX_free(ctx_); }
  AesEncryptor(const AesEncryptor&) = delete;
  AesEncryptor& operator=(const AesEncryptor&) = delete;
  // Encrypts whole blocks; the rest waits for more or for the zero padding of finish().
  Bytes update(std::span<const std::uint8_t> plain) {
    pending_.insert(pending_.end(), plain.begin(), plain.end());
    const std::size_t whole = pending_.size() - pending_.size() % 16;
    Bytes out(whole);
    int n = 0;
    if (whole > 0)
      EVP_EncryptUpdate(ctx_, out.data(), &n, pending_.data(), static_cast<int>(whole));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  Bytes finish() {
    // Data that ends on a block boundary gets no extra block. The reader needs no mark for the
    // zeros, since the coder's stated size ends before them.
    if (pending_.empty()) return {};
    pending_.resize(16, 0);
    return update({});
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  Bytes pending_;
};

// The key is derived once and serves both the data and the header, each with its own IV.
struct Secret {
  std::string password;  // UTF-16LE
  unsigned power = kWriteAesPower;
  Bytes salt;
  Key key{};
};

// The form that parse_aes_props takes apart. A salt and an IV of 16 bytes give a second byte of
// (15 << 4) | 15 = FF. The salt must have 1 to 16 bytes, because its size is stored less one in
// four bits.
Bytes aes_props(const Secret& secret, const std::array<std::uint8_t, 16>& iv) {
  Bytes props;
  props.push_back(static_cast<std::uint8_t>(secret.power | 0xC0));
  props.push_back(static_cast<std::uint8_t>(((secret.salt.size() - 1) << 4) | (iv.size() - 1)));
  props.insert(props.end(), secret.salt.begin(), secret.salt.end());
  props.insert(props.end(), iv.begin(), iv.end());
  return props;
}

// Needed for every encryption under the same key: with a repeated IV, data that begins alike would
// also begin alike when encrypted.
SResult<std::array<std::uint8_t, 16>> fresh_iv() {
  std::array<std::uint8_t, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1)
    return fail_with(other("no secure random bytes"));
  return iv;
}

struct WrittenEntry {
  std::string name;
  bool is_dir = false;
  bool has_stream = false;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  Times times;
  std::uint32_t attributes = 0;
};

// Borrows the descriptor and does not close it. The entries are collected in memory while the
// packed data goes straight to the file, and finish() turns the entries into the header.
class WriterImpl final : public Writer {
 public:
  explicit WriterImpl(int fd) : fd_(fd) {}
  ~WriterImpl() override {
    if (encoder_started_) lzma_end(&strm_);
  }

  // The encoder looks for the secret once, when it starts, while the header looks for it at the
  // end. Setting it after content has been compressed would therefore describe plain data as
  // encrypted. The derivation takes 2^aes_power rounds, which can be slow.
  SResult<void> set_password(std::string_view password, unsigned aes_power) override {
    Secret secret;
    secret.password = utf16le_of(password);
    secret.power = aes_power;
    secret.salt.resize(16);
    if (RAND_bytes(secret.salt.data(), 16) != 1) return fail_with(other("no secure random bytes"));
    secret.key = derive_key(secret.power, secret.salt, secret.password);
    secret_ = std::move(secret);
    return {};
  }

  SResult<void> add_dir(const std::string& name) override {
    WrittenEntry entry;
    entry.name = name;
    entry.is_dir = true;
    // 0x10 is the directory attribute, and 0x8000 says that the upper 16 bits hold a Unix mode.
    // Mode 040755 is 0x41ED, so the value is 0x41ED8010.
    entry.attributes = 0x10 | 0x8000 | (static_cast<std::uint32_t>(S_IFDIR | 0755) << 16);
    entries_.push_back(std::move(entry));
    return {};
  }

  // Reads from the descriptor's current position to its end. If it fails partway, bytes already in
  // the encoder belong to no entry, so the archive has to be given up.
  SResult<void> add_file(const std::string& name, int fd, const Times& times) override {
    WrittenEntry entry;
    entry.name = name;
    entry.times = times;
    entry.attributes = 0x20 | 0x8000 | (static_cast<std::uint32_t>(S_IFREG | 0644) << 16);
    std::array<std::uint8_t, 64 * 1024> buffer{};
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return fail_with(
            Error{ErrorKind::Io, std::error_code(errno, std::generic_category()).message()});
      if (n == 0) break;
      crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
      // All files go through the same encoder one after another and form a single folder; their
      // sizes in the header are what separates them again.
      KES_S_TRY(compress(std::span(buffer).first(static_cast<std::size_t>(n)), LZMA_RUN));
      entry.size += static_cast<std::uint64_t>(n);
    }
    // An empty file does not reach the encoder and is marked in the header instead, so an archive
    // without any content has no packed data.
    entry.has_stream = entry.size > 0;
    entry.crc = static_cast<std::uint32_t>(crc);
    total_unpacked_ += entry.size;
    entries_.push_back(std::move(entry));
    return {};
  }

  SResult<void> finish() override {
    // Room for the signature header, written last.
    if (encoder_started_) {
      // The encoder has to be flushed before the cipher is finished, because the flush still
      // produces bytes to encrypt. Both must precede build_header, which records the final sizes.
      KES_S_TRY(compress({}, LZMA_FINISH));
      if (aes_) KES_S_TRY(emit_packed(aes_->finish()));
    }
    Bytes header = build_header();
    std::uint64_t next_offset = 0;
    Bytes next;
    if (!entries_.empty()) {
      KES_S_ASSIGN(encoded, encode_header(header));
      // Read after encode_header, which has appended the packed header and moved packed_size_ on.
      // With 1000 bytes of data and a packed header of 200, the block describing it starts at
      // 1200.
      next_offset = packed_size_;
      next = std::move(encoded);
      KES_S_TRY(write_fd(fd_, next.data(), next.size()));
    }
    HeaderWriter start;
    start.bytes(kSignature);
    // The format version, 0.4.
    start.byte(0);
    start.byte(4);
    HeaderWriter tail;
    tail.u64(next_offset);
    tail.u64(next.size());
    tail.u32(next.empty() ? 0 : crc32_of(next));
    // Covers just the 20 bytes of offset, size and CRC, as read_archive checks it.
    start.u32(crc32_of(tail.out));
    start.bytes(tail.out);
    // Done last, so a file whose writing stopped early still begins with zeros and is not taken
    // for a 7z archive. On Linux, pwrite ignores the offset on a descriptor opened with O_APPEND,
    // so `fd_` must be opened without it.
    if (::pwrite(fd_, start.out.data(), start.out.size(), 0) !=
        static_cast<ssize_t>(start.out.size()))
      return fail_with(
          Error{ErrorKind::Io, std::error_code(errno, std::generic_category()).message()});
    return {};
  }

  // Must be the first write, with the descriptor at position 0, because finish() later puts the
  // real start header there.
  SResult<void> reserve_start() {
    const std::array<std::uint8_t, kSignatureHeaderSize> zeros{};
    return write_fd(fd_, zeros.data(), zeros.size());
  }

 private:
  // Called on the first bytes of content, so an archive without any has neither an encoder nor an
  // IV for its data.
  SResult<void> start_encoder() {
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, 6);
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_encoder(&strm_, filters) != LZMA_OK)
      return fail_with(other("LZMA2 encoder failed to start"));
    std::uint8_t prop = 0;
    lzma_properties_encode(&filters[0], &prop);
    // The single property byte, which encodes the dictionary size, is kept for the header, where
    // the decoder will look for it.
    lzma2_prop_ = prop;
    encoder_started_ = true;
    if (secret_) {
      KES_S_ASSIGN(iv, fresh_iv());
      data_iv_ = iv;
      aes_ = std::make_unique<AesEncryptor>(secret_->key, iv);
    }
    return {};
  }

  SResult<void> emit_packed(const Bytes& bytes) {
    KES_S_TRY(write_fd(fd_, bytes.data(), bytes.size()));
    // Counts everything written after the start header, which makes it the position of the next
    // packed stream as well.
    packed_size_ += bytes.size();
    return {};
  }

  // Feeds the encoder and writes out what it gives. With LZMA_RUN it returns when the input is
  // used up, with LZMA_FINISH when the stream is complete.
  SResult<void> compress(std::span<const std::uint8_t> in, lzma_action action) {
    if (!encoder_started_) KES_S_TRY(start_encoder());
    std::array<std::uint8_t, 64 * 1024> out{};
    strm_.next_in = in.data();
    strm_.avail_in = in.size();
    for (;;) {
      strm_.next_out = out.data();
      strm_.avail_out = out.size();
      const lzma_ret ret = lzma_code(&strm_, action);
      if (ret != LZMA_OK && ret != LZMA_STREAM_END)
        return fail_with(other("LZMA2 encoding failed"));
      const std::size_t produced = out.size() - strm_.avail_out;
      // Counted before encryption, because the header needs it as the size of the AES coder's
      // output, where the reader stops ahead of the padding.
      lzma2_size_ += produced;
      if (produced > 0) {
        if (aes_) {
          KES_S_TRY(emit_packed(aes_->update(std::span(out).first(produced))));
        } else {
          KES_S_TRY(
              emit_packed(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced))));
        }
      }
      if (ret == LZMA_STREAM_END) return {};
      // An output buffer that came back full may mean that more is waiting, so the loop ends just
      // when there was room to spare.
      if (action == LZMA_RUN && strm_.avail_in == 0 && strm_.avail_out != 0) return {};
    }
  }

  // Packed side first, the order in which a reader undoes the coders: decrypt, then decompress.
  std::vector<CoderSpec> data_chain() const {
    std::vector<CoderSpec> chain;
    if (secret_) chain.push_back({kIdAes, aes_props(*secret_, data_iv_)});
    chain.push_back({kIdLzma2, {lzma2_prop_}});
    return chain;
  }

  // Builds the plain header from the collected entries. Entries with a stream must appear in the
  // order in which they were compressed, since the reader assigns sizes and CRCs by position.
  Bytes build_header() const {
    HeaderWriter h;
    h.byte(kHeader);
    std::vector<const WrittenEntry*> streams;
    for (const auto& e : entries_)
      if (e.has_stream) streams.push_back(&e);
    if (!streams.empty()) {
      h.byte(kMainStreamsInfo);
      std::vector<std::uint64_t> sizes;
      // One size per coder in the order of data_chain(): what AES gives back, then what LZMA2
      // gives back.
      if (secret_) sizes.push_back(lzma2_size_);
      sizes.push_back(total_unpacked_);
      // The data starts right after the start header, so its position is 0. There is no CRC for
      // the folder, because each file gets its own below.
      write_streams(h, 0, packed_size_, data_chain(), sizes, std::nullopt);
      h.byte(kSubStreamsInfo);
      h.byte(kNumUnPackStream);
      h.number(streams.size());
      if (streams.size() > 1) {
        h.byte(kSize);
        // The last size is left out, as the format has it; the reader gets it from the folder's
        // size.
        for (std::size_t i = 0; i + 1 < streams.size(); ++i) h.number(streams[i]->size);
      }
      h.byte(kCRC);
      h.byte(1);
      for (const auto* e : streams) h.u32(e->crc);
      // Closes the substreams block; the next one closes the streams block that write_streams left
      // open.
      h.byte(kEnd);
      h.byte(kEnd);
    }
    h.byte(kFilesInfo);
    h.number(entries_.size());
    std::vector<bool> empty_stream;
    std::vector<bool> empty_file;
    for (const auto& e : entries_) {
      empty_stream.push_back(!e.has_stream);
      // Has one flag per entry without a stream, not per entry. A directory, a file with content
      // and an empty file give empty_stream true, false, true, written as A0, and empty_file
      // false, true, written as 40.
      if (!e.has_stream) empty_file.push_back(!e.is_dir);
    }
    auto property = [&](std::uint8_t id, const Bytes& data) {
      h.byte(id);
      h.number(data.size());
      h.bytes(data);
    };
    if (std::find(empty_stream.begin(), empty_stream.end(), true) != empty_stream.end()) {
      HeaderWriter p;
      p.bits(empty_stream);
      // Has to precede the empty-file property, whose length a reader knows from the number of
      // flags set here.
      property(kEmptyStream, p.out);
      if (std::find(empty_file.begin(), empty_file.end(), true) != empty_file.end()) {
        HeaderWriter f;
        f.bits(empty_file);
        property(kEmptyFile, f.out);
      }
    }
    {
      HeaderWriter p;
      p.byte(0);
      for (const auto& e : entries_) {
        const std::string utf16 = utf16le_of(e.name);
        p.bytes(std::span(reinterpret_cast<const std::uint8_t*>(utf16.data()), utf16.size()));
        p.byte(0);
        p.byte(0);
      }
      property(kName, p.out);
    }
    // Writes one kind of timestamp for all entries. A time of 0 means that none is known: such
    // entries are flagged as undefined and take no space, and if all are 0 the property is left
    // out.
    auto times = [&](std::uint8_t id, std::uint64_t Times::*field) {
      std::vector<bool> defined;
      bool any = false;
      for (const auto& e : entries_) {
        defined.push_back(e.times.*field != 0);
        any = any || e.times.*field != 0;
      }
      if (!any) return;
      HeaderWriter p;
      if (std::find(defined.begin(), defined.end(), false) == defined.end()) {
        p.byte(1);
      } else {
        p.byte(0);
        p.bits(defined);
      }
      // The external byte, which comes after the flags here; in the names property there are no
      // flags and it comes first.
      p.byte(0);
      for (const auto& e : entries_)
        if (e.times.*field != 0) p.u64(e.times.*field);
      property(id, p.out);
    };
    times(kCTime, &Times::ctime);
    times(kATime, &Times::atime);
    times(kMTime, &Times::mtime);
    {
      HeaderWriter p;
      p.byte(1);
      p.byte(0);
      for (const auto& e : entries_) p.u32(e.attributes);
      property(kAttributes, p.out);
    }
    // The first end mark closes the list of files, the second the header itself.
    h.byte(kEnd);
    h.byte(kEnd);
    return h.out;
  }

  // The header compressed with LZMA (and encrypted with a password), written after the data;
  // returns the small block that describes it.
  SResult<Bytes> encode_header(const Bytes& header) {
    lzma_options_lzma opt{};
    lzma_lzma_preset(&opt, 6);
    // The dictionary need not exceed the header it serves, and a small one saves the reader
    // memory. A header of 300 bytes gets liblzma's minimum of 4096, and the upper end is 16 MiB.
    opt.dict_size = std::max<std::uint32_t>(
        LZMA_DICT_SIZE_MIN,
        static_cast<std::uint32_t>(std::min<std::size_t>(header.size(), 1u << 24)));
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes props(5);
    lzma_properties_encode(&filters[0], props.data());
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK)
      return fail_with(other("LZMA encoder failed to start"));
    // The encoder is called once, so the buffer must hold the whole result, even for data that
    // does not shrink. A header of 1000 bytes gets 1000 + 500 + 1024 = 2524; if that were too
    // small, the stream would not end and the call would fail.
    Bytes packed(header.size() + header.size() / 2 + 1024);
    strm.next_in = header.data();
    strm.avail_in = header.size();
    strm.next_out = packed.data();
    strm.avail_out = packed.size();
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    const std::size_t lzma_size = packed.size() - strm.avail_out;
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END) return fail_with(other("LZMA encoding of the header failed"));
    packed.resize(lzma_size);

    std::vector<CoderSpec> chain;
    std::vector<std::uint64_t> sizes;
    if (secret_) {
      KES_S_ASSIGN(iv, fresh_iv());
      AesEncryptor aes(secret_->key, iv);
      Bytes cipher = aes.update(packed);
      Bytes last = aes.finish();
      cipher.insert(cipher.end(), last.begin(), last.end());
      packed = std::move(cipher);
      chain.push_back({kIdAes, aes_props(*secret_, iv)});
      // The length before the zero padding, which tells the reader where the LZMA data ends.
      sizes.push_back(lzma_size);
    }
    chain.push_back({kIdLzma, props});
    sizes.push_back(header.size());
    // Has to be taken before emit_packed, which moves packed_size_ past the bytes it writes.
    const std::uint64_t header_pos = packed_size_;
    KES_S_TRY(emit_packed(packed));
    HeaderWriter h;
    h.byte(kEncodedHeader);
    // The CRC is that of the plain header, so after decoding the reader can tell a wrong password
    // or damage from a good result.
    write_streams(h, header_pos, packed.size(), chain, sizes, crc32_of(header));
    h.byte(kEnd);
    return h.out;
  }

  int fd_;
  std::optional<Secret> secret_;
  std::unique_ptr<AesEncryptor> aes_;
  // Kept from the start of the encoder until data_chain() records it in the header, without which
  // the data could not be decrypted.
  std::array<std::uint8_t, 16> data_iv_{};
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool encoder_started_ = false;
  std::uint8_t lzma2_prop_ = 0;
  std::uint64_t lzma2_size_ = 0;
  std::uint64_t packed_size_ = 0;
  std::uint64_t total_unpacked_ = 0;
  std::vector<WrittenEntry> entries_;
};

}  // namespace

SResult<std::unique_ptr<Writer>> Writer::create(int fd) {
  auto writer = std::make_unique<WriterImpl>(fd);
  // Reserves the start at once, so that whatever is added later lands behind it.
  KES_S_TRY(writer->reserve_start());
  return std::unique_ptr<Writer>(std::move(writer));
}

}  // namespace kes::archive::sevenz
