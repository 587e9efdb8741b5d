// The save dialog. GtkFileChooserNative talks to the desktop portal where there is one and
// is GTK's own dialog elsewhere. A worker waits for the user; the main loop goes on.
#include "common/text.h"
#include "platform/gtk_internal.h"

namespace orvy::platform::gtk {

namespace {

// Shared by the waiting worker and the dialog's response handler, so the handler can still write
// here after the worker has given up. A cancelled dialog also sets done, with path left empty.
struct DialogRun {
  bool done = false;
  std::string path;
};

GtkFileChooserNative* MakeDialog(GtkWindow* parent, const SaveDialogOptions& options) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, options.create_folders);
  if (!options.folder.empty()) gtk_file_chooser_set_current_folder(chooser, options.folder.c_str());
  if (!options.file_name.empty()) gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
  return dialog;
}

// Cancelling, closing and an accepted choice without a local file name all give an empty string.
// SaveFile returns that as a success; its only error is the app quitting.
std::string ChosenPath(GtkFileChooserNative* dialog, int response) {
  if (response != GTK_RESPONSE_ACCEPT) return {};
  char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  std::string path = name != nullptr ? name : "";
  g_free(name);
  return path;
}

}  // namespace

Result<std::string> GtkDesktop::SaveFile(const SaveDialogOptions& options) {
  // Waiting here as a worker does would block the very loop that has to show the dialog.
  if (main_->OnMain()) {  // a nested loop, for a caller that is itself on the main thread
    GtkFileChooserNative* dialog = MakeDialog(main_window(), options);
    int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    std::string path = ChosenPath(dialog, response);
    g_object_unref(dialog);
    return path;
  }
  auto run = std::make_shared<DialogRun>();
  auto main = main_;
  auto alive = alive_;
  // The options are captured by copy because SaveFile can return before this runs. The alive flag
  // is its own shared object, so it can be tested before this is touched.
  main_->Post([this, options, run, main, alive] {
    if (!*alive) return;
    GtkFileChooserNative* dialog = MakeDialog(main_window(), options);
    struct Context {
      std::shared_ptr<DialogRun> run;
      std::shared_ptr<MainQueue> main;
    };
    // The signal connection owns the context and deletes it through its destroy notify. It holds
    // no pointer to the desktop, so a late response needs only the run and the queue.
    auto* ctx = new Context{run, main};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
          auto* c = static_cast<Context*>(data);
          std::string path = ChosenPath(GTK_FILE_CHOOSER_NATIVE(d), response);
          c->main->Complete([&] {
            c->run->path = std::move(path);
            c->run->done = true;
          });
          // Ends the reference MakeDialog returned; the signal emission holds its own until the
          // handler is over.
          g_object_unref(d);
        }),
        ctx, [](gpointer data, GClosure*) { delete static_cast<Context*>(data); }, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  if (!main_->Wait([&] { return run->done; })) return Error("the app is quitting");
  return run->path;
}

}  // namespace orvy::platform::gtk
