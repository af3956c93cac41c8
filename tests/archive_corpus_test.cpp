// Archives made by other programs: 7zz makes one per coder, filter and zip method at run time,
// and Go's source package ships zips of Info-ZIP, 7-Zip, WinRAR, WinZip, macOS and Windows.
// Each must extract to the tree `7zz x` makes of it (a link as a file holding its target),
// whatever the process locale.
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/sevenz.h"
#include "archive/zip.h"

#include "support/file_helpers.h"

namespace {

using namespace kes;
using namespace kes::archive;
namespace fs = std::filesystem;
using test::slurp;
using test::spit;

const fs::path kGoZips = "/usr/share/go-1.19/src/archive/zip/testdata";

int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Short contents as they are, long ones by size and hash, so a difference reads well.
std::string digest(const std::string& bytes) {
  if (bytes.size() <= 64) return bytes;
  return "<" + std::to_string(bytes.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>{}(bytes)) + ">";
}

// A tree as a map from relative path to its content; folders map to "/".
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = digest(slurp(it->path()));
    }
  }
  return out;
}

// Bytes with something of a program's look, so branch filters have calls to convert.
std::string code_like(std::size_t n) {
  std::string out;
  std::uint32_t x = 99;
  while (out.size() < n) {
    x = x * 1664525 + 1013904223;
    switch (x >> 30) {
      case 0:
        out += "\xE8\x10\x20\x00\x00";
        break;  // an x86 call
      case 1:
        out += "\x01\x00\x00\xEB";
        break;  // an ARM branch
      case 2:
        out += "\x00\x00\x00\x94";
        break;  // an ARM64 branch
      default:
        out += static_cast<char>(x >> 20);
        break;
    }
  }
  return out;
}

// A Windows program as 7-Zip's analysis sees one: MZ stub, PE header for i386 with its optional
// header and one code section, then code-like bytes.
std::string windows_program(std::size_t code_bytes) {
  std::string out(0x400, '\0');
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v);
    out[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, static_cast<std::uint16_t>(v));
    put16(at + 2, static_cast<std::uint16_t>(v >> 16));
  };
  out.replace(0, 2, "MZ");
  put32(0x3C, 0x80);  // where the PE header is
  out.replace(0x80, 4, std::string("PE\0\0", 4));
  put16(0x84, 0x14C);   // i386
  put16(0x86, 1);       // one section
  put16(0x94, 0xE0);    // optional header size
  put16(0x96, 0x22);    // executable
  put16(0x98, 0x10B);   // PE32
  put16(0x98 + 68, 3);  // console subsystem
  const std::size_t section = 0x98 + 0xE0;
  out.replace(section, 5, ".text");
  put32(section + 8, static_cast<std::uint32_t>(code_bytes));
  put32(section + 12, 0x1000);
  put32(section + 16, static_cast<std::uint32_t>(code_bytes));
  put32(section + 20, 0x400);
  put32(section + 36, 0x60000020);  // code, readable, executable
  return out + code_like(code_bytes);
}

// Bytes no compressor shrinks, so that volumes of a fixed size come out.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

// The paths where two trees differ, with both sides; empty when they agree.
std::string differences(const std::map<std::string, std::string>& got,
                        const std::map<std::string, std::string>& want) {
  std::string out;
  auto side = [](const std::map<std::string, std::string>& tree, const std::string& key) {
    auto it = tree.find(key);
    return it == tree.end() ? std::string("(missing)") : "\"" + it->second + "\"";
  };
  std::map<std::string, int> keys;
  for (const auto& [k, v] : got) keys[k] = 1;
  for (const auto& [k, v] : want) keys[k] = 1;
  for (const auto& [k, unused] : keys) {
    if (side(got, k) != side(want, k))
      out += "\n  " + k + ": ours " + side(got, k) + ", 7zz " + side(want, k);
  }
  return out;
}

struct Made {
  std::string name;
  fs::path archive;
  fs::path expected;  // the tree 7zz x makes of it
  std::optional<std::string> password;
};

// The archives are made once for the whole table: 7zz runs some sixty times.
class ArchiveCorpus : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!test::have_tool("7zz") || !test::have_tool("python3")) return;
    root_ = new fs::path(fs::temp_directory_path() /
                         ("kes-archive-corpus-" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    fs::create_directories(*root_);
    made_ = new std::vector<Made>();
    const fs::path src = *root_ / "src";
    fs::create_directories(src / "c");
    fs::create_directories(src / "empty");
    spit(src / "a.txt", "alpha\n");
    spit(src / "zero.txt", "");
    spit(src / "c" / "中文.txt", "zhong wen");
    spit(src / "世界", "world");
    spit(src / "täst.txt", "umlaut");
    spit(src / "prog.bin", code_like(12000));
    fs::create_symlink("a.txt", src / "link");

    auto make = [&](const std::string& name, const std::string& command,
                    std::optional<std::string> password = std::nullopt) {
      const fs::path archive = *root_ / name;
      if (sh("cd " + quoted(src) + " && " + command + " " + quoted(archive) +
             " . >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "could not make " << name << " with: " << command;
        return;
      }
      made_->push_back({name, archive, {}, std::move(password)});
    };
    const std::string sevenz = "7zz a -bd -snl -t7z";
    for (const char* filter :
         {"ARM", "ARMT", "PPC", "SPARC", "ARM64", "BCJ", "BCJ2", "Delta:4", "RISCV"})
      make(std::string("lzma-") + filter + ".7z", sevenz + " -m0=LZMA -mf=" + filter);
    for (const char* method : {"LZMA", "LZMA2", "PPMd", "BZip2", "Deflate", "Deflate64", "Copy"})
      make(std::string(method) + ".7z", sevenz + " -m0=" + method);
    make("lzma2-ARM64.7z", sevenz + " -m0=LZMA2 -mf=ARM64");
    make("copy-blocks.7z", sevenz + " -m0=Copy -ms=off");
    make("ppmd-blocks.7z", sevenz + " -m0=PPMd -ms=off");  // packed streams of a few bytes
    make("copy-bcj.7z", sevenz + " -m0=BCJ -m1=Copy");
    make("multi-block.7z", sevenz + " -ms=off");
    make("solid-lzma.7z", sevenz + " -ms=on -m0=LZMA");
    make("header-encrypted.7z", sevenz + " -mhe=on -ppw", "pw");
    make("aes-ppmd.7z", sevenz + " -m0=PPMd -ppw", "pw");
    const std::string zip = "7zz a -bd -snl -tzip";
    for (const char* method : {"Deflate", "BZip2", "LZMA", "PPMd", "XZ", "Copy"}) {
      make(std::string(method) + ".zip", zip + " -mm=" + method);
      make(std::string("aes-") + method + ".zip", zip + " -mem=AES256 -ppw -mm=" + method, "pw");
    }
    make("zipcrypto.zip", zip + " -mem=ZipCrypto -ppw", "pw");
    make("utf8-flag.zip", zip + " -mcu=on");

    // GBK names without the UTF-8 flag, as Chinese Windows writes them: Python writes the
    // archive under ASCII stand-ins of the same length, then the bytes are swapped in.
    const fs::path gbk = *root_ / "gbk.zip";
    const fs::path script = *root_ / "gbk.py";
    spit(script,
         "import sys,zipfile\n"
         "names=['新建文件夹\\\\乗报告.txt','新建文件夹\\\\']\n"
         "raw=[n.encode('gbk') for n in names]\n"
         "z=zipfile.ZipFile(sys.argv[1],'w')\n"
         "for i,r in enumerate(raw):\n"
         "  info=zipfile.ZipInfo(('%d' % i)*len(r)); info.create_system=0\n"
         "  z.writestr(info, b'' if r.endswith(b'\\\\') else b'report')\n"
         "z.close()\n"
         "data=open(sys.argv[1],'rb').read()\n"
         "for i,r in enumerate(raw): data=data.replace((str(i)*len(r)).encode(), r)\n"
         "open(sys.argv[1],'wb').write(data)\n");
    if (sh("python3 " + quoted(script) + " " + quoted(gbk)) == 0)
      made_->push_back({"gbk.zip", gbk, {}, std::nullopt});
    else
      ADD_FAILURE() << "could not make gbk.zip";

    // Forms other writers make: zip64 with only the compressed size in its extra field, zip64
    // written to a pipe (sizes in data descriptors), the longest comment, an empty archive, a
    // code-page name with the Unicode Path field beside it, a NUL in a name.
    const fs::path forms = *root_ / "forms.py";
    spit(forms,
         "import sys, os, struct, zlib, zipfile\n"
         "out = sys.argv[1]\n"
         "def path(n): return os.path.join(out, n)\n"
         "data = b'zip64 compressed size only\\n' * 50\n"
         "c = zlib.compressobj(6, zlib.DEFLATED, -15); packed = c.compress(data) + c.flush()\n"
         "crc = zlib.crc32(data); name = b'z64/only-compressed.txt'\n"
         "extra = struct.pack('<HHQ', 1, 8, len(packed))\n"
         "local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, 8, 0, 0x21, crc, 0xFFFFFFFF,"
         " len(data), len(name), len(extra)) + name + extra\n"
         "central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 45, 45, 0, 8, 0, 0x21, crc,"
         " 0xFFFFFFFF, len(data), len(name), len(extra), 0, 0, 0, 0, 0) + name + extra\n"
         "body = local + packed\n"
         "end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(central), len(body), 0)\n"
         "open(path('zip64-compressed-only.zip'), 'wb').write(body + central + end)\n"
         "with zipfile.ZipFile(path('long-comment.zip'), 'w') as z:\n"
         "  z.writestr('c.txt', b'commented'); z.comment = b'#' * 65535\n"
         "with zipfile.ZipFile(path('empty.zip'), 'w') as z: pass\n"
         "raw = 'File 4 - \\u00e5.txt'.encode('cp437'); uni = 'File 4 - \\u00e5.txt'.encode()\n"
         "with zipfile.ZipFile(path('unicode-path.zip'), 'w') as z:\n"
         "  i = zipfile.ZipInfo('X' * len(raw)); i.create_system = 0\n"
         "  i.extra = struct.pack('<HHBI', 0x7075, 5 + len(uni), 1, zlib.crc32(raw)) + uni\n"
         "  z.writestr(i, b'unicode path')\n"
         "d = open(path('unicode-path.zip'), 'rb').read().replace(b'X' * len(raw), raw)\n"
         "open(path('unicode-path.zip'), 'wb').write(d)\n"
         "with zipfile.ZipFile(path('nul-name.zip'), 'w') as z:\n"
         "  z.writestr('ok.txt', b'ok'); z.writestr('aXb.txt', b'nul')\n"
         "d = open(path('nul-name.zip'), 'rb').read().replace(b'aXb.txt', b'a\\0b.txt')\n"
         "open(path('nul-name.zip'), 'wb').write(d)\n");
    if (sh("python3 " + quoted(forms) + " " + quoted(*root_)) == 0) {
      for (const char* name : {"zip64-compressed-only.zip", "long-comment.zip", "empty.zip",
                               "unicode-path.zip", "nul-name.zip"})
        made_->push_back({name, *root_ / name, {}, std::nullopt});
    } else {
      ADD_FAILURE() << "could not make the zip forms";
    }
    // zipfile writing to a pipe cannot seek back: sizes follow the data in descriptors.
    const fs::path piped = *root_ / "zip64-pipe.zip";
    if (sh("python3 -c \"import sys, zipfile\n"
           "z = zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED)\n"
           "for n, d in [('p/a.txt', b'alpha' * 1000), ('p/e.txt', b'')]:\n"
           "  with z.open(n, 'w', force_zip64=True) as f: f.write(d)\n"
           "z.close()\" | cat > " +
           quoted(piped)) == 0)
      made_->push_back({"zip64-pipe.zip", piped, {}, std::nullopt});
    else
      ADD_FAILURE() << "could not make zip64-pipe.zip";
    make("zipcrypto-BZip2.zip", zip + " -mem=ZipCrypto -ppw -mm=BZip2", "pw");
    // A folder holding a Windows program, packed with PPMd as users do: 7-Zip puts BCJ before
    // PPMd for the .exe on its own, and libarchive alone calls that damaged.
    const fs::path windows = *root_ / "windows";
    fs::create_directories(windows / "bin");
    spit(windows / "bin" / "setup.exe", windows_program(300000));
    spit(windows / "readme.txt", "install me\n");
    const fs::path exe_ppmd = *root_ / "exe-ppmd.7z";
    if (sh("cd " + quoted(windows) + " && " + sevenz + " -m0=PPMd " + quoted(exe_ppmd) +
           " . >/dev/null && 7zz l -slt " + quoted(exe_ppmd) + " | grep -q '^Method = BCJ PPMD'") ==
        0)
      made_->push_back({"exe-ppmd.7z", exe_ppmd, {}, std::nullopt});
    else
      ADD_FAILURE() << "7zz made exe-ppmd.7z without BCJ before PPMd";
    // A program stub in front of the archive, as a self-extractor has.
    for (const char* inner : {"LZMA2.7z", "Deflate.zip"}) {
      const fs::path sfx = *root_ / (std::string("sfx-") + inner);
      if (sh("cat /bin/true " + quoted(*root_ / inner) + " > " + quoted(sfx)) == 0)
        made_->push_back({sfx.filename().string(), sfx, {}, std::nullopt});
    }
    // Volumes and cut copies have no tree: their texts are named below.
    const fs::path volumes = *root_ / "volumes";
    fs::create_directories(volumes);
    spit(volumes / "noise.bin", noise(200000));
    if (sh("cd " + quoted(volumes) +
           " && 7zz a -bd -v64k -mx=0 set.7z noise.bin >/dev/null && "
           "zip -q -s 64k split.zip noise.bin") == 0) {
      made_->push_back({"set.7z.001", volumes / "set.7z.001", {}, std::nullopt});
      made_->push_back({"split.zip", volumes / "split.zip", {}, std::nullopt});
    } else {
      ADD_FAILURE() << "could not make volumes";
    }
    {
      std::string whole = slurp(*root_ / "LZMA2.7z");
      spit(*root_ / "cut.7z", whole.substr(0, whole.size() - 20));
      made_->push_back({"cut.7z", *root_ / "cut.7z", {}, std::nullopt});
    }

    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kGoZips, ec)) {
      if (entry.path().extension() == ".zip")
        made_->push_back({"go/" + entry.path().filename().string(), entry.path(), {}, {}});
    }

    int n = 0;
    for (auto& m : *made_) {
      m.expected = *root_ / ("expected" + std::to_string(n++));
      fs::create_directories(m.expected);
      // 7zz on Linux keeps the raw bytes of names without the UTF-8 flag, so the GBK zip has
      // a tree of its own below.
      if (m.name == "gbk.zip") {
        m.expected.clear();
        continue;
      }
      const std::string pw = m.password ? " -p" + *m.password : "";
      const int rc = sh("cd " + quoted(m.expected) + " && LC_ALL=C.UTF-8 7zz x -bd -y -snl" + pw +
                        " " + quoted(m.archive) + " >/dev/null 2>&1");
      // In front of a self-extractor's archive 7-Zip warns of the stub (exit status 1).
      const bool stub_warning = m.name.rfind("sfx-", 0) == 0 && WEXITSTATUS(rc) == 1;
      if (rc != 0 && !stub_warning)
        m.expected.clear();  // what 7-Zip refuses is checked only for staying inside
    }
  }
  static void TearDownTestSuite() {
    if (root_) fs::remove_all(*root_);
    delete root_;
    delete made_;
    root_ = nullptr;
    made_ = nullptr;
  }

 protected:
  void SetUp() override {
    if (!root_) GTEST_FAIL() << "7zz and python3 are needed (scripts/install-deps.sh)";
    previous_ = setlocale(LC_ALL, nullptr);
  }
  void TearDown() override { setlocale(LC_ALL, previous_.c_str()); }

  void check_table(const std::string& locale);
  void check_names(const std::string& locale);

  Result<records::ArchiveResult> extract(const Made& m, const fs::path& dest) {
    const bool is_zip = m.archive.extension() == ".zip";
    return is_zip ? extract_zip(m.archive.string(), dest.string(), m.password)
                  : extract_7z(m.archive.string(), dest.string(), m.password);
  }

  static fs::path* root_;
  static std::vector<Made>* made_;
  std::string previous_;
};
fs::path* ArchiveCorpus::root_ = nullptr;
std::vector<Made>* ArchiveCorpus::made_ = nullptr;

// What no library here decodes is refused with a text naming the method.
const std::map<std::string, std::string> kNamedRefusals = {
    {"Deflate64.7z", "解压失败：不支持的压缩方法 Deflate64"},
    {"lzma-RISCV.7z", "解压失败：不支持的压缩方法 RISCV"},
    {"nul-name.zip", "压缩包含非法条目（名称含 NUL 字符），已拒绝解压"},
    {"set.7z.001", "解压失败：不支持分卷压缩包（请先把各分卷合并为一个文件）"},
    {"split.zip", "读取压缩包失败: 不支持分卷压缩包（请先把各分卷合并为一个文件）"},
    {"cut.7z", "解压失败：压缩包不完整：文件在其目录之前就结束了（可能下载或复制时被截断）"},
};

void ArchiveCorpus::check_table(const std::string& locale) {
  int n = 0;
  for (const auto& m : *made_) {
    SCOPED_TRACE(m.name);
    const fs::path sandbox = *root_ / ("ours-" + locale + std::to_string(n++));
    const fs::path dest = sandbox / "out";
    fs::create_directories(dest);
    auto result = extract(m, dest);
    // Nothing lands beside the destination, whatever the outcome.
    EXPECT_EQ(tree_of(sandbox).count("out"), 1u);
    for (const auto& [path, content] : tree_of(sandbox))
      EXPECT_EQ(path.rfind("out", 0), 0u) << path;
    if (auto named = kNamedRefusals.find(m.name); named != kNamedRefusals.end()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), named->second);
      continue;
    }
    if (m.expected.empty()) continue;
    ASSERT_TRUE(result) << result.error();
    // Links come out as files holding their target.
    EXPECT_EQ(differences(tree_of(dest), tree_of(m.expected)), "");
  }
}

void ArchiveCorpus::check_names(const std::string& locale) {
  for (const char* name : {"LZMA2.7z", "utf8-flag.zip"}) {
    SCOPED_TRACE(name);
    auto it =
        std::find_if(made_->begin(), made_->end(), [&](const Made& m) { return m.name == name; });
    ASSERT_NE(it, made_->end());
    const fs::path dest = *root_ / ("names-" + locale + name);
    auto result = extract(*it, dest);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(slurp(dest / "c" / "中文.txt"), "zhong wen");
    EXPECT_EQ(slurp(dest / "世界"), "world");
    EXPECT_EQ(slurp(dest / "link"), "a.txt");
    EXPECT_FALSE(fs::is_symlink(dest / "link"));
  }
  auto gbk =
      std::find_if(made_->begin(), made_->end(), [](const Made& m) { return m.name == "gbk.zip"; });
  ASSERT_NE(gbk, made_->end());
  const fs::path dest = *root_ / ("gbk-" + locale);
  ASSERT_TRUE(extract(*gbk, dest));
  EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{
                               {"新建文件夹", "/"}, {"新建文件夹/乗报告.txt", "report"}}));
}

TEST_F(ArchiveCorpus, ExtractsToTheTreeSevenZipMakesUnderEitherLocale) {
  for (const std::string locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    ASSERT_NE(setlocale(LC_ALL, locale.c_str()), nullptr);
    check_table(locale);
    check_names(locale);
  }
}

TEST(ArchiveCorpusData, GoZipTestdataIsInstalled) {
  EXPECT_TRUE(fs::is_regular_file(kGoZips / "winxp.zip"))
      << kGoZips << " is missing: scripts/install-deps.sh installs golang-1.19-src";
}

}  // namespace
