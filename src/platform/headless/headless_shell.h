// A recording stand-in for the application shell, for tests and tools. It keeps windows and web
// views in memory by label, records every call, lets a test drive what the toolkit would do
// (web-view callbacks, command calls from a page, menu picks, dialog answers, window events) and
// drains the main-thread queue on request, so "posted to the main thread" is observable. Faults
// can be injected per operation.
//
//   platform::HeadlessShell shell;
//   platform::install_shell(&shell);
//   ... code under test ...
//   shell.run_pending();
//   EXPECT_TRUE(shell.has_window("win-1"));
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/shell.h"

namespace kes::platform {

// The stand-in screen: desktop pixel (x, y) is RGBA (x mod 256, y mod 256,
// (floor(x / 256) + 16 * floor(y / 256)) mod 256, 255), so every pixel tells where it came from.
std::array<std::uint8_t, 4> screen_pixel(std::int64_t x, std::int64_t y);
// That pattern over a physical rectangle, rows top to bottom.
RgbaImage screen_pattern(std::int64_t x, std::int64_t y, std::uint32_t width, std::uint32_t height);

// The stand-in's menu bar: a window built with `menu_bar` draws it across the top of its inner
// area, this many logical pixels high, and its own web view lies below it.
inline constexpr double kMenuBarHeight = 24;

class HeadlessShell final : public Shell {
 public:
  // One recorded call: the operation's name (the method's name, e.g. "create_window", "eval",
  // "emit", "message_box"), the label it concerned and a short detail (a URL, a script, a title,
  // an event name and payload, ...).
  struct Call {
    std::string op;
    std::string label;
    std::string detail;
  };

  struct Window {
    WindowSpec spec;
    WindowGeometry geometry;
    WindowEventHandler handler;
    KeyInterceptor key_interceptor;
    // The web view with the keyboard focus in this window (its own one at first).
    std::string focused_webview;
    bool ignore_mouse = false;
    // set_window_backdrop's picture and where its corner lies, physical.
    std::optional<RgbaImage> backdrop;
    Point backdrop_origin;
  };
  // A menu popped up over a window, at a point of its inner area.
  struct PoppedMenu {
    std::string window;
    Point at;
    std::vector<MenuItem> items;
  };
  struct WebView {
    WebViewSpec spec;
    std::string url;                   // current address
    std::vector<std::string> scripts;  // every init script, the bridge script first
    std::vector<std::string> evaluated;
    std::vector<std::string> evaluated_worlds;  // the world of each `evaluated` entry
    double zoom = 1.0;
    bool visible = true;
    bool muted = false;
    bool devtools = false;
  };
  struct Event {
    std::string name;
    std::string target;  // empty: every front-end web view
    std::string payload_json;
  };

  // The thread that constructs the shell is its main thread.
  HeadlessShell();
  ~HeadlessShell() override;

  // --- What happened ------------------------------------------------------------------------
  std::vector<Call> calls() const;
  std::vector<Call> calls_of(std::string_view op) const;
  void clear_calls();
  std::vector<Event> events() const;
  std::optional<Window> window(std::string_view label) const;
  std::optional<WebView> webview(std::string_view label) const;
  std::vector<MenuItem> menu_bar() const;
  std::vector<MessageBox> message_boxes() const;
  std::vector<FileDialog> file_dialogs() const;
  std::vector<std::string> opened_urls() const;
  std::vector<PoppedMenu> popped_menus() const;
  std::vector<std::string> registered_schemes() const;
  std::optional<int> exit_code() const;

  // --- Main thread --------------------------------------------------------------------------
  // Runs every queued task, including those they queue in turn; returns how many ran.
  int run_pending();
  std::size_t pending_count() const;

  // --- Driving ------------------------------------------------------------------------------
  // A page of `webview_label` calls a command: the access check, then the handler, as the GTK
  // bridge does. The reply may come later, from any thread.
  void call_from_page(std::string_view webview_label, std::string_view command,
                      std::string_view args_json, ReplyFn reply);
  // The same from a named script world of the page (kAutofillWorld).
  void call_from_world(std::string_view webview_label, std::string_view world,
                       std::string_view command, std::string_view args_json, ReplyFn reply);
  // The same, waiting for the reply while draining the main-thread queue. Fails with
  // "no reply" when none came within `timeout_ms` (a test fault, not a command's error).
  Result<std::string> call_and_wait(std::string_view webview_label, std::string_view command,
                                    std::string_view args_json, int timeout_ms = 5000,
                                    std::string_view world = {});
  // The main document the engine reports for a web view until set again; none (the default)
  // means the engine has none.
  void set_main_resource(std::string_view webview_label, std::optional<MainResource> resource);
  // Sets the address a web view reports as its page (the access check reads it).
  void set_page_url(std::string_view webview_label, std::string url);

  void fire_load(std::string_view webview_label, LoadEvent event);
  void fire_load_failed(std::string_view webview_label, LoadFailure failure);
  void fire_title(std::string_view webview_label, std::string_view title);
  std::optional<NewWindowDecision> fire_new_window(std::string_view webview_label,
                                                   std::string_view url, bool user_gesture);
  // A real mouse-button or key press of the user in the web view, at the clock's current time.
  void fire_user_input(std::string_view webview_label);
  // The engine asks where a download goes; answers the web view's decision (none without one).
  std::optional<DownloadDecision> fire_download(std::string_view webview_label,
                                                DownloadRequest request);
  // The engine's reports of a running download and of its end; false when the web view or its
  // callback is missing.
  bool fire_download_progress(std::string_view webview_label, DownloadProgress progress);
  bool fire_download_finished(std::string_view webview_label, DownloadFinished finished);
  // Runs the window's handler; for CloseRequested the window is destroyed unless it keeps it.
  CloseResponse fire_window_event(WindowEvent event);
  void pick_menu(std::string_view id);
  // A key press in the window, as the GTK shell hands it on: an enabled menu-bar item of a window
  // with the bar carrying the chord is picked; otherwise the window's key interceptor is asked
  // with the focused web view. True when the press was taken (by the item or the interceptor).
  bool press_key(std::string_view window_label, const KeyChord& chord);
  // A second start of the program, as the single-instance guard reports it.
  void set_second_start_handler(std::function<void(std::vector<std::string>, std::string)> h);
  void fire_second_start(std::vector<std::string> args, std::string cwd);

  // Answers for the next dialogs, in order; without one a message box answers Ok (or Cancel for
  // a question) and a file dialog is cancelled.
  void answer_message(MessageAnswer answer);
  void answer_file_dialog(FileDialogResult result);
  // What eval_async answers in that web view from now on: a JSON text, or none for a page that
  // never answers.
  void set_eval_answer(std::string_view label, std::optional<std::string> json);
  void set_monitors(std::vector<Monitor> monitors);
  // Where the pointer is, physical (none until set).
  void set_pointer(Point physical);
  void set_dark_theme(bool dark);
  // Whether the stand-in desktop composites (it does until told otherwise).
  void set_composited(bool composited);
  // The tray icons shown, by id.
  std::vector<TrayIcon> tray_icons() const;
  // A click on a tray icon, as the tray reports it; false when no icon has that id.
  bool fire_tray_click(std::string_view id, TrayClick click, int button = 1);
  // The menu bar a window was given of its own, if any.
  std::optional<std::vector<MenuItem>> window_menu(std::string_view label) const;
  // The scale factor a window reports (1 when never set).
  void set_scale_factor(std::string_view label, double scale);
  // Changes what the window reports, as the toolkit would after the user moved or resized it
  // (no event is fired).
  Result<void> set_geometry(std::string_view label, const WindowGeometry& geometry);

  // Called after each recorded call, outside the shell's lock, on the calling thread: lets a test
  // act at a precise point (another task changing the state meanwhile).
  void set_call_observer(std::function<void(const Call&)> observer);
  // Called outside the shell's lock on the calling thread with each window made and each file
  // dialog shown (a harness reports them as they happen).
  void set_shown_observers(std::function<void(const WindowSpec&)> window,
                           std::function<void(const FileDialog&)> dialog);

  // The clock of user activation (steady time); the system's steady clock until set.
  void set_clock(std::function<std::chrono::steady_clock::time_point()> now);

  // --- Strict mode --------------------------------------------------------------------------
  // On from the start: a shell method called from a thread other than the main thread while that
  // thread holds a Guarded lock is recorded as a fault ("<op> <label>") and reported
  // (report_lock_fault, which fails the running test in a test program): such a call may wait for
  // the main thread, which may wait for the lock.
  std::vector<std::string> strict_faults() const;
  // Turns the check off for this shell; `reason` says why what it drives may call it under a lock.
  void allow_calls_under_lock(std::string_view reason);

  // --- Faults -------------------------------------------------------------------------------
  // The next call of `op` fails with `error` (once per injection, in order).
  void fail_next(std::string_view op, std::string error);

  // --- Shell --------------------------------------------------------------------------------
  Result<void> create_window(WindowSpec spec) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> close_window(std::string_view label) override;
  Result<void> destroy_window(std::string_view label) override;
  Result<void> set_window_title(std::string_view label, std::string_view title) override;
  Result<void> set_window_position(std::string_view label, Point inner_position) override;
  Result<void> set_window_size(std::string_view label, Size inner_size) override;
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
  Result<void> set_window_event_handler(std::string_view label,
                                        WindowEventHandler handler) override;
  Result<void> set_key_interceptor(std::string_view label, KeyInterceptor interceptor) override;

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
  // Recorded as the call "eval_in_world"; the web view keeps the world beside the script.
  Result<void> eval_in_world(std::string_view label, std::string_view world,
                             std::string_view script) override;
  // Records the body and answers "null", the answer set for the web view, or the injected fault
  // on the main-thread queue.
  void eval_async(std::string_view label, std::string_view body,
                  std::function<void(Result<std::string>)> done) override;
  // Answers with the resource a test set (on the main-thread queue), or the injected fault.
  bool main_resource(std::string_view label,
                     std::function<void(Result<MainResource>)> done) override;
  Result<void> add_init_script(std::string_view label, std::string_view script) override;
  Result<void> set_zoom(std::string_view label, double factor) override;
  Result<void> set_muted(std::string_view label, bool muted) override;
  Result<void> show_webview(std::string_view label) override;
  Result<void> hide_webview(std::string_view label) override;
  Result<void> focus_webview(std::string_view label) override;
  Result<void> set_webview_bounds(std::string_view label, Rect bounds) override;
  // The stand-in screen's pattern (screen_pixel) over the web view's screen rectangle, as PNG.
  void snapshot(std::string_view label, std::function<void(Result<std::string>)> done) override;
  // The window's inner position plus the web view's bounds, times the window's scale factor.
  Result<ScreenArea> webview_screen_rect(std::string_view label) const override;
  Result<void> open_devtools(std::string_view label) override;
  Result<void> close_devtools(std::string_view label) override;
  bool devtools_open(std::string_view label) const override;
  Result<void> print(std::string_view label) override;
  std::string sandbox_state() const override;
  bool take_user_activation(std::string_view label) override;
  // Recorded as the call "complete_download" with the id as label and the destination as detail.
  void complete_download(std::uint64_t id, const std::filesystem::path& destination) override;

  void set_command_handler(CommandHandler handler) override;
  void set_access_check(AccessCheck check) override;
  void emit(std::string_view name, std::string_view target, std::string_view payload_json) override;

  Result<void> register_scheme(std::string_view scheme, SchemeOptions options,
                               SchemeHandler handler) override;
  // Asks a registered scheme's handler, as a web view's request would.
  Result<SchemeResponse> fetch(std::string_view url, std::string_view webview_label = "");

  Result<void> set_menu_bar(std::vector<MenuItem> items) override;
  Result<void> popup_menu(std::string_view window_label, std::vector<MenuItem> items,
                          Point at) override;
  void set_menu_handler(MenuHandler handler) override;
  Result<void> set_menu_item_enabled(std::string_view id, bool enabled) override;
  Result<void> set_menu_check(std::string_view id, bool checked) override;
  Result<void> set_window_menu(std::string_view label,
                               std::optional<std::vector<MenuItem>> items) override;
  Result<void> set_tray_icon(TrayIcon icon) override;
  Result<void> remove_tray_icon(std::string_view id) override;
  void set_tray_handler(TrayHandler handler) override;

  Result<MessageAnswer> message_box(MessageBox box) override;
  void show_message(MessageBox box, std::function<void(MessageAnswer)> done) override;
  Result<FileDialogResult> file_dialog(FileDialog dialog) override;
  void show_file_dialog(FileDialog dialog, std::function<void(FileDialogResult)> done) override;

  Result<void> open_url(std::string_view url) override;
  Result<void> open_path(const std::filesystem::path& path) override;
  Result<void> reveal_path(const std::filesystem::path& path) override;

  // Faults: clipboard_targets, clipboard_read_target, clipboard_write_text,
  // clipboard_write_image, clipboard_clear.
  Result<std::vector<std::string>> clipboard_targets() override;
  Result<std::optional<ClipboardData>> clipboard_read(std::string_view target) override;
  Result<void> clipboard_write_text(std::string_view text, Sensitive sensitive) override;
  Result<void> clipboard_write_image(std::string png, BmpOfPng bmp) override;
  Result<void> clipboard_clear() override;
  // What another program offers: its targets in order, each with its bytes, or none for a
  // target that is listed but never delivered.
  struct ClipboardEntry {
    std::string target;
    std::optional<std::string> bytes;
  };
  void set_clipboard(std::vector<ClipboardEntry> entries);
  std::vector<ClipboardEntry> clipboard() const;
  // The clipboard calls go to `real` from now on (kes-invoke --clipboard x11); faults still apply.
  void use_clipboard(std::unique_ptr<Clipboard> real);

  std::vector<Monitor> monitors() const override;
  std::optional<Monitor> window_monitor(std::string_view label) const override;
  std::optional<Point> pointer_position() const override;
  bool prefers_dark_theme() const override;
  // The pattern of screen_pixel; a rectangle not inside one monitor fails with "capture outside
  // the monitors".
  Result<RgbaImage> capture_screen(Rect physical) override;
  bool screen_composited() const override;
  // Kept on the window (Window::backdrop); fault "set_window_backdrop".
  Result<void> set_window_backdrop(std::string_view label, RgbaImage picture,
                                   Point physical_origin) override;
  // The stand-in has no image library: "unsupported image format".
  Result<RgbaImage> decode_picture(std::string_view bytes) override;
  std::string web_engine_version() const override { return {}; }

  Result<void> post(std::function<void()> work) override;
  bool on_main_thread() const override;
  // Calls setup, then drains the queue until exit() or until nothing is left; returns the exit
  // code (0 when exit() was not called, 1 when setup failed).
  int run(std::function<Result<void>()> setup) override;
  void exit(int code) override;

 private:
  void decide_sandbox();
  struct State;
  Result<void> fault(std::string_view op, std::string_view label, std::string detail = {});
  std::unique_ptr<State> s_;
};

}  // namespace kes::platform
