// The application shell: windows by label, their web views, the page bridge, custom schemes,
// menus, dialogs, opener, clipboard, screens, the main thread and the process's end. One interface
// with two implementations: the GTK 3 + WebKitGTK shell for the program (a module it loads,
// platform/shell_module.h), kes_platform_headless (platform/headless/headless_shell.h) for tests
// and tools.
//
// Threads: the event loop's thread is the main thread. Every method may be called from any thread;
// the GTK shell runs window and web-view work on the main thread (a call from another thread waits
// for it there, so callers must not hold a lock the main thread may need). Callbacks run on the
// main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "util/result.h"

namespace kes::platform {

class Shell {
 public:
  virtual ~Shell() = default;

  // --- Windows -----------------------------------------------------------------------------
  // Builds a top-level window with its own web view (labelled like the window). A label that is
  // already in use fails.
  virtual Result<void> create_window(WindowSpec spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // A window of the program's own pages goes on the screen once its page has painted a frame
  // with its content (the page says so; after 1.5 s it is shown all the same, with a notice), so
  // it never appears blank; until then it reports the place it will take. Other windows, and
  // shells without a web engine, show at once.
  virtual Result<void> show_window(std::string_view label) = 0;
  // Returns once the display has taken the window off the screen (unmapped).
  virtual Result<void> hide_window(std::string_view label) = 0;
  // Raises the window and gives it the keyboard; a window holding web views of its own (tabs)
  // gives the keyboard to its own web view.
  virtual Result<void> focus_window(std::string_view label) = 0;
  // Asks the window to close: its handler sees CloseRequested and may keep it.
  virtual Result<void> close_window(std::string_view label) = 0;
  // Destroys the window and its web views at once (no close request).
  virtual Result<void> destroy_window(std::string_view label) = 0;
  virtual Result<void> set_window_title(std::string_view label, std::string_view title) = 0;
  // Places the window's outer top-left corner (frame included), screen-logical.
  virtual Result<void> set_window_position(std::string_view label, Point outer_position) = 0;
  virtual Result<void> set_window_size(std::string_view label, Size inner_size) = 0;
  // One state flag at a time: unmaximizing leaves a minimized window minimized.
  virtual Result<void> set_maximized(std::string_view label, bool on) = 0;
  virtual Result<void> set_minimized(std::string_view label, bool on) = 0;
  virtual Result<void> set_fullscreen(std::string_view label, bool on) = 0;
  virtual Result<void> set_always_on_top(std::string_view label, bool on_top) = 0;
  virtual Result<void> set_ignore_mouse(std::string_view label, bool ignore) = 0;
  virtual Result<void> set_window_resizable(std::string_view label, bool resizable) = 0;
  // Lets the user move the window with the pointer, from where the pointer is now (a press on the
  // page's own title area).
  virtual Result<void> start_dragging(std::string_view label) = 0;
  // The same for resizing from an edge or corner.
  virtual Result<void> start_resize_dragging(std::string_view label, ResizeEdge edge) = 0;
  virtual Result<WindowGeometry> window_geometry(std::string_view label) const = 0;
  // Called on the main thread with the label of every window that goes away, after its web
  // views; observers are never removed.
  virtual void add_window_destroyed_observer(std::function<void(std::string_view label)> o) = 0;
  // One interceptor per window, replacing the previous one (an empty one removes it); presses
  // whose chord an enabled menu-bar item of the window carries go to that item, never to it.
  // Unknown labels fail.
  virtual Result<void> set_key_interceptor(std::string_view label, KeyInterceptor interceptor) = 0;
  // One handler per window; replaces the previous one. Unknown labels fail.
  virtual Result<void> set_window_event_handler(std::string_view label,
                                                WindowEventHandler handler) = 0;

  // --- Web views ---------------------------------------------------------------------------
  virtual Result<void> create_webview(WebViewSpec spec) = 0;
  virtual bool has_webview(std::string_view label) const = 0;
  // The window that holds a web view; nullopt when the web view does not exist.
  virtual std::optional<std::string> webview_window(std::string_view label) const = 0;
  virtual std::vector<std::string> webview_labels() const = 0;
  virtual Result<void> destroy_webview(std::string_view label) = 0;
  virtual Result<void> navigate(std::string_view label, std::string_view url) = 0;
  virtual Result<void> reload(std::string_view label, ReloadMode mode) = 0;
  virtual Result<void> stop_loading(std::string_view label) = 0;
  virtual Result<void> go_back(std::string_view label) = 0;
  virtual Result<void> go_forward(std::string_view label) = 0;
  virtual Result<std::string> webview_url(std::string_view label) const = 0;
  // Runs a script in the top frame without waiting for its value.
  virtual Result<void> eval(std::string_view label, std::string_view script) = 0;
  // The same in a named script world of the top frame (empty: the page's own world). Scripts
  // there share the page's document but none of its globals, and reach the program through
  // that world's own bridge (platform/page_scripts.h).
  virtual Result<void> eval_in_world(std::string_view label, std::string_view world,
                                     std::string_view script) = 0;
  // Runs `body` as the body of an async function in the top frame; `done` receives the settled
  // value as compact JSON text ("null" for undefined), or the exception's message.
  virtual void eval_async(std::string_view label, std::string_view body,
                          std::function<void(Result<std::string>)> done) = 0;
  // The main document of the web view's current page. Answers false, and never calls `done`,
  // when the engine has none; otherwise `done` receives the document or the engine's error on the
  // main thread.
  virtual bool main_resource(std::string_view label,
                             std::function<void(Result<MainResource>)> done) = 0;
  // The engine's own count of case-insensitive matches of `text` in the page; `done` runs on the
  // main thread. Shells without a find engine answer an error.
  virtual void count_matches(std::string_view label, std::string_view text,
                             std::function<void(Result<std::uint32_t>)> done) {
    (void)label;
    (void)text;
    if (done) done(fail("count_matches is not available in this shell"));
  }
  // Adds a document-start script (top frame) for the following page loads of the web view.
  virtual Result<void> add_init_script(std::string_view label, std::string_view script) = 0;
  virtual Result<void> set_zoom(std::string_view label, double factor) = 0;
  virtual Result<void> set_muted(std::string_view label, bool muted) = 0;
  virtual Result<void> show_webview(std::string_view label) = 0;
  virtual Result<void> hide_webview(std::string_view label) = 0;
  virtual Result<void> focus_webview(std::string_view label) = 0;
  virtual Result<void> set_webview_bounds(std::string_view label, Rect bounds) = 0;
  // The web view's client area on the desktop in physical pixels, with its scale factor.
  virtual Result<ScreenArea> webview_screen_rect(std::string_view label) const = 0;
  // PNG of the visible part of the page at the device scale: its size is the client area's
  // physical size. The page's own rendering, so windows above it are never in the picture.
  virtual void snapshot(std::string_view label,
                        std::function<void(Result<std::string> png)> done) = 0;
  virtual Result<void> open_devtools(std::string_view label) = 0;
  virtual Result<void> close_devtools(std::string_view label) = 0;
  virtual bool devtools_open(std::string_view label) const = 0;
  virtual Result<void> print(std::string_view label) = 0;
  // Completes a download held by its on_download answer: saves it at `destination`, or cancels
  // it when the destination is empty. Unknown or finished downloads are ignored.
  virtual void complete_download(std::uint64_t id, const std::filesystem::path& destination) = 0;
  // True once for each real mouse-button or key press of the user in the web view within the last
  // 5 seconds; answering true consumes that press.
  virtual bool take_user_activation(std::string_view label) = 0;
  // Whether pages run in the engine's sandbox: "on", or why not (platform/sandbox.h). Decided
  // when the first web view is built; empty before.
  virtual std::string sandbox_state() const = 0;

  // --- Bridge and events -------------------------------------------------------------------
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_access_check(AccessCheck check) = 0;
  // Delivers a named event to the pages of the front end: to the web view labelled `target`, or
  // to every front-end web view when `target` is empty. Web content in tabs receives none.
  virtual void emit(std::string_view name, std::string_view target,
                    std::string_view payload_json) = 0;

  // --- Custom URI schemes (register before the first web view) -------------------------------
  virtual Result<void> register_scheme(std::string_view scheme, SchemeOptions options,
                                       SchemeHandler handler) = 0;

  // --- Menus -------------------------------------------------------------------------------
  // Replaces the application menu bar in every window built with `menu_bar`.
  virtual Result<void> set_menu_bar(std::vector<MenuItem> items) = 0;
  // Shows a context menu at a point of a window's inner area.
  virtual Result<void> popup_menu(std::string_view window_label, std::vector<MenuItem> items,
                                  Point at) = 0;
  virtual void set_menu_handler(MenuHandler handler) = 0;
  // Enables or disables the first menu-bar item with that id (submenus searched depth first).
  virtual Result<void> set_menu_item_enabled(std::string_view id, bool enabled) = 0;
  // Sets the checked state of the first check item with that id on every installed bar; no menu
  // event follows.
  virtual Result<void> set_menu_check(std::string_view id, bool checked) = 0;
  // Gives one window a menu bar of its own; nullopt gives it back the application menu bar when
  // it was built with one, else no bar. Picks reach the menu handler like any other item.
  virtual Result<void> set_window_menu(std::string_view label,
                                       std::optional<std::vector<MenuItem>> items) = 0;

  // --- Tray icons --------------------------------------------------------------------------
  // Adds the icon, or replaces the one with the same id. With no tray on the desktop nothing
  // shows and the call still succeeds. Picks in its menu reach the menu handler.
  virtual Result<void> set_tray_icon(TrayIcon icon) = 0;
  virtual Result<void> remove_tray_icon(std::string_view id) = 0;
  virtual void set_tray_handler(TrayHandler handler) = 0;

  // --- Dialogs -----------------------------------------------------------------------------
  // Waits for the answer (on the main thread through a nested loop).
  virtual Result<MessageAnswer> message_box(MessageBox box) = 0;
  // Shows the box and returns at once; `done` may be empty.
  virtual void show_message(MessageBox box, std::function<void(MessageAnswer)> done) = 0;
  virtual Result<FileDialogResult> file_dialog(FileDialog dialog) = 0;
  virtual void show_file_dialog(FileDialog dialog, std::function<void(FileDialogResult)> done) = 0;

  // --- Opener ------------------------------------------------------------------------------
  // Opens an address with the system's default handler.
  virtual Result<void> open_url(std::string_view url) = 0;
  // Opens a file with its program, a folder in the file manager.
  virtual Result<void> open_path(const std::filesystem::path& path) = 0;
  // Shows the file manager with the file's folder.
  virtual Result<void> reveal_path(const std::filesystem::path& path) = 0;

  // --- Clipboard (the CLIPBOARD selection) -------------------------------------------------
  // The reads wait for the clipboard's owner, so they are meant for worker threads; while this
  // process owns the clipboard they answer from its own copy at once.
  // The owner's targets in its order; empty when nobody owns the clipboard. Fails with
  // kClipboardUnreachable when there is no display or the owner does not answer within 2 s.
  virtual Result<std::vector<std::string>> clipboard_targets() = 0;
  // One target's bytes; none when the owner does not answer within 2 s. An answer sent in parts
  // is waited for while the parts keep coming (each within 2 s of the last, 30 s in all); one
  // given up before its end comes back without bytes, with the size known by then.
  virtual Result<std::optional<ClipboardData>> clipboard_read(std::string_view target) = 0;
  // Takes the clipboard with the text in the usual text targets.
  virtual Result<void> clipboard_write_text(std::string_view text, Sensitive sensitive) = 0;
  // Takes the clipboard with a picture as image/png (the bytes as given) and image/bmp, which
  // `bmp` makes from the PNG only when a program asks for that form.
  virtual Result<void> clipboard_write_image(std::string png, BmpOfPng bmp) = 0;
  // Takes the clipboard with no data targets: whatever another program offered is gone.
  virtual Result<void> clipboard_clear() = 0;

  // --- Screens -----------------------------------------------------------------------------
  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<Monitor> window_monitor(std::string_view label) const = 0;
  // The pointer on the desktop in physical pixels; none when the display does not say.
  virtual std::optional<Point> pointer_position() const = 0;
  // Whether the desktop's theme asks for dark colours.
  virtual bool prefers_dark_theme() const = 0;
  // The pixels of a rectangle of the desktop in physical pixels, as RGBA (alpha 255).
  virtual Result<RgbaImage> capture_screen(Rect physical) = 0;
  // Whether a compositing manager runs. Without one a transparent window cannot show what lies
  // beneath it: where its page is clear it shows its backdrop, or black.
  virtual bool screen_composited() const = 0;
  // The picture a transparent window shows beneath its page on a desktop that does not
  // composite: desktop pixels whose top-left corner lies at `physical_origin`, of which the
  // part under the window is drawn wherever the window goes. Nothing changes where the desktop
  // composites.
  virtual Result<void> set_window_backdrop(std::string_view label, RgbaImage picture,
                                           Point physical_origin) = 0;
  // A JPEG, GIF or BMP file (told by its first bytes) decoded to RGBA by the toolkit's image
  // library; "unsupported image format" for anything else or a shell without one, "invalid
  // image: {}" when it does not decode or has more than 2^28 pixels.
  virtual Result<RgbaImage> decode_picture(std::string_view bytes) = 0;

  // Where the shell's own notices go (a window shown before its page drew, ...): the program's
  // log. Without a handler they go to the standard error stream only.
  virtual void set_notice_handler(std::function<void(std::string_view)> handler) { (void)handler; }

  // "WebKitGTK x.y.z"; empty when the shell has no web engine.
  virtual std::string web_engine_version() const = 0;

  // --- Main thread and lifetime --------------------------------------------------------------
  // Queues work for the main thread; fails once the loop has ended.
  virtual Result<void> post(std::function<void()> work) = 0;
  virtual bool on_main_thread() const = 0;
  // Runs the event loop: `setup` is called once when the loop is ready, before any other
  // callback; a failing setup ends the loop with exit code 1 after printing the error. Returns
  // the exit code given to exit().
  virtual int run(std::function<Result<void>()> setup) = 0;
  // Ends the event loop; run() then returns `code`. Callable from any thread.
  virtual void exit(int code) = 0;
};

inline constexpr std::string_view kClipboardUnreachable = "打开剪贴板失败（可能被其它进程占用）";
// The target that asks clipboard managers to forget a sensitive text.
inline constexpr std::string_view kPasswordHintTarget = "x-kde-passwordManagerHint";

// The shell of the process. Start-up installs it once; tests and tools install their own.
// shell() with nothing installed is a fatal error.
Shell& shell();
Shell* current_shell();
// Installs `shell` (not owned) and returns the previous one.
Shell* install_shell(Shell* shell);

// The first enabled action or check item, submenus searched depth first, whose accelerator is
// `chord`; null when none.
const MenuItem* menu_item_with_accelerator(const std::vector<MenuItem>& items,
                                           const KeyChord& chord);

// On a desktop that does not composite, the pixels of `physical` become the backdrop of the
// transparent window `label` (before it shows, so they are what lies beneath it). Nothing where
// the desktop composites; a failed read leaves the window as it is.
void backdrop_from_screen(Shell& shell, std::string_view label, Rect physical);

// The absolute path of the running executable.
Result<std::filesystem::path> executable_path();

}  // namespace kes::platform
