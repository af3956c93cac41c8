// Plain value types of the platform layer: geometry, window and web-view descriptions, menus,
// dialogs, bridge calls and scheme requests. No toolkit type appears here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kes::platform {

// Logical pixels unless a name says physical.
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Web views

enum class LoadStage { Started, Redirected, Committed, Finished };

// How the load came about, as far as the engine tells: a step through the page's own session
// history (Back, Forward, history.go), the engine's own page for a load that just failed (shown
// under the failed address), or anything else.
enum class LoadCause { Other, HistoryStep, ErrorPage };

// The address is the one the engine reports at that stage. A load the page starts itself (a
// link, a script, a form, a history step) reports the address it leaves at Started and the
// address it goes to from Redirected or Committed on.
struct LoadEvent {
  LoadStage stage = LoadStage::Started;
  std::string url;
  LoadCause cause = LoadCause::Other;
};

struct LoadFailure {
  std::string url;
  std::string error;       // the engine's text
  bool tls_error = false;  // the certificate was refused
  // The load was given up for another (a new navigation, a download), not failed.
  bool superseded = false;
};

// The main document of a web view's page as the engine received it (no second request).
struct MainResource {
  std::string url;
  int status = 0;            // HTTP status; 0 for a document that did not come over HTTP
  std::string content_type;  // the response's Content-Type header, empty when none
  std::string data;
};

enum class NewWindowDecision { Deny, Allow };

struct DownloadRequest {
  std::uint64_t id = 0;  // unique per process
  std::string url;
  std::string suggested_filename;
  std::string mime;
};
// What becomes of a requested download: Start saves it at `destination`, Cancel drops it, Hold
// keeps it waiting until Shell::complete_download names its destination (or cancels it).
enum class DownloadAction { Cancel, Start, Hold };
struct DownloadDecision {
  std::filesystem::path destination;
  DownloadAction action = DownloadAction::Cancel;

  static DownloadDecision start(std::filesystem::path to) {
    return {std::move(to), DownloadAction::Start};
  }
  static DownloadDecision cancel() { return {}; }
  static DownloadDecision hold() { return {{}, DownloadAction::Hold}; }
};
struct DownloadProgress {
  std::uint64_t id = 0;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};
struct DownloadFinished {
  std::uint64_t id = 0;
  std::string url;
  std::filesystem::path destination;
  bool success = false;
  std::string error;
};

// Callbacks of one web view; each runs on the main thread. Any may be left empty.
struct WebViewCallbacks {
  std::function<void(const LoadEvent&)> on_load;
  std::function<void(const LoadFailure&)> on_load_failed;
  std::function<void(std::string_view title)> on_title;
  std::function<void(std::string_view url)> on_url;
  // The page asks for a new window; `user_gesture` when a click or key press of the user led to it.
  std::function<NewWindowDecision(std::string_view url, bool user_gesture)> on_new_window;
  std::function<DownloadDecision(const DownloadRequest&)> on_download;
  std::function<void(const DownloadProgress&)> on_download_progress;
  std::function<void(const DownloadFinished&)> on_download_finished;
};

// Which frames of a page a document-start script runs in.
enum class ScriptFrames { Top, All };

struct InitScript {
  ScriptFrames frames = ScriptFrames::Top;
  std::string source;
};

// A web view inside a window. Bounds are relative to the window's inner area.
struct WebViewSpec {
  std::string label;
  std::string window_label;
  std::string url;
  Rect bounds;
  bool visible = true;
  bool focused = false;
  bool transparent = false;
  bool devtools = true;
  double zoom = 1.0;
  std::string user_agent;  // empty: the engine's own
  // Web content (a tab's page): the bridge answers only the top frame's page scripts, whose
  // messages carry a token of this view.
  bool web_content = false;
  // Scripts run at document start, after the bridge script, in this order, each in its frames.
  std::vector<InitScript> init_scripts;
  WebViewCallbacks callbacks;
};

enum class ReloadMode { Normal, BypassCache };

// ---------------------------------------------------------------------------------------------
// Windows

struct WindowSpec {
  std::string label;
  // The address of the window's own web view, whose label is the window's label. Empty:
  // about:blank.
  std::string url;
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_size;
  std::optional<Point> position;  // screen-logical, of the outer top-left
  bool center = false;
  bool visible = true;
  bool focused = true;
  // False: the window never takes the keyboard focus, not even when shown (notifications).
  bool accepts_focus = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool maximized = false;
  bool fullscreen = false;
  bool menu_bar = false;  // shows the application menu bar (browser windows)
  // The window that owns this one: it stays above its owner and goes away with it. Empty: none.
  std::string owner;
  // The window's own web view shows an outside page (not the front end).
  bool web_content = false;
  std::optional<std::uint32_t> background_rgba;
  std::string user_agent;
  std::vector<std::string> init_scripts;  // for the window's own web view
  WebViewCallbacks callbacks;             // of the window's own web view
};

struct WindowGeometry {
  Point inner_position;  // screen-logical
  Size inner_size;
  Point outer_position;
  // With the window frame; the default size while the window is hidden.
  Size outer_size;
  double scale_factor = 1.0;
  bool visible = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  // The window's title and the flags a page may ask about.
  std::string title;
  bool resizable = true;
  bool decorated = true;
  bool always_on_top = false;
  bool closable = true;
};

// The edge or corner a resize by pointer drag starts from.
enum class ResizeEdge { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  std::string label;
  Point position;  // Moved
  Size size;       // Resized
};

// What a window-event handler asks of a close request; ignored for other events.
enum class CloseResponse { Close, Keep };
using WindowEventHandler = std::function<CloseResponse(const WindowEvent&)>;

// ---------------------------------------------------------------------------------------------
// Screens

struct Monitor {
  std::string name;
  Rect physical;   // physical pixels, desktop coordinates
  Rect work_area;  // physical pixels
  double scale_factor = 1.0;
  bool primary = false;  // the display's primary monitor (else the first one)
};

// Where a web view's client area lies on the desktop, physical pixels, and its scale factor.
struct ScreenArea {
  Rect physical;
  double scale_factor = 1.0;
};

// ---------------------------------------------------------------------------------------------
// Menus

enum KeyModifier : unsigned { kNoModifier = 0, kControl = 1, kShift = 2, kAlt = 4, kSuper = 8 };

// A keyboard accelerator: modifier bits and the X keysym name of the key ("q", "F5", "Up").
struct KeyChord {
  unsigned modifiers = kNoModifier;
  std::string keysym;
  bool operator==(const KeyChord&) const = default;
};

// Sees a key press of a window before the window's menu accelerators: the chord (the key by its
// unshifted X keysym name, so Shift with "=" is {kShift, "equal"}; keypad keys by their keypad
// names, "KP_0", "KP_Add") and the label of the web view that has the keyboard focus (empty when
// none). True consumes the press. Runs on the main thread.
using KeyInterceptor = std::function<bool(const KeyChord& chord, std::string_view focused_webview)>;

enum class MenuItemKind { Action, Check, Separator, Submenu, Minimize };

struct MenuItem {
  MenuItemKind kind = MenuItemKind::Action;
  std::string id;  // carried by the menu event
  std::string text;
  std::optional<KeyChord> accelerator;
  bool enabled = true;
  bool checked = false;            // Check items
  std::vector<MenuItem> children;  // Submenu items

  static MenuItem action(std::string id, std::string text,
                         std::optional<KeyChord> accel = std::nullopt) {
    MenuItem m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.accelerator = std::move(accel);
    return m;
  }
  static MenuItem separator() {
    MenuItem m;
    m.kind = MenuItemKind::Separator;
    return m;
  }
  static MenuItem submenu(std::string text, std::vector<MenuItem> children) {
    MenuItem m;
    m.kind = MenuItemKind::Submenu;
    m.text = std::move(text);
    m.children = std::move(children);
    return m;
  }
};

// Runs on the main thread for every picked menu item and accelerator; should return at once.
using MenuHandler = std::function<void(std::string_view id)>;

// ---------------------------------------------------------------------------------------------
// Tray icons (the X11 system-tray protocol)

// An image as rows of RGBA bytes, width × height × 4 of them.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;
};

struct TrayIcon {
  std::string id;
  std::string tooltip;
  std::string title;
  bool visible = true;
  std::optional<RgbaImage> icon;
  std::vector<MenuItem> menu;  // empty: the icon has no menu
  bool menu_on_left_click = true;
};

enum class TrayClick { Click, DoubleClick };
// Runs on the main thread for every click on a tray icon; `button` is 1 (left) to 3 (right).
using TrayHandler = std::function<void(std::string_view id, TrayClick click, int button)>;

// ---------------------------------------------------------------------------------------------
// Dialogs

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };
enum class MessageAnswer { Ok, Cancel, Yes, No };

struct MessageBox {
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  std::string title;
  std::string text;
  std::string parent_label;  // empty: no parent window
  // Own texts for the two buttons of OkCancel; empty: the toolkit's own.
  std::string ok_label;
  std::string cancel_label;
};

enum class FileDialogKind { OpenFile, OpenFiles, PickFolder, SaveFile };

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "html", "json"
};

struct FileDialog {
  FileDialogKind kind = FileDialogKind::OpenFile;
  std::string title;
  std::string suggested_name;          // SaveFile
  std::filesystem::path start_folder;  // empty: the toolkit's choice
  std::vector<FileFilter> filters;
  std::string parent_label;
  // False: the chosen files stay out of the desktop's recently used files (files that hold
  // secrets, such as the password vault's CSV exports and imports).
  bool add_to_recent = true;
};

// The chosen paths; nullopt when the user cancelled.
using FileDialogResult = std::optional<std::vector<std::filesystem::path>>;

// ---------------------------------------------------------------------------------------------
// The bridge

// One command call from a page, as the shell received it.
struct BridgeCall {
  std::string command;
  std::string args_json;      // the call's `args` as compact JSON text ("{}" when absent)
  std::string window_label;   // the window that holds the calling web view
  std::string webview_label;  // the calling web view
  std::string page_url;       // the calling page's current address
  std::string world;          // the script world the call came from; "" for the page's own
};

// The reply: compact JSON text of the value, or the error text that rejects the page's promise.
// Called exactly once, from any thread.
using ReplyFn = std::function<void(Result<std::string> reply)>;

// Hands a permitted call on; returns false when no command of that name exists (the shell then
// rejects the call with "command {name} not found"). Runs on the main thread.
using CommandHandler = std::function<bool(BridgeCall call, ReplyFn reply)>;

// Decides whether a call may reach the command handler at all; the error is the refusal text.
// Runs on the main thread before the handler.
using AccessCheck = std::function<Result<void>(const BridgeCall& call)>;

// ---------------------------------------------------------------------------------------------
// Custom URI schemes

struct SchemeRequest {
  std::string url;  // the full address, e.g. "kes://app/index.html"
  std::string host;
  std::string path;  // percent-decoded, beginning with "/"
  std::string method;
  std::string webview_label;  // empty when the engine does not say
};

// A body read from an open file as the engine asks for it, in pieces: an answer costs the same
// memory whatever the file's size. The descriptor closes with the last holder.
struct SchemeFile {
  SchemeFile(int fd, std::uint64_t size) : fd(fd), size(size) {}
  ~SchemeFile();
  SchemeFile(const SchemeFile&) = delete;
  SchemeFile& operator=(const SchemeFile&) = delete;
  int fd = -1;
  std::uint64_t size = 0;
};

struct SchemeResponse {
  int status = 200;
  std::string mime = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this file's content instead of `body`.
  std::shared_ptr<SchemeFile> file;
};

// Answers one request at once; runs on the main thread.
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

struct SchemeOptions {
  bool secure = false;        // treated like https (secure context)
  bool cors_enabled = false;  // may be fetched cross-origin
};

// ---------------------------------------------------------------------------------------------
// Clipboard

struct ClipboardData {
  std::string target;  // e.g. "text/plain;charset=utf-8", "image/png", "text/uri-list"
  std::string bytes;
  // Set when the owner began to send the bytes but the read gave up before the last of them (the
  // owner stalled, or the transfer outran the read's bound): `bytes` is then empty and this is
  // the size known by then, what had arrived or the size the owner announced, whichever is more.
  std::optional<std::uint64_t> unfinished_size;
};

// The image/bmp form of a clipboard picture from its PNG bytes; empty when it cannot be made.
using BmpOfPng = std::function<std::string(std::string_view png)>;

// A text the user would not want to linger (a password, a user name): clipboard managers are
// asked not to keep it, and the clipboard is emptied 30 s later if it still holds it.
enum class Sensitive { No, Yes };

}  // namespace kes::platform
