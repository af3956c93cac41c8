// The program's X11 clipboard against another program on a real X server: xclip offers and reads
// targets, kes-invoke --clipboard x11 runs the program's own clipboard code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/file_helpers.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "util/base64.h"
#include "util/png.h"

// Last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kInvoke = fs::path(KES_BINARY_DIR) / "kes-invoke";

class ClipboardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kes-clip-gui-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto server = kes::test::start_xvfb("640x480x24");
    ASSERT_TRUE(server) << "Xvfb could not be started";
    xvfb_ = server->pid;
    ASSERT_FALSE(server->display.empty()) << "Xvfb did not start";
    display_ = server->display;
    env_ = "DISPLAY=" + server->display + " HOME=" + dir_.string() + " GDK_BACKEND=x11 ";
  }
  void TearDown() override {
    // xclip serves until another program takes the clipboard: what is left is ended here.
    for (pid_t pid : children_) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path write_file(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    kes::test::spit(p, bytes);
    return p;
  }
  // Runs `command` through the shell in the background; its pid is kept for the tear-down.
  void spawn(const std::string& command) {
    std::string line = env_ + "exec " + command + " >/dev/null 2>&1";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    const pid_t pid = kes::test::start_child({"/bin/sh", "-c", line}, env);
    ASSERT_GT(pid, 0);
    children_.push_back(pid);
  }
  // xclip takes the clipboard with one target and serves it (in the foreground: -quiet); the
  // offer stands once xclip answers for it.
  void offer(const std::string& target, const std::string& bytes) {
    const fs::path file = write_file("offer-" + std::to_string(++offers_), bytes);
    spawn("xclip -quiet -selection clipboard -t '" + target + "' -i " + file.string());
    const std::string listed = until(
        [&] {
          return xclip_out("TARGETS").find(target) != std::string::npos ? std::string("offered")
                                                                        : std::string();
        },
        "offered");
    ASSERT_EQ(listed, "offered") << target;
  }
  std::string xclip_out(const std::string& target) {
    return kes::test::shell_output(env_ + "timeout 10 xclip -o -selection clipboard -t '" + target +
                                   "' 2>/dev/null");
  }
  // One kes-invoke run of `script` on the real clipboard; its replies.
  std::string invoke(const std::string& script) {
    const fs::path file = write_file("script-" + std::to_string(++scripts_), script);
    return kes::test::shell_output(env_ + "timeout 60 " + kInvoke.string() +
                                   " --clipboard x11 --data-root " + (dir_ / "root").string() +
                                   " --script " + file.string() + " 2>&1");
  }
  // The same in the background, for a reader to meet it while it holds the clipboard.
  void invoke_in_background(const std::string& script) {
    const fs::path file = write_file("script-" + std::to_string(++scripts_), script);
    spawn(kInvoke.string() + " --clipboard x11 --data-root " + (dir_ / "root").string() +
          " --script " + file.string());
  }
  // Polls `read` until it answers `want` (at most 20 s, a bound for a broken run only).
  template <class F>
  std::string until(F&& read, const std::string& want) {
    std::string got;
    kes::test::poll_until([&] { return (got = read()) == want; }, 20s);
    return got;
  }

  fs::path dir_;
  pid_t xvfb_ = -1;
  std::string display_;
  std::string env_;
  std::vector<pid_t> children_;
  int offers_ = 0;
  int scripts_ = 0;
};

// A clipboard manager that holds CLIPBOARD_MANAGER and never answers, as a hung one would.
class SilentClipboardManager {
 public:
  explicit SilentClipboardManager(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (!x_) return;
    window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    manager_ = XInternAtom(x_, "CLIPBOARD_MANAGER", False);
    save_targets_ = XInternAtom(x_, "SAVE_TARGETS", False);
    XSetSelectionOwner(x_, manager_, window_, CurrentTime);
    XSync(x_, False);
  }
  ~SilentClipboardManager() {
    if (x_) XCloseDisplay(x_);
  }
  bool holds_the_selection() const { return x_ && XGetSelectionOwner(x_, manager_) == window_; }
  // Whether a program has asked it to save the clipboard (the requests it has been sent so far).
  bool asked_to_save() {
    while (x_ && XPending(x_) > 0) {
      XEvent event;
      XNextEvent(x_, &event);
      if (event.type == SelectionRequest && event.xselectionrequest.selection == manager_ &&
          event.xselectionrequest.target == save_targets_)
        asked_ = true;
    }
    return asked_;
  }

 private:
  Display* x_;
  Window window_ = 0;
  Atom manager_ = 0;
  Atom save_targets_ = 0;
  bool asked_ = false;
};

// An owner of CLIPBOARD that sends one target in parts (INCR), a chunk `pause` after the reader
// took the one before, as a busy or slow program does; with `stall_after`, it stops sending
// after that many chunks and never ends the transfer.
class SlowIncrOwner {
 public:
  struct Pace {
    std::size_t chunk = 0;
    std::chrono::milliseconds pause{0};
    std::optional<std::size_t> stall_after;
  };
  SlowIncrOwner(const std::string& display, std::string target, std::string bytes, Pace pace)
      : x_(XOpenDisplay(display.c_str())), bytes_(std::move(bytes)), pace_(pace) {
    if (!x_) return;
    window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(x_, "CLIPBOARD", False);
    targets_ = XInternAtom(x_, "TARGETS", False);
    incr_ = XInternAtom(x_, "INCR", False);
    target_ = XInternAtom(x_, target.c_str(), False);
    XSetSelectionOwner(x_, clipboard_, window_, CurrentTime);
    XSync(x_, False);
    owning_ = XGetSelectionOwner(x_, clipboard_) == window_;
    serving_ = std::thread([this] { serve(); });
  }
  ~SlowIncrOwner() {
    stop_ = true;
    if (serving_.joinable()) serving_.join();
    if (x_) XCloseDisplay(x_);
  }
  bool owns_the_clipboard() const { return owning_; }

 private:
  struct Transfer {
    Window requestor = 0;
    Atom property = 0;
    std::size_t sent = 0;
    std::size_t chunks = 0;
    bool done = false;
    std::chrono::steady_clock::time_point due{};
    bool waiting_for_delete = true;
  };

  void answer(const XSelectionRequestEvent& request, Atom property) {
    XEvent notify{};
    notify.xselection.type = SelectionNotify;
    notify.xselection.requestor = request.requestor;
    notify.xselection.selection = request.selection;
    notify.xselection.target = request.target;
    notify.xselection.property = property;
    notify.xselection.time = request.time;
    XSendEvent(x_, request.requestor, False, 0, &notify);
  }

  void serve() {
    std::vector<Transfer> transfers;
    while (!stop_) {
      while (XPending(x_) > 0) {
        XEvent event;
        XNextEvent(x_, &event);
        if (event.type == SelectionRequest) {
          const XSelectionRequestEvent& r = event.xselectionrequest;
          const Atom property = r.property ? r.property : r.target;
          if (r.target == targets_) {
            Atom list[] = {targets_, target_};
            XChangeProperty(x_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list), 2);
            answer(r, property);
          } else if (r.target == target_) {
            XSelectInput(x_, r.requestor, PropertyChangeMask);
            long size = static_cast<long>(bytes_.size());
            XChangeProperty(x_, r.requestor, property, incr_, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&size), 1);
            answer(r, property);
            transfers.push_back(Transfer{r.requestor, property});
          } else {
            answer(r, 0);
          }
        } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
          for (Transfer& t : transfers) {
            if (t.requestor != event.xproperty.window || t.property != event.xproperty.atom ||
                !t.waiting_for_delete)
              continue;
            t.waiting_for_delete = false;
            t.due = std::chrono::steady_clock::now() + pace_.pause;
          }
        }
      }
      const auto now = std::chrono::steady_clock::now();
      for (Transfer& t : transfers) {
        if (t.done || t.waiting_for_delete || now < t.due) continue;
        if (pace_.stall_after && t.chunks == *pace_.stall_after) continue;
        const std::size_t n = std::min(pace_.chunk, bytes_.size() - t.sent);
        XChangeProperty(x_, t.requestor, t.property, target_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes_.data() + t.sent),
                        static_cast<int>(n));
        t.sent += n;
        ++t.chunks;
        t.done = n == 0;  // the empty chunk ends the transfer
        t.waiting_for_delete = true;
      }
      XFlush(x_);
      std::this_thread::sleep_for(2ms);
    }
  }

  Display* x_;
  std::string bytes_;
  Pace pace_;
  Window window_ = 0;
  Atom clipboard_ = 0, targets_ = 0, incr_ = 0, target_ = 0;
  bool owning_ = false;
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

std::string two_by_two_png() {
  std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 128};
  return *kes::png::encode_rgba(2, 2, rgba);
}

TEST_F(ClipboardX11Test, ReadsWhatAnotherProgramOffers) {
  const std::string png = two_by_two_png();
  const struct {
    std::string target, bytes, expect;
  } cases[] = {
      {"text/html", "<b>x</b>", R"({"name":"text/html","category":"text","text":"<b>x</b>",)"},
      {"image/png", png,
       R"({"name":"image/png","category":"image","text":null,"image_png_base64":")" +
           kes::base64::encode(png) + R"(","image_width":2,"image_height":2,)"},
      {"text/uri-list", "# two files\r\nfile:///tmp/a%20b\r\nfile:///c\r\n",
       R"({"name":"text/uri-list","category":"text","text":"/tmp/a b\n/c",)"},
      // 5 MB travel through INCR.
      {"application/x-kes-big", std::string(5 * 1024 * 1024, 'z'),
       R"({"name":"application/x-kes-big","category":"binary","text":null,"image_png_base64":null,)"
       R"("image_width":null,"image_height":null,"size":5242880,"preview_png_base64":null})"},
  };
  for (const auto& c : cases) {
    offer(c.target, c.bytes);
    const std::string replies = invoke("clipboard_read {}\n");
    EXPECT_NE(replies.find(c.expect), std::string::npos) << c.target << ": " << replies;
    EXPECT_EQ(replies.find("TARGETS"), std::string::npos) << replies;
  }
}

// A picture of noise, which does not compress: about 3 bytes a pixel.
std::string noise_png(std::uint32_t width, std::uint32_t height) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = i % 4 == 3 ? 255 : random() & 0xFF;
  return *kes::png::encode_rgba(width, height, rgba);
}

TEST_F(ClipboardX11Test, ATransferThatOutlastsTheAnswerWaitArrivesWhileChunksKeepComing) {
  // 30 chunks 150 ms apart: some 4.5 s in all, while each chunk comes well within the 2 s a
  // read waits for the owner.
  const std::string png = noise_png(1000, 1000);
  SlowIncrOwner owner(display_, "image/png", png, {png.size() / 30 + 1, 150ms, std::nullopt});
  ASSERT_TRUE(owner.owns_the_clipboard());
  const std::string replies = invoke("clipboard_read {}\n");
  EXPECT_NE(
      replies.find(R"({"name":"image/png","category":"image","text":null,"image_png_base64":")" +
                   kes::base64::encode(png) + R"(","image_width":1000,"image_height":1000,)"),
      std::string::npos)
      << replies.substr(0, 300);
}

TEST_F(ClipboardX11Test, AStalledTransferIsGivenUpAndListedByItsSize) {
  // The owner announces 4 MB, sends three chunks and then nothing more.
  const std::string bytes(4'000'000, 'q');
  SlowIncrOwner owner(display_, "image/png", bytes, {100'000, 10ms, 3});
  ASSERT_TRUE(owner.owns_the_clipboard());
  const auto start = std::chrono::steady_clock::now();
  const std::string replies = invoke("clipboard_read {}\n");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(replies.find(R"({"formats":[{"name":"image/png","category":"binary","text":null,)"
                         R"("image_png_base64":null,"image_width":null,"image_height":null,)"
                         R"("size":4000000,"preview_png_base64":null}]})"),
            std::string::npos)
      << replies;
  // Given up 2 s after the last chunk, long before the read's overall bound.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 20s);
}

TEST_F(ClipboardX11Test, OurWritesReachOtherProgramsAndOurOwnReads) {
  invoke_in_background("clipboard_write {\"text\":\"kes\"}\n@sleep 8\n");
  EXPECT_EQ(until([&] { return xclip_out("UTF8_STRING"); }, "kes"), "kes");

  const std::string png = two_by_two_png();
  const std::string b64 = kes::base64::encode(png);
  invoke_in_background(
      "clip_item_save {\"category\":\"image\",\"name\":\"image/png\","
      "\"imagePngBase64\":\"" +
      b64 + "\"}\nclip_item_copy {\"id\":1}\n@sleep 8\n");
  EXPECT_EQ(until([&] { return kes::base64::encode(xclip_out("image/png")); }, b64), b64);
  const std::string bmp = xclip_out("image/bmp");
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(bmp.size(), 14u + 124u + 16u);

  const std::string own = invoke("clipboard_write {\"text\":\"own\"}\nclipboard_read {}\n");
  EXPECT_NE(own.find(R"({"name":"UTF8_STRING","category":"text","text":"own",)"), std::string::npos)
      << own;
}

TEST_F(ClipboardX11Test, ClearingLeavesNoDataTarget) {
  offer("text/plain", "before");
  EXPECT_EQ(xclip_out("text/plain"), "before");
  invoke_in_background("clipboard_clear {}\n@sleep 8\n");
  // Once the clear holds the clipboard, the old text is gone and no data target is offered.
  const std::string targets = until(
      [&] {
        const std::string t = xclip_out("TARGETS");
        return t.find("TARGETS") != std::string::npos && t.find("text/plain") == std::string::npos
                   ? std::string("cleared")
                   : t;
      },
      "cleared");
  EXPECT_EQ(targets, "cleared");
  const std::string after = invoke("clipboard_clear {}\nclipboard_read {}\n");
  EXPECT_NE(after.find("null\n{\"formats\":[]}\n"), std::string::npos) << after;
}

TEST_F(ClipboardX11Test, HandOverToAManagerThatNeverAnswersEndsAfterASecond) {
  SilentClipboardManager manager(display_);
  ASSERT_TRUE(manager.holds_the_selection());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke("clipboard_write {\"text\":\"kes\"}\n"), "null\n");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(manager.asked_to_save());
  // The exit waits its second for the manager, and far less than GTK's own ten.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 6s);
}

}  // namespace
