// The spare page. Loading the front end for a new window (the page, its modules, the script
// engine's first run of them) costs several times what the engine needs to show a window at all.
// So the shell keeps one page of the program's own ready in their shared web process, built
// without a window: the next window that opens with that page takes it over, and the shell
// prepares the next spare once that window is on the screen.
//
// Until a window takes it, the spare's page carries a label that no window kind matches, so the
// access check refuses every call it makes. Taken, the view holds the window's label in the
// shell's table (which the bridge reads for every call), its document-start scripts are those of
// the window, and once the window is mapped its page is told its labels: it then draws the
// window's view.
#include <chrono>
#include <string>
#include <utility>

#include "platform/gtk/gtk_internal.h"
#include "platform/page_scripts.h"

namespace kes::platform::gtk {
namespace {

// After a window of our pages has come on the screen, the next spare waits this long, then for
// the loop to be idle: the window's own first questions and frames go first.
constexpr guint kSpareDelayMs = 250;

}  // namespace

void GtkShell::prepare_spare_later() {
  if (spare_ || spare_timer_ || spare_url_.empty() || ended_) return;
  spare_timer_ = g_timeout_add_full(
      G_PRIORITY_LOW, kSpareDelayMs,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        self->spare_timer_ = 0;
        g_idle_add_full(
            G_PRIORITY_LOW,
            +[](gpointer data) -> gboolean {
              static_cast<GtkShell*>(data)->build_spare();
              return G_SOURCE_REMOVE;
            },
            self, nullptr);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

bool GtkShell::own_pages_settled() const {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [label, v] : views_) {
    if (!v->own_page) continue;
    if (webkit_web_view_is_loading(v->view)) return false;
    // Loaded again after its process ended, but not committed yet.
    if (v->process_gone && v->revived_at && now - *v->revived_at < std::chrono::seconds(10))
      return false;
  }
  return true;
}

void GtkShell::build_spare() {
  // Only beside a running page of ours: the spare joins their web process, never starts one.
  if (spare_ || ended_ || spare_url_.empty() || own_page_peer() == nullptr) return;
  // Not while a page of ours loads (again, after its web process ended, say): a page made then
  // related to one whose process was coming back kept that page from loading, and the spare's own
  // load would only slow the others.
  if (!own_pages_settled()) {
    prepare_spare_later();
    return;
  }
  if (ViewCtx* dead = std::exchange(ended_spare_, nullptr)) {
    GtkWidget* view = GTK_WIDGET(dead->view);
    gtk_widget_destroy(view);  // frees its context
    g_object_unref(view);
  }
  const std::string label = "spare-" + std::to_string(++spare_seq_);
  // Built see-through: a page made opaque cannot be made see-through later (the ruler's page
  // still hid what lay beneath it), while a see-through one is made opaque when an opaque
  // window takes it.
  ViewCtx* v = build_view(label, label, {}, "", /*transparent=*/true, true, std::nullopt, false,
                          /*own_page=*/true);
  // Kept out of the table: no lookup, event or list of web views finds it until it is taken.
  forget_view(v);
  v->spare = true;
  webkit_user_content_manager_remove_all_scripts(v->content.get());
  install_page_scripts(*v, spare_bridge_script(label), {});
  g_object_ref_sink(v->view);
  spare_ = v;
  spare_ready_ = false;
  load(v, spare_url_);
}

void GtkShell::spare_started(ViewCtx* v) {
  if (v == spare_) spare_ready_ = true;
}

void GtkShell::spare_reloaded(ViewCtx* v) {
  if (v == spare_) spare_ready_ = false;
}

void GtkShell::discard_spare() {
  ViewCtx* v = std::exchange(spare_, nullptr);
  spare_ready_ = false;
  if (!v) return;
  GtkWidget* view = GTK_WIDGET(v->view);
  gtk_widget_destroy(view);  // frees its context
  g_object_unref(view);
}

void GtkShell::drop_spare(ViewCtx* v) {
  if (v != spare_) return;
  // Left as it is until the next spare is made: the pages of the ended process are being loaded
  // again meanwhile, and a page destroyed then kept one of them from coming back.
  spare_ = nullptr;
  spare_ready_ = false;
  ended_spare_ = v;
}

ViewCtx* GtkShell::take_spare(const WindowSpec& spec, const std::vector<InitScript>& scripts) {
  if (spare_url_.empty() && !spec.web_content && std::string_view(spec.url).starts_with("kes:"))
    spare_url_ = spec.url;
  const bool takes_it = spare_ && !spec.web_content && spec.user_agent.empty() &&
                        spec.url == spare_url_ && !spec.background_rgba;
  if (!takes_it) {
    // A spare still starting up shares the web process's one thread with the page this window
    // is about to load, and would hold it back (by a second, under load): it is given up, and
    // the next one is made once this window is on the screen.
    if (spare_ && !spare_ready_ && !spec.web_content &&
        std::string_view(spec.url).starts_with("kes:"))
      discard_spare();
    return nullptr;
  }
  // One still starting up is taken all the same: it is further on than a page loaded afresh. Its
  // document reads the window's labels at its start if it has not begun yet (the scripts below),
  // and is handed them on the window's map otherwise.
  ViewCtx* v = std::exchange(spare_, nullptr);
  spare_ready_ = false;
  v->spare = false;
  v->label = spec.label;
  v->window_label = spec.label;
  v->is_window_view = true;
  v->drawn = false;
  if (!spec.transparent) {
    // The engine's own opaque white, as beneath a page built for an opaque window.
    const GdkRGBA white{1, 1, 1, 1};
    webkit_web_view_set_background_color(v->view, &white);
  }
  // A later load of the view (after its web process ended, say) starts as the window's page.
  webkit_user_content_manager_remove_all_scripts(v->content.get());
  install_page_scripts(*v, bridge_script(spec.label, spec.label), scripts);
  views_[spec.label] = v;
  return v;
}

void GtkShell::hand_over_spare(ViewCtx* v, const std::vector<InitScript>& scripts) {
  // The window holds the view now.
  g_object_unref(v->view);
  // The window's own scripts first, as at the start of its document; then the labels, which
  // start the page's view. The page learns them once its window is mapped (see start_taken_page):
  // its view is then drawn for the window as it stands, as a page loaded there is.
  std::string script;
  for (const auto& s : scripts) script += s.source + "\n;";
  script += take_over_script(v->window_label, v->label);
  v->take_over = std::move(script);
}

void GtkShell::start_taken_page(ViewCtx* v) {
  if (!v || !v->take_over) return;
  const std::string script = std::move(*v->take_over);
  v->take_over.reset();
  webkit_web_view_evaluate_javascript(v->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace kes::platform::gtk
