// The X11 CLIPBOARD selection through GTK 3, without nested main loops: every GTK call runs on the
// thread of GTK's loop, reads are asynchronous requests there that a waiting worker collects
// (2 s for the owner's answer, then as long as the owner keeps sending), and this process's own
// content is served by GTK from a copy kept here, which also answers our own reads.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clipboard.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/shell.h"
#include "util/large_buffer.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <gdk/gdkx.h>

namespace kes::platform {
namespace {

// How long a read waits for the owner's answer, and then for each further chunk of a transfer
// in parts (INCR, which X11 owners use for anything above a few hundred kilobytes).
constexpr auto kAnswerWait = std::chrono::seconds(2);
// The longest a read waits in all, however steadily the chunks come: a 200 MB picture on a loaded
// machine arrives well within it.
constexpr auto kTransferBound = std::chrono::seconds(30);
// How often a waiting read looks at the transfer's progress (the answer itself wakes it at once).
constexpr auto kProgressLook = std::chrono::milliseconds(100);
constexpr guint kSensitiveClearSeconds = 30;
// How long the exit waits for a clipboard manager to take our content.
constexpr guint kHandOverBoundMs = 1000;

// One target this process offers: its bytes, or the routine that makes them from another
// target's bytes when a program asks (made afresh each time, so nothing large is kept).
struct RawTarget {
  std::string target;
  std::string bytes;
  std::size_t made_from = 0;
  BmpOfPng make;

  RawTarget(std::string t, std::string b) : target(std::move(t)), bytes(std::move(b)) {}
  RawTarget(std::string t, std::size_t from, BmpOfPng m)
      : target(std::move(t)), made_from(from), make(std::move(m)) {}
};

// What this process offers: each target with its bytes; text targets convert through GTK.
struct Offer {
  std::vector<RawTarget> raw;
  std::optional<std::string> text;  // served in GTK's text targets
  std::uint64_t generation = 0;

  std::string bytes_of(std::size_t i) const {
    const RawTarget& t = raw[i];
    return t.make ? t.make(raw[t.made_from].bytes) : t.bytes;
  }
};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What a waiting read learns of its transfer while GTK receives it: GTK says nothing until the
// last chunk has arrived, so the X events of the transfer are watched on GTK's thread.
struct TransferProgress {
  std::atomic<bool> answered{false};          // the owner has answered the request
  std::atomic<std::int64_t> last_sign_ns{0};  // steady clock of the owner's latest answer or chunk
  std::atomic<std::uint64_t> received{0};     // bytes of the chunks so far
  std::atomic<std::uint64_t> announced{0};    // the size an INCR answer gave (a lower bound)
};

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(GtkLoop loop) : loop_(loop) {}
  ~X11Clipboard() override {
    if (instance_slot() == this) instance_slot() = nullptr;
    if (loop_ == GtkLoop::OwnThread && thread_.joinable()) {
      run_on_gtk([this] {
        stop_watching();
        if (main_loop_) g_main_loop_quit(main_loop_);
      });
      thread_.join();
    } else if (g_main_context_is_owner(nullptr)) {
      stop_watching();
    }
  }

  Result<void> start() {
    if (loop_ == GtkLoop::Caller) return {};
    std::promise<bool> opened;
    auto ready = opened.get_future();
    thread_ = std::thread([this, &opened] {
      if (!gtk_init_check(nullptr, nullptr)) {
        opened.set_value(false);
        return;
      }
      main_loop_ = g_main_loop_new(nullptr, FALSE);
      gtk_thread_ = std::this_thread::get_id();
      opened.set_value(true);
      g_main_loop_run(main_loop_);
      g_main_loop_unref(main_loop_);
      main_loop_ = nullptr;
    });
    if (!ready.get()) {
      thread_.join();
      return fail(std::string(kClipboardUnreachable));
    }
    return {};
  }

  Result<std::vector<std::string>> targets() override {
    auto answer = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
    auto future = answer->get_future();
    run_on_gtk([this, answer] {
      if (offer_) {
        answer->set_value(own_targets());
        return;
      }
      auto* holder =
          new std::shared_ptr<std::promise<std::optional<std::vector<std::string>>>>(answer);
      gtk_clipboard_request_targets(
          clipboard(),
          +[](::GtkClipboard*, GdkAtom* atoms, gint n, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::promise<std::optional<std::vector<std::string>>>>>
                held(static_cast<
                     std::shared_ptr<std::promise<std::optional<std::vector<std::string>>>>*>(
                    data));
            std::vector<std::string> names;
            for (gint i = 0; atoms && i < n; ++i)
              names.push_back(gtk::text_of(gtk::GCharPtr(gdk_atom_name(atoms[i]))));
            (*held)->set_value(std::move(names));
          },
          holder);
    });
    if (future.wait_for(kAnswerWait) != std::future_status::ready)
      return fail(std::string(kClipboardUnreachable));
    auto names = future.get();
    if (!names) return fail(std::string(kClipboardUnreachable));
    return std::move(*names);
  }

  Result<std::optional<ClipboardData>> read(std::string_view target) override {
    using Answer = std::promise<std::optional<ClipboardData>>;
    auto answer = std::make_shared<Answer>();
    auto future = answer->get_future();
    auto progress = std::make_shared<TransferProgress>();
    progress->last_sign_ns = steady_ns();
    std::string wanted(target);
    run_on_gtk([this, answer, progress, wanted] {
      if (offer_) {
        answer->set_value(own_bytes(wanted));
        return;
      }
      struct Request {
        std::shared_ptr<Answer> answer;
        std::string target;
        std::shared_ptr<TransferProgress> progress;
      };
      const GdkAtom atom = gdk_atom_intern(wanted.c_str(), FALSE);
      watch(atom, progress);
      gtk_clipboard_request_contents(
          clipboard(), atom,
          +[](::GtkClipboard*, GtkSelectionData* data, gpointer raw) {
            std::unique_ptr<Request> request(static_cast<Request*>(raw));
            if (auto* self = instance()) self->unwatch(request->progress);
            gint length = data ? gtk_selection_data_get_length(data) : -1;
            if (length < 0) {
              request->answer->set_value(std::nullopt);
              return;
            }
            const guchar* bytes = gtk_selection_data_get_data(data);
            ClipboardData delivered{request->target, {}};
            reserve_large(delivered.bytes, static_cast<std::size_t>(length));
            delivered.bytes.assign(reinterpret_cast<const char*>(bytes),
                                   static_cast<std::size_t>(length));
            request->answer->set_value(std::move(delivered));
          },
          new Request{answer, wanted, progress});
    });
    // The owner's answer within kAnswerWait, then each chunk within as long of the one before.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (future.wait_for(kProgressLook) == std::future_status::ready) return future.get();
      const auto now = std::chrono::steady_clock::now();
      const auto last_sign = std::chrono::steady_clock::time_point(
          std::chrono::nanoseconds(progress->last_sign_ns.load()));
      if (now - last_sign >= kAnswerWait || now - start >= kTransferBound) break;
    }
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return future.get();
    // GTK goes on receiving what the owner still sends and drops it at the end.
    if (!progress->answered) return std::optional<ClipboardData>();
    ClipboardData unfinished{wanted, {}};
    unfinished.unfinished_size = std::max(progress->received.load(), progress->announced.load());
    return std::optional<ClipboardData>(std::move(unfinished));
  }

  Result<void> write_text(std::string_view text, Sensitive sensitive) override {
    auto offer = std::make_shared<Offer>();
    offer->text = std::string(text);
    if (sensitive == Sensitive::Yes)
      offer->raw.emplace_back(std::string(kPasswordHintTarget), "secret");
    auto taken = take_with(offer);
    if (!taken) return taken;
    if (sensitive == Sensitive::Yes) clear_later(offer->generation);
    return {};
  }

  Result<void> write_image(std::string png, BmpOfPng bmp) override {
    auto offer = std::make_shared<Offer>();
    offer->raw.emplace_back("image/png", std::move(png));
    offer->raw.emplace_back("image/bmp", 0, std::move(bmp));
    return take_with(offer);
  }

  Result<void> clear() override { return take_with(std::make_shared<Offer>()); }

  void hand_over() override {
    run_on_gtk([this] {
      if (!offer_) return;
      GdkDisplay* display = gdk_display_get_default();
      if (!display || !gdk_display_supports_clipboard_persistence(display)) return;
      // The manager asks for every target we list while gtk_clipboard_store runs a loop of its
      // own, which ends on the manager's answer or after GTK's 10 s. A manager that has not
      // answered within our bound gets that answer made for it, so the exit never waits longer.
      GdkWindow* owner = gdk_selection_owner_get_for_display(display, GDK_SELECTION_CLIPBOARD);
      if (!owner) return;  // another program has taken CLIPBOARD since
      const guint bound = g_timeout_add_full(G_PRIORITY_DEFAULT, kHandOverBoundMs, end_store_wait,
                                             g_object_ref(owner), g_object_unref);
      gtk_clipboard_store(clipboard());
      // Answered in time: the bound has not fired yet and must not fire later.
      if (GSource* pending = g_main_context_find_source_by_id(nullptr, bound))
        g_source_destroy(pending);
    });
  }

 private:
  ::GtkClipboard* clipboard() const { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

  // Ends gtk_clipboard_store's wait: it waits for a selection-notify event for CLIPBOARD_MANAGER
  // on the window that owned CLIPBOARD when the store began (`owner`, held by the source).
  static gboolean end_store_wait(gpointer owner) {
    gpointer widget = nullptr;
    gdk_window_get_user_data(GDK_WINDOW(owner), &widget);
    if (!widget || !GTK_IS_WIDGET(widget)) return G_SOURCE_REMOVE;
    GdkEvent* event = gdk_event_new(GDK_SELECTION_NOTIFY);
    event->selection.window = GDK_WINDOW(g_object_ref(owner));
    event->selection.send_event = TRUE;
    event->selection.selection = gdk_atom_intern_static_string("CLIPBOARD_MANAGER");
    event->selection.target = gdk_atom_intern_static_string("SAVE_TARGETS");
    event->selection.property = GDK_NONE;
    event->selection.time = GDK_CURRENT_TIME;
    gtk_widget_event(GTK_WIDGET(widget), event);
    gdk_event_free(event);
    return G_SOURCE_REMOVE;
  }

  // --- Transfer progress (GTK thread only) ---------------------------------------------------
  // A read of one target: the X window that receives it, once the owner has answered.
  struct Watch {
    Atom target = 0;
    Window window = 0;
    Atom property = 0;
    std::shared_ptr<TransferProgress> progress;
  };

  void watch(GdkAtom target, std::shared_ptr<TransferProgress> progress) {
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return;
    if (!watching_) {
      gdk_window_add_filter(nullptr, watch_transfers, this);
      watching_ = true;
      display_ = display;
      clipboard_atom_ = gdk_x11_atom_to_xatom_for_display(display, GDK_SELECTION_CLIPBOARD);
      incr_atom_ = gdk_x11_get_xatom_by_name_for_display(display, "INCR");
    }
    watches_.push_back(
        Watch{gdk_x11_atom_to_xatom_for_display(display, target), 0, 0, std::move(progress)});
  }

  void unwatch(const std::shared_ptr<TransferProgress>& progress) {
    std::erase_if(watches_, [&](const Watch& w) { return w.progress == progress; });
  }

  void stop_watching() {
    if (watching_) gdk_window_remove_filter(nullptr, watch_transfers, this);
    watching_ = false;
    watches_.clear();
  }

  // The size of `property` on `window`, and for an INCR answer the size it announces; the
  // property itself is left for GTK to take.
  std::pair<std::uint64_t, std::uint64_t> property_size(Window window, Atom property) const {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    gdk_x11_display_error_trap_push(display_);
    const int got =
        XGetWindowProperty(GDK_DISPLAY_XDISPLAY(display_), window, property, 0, 1, False,
                           AnyPropertyType, &type, &format, &items, &after, &value);
    gdk_x11_display_error_trap_pop_ignored(display_);
    std::uint64_t size = 0, announced = 0;
    if (got == Success && type != 0) {
      // In the protocol's units: a format-32 item is 4 bytes whatever a long holds here.
      size = items * static_cast<std::uint64_t>(format / 8) + after;
      if (type == incr_atom_ && format == 32 && items >= 1 && value)
        announced = static_cast<std::uint64_t>(reinterpret_cast<unsigned long*>(value)[0]);
    }
    if (value) XFree(value);
    return {size, announced};
  }

  // Sees each X event before GDK does: the owner's answer to a watched read (SelectionNotify)
  // and every chunk of a transfer in parts (a new value of the receiving window's property).
  static GdkFilterReturn watch_transfers(GdkXEvent* native, GdkEvent*, gpointer raw) {
    auto* self = static_cast<X11Clipboard*>(raw);
    const XEvent* event = static_cast<const XEvent*>(native);
    if (self->watches_.empty()) return GDK_FILTER_CONTINUE;
    if (event->type == SelectionNotify) {
      const XSelectionEvent& s = event->xselection;
      if (s.selection != self->clipboard_atom_ || s.property == 0) return GDK_FILTER_CONTINUE;
      for (Watch& w : self->watches_) {
        if (w.window || w.target != s.target) continue;
        w.window = s.requestor;
        w.property = s.property;
        const auto [size, announced] = self->property_size(w.window, w.property);
        (void)size;
        w.progress->announced = announced;
        w.progress->answered = true;
        w.progress->last_sign_ns = steady_ns();
        break;
      }
    } else if (event->type == PropertyNotify) {
      const XPropertyEvent& p = event->xproperty;
      if (p.state != PropertyNewValue) return GDK_FILTER_CONTINUE;
      for (Watch& w : self->watches_) {
        if (w.window != p.window || w.property != p.atom) continue;
        w.progress->received += self->property_size(w.window, w.property).first;
        w.progress->last_sign_ns = steady_ns();
        break;
      }
    }
    return GDK_FILTER_CONTINUE;
  }

  // On GTK's thread: at once when already there, else queued and waited for.
  template <class F>
  void run_on_gtk(F&& work) const {
    const bool here = loop_ == GtkLoop::OwnThread ? std::this_thread::get_id() == gtk_thread_
                                                  : g_main_context_is_owner(nullptr);
    if (here) {
      work();
      return;
    }
    auto job = std::make_shared<std::packaged_task<void()>>(std::forward<F>(work));
    auto done = job->get_future();
    auto* holder = new std::shared_ptr<std::packaged_task<void()>>(job);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          (**static_cast<std::shared_ptr<std::packaged_task<void()>>*>(data))();
          return G_SOURCE_REMOVE;
        },
        holder,
        +[](gpointer data) {
          delete static_cast<std::shared_ptr<std::packaged_task<void()>>*>(data);
        });
    done.wait();
  }

  std::vector<std::string> own_targets() const {
    std::vector<std::string> out;
    if (offer_->text)
      for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING",
                            "TEXT", "COMPOUND_TEXT"})
        out.emplace_back(t);
    for (const auto& t : offer_->raw) out.push_back(t.target);
    return out;
  }

  std::optional<ClipboardData> own_bytes(const std::string& target) const {
    if (offer_->text) {
      if (target == "UTF8_STRING" || target == "text/plain;charset=utf-8" ||
          target == "text/plain" || target == "TEXT" || target == "COMPOUND_TEXT")
        return ClipboardData{target, *offer_->text};
      if (target == "STRING") {
        // Latin-1, as another program would receive it.
        gtk::GCharPtr latin1(
            g_convert_with_fallback(offer_->text->data(), static_cast<gssize>(offer_->text->size()),
                                    "ISO-8859-1", "UTF-8", "?", nullptr, nullptr, nullptr));
        return ClipboardData{target, gtk::text_of(latin1)};
      }
    }
    for (std::size_t i = 0; i < offer_->raw.size(); ++i)
      if (offer_->raw[i].target == target) return ClipboardData{target, offer_->bytes_of(i)};
    return std::nullopt;
  }

  // Takes CLIPBOARD with the offer's targets (none for a clear).
  Result<void> take_with(const std::shared_ptr<Offer>& offer) {
    bool ok = false;
    run_on_gtk([this, &offer, &ok] {
      offer->generation = ++generation_;
      GtkTargetList* list = gtk_target_list_new(nullptr, 0);
      if (offer->text) gtk_target_list_add_text_targets(list, 0);
      for (std::size_t i = 0; i < offer->raw.size(); ++i)
        gtk_target_list_add(list, gdk_atom_intern(offer->raw[i].target.c_str(), FALSE), 0,
                            static_cast<guint>(i + 1));
      gint n = 0;
      GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &n);
      gtk_target_list_unref(list);
      // GTK wants a table even for no targets.
      static GtkTargetEntry none{};
      auto* held = new std::shared_ptr<Offer>(offer);
      ok = gtk_clipboard_set_with_data(
          clipboard(), entries ? entries : &none, static_cast<guint>(n),
          +[](::GtkClipboard*, GtkSelectionData* data, guint info, gpointer raw) {
            const Offer& o = **static_cast<std::shared_ptr<Offer>*>(raw);
            if (info == 0) {
              if (o.text)
                gtk_selection_data_set_text(data, o.text->data(),
                                            static_cast<gint>(o.text->size()));
              return;
            }
            if (info > o.raw.size()) return;
            const RawTarget& t = o.raw[info - 1];
            std::string made;
            if (t.make && (made = o.bytes_of(info - 1)).empty()) return;
            const std::string& bytes = t.make ? made : t.bytes;
            gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                   reinterpret_cast<const guchar*>(bytes.data()),
                                   static_cast<gint>(bytes.size()));
          },
          +[](::GtkClipboard*, gpointer raw) {
            auto* held = static_cast<std::shared_ptr<Offer>*>(raw);
            if (auto* self = instance(); self && self->offer_ == *held) self->offer_.reset();
            delete held;
          },
          held);
      if (entries) gtk_target_table_free(entries, n);
      if (!ok) {
        delete held;
        return;
      }
      offer_ = offer;
      gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
    });
    if (!ok)
      return fail(
          "Unknown error while interacting with the clipboard: Could not place the specified text "
          "to the clipboard");
    return {};
  }

  void clear_later(std::uint64_t generation) {
    struct Later {
      X11Clipboard* self;
      std::uint64_t generation;
    };
    run_on_gtk([this, generation] {
      g_timeout_add_seconds_full(
          G_PRIORITY_DEFAULT, kSensitiveClearSeconds,
          +[](gpointer raw) -> gboolean {
            auto* later = static_cast<Later*>(raw);
            if (instance() == later->self && later->self->offer_ &&
                later->self->offer_->generation == later->generation)
              (void)later->self->clear();
            return G_SOURCE_REMOVE;
          },
          new Later{this, generation}, +[](gpointer raw) { delete static_cast<Later*>(raw); });
    });
  }

 public:
  // The one clipboard of the process, for GTK's callbacks that outlive a write.
  static X11Clipboard*& instance_slot() {
    static X11Clipboard* slot = nullptr;
    return slot;
  }
  static X11Clipboard* instance() { return instance_slot(); }

 private:
  GtkLoop loop_;
  std::thread thread_;
  GMainLoop* main_loop_ = nullptr;
  std::thread::id gtk_thread_;
  // GTK thread only.
  std::shared_ptr<Offer> offer_;
  std::uint64_t generation_ = 0;
  bool watching_ = false;
  GdkDisplay* display_ = nullptr;
  Atom clipboard_atom_ = 0;
  Atom incr_atom_ = 0;
  std::vector<Watch> watches_;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> make_gtk_clipboard(GtkLoop loop) {
  auto made = std::make_unique<X11Clipboard>(loop);
  KES_TRY(made->start());
  X11Clipboard::instance_slot() = made.get();
  return std::unique_ptr<Clipboard>(std::move(made));
}

}  // namespace kes::platform
