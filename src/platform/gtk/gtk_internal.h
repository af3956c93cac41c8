// Pieces of the GTK shell shared between its files. Private to src/platform/gtk.
//
// The shell is one object; its members are defined by concern: gtk_shell.cpp (main loop,
// threads, opener, clipboard, screens), gtk_windows.cpp, gtk_webviews.cpp, gtk_bridge.cpp
// (bridge, events and schemes), gtk_menus.cpp and gtk_dialogs.cpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/clipboard.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/sandbox.h"
#include "platform/shell.h"
#include "platform/types.h"

namespace kes::platform::gtk {

// Both run on the main thread. The blocking forms run a nested loop until the user answers.
MessageAnswer run_message_box(GtkWindow* parent, const MessageBox& box);
void show_message_box(GtkWindow* parent, const MessageBox& box,
                      std::function<void(MessageAnswer)> done);
FileDialogResult run_file_dialog(GtkWindow* parent, const FileDialog& dialog);
void show_file_dialog(GtkWindow* parent, const FileDialog& dialog,
                      std::function<void(FileDialogResult)> done);

// Main thread: shows a window the toolkit draws (a message box) only once it has painted, so the
// screen never shows it empty: see-through until then on a compositing desktop, else mapped
// beyond every monitor and moved where the toolkit would have put it, painted in the same flush.
void show_once_painted(GtkWindow* window);

// Main thread: whether a window of ours is mapped but kept out of sight until its page has drawn.
bool window_out_of_sight(GtkWidget* toplevel);

// Main thread: every window of ours on the screen draws itself afresh (what a closed menu or
// dialog covered is stale on a desktop that keeps no pixels of covered windows).
void redraw_own_windows();

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};

// What a cross-thread call answers once the event loop has ended.
template <class R>
R loop_ended_value() {
  if constexpr (IsResult<R>::value) {
    return fail("the event loop has ended");
  } else if constexpr (!std::is_void_v<R>) {
    return R{};
  }
}

class GtkShell;

// Signal handlers that one file connects and another defines.
void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer shell);
gboolean on_script_message(WebKitUserContentManager* content, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer view_ctx);
// The same for the autofill world's handler: its calls carry that world's name.
gboolean on_world_script_message(WebKitUserContentManager* content, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data);

struct ViewCtx {
  GtkShell* shell = nullptr;
  std::string label;
  std::string window_label;
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitUserContentManager> content;
  WebViewCallbacks callbacks;
  Rect bounds;
  bool is_window_view = false;
  // Web content (a tab's page): every bridge message must carry this token (see
  // page_bridge_script), and the program's own pages are never loaded into it.
  bool web_content = false;
  // One of the program's own pages (a window's page that is not web content): these share one
  // web process, which starts with the first of them.
  bool own_page = false;
  std::string bridge_token;
  // The address of the main frame's step through its session history while it loads, so its
  // commit can say it was one.
  std::string history_step_uri;
  // The address of the load that just failed, and whether the engine's page for it is loading.
  std::string failed_uri;
  bool error_page_load = false;
  // The user's last real mouse-button or key press in the view, until an activation takes it.
  std::optional<std::chrono::steady_clock::time_point> last_press;
  // The first address of a view built hidden, until it loads (see load_when_idle).
  std::optional<std::string> deferred_url;
  // When the page was last loaded again after its web process ended (see on_process_ended).
  std::optional<std::chrono::steady_clock::time_point> revived_at;
  // The page said it has painted a frame with its content since it was last loaded or hidden.
  bool drawn = false;
  // A spare page, kept loaded and started for the next window of the program's pages; it has no
  // window and is in no table of the shell (see gtk_spare.cpp).
  bool spare = false;
  // Its web process ended, and no document has been committed in a new one since.
  bool process_gone = false;
  // A taken spare's hand-over, until its window is first mapped (see gtk_spare.cpp).
  std::optional<std::string> take_over;
};

// What a spare page posts through the kesShown handler once it has started.
inline constexpr std::string_view kSpareReadyMessage = "spare-ready";

// Adds the scripts every page of the view gets at document start: `bridge` (the labels), the
// view's bridge, the dialog and opener scripts, then the view's own.
void install_page_scripts(ViewCtx& v, const std::string& bridge,
                          const std::vector<InitScript>& init_scripts);

struct WinCtx {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* menubar = nullptr;
  GObjectPtr<GtkAccelGroup> accel;
  bool wants_menu_bar = false;
  // A menu bar of the window's own (set_window_menu), shown instead of the application's.
  std::optional<std::vector<MenuItem>> own_menu;
  WindowEventHandler handler;
  KeyInterceptor key_interceptor;
  Point last_position{-1e9, -1e9};
  Size last_size{-1, -1};
  // An overlay placed over a monitor: where it was asked to be, and how often it was put back
  // after a window manager moved it.
  std::optional<Point> keep_at;
  int put_back = 0;
  // What a transparent window shows beneath its page on a desktop that does not composite, and
  // where its corner lies on the desktop (physical pixels).
  cairo_surface_t* backdrop = nullptr;
  Point backdrop_origin;
  // A window of one of the program's pages is shown once the page has painted its content
  // (reveal_when_drawn): until then it is mapped where nobody sees it, transparent on a
  // compositing desktop, else parked beyond every monitor. Where it goes once shown, when the
  // program placed it, and the time limit's source.
  bool awaiting_page = false;
  bool parked = false;
  bool centred = false;
  std::optional<Point> place;
  guint reveal_timer = 0;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;

  // Threads (gtk_shell.cpp)
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  Result<void> post(std::function<void()> work) override;
  int run(std::function<Result<void>()> setup) override;
  void exit(int code) override;

  // Runs `f` on the main thread and waits for its value.
  template <class F>
  auto on_main(F&& f) const -> std::invoke_result_t<F>;

  // Windows (gtk_windows.cpp)
  Result<void> create_window(WindowSpec spec) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> close_window(std::string_view label) override;
  Result<void> destroy_window(std::string_view label) override;
  Result<void> set_window_title(std::string_view label, std::string_view title) override;
  Result<void> set_window_position(std::string_view label, Point p) override;
  Result<void> set_window_size(std::string_view label, Size s) override;
  Result<void> set_maximized(std::string_view label, bool on) override;
  Result<void> set_minimized(std::string_view label, bool on) override;
  Result<void> set_fullscreen(std::string_view label, bool on) override;
  Result<void> set_always_on_top(std::string_view label, bool on_top) override;
  Result<void> set_ignore_mouse(std::string_view label, bool ignore) override;
  Result<void> set_window_resizable(std::string_view label, bool resizable) override;
  Result<void> start_dragging(std::string_view label) override;
  Result<void> start_resize_dragging(std::string_view label, ResizeEdge edge) override;
  Result<WindowGeometry> window_geometry(std::string_view label) const override;
  void add_window_destroyed_observer(std::function<void(std::string_view)> observer) override;
  Result<void> set_window_event_handler(std::string_view label, WindowEventHandler h) override;
  Result<void> set_key_interceptor(std::string_view label, KeyInterceptor interceptor) override;

  // Web views (gtk_webviews.cpp)
  Result<void> create_webview(WebViewSpec spec) override;
  bool has_webview(std::string_view label) const override;
  std::optional<std::string> webview_window(std::string_view label) const override;
  std::vector<std::string> webview_labels() const override;
  Result<void> destroy_webview(std::string_view label) override;
  Result<void> navigate(std::string_view label, std::string_view url) override;
  Result<void> reload(std::string_view label, ReloadMode mode) override;
  Result<void> stop_loading(std::string_view label) override;
  Result<void> go_back(std::string_view label) override;
  Result<void> go_forward(std::string_view label) override;
  Result<std::string> webview_url(std::string_view label) const override;
  Result<void> eval(std::string_view label, std::string_view script) override;
  Result<void> eval_in_world(std::string_view label, std::string_view world,
                             std::string_view script) override;
  void eval_async(std::string_view label, std::string_view body,
                  std::function<void(Result<std::string>)> done) override;
  bool main_resource(std::string_view label,
                     std::function<void(Result<MainResource>)> done) override;
  void count_matches(std::string_view label, std::string_view text,
                     std::function<void(Result<std::uint32_t>)> done) override;
  Result<void> add_init_script(std::string_view label, std::string_view script) override;
  Result<void> set_zoom(std::string_view label, double factor) override;
  Result<void> set_muted(std::string_view label, bool muted) override;
  Result<void> show_webview(std::string_view label) override;
  Result<void> hide_webview(std::string_view label) override;
  Result<void> focus_webview(std::string_view label) override;
  Result<void> set_webview_bounds(std::string_view label, Rect b) override;
  Result<ScreenArea> webview_screen_rect(std::string_view label) const override;
  void snapshot(std::string_view label, std::function<void(Result<std::string>)> done) override;
  Result<void> open_devtools(std::string_view label) override;
  Result<void> close_devtools(std::string_view label) override;
  bool devtools_open(std::string_view label) const override;
  Result<void> print(std::string_view label) override;
  bool take_user_activation(std::string_view label) override;
  std::string sandbox_state() const override;
  // The probe started with the shell; its answer decides the sandbox before the first web view.
  void set_sandbox_probe(std::future<SandboxProbe> probe) { sandbox_probe_ = std::move(probe); }
  void complete_download(std::uint64_t id, const std::filesystem::path& destination) override;

  // Bridge, events and schemes (gtk_bridge.cpp)
  void set_command_handler(CommandHandler handler) override;
  void set_access_check(AccessCheck check) override;
  void emit(std::string_view name, std::string_view target, std::string_view payload_json) override;
  Result<void> register_scheme(std::string_view scheme, SchemeOptions options,
                               SchemeHandler handler) override;

  // Menus (gtk_menus.cpp)
  Result<void> set_menu_bar(std::vector<MenuItem> items) override;
  Result<void> popup_menu(std::string_view window_label, std::vector<MenuItem> items,
                          Point at) override;
  void set_menu_handler(MenuHandler handler) override;
  Result<void> set_menu_item_enabled(std::string_view id, bool enabled) override;
  Result<void> set_menu_check(std::string_view id, bool checked) override;
  Result<void> set_window_menu(std::string_view label,
                               std::optional<std::vector<MenuItem>> items) override;
  // Tray icons (gtk_tray.cpp)
  Result<void> set_tray_icon(TrayIcon icon) override;
  Result<void> remove_tray_icon(std::string_view id) override;
  void set_tray_handler(TrayHandler handler) override;
  struct TrayEntry;
  TrayHandler tray_handler() {
    std::lock_guard lock(bridge_mutex_);
    return tray_handler_;
  }

  // Dialogs (gtk_dialogs.cpp)
  Result<MessageAnswer> message_box(MessageBox box) override;
  void show_message(MessageBox box, std::function<void(MessageAnswer)> done) override;
  Result<FileDialogResult> file_dialog(FileDialog dialog) override;
  void show_file_dialog(FileDialog dialog, std::function<void(FileDialogResult)> done) override;

  // Opener, clipboard and screens (gtk_shell.cpp)
  Result<void> open_url(std::string_view url) override;
  Result<void> open_path(const std::filesystem::path& path) override;
  Result<void> reveal_path(const std::filesystem::path& path) override;
  Result<std::vector<std::string>> clipboard_targets() override;
  Result<std::optional<ClipboardData>> clipboard_read(std::string_view target) override;
  Result<void> clipboard_write_text(std::string_view text, Sensitive sensitive) override;
  Result<void> clipboard_write_image(std::string png, BmpOfPng bmp) override;
  Result<void> clipboard_clear() override;
  std::vector<Monitor> monitors() const override;
  std::optional<Monitor> window_monitor(std::string_view label) const override;
  std::optional<Point> pointer_position() const override;
  bool prefers_dark_theme() const override;
  std::string web_engine_version() const override;
  Result<RgbaImage> capture_screen(Rect physical) override;
  bool screen_composited() const override;
  Result<void> set_window_backdrop(std::string_view label, RgbaImage picture,
                                   Point physical_origin) override;
  Result<RgbaImage> decode_picture(std::string_view bytes) override;

  // Main thread only, for the shell's own files.
  GtkWindow* window_of(const std::string& label) const;
  ViewCtx* view_ctx(const std::string& label);
  void forget_window(const std::string& label) { windows_.erase(label); }
  void notify_window_destroyed(const std::string& label) const {
    for (const auto& o : destroyed_observers_) o(label);
  }
  // Drops the view from the shell's table unless another view has taken its label since.
  void forget_view(ViewCtx* v) {
    auto it = views_.find(v->label);
    if (it != views_.end() && it->second == v) views_.erase(it);
  }
  void load(ViewCtx* v, const std::string& url);
  void install_menu_bar(WinCtx& w);
  // Whether an enabled item of the menu bar carries the chord as its accelerator.
  bool menu_carries(const KeyChord& chord) const {
    return menu_item_with_accelerator(menu_items_, chord) != nullptr;
  }
  // The top-level labels of the window's menu bar as shown (empty without a bar).
  std::vector<std::string> menu_bar_labels(std::string_view label) const;
  std::vector<ShownMessageBox> shown_message_boxes() const;
  std::size_t shown_popup_menus() const { return popup_menus_shown_.load(); }
  // Off the main thread: until our menus are off the screen and our windows have repainted.
  void settle_screen() const;
  void append_item(GtkMenuShell* shell, const MenuItem& item, GtkAccelGroup* accel,
                   GtkWindow* window);
  // A shown pop-up menu of `items` that destroys itself once it closes.
  GtkWidget* transient_menu(const std::vector<MenuItem>& items, GtkWindow* window);
  MenuHandler menu_handler() {
    std::lock_guard lock(bridge_mutex_);
    return menu_handler_;
  }
  void dispatch(BridgeCall call, ReplyFn reply);
  std::uint64_t next_download_id() { return ++download_seq_; }
  // Downloads whose destination waits for complete_download (a reference each); main thread only.
  void hold_download(std::uint64_t id, WebKitDownload* download);
  void drop_held_download(std::uint64_t id);

 private:
  struct SchemeEntry {
    GtkShell* shell = nullptr;
    SchemeHandler handler;
  };

  template <class F>
  Result<void> with_window(std::string_view label, F&& f) const {
    return on_main([&]() -> Result<void> {
      auto it = windows_.find(std::string(label));
      if (it == windows_.end()) return fail("window not found: " + std::string(label));
      return f(*it->second);
    });
  }
  template <class F>
  Result<void> with_view(std::string_view label, F&& f) const {
    return on_main([&]() -> Result<void> {
      auto it = views_.find(std::string(label));
      if (it == views_.end()) return fail("web view not found: " + std::string(label));
      return f(*it->second);
    });
  }

  ViewCtx* build_view(const std::string& label, const std::string& window_label,
                      const std::vector<InitScript>& init_scripts, const std::string& user_agent,
                      bool transparent, bool devtools, std::optional<std::uint32_t> background,
                      bool web_content = false, bool own_page = false);
  // A live view of the program's own pages, whose web process a new own page joins.
  ViewCtx* own_page_peer() const;
  Result<void> create_window_main(WindowSpec spec);
  // Loads `url` once the loop is idle.
  void load_when_idle(ViewCtx* v, std::string url);
  // Loads a view's deferred first address now, unless it has loaded already.
  void load_deferred(ViewCtx* v);
  // Maps the window out of sight until its page has drawn (or the time limit has passed).
  void reveal_when_drawn(WinCtx& w);
  // Puts a waiting window where it belongs; `drawn` false says the time limit ran out.
  void reveal(WinCtx& w, bool drawn);
  // Ends the wait of a window that goes off the screen or away.
  void cancel_reveal(WinCtx& w);
  // Spare pages (gtk_spare.cpp). A window of the program's own pages that opens with the spare's
  // address takes the spare, already loaded and started, instead of loading the page afresh.
  void prepare_spare_later();
  void build_spare();
  // No page of ours is loading.
  bool own_pages_settled() const;
  // The spare, now the window's own view under the window's label, or null when there is none
  // ready or the window cannot take it.
  ViewCtx* take_spare(const WindowSpec& spec, const std::vector<InitScript>& scripts);
  // Destroys the spare (one not yet started, that a window's own page would wait for).
  void discard_spare();
  // Hands the taken spare's page its window, once the view stands in the window.
  void hand_over_spare(ViewCtx* v, const std::vector<InitScript>& scripts);
  ViewCtx* spare_ = nullptr;
  // A spare whose web process ended, until the next spare is made.
  ViewCtx* ended_spare_ = nullptr;
  bool spare_ready_ = false;
  guint spare_timer_ = 0;
  std::uint64_t spare_seq_ = 0;
  // The address of the program's own pages, learnt from the first window that shows them.
  std::string spare_url_;

 public:
  // The page of a view said it has painted its content.
  void page_drawn(ViewCtx* v);
  // The spare page (gtk_spare.cpp) has started, or has begun loading again.
  void spare_started(ViewCtx* v);
  void spare_reloaded(ViewCtx* v);
  // Tells a taken spare's page its labels, once its window is mapped.
  void start_taken_page(ViewCtx* v);
  // Gives up the spare (its web process has ended).
  void drop_spare(ViewCtx* v);
  void set_notice_handler(std::function<void(std::string_view)> handler) override {
    std::lock_guard lock(bridge_mutex_);
    notice_handler_ = std::move(handler);
  }

 private:
  void notice(const std::string& text);
  std::function<void(std::string_view)> notice_handler_;
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

  GtkShellOptions options_;
  std::thread::id main_thread_;
  WebKitWebContext* context_ = nullptr;  // the engine's default, which lives as long as the process
  // Downloads of every view come to this shell while it lives.
  SignalConnection download_started_;
  std::future<SandboxProbe> sandbox_probe_;
  std::string sandbox_;  // main thread
  void decide_sandbox();
  GOwned<GMainLoop, g_main_loop_unref> loop_;
  std::atomic<bool> ended_{false};
  std::unique_ptr<Clipboard> clipboard_;
  std::mutex exit_mutex_;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  // Main thread only.
  std::map<std::string, WinCtx*> windows_;
  std::map<std::string, ViewCtx*> views_;
  std::map<std::string, SchemeEntry> schemes_;
  std::vector<MenuItem> menu_items_;
  std::uint64_t download_seq_ = 0;
  std::map<std::uint64_t, GObjectPtr<WebKitDownload>> held_downloads_;
  std::vector<std::function<void(std::string_view)>> destroyed_observers_;
  // Tray icons by id, each with its menu.
  std::map<std::string, TrayEntry*> trays_;
  // Any thread.
  std::mutex bridge_mutex_;
  CommandHandler command_handler_;
  AccessCheck access_check_;
  MenuHandler menu_handler_;
  // Pop-up menus on screen now (tests wait on it).
  std::atomic<std::size_t> popup_menus_shown_{0};
  TrayHandler tray_handler_;
};

template <class F>
auto GtkShell::on_main(F&& f) const -> std::invoke_result_t<F> {
  using namespace std::chrono_literals;
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return f();
  if (ended_) return loop_ended_value<R>();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto future = task->get_future();
  auto* holder = new std::shared_ptr<std::packaged_task<R()>>(task);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (**static_cast<std::shared_ptr<std::packaged_task<R()>>*>(data))();
        return G_SOURCE_REMOVE;
      },
      holder,
      +[](gpointer data) { delete static_cast<std::shared_ptr<std::packaged_task<R()>>*>(data); });
  while (future.wait_for(50ms) != std::future_status::ready) {
    if (ended_) return loop_ended_value<R>();
  }
  return future.get();
}

}  // namespace kes::platform::gtk
