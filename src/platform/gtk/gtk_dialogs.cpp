/*
 * Builds GTK message boxes and native file choosers and runs them in two ways: blocking, returning
 * the answer, or shown at once with the answer passed later to a callback. Both ways share the
 * same builders and the same translation of GTK responses, so a dialog looks and answers alike
 * whichever is used. The GtkShell methods at the end look up the parent window and bring the work
 * to the main thread before calling these functions. A chosen file normally passes from the
 * chooser through the response check into a path list, and is kept out of the recent list when the
 * request asks for that.
 */
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/gtk_internal.h"

namespace kes::platform::gtk {
namespace {

// Returns the dialog unshown, so the caller can connect handlers first and then has to show and
// destroy it. The text goes through a "%s" format, so a percent sign in it appears literally.
GtkWidget* build_message_dialog(GtkWindow* parent, const MessageBox& box) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (box.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
  if (box.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
  // Every button carries the program's own text (the toolkit's stock ones follow the locale),
  // and a question defaults to its negative answer, so that Enter never confirms a loss.
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0),
                                             type, GTK_BUTTONS_NONE, "%s", box.text.c_str());
  GtkDialog* d = GTK_DIALOG(dialog);
  // The negative button is added before the affirmative one. Only the Ok and OkCancel boxes honour
  // the caller's labels; an empty label falls back to the built-in text.
  switch (box.buttons) {
    case MessageButtons::Ok:
      gtk_dialog_add_button(d, box.ok_label.empty() ? "确定" : box.ok_label.c_str(),
                            GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(d, GTK_RESPONSE_OK);
      break;
    case MessageButtons::OkCancel:
      gtk_dialog_add_button(d, box.cancel_label.empty() ? "取消" : box.cancel_label.c_str(),
                            GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(d, box.ok_label.empty() ? "确定" : box.ok_label.c_str(),
                            GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(d, GTK_RESPONSE_CANCEL);
      break;
    case MessageButtons::YesNo:
      gtk_dialog_add_button(d, "否", GTK_RESPONSE_NO);
      gtk_dialog_add_button(d, "是", GTK_RESPONSE_YES);
      gtk_dialog_set_default_response(d, GTK_RESPONSE_NO);
      break;
  }
  // Enter activates the focused button, so the default one takes the focus too.
  if (GtkWidget* safe = gtk_dialog_get_widget_for_response(
          d, box.buttons == MessageButtons::YesNo      ? GTK_RESPONSE_NO
             : box.buttons == MessageButtons::OkCancel ? GTK_RESPONSE_CANCEL
                                                       : GTK_RESPONSE_OK))
    gtk_widget_grab_focus(safe);
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  // With a parent, placement is left to the window manager; only a box without one is centred on
  // the screen.
  if (!parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

// Maps a GTK response to the program's answer. GTK_RESPONSE_CANCEL has no case of its own and
// reaches Cancel through the default branch, together with the delete event sent when the window
// is closed. An Ok-only box therefore answers Ok even when closed.
MessageAnswer answer_of(const MessageBox& box, int response) {
  switch (response) {
    case GTK_RESPONSE_OK:
      return MessageAnswer::Ok;
    case GTK_RESPONSE_YES:
      return MessageAnswer::Yes;
    case GTK_RESPONSE_NO:
      return MessageAnswer::No;
    default:
      // Closing the box answers its negative button.
      if (box.buttons == MessageButtons::YesNo) return MessageAnswer::No;
      if (box.buttons == MessageButtons::OkCancel) return MessageAnswer::Cancel;
      return MessageAnswer::Ok;
  }
}

// The caller owns the returned reference and has to release it; GtkFileChooserNative is no widget,
// so no toplevel list keeps it alive. A kind other than PickFolder and SaveFile opens existing
// files.
GtkFileChooserNative* build_file_dialog(GtkWindow* parent, const FileDialog& d) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "打开";
  if (d.kind == FileDialogKind::PickFolder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "选择";
  } else if (d.kind == FileDialogKind::SaveFile) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "保存";
  }
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(d.title.c_str(), parent, action, accept, "取消");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  if (d.kind == FileDialogKind::OpenFiles) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  // A suggested name makes sense only when saving, where the user may type a file that does not
  // exist yet.
  if (d.kind == FileDialogKind::SaveFile) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!d.suggested_name.empty())
      gtk_file_chooser_set_current_name(chooser, d.suggested_name.c_str());
  }
  // Always a real folder: the chooser's own start ("Recent") takes no typed path. The caller's
  // folder when it exists, else the user's download folder, else home.
  std::string start;
  if (!d.start_folder.empty() && g_file_test(d.start_folder.c_str(), G_FILE_TEST_IS_DIR))
    start = d.start_folder.string();
  else if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
           downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR))
    start = downloads;
  else
    start = g_get_home_dir();
  gtk_file_chooser_set_current_folder(chooser, start.c_str());
  for (const auto& f : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      std::string pattern = "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
      // Patterns are case-sensitive; accept the upper-case spelling as well.
      std::string upper = pattern;
      // For "png" this adds "*.png" and "*.PNG", but not "*.Png". An extension without lower-case
      // letters, such as "001", gives the same pattern twice and is added once. Bytes outside
      // ASCII stay as they are.
      for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      if (upper != pattern) gtk_file_filter_add_pattern(filter, upper.c_str());
    }
    // The chooser takes over the filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  return native;
}

// Takes the chosen files out of the desktop's recently used list again. The chooser adds what
// it answers with itself, partly after it answered (once it has looked the file's type up), and
// the recent manager writes its list 250 ms after a change; so each file is taken out whenever
// the manager holds it, for some seconds after the answer. Turning gtk-recent-files-enabled off
// instead would make the manager write an empty list and lose every other entry of the user's.
struct RecentWatch {
  // The recent manager finds its entries by URI, not by file name.
  std::vector<std::string> uris;
  // Counts the runs of forget_recent_now still to come, including the direct one made before the
  // timer starts.
  int checks_left = 0;
};

// Serves both as a plain call and as the timer's callback; the return value matters only to the
// timer. It never frees the watch, which is left to the timer's destroy notify.
gboolean forget_recent_now(gpointer data) {
  auto* watch = static_cast<RecentWatch*>(data);
  GtkRecentManager* manager = gtk_recent_manager_get_default();
  for (const auto& uri : watch->uris) {
    if (gtk_recent_manager_has_item(manager, uri.c_str()))
      gtk_recent_manager_remove_item(manager, uri.c_str(), nullptr);
  }
  return --watch->checks_left > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void keep_out_of_recent(const std::vector<std::filesystem::path>& files) {
  constexpr guint kIntervalMs = 20;
  // 10'000 / 20 gives 500 checks: one at once and 499 from the timer, so the watch lasts about ten
  // seconds.
  constexpr int kChecks = 10'000 / kIntervalMs;
  auto* watch = new RecentWatch{{}, kChecks};
  for (const auto& f : files) {
    // A path that cannot be turned into a URI, such as a relative one, is skipped.
    if (GCharPtr uri(g_filename_to_uri(f.c_str(), nullptr, nullptr)); uri)
      watch->uris.emplace_back(uri.get());
  }
  // Without a timer no destroy notify would free the watch, so it is deleted here.
  if (watch->uris.empty()) {
    delete watch;
    return;
  }
  forget_recent_now(watch);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kIntervalMs, forget_recent_now, watch,
      +[](gpointer data) { delete static_cast<RecentWatch*>(data); });
}

// Has to run while the chooser still exists, since it reads the names from it. An answer other
// than accept gives nullopt, which callers can tell apart from a list of files.
FileDialogResult chosen_files(GtkFileChooserNative* native, int response, bool add_to_recent) {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  std::vector<std::filesystem::path> out;
  GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
  // Each path copies its name, so the list and its strings can be freed right after.
  for (GSList* it = files; it; it = it->next) out.emplace_back(static_cast<char*>(it->data));
  g_slist_free_full(files, g_free);
  if (!add_to_recent) keep_out_of_recent(out);
  return out;
}

}  // namespace

// Blocks the caller in a nested main loop, so other events and timers go on being handled before
// it returns. gtk_dialog_run leaves the dialog in place, hence the explicit destroy.
MessageAnswer run_message_box(GtkWindow* parent, const MessageBox& box) {
  GtkWidget* dialog = build_message_dialog(parent, box);
  show_once_painted(GTK_WINDOW(dialog));
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  redraw_own_windows();
  return answer_of(box, response);
}

// Returns at once; done is called from the response handler, after the dialog is gone.
void show_message_box(GtkWindow* parent, const MessageBox& box,
                      std::function<void(MessageAnswer)> done) {
  GtkWidget* dialog = build_message_dialog(parent, box);
  struct Ctx {
    MessageBox box;
    std::function<void(MessageAnswer)> done;
  };
  // The box is copied because the caller's may be gone by the time the answer arrives, and
  // answer_of needs its button set.
  auto* ctx = new Ctx{box, std::move(done)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        MessageAnswer a = answer_of(c->box, response);
        // Ctx belongs to the signal connection, which ends with the dialog, so the callback is
        // moved out before the destroy.
        auto done = std::move(c->done);
        gtk_widget_destroy(GTK_WIDGET(d));
        redraw_own_windows();
        if (done) done(a);
      }),
      ctx, +[](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));
  show_once_painted(GTK_WINDOW(dialog));
}

FileDialogResult run_file_dialog(GtkWindow* parent, const FileDialog& dialog) {
  // The smart pointer drops the chooser on return, after chosen_files has read it.
  GObjectPtr<GtkFileChooserNative> native(build_file_dialog(parent, dialog));
  int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(native.get()));
  return chosen_files(native.get(), response, dialog.add_to_recent);
}

void show_file_dialog(GtkWindow* parent, const FileDialog& dialog,
                      std::function<void(FileDialogResult)> done) {
  GtkFileChooserNative* native = build_file_dialog(parent, dialog);
  struct Ctx {
    bool add_to_recent;
    std::function<void(FileDialogResult)> done;
  };
  auto* ctx = new Ctx{dialog.add_to_recent, std::move(done)};
  // The handler owns the creation reference until the response. It reads the result first, then
  // unreferences the chooser, and calls done last, so done may open another dialog.
  g_signal_connect_data(
      native, "response", G_CALLBACK(+[](GtkNativeDialog* n, int response, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        FileDialogResult result =
            chosen_files(GTK_FILE_CHOOSER_NATIVE(n), response, c->add_to_recent);
        auto done = std::move(c->done);
        g_object_unref(n);
        if (done) done(std::move(result));
      }),
      ctx, +[](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

std::vector<ShownMessageBox> GtkShell::shown_message_boxes() const {
  return on_main([] {
    std::vector<ShownMessageBox> out;
    // Only the list itself is freed; the windows in it are not owned.
    GListPtr toplevels(gtk_window_list_toplevels());
    for (GList* l = toplevels.get(); l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      // One still waiting out of sight for its first paint is not on the screen yet.
      if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_mapped(w) || window_out_of_sight(w))
        continue;
      ShownMessageBox shown;
      if (const char* title = gtk_window_get_title(GTK_WINDOW(w))) shown.title = title;
      GCharPtr text;
      g_object_get(w, "text", text.out(), nullptr);
      shown.text = text_of(text);
      // Asks for each response the builder can assign, so the buttons are listed in this fixed
      // order, not in their order on screen.
      for (int response :
           {GTK_RESPONSE_CANCEL, GTK_RESPONSE_NO, GTK_RESPONSE_OK, GTK_RESPONSE_YES}) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), response);
        if (!button || !GTK_IS_BUTTON(button) || !gtk_widget_get_mapped(button)) continue;
        // A button draws on its parent's window, in whose coordinates its allocation lies.
        GtkAllocation a;
        gtk_widget_get_allocation(button, &a);
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(button), &ox, &oy);
        const char* label = gtk_button_get_label(GTK_BUTTON(button));
        // Gives the button's centre in root window coordinates. With the origin at (400, 300) and
        // an allocation of 80 by 30 at (20, 110), that is (460, 425).
        shown.buttons.push_back(
            {label ? label : "", ox + a.x + a.width / 2, oy + a.y + a.height / 2});
      }
      out.push_back(std::move(shown));
    }
    return out;
  });
}

Result<MessageAnswer> GtkShell::message_box(MessageBox box) {
  return on_main(
      [&]() -> Result<MessageAnswer> { return run_message_box(window_of(box.parent_label), box); });
}
void GtkShell::show_message(MessageBox box, std::function<void(MessageAnswer)> done) {
  // The work owns the box and the callback, because when posted it runs after this call may have
  // returned. It is mutable so that done can be moved on.
  auto work = [this, box = std::move(box), done = std::move(done)]() mutable {
    show_message_box(window_of(box.parent_label), box, std::move(done));
  };
  // On the main thread the box is built before the call returns; elsewhere it is only queued.
  if (on_main_thread())
    work();
  else
    kes::ignore(post(std::move(work)),
                "posting fails only once the loop has ended, when nothing is left to do");
}
Result<FileDialogResult> GtkShell::file_dialog(FileDialog dialog) {
  // Capturing by reference works because on_main hands back the result, so the arguments outlive
  // the work.
  return on_main([&]() -> Result<FileDialogResult> {
    return run_file_dialog(window_of(dialog.parent_label), dialog);
  });
}
void GtkShell::show_file_dialog(FileDialog dialog, std::function<void(FileDialogResult)> done) {
  auto work = [this, dialog = std::move(dialog), done = std::move(done)]() mutable {
    // The namespace is spelled out because the method of the same name would otherwise hide the
    // free function.
    gtk::show_file_dialog(window_of(dialog.parent_label), dialog, std::move(done));
  };
  if (on_main_thread())
    work();
  else
    kes::ignore(post(std::move(work)),
                "posting fails only once the loop has ended, when nothing is left to do");
}

}  // namespace kes::platform::gtk
