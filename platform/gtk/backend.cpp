// The GTK 3 + WebKitGTK 4.1 backend: start-up, the event loop, posting to it, and the services
// that other files of this folder implement (menus, dialogs, desktop, HTTP).
#include "platform/gtk/backend.hpp"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <glib-unix.h>

#include <algorithm>
#include <csignal>

#include "platform/core/folders.hpp"
#include "platform/gtk/guard.hpp"
#include "platform/gtk/memory_settings.hpp"
#include "platform/gtk/packagekit.hpp"
#include "platform/gtk/parts.hpp"
#include "platform/gtk/workarounds.hpp"
#include "platform/log.hpp"

namespace kv::platform::gtk {
namespace {

constexpr std::string_view target = "kv_platform_gtk";

// SIGTERM and SIGINT end the program the way quitting does; when the shell's quitting throws,
// the loop ends all the same.
gboolean on_exit_signal(gpointer data) {
  // GLib calls this from the main loop, not in signal context, so locking, allocating and calling
  // into the shell are allowed here.
  auto* backend = static_cast<GtkBackend*>(data);
  const bool asked = guarded("exit signal", [backend] {
    if (!backend->callbacks().exit_requested) return false;
    backend->callbacks().exit_requested(0);
    return true;
  });
  // Reached when no handler is set or when it threw. Otherwise the shell decides when, and with
  // which code, the loop ends.
  if (!asked) backend->request_exit(0);
  // The source stays installed, so a second signal is handled as well; the destructor removes it.
  return G_SOURCE_CONTINUE;
}

// Decodes a whole PNG held in memory. On failure the reference is empty and `error_text` holds the
// reason; on success `error_text` is left as it was.
ObjectRef<GdkPixbuf> load_png(std::span<const std::uint8_t> bytes, std::string& error_text) {
  if (bytes.empty()) {
    error_text = "the program carries no icon";
    return {};
  }
  auto loader = ObjectRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) {
    error_text = "no PNG loader";
    return {};
  }
  ErrorRef error;
  // Closing tells the loader that no more bytes follow, so an image cut short may be reported only
  // there; a successful write alone does not prove it whole.
  if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), error.out()) ||
      !gdk_pixbuf_loader_close(loader.get(), error.out())) {
    error_text = error.message();
    return {};
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (pixbuf == nullptr) {
    error_text = "the icon decoded to nothing";
    return {};
  }
  // The loader owns the pixbuf and goes away at the end of this function; the extra reference
  // keeps the image for the caller.
  return ObjectRef<GdkPixbuf>::adopt(static_cast<GdkPixbuf*>(g_object_ref(pixbuf)));
}

}  // namespace

GtkBackend::GtkBackend() = default;

GtkBackend::~GtkBackend() {
  for (guint& source : signal_sources_) {
    // Zero marks a source that was never installed, as after a start that found no display; GLib
    // does not accept it as an id to remove.
    if (source != 0) g_source_remove(std::exchange(source, 0));
  }
  forget_event_hook(*this);
}

// `started_` is set only once the display has opened. When that fails, the loop, the signal
// sources and the web contexts are never made, and run returns 1 at once.
Result<> GtkBackend::start(const Context& context, BackendCallbacks callbacks) {
  if (started_) return fail(Errc::refused, "the GTK backend is already started");
  context_ = context;
  callbacks_ = std::move(callbacks);

  install_glib_log_writer();
  // The window class (X11 WM_CLASS, the Wayland app id) is the identifier, which also names the
  // installed desktop entry: docks group the window under the program's own launcher and icon.
  g_set_prgname(context_.identifier.c_str());
  g_set_application_name(context_.product_name.c_str());
  switch_off_unused_dmabuf_renderer();
  alias_missing_font_families(folders::runtime_dir() / (context_.identifier + ".fonts.conf"));
  if (!gtk_init_check(nullptr, nullptr)) return fail(Errc::unsupported, "cannot open the display");
  settle_interface_font_alias();
  gdk_set_program_class(context_.identifier.c_str());  // GTK's start-up sets a capitalised one
  started_ = true;
  // A null context means GLib's default one, the same that the idle and timeout sources below
  // attach to; that is why posted tasks run in this loop.
  loop_ = MainLoopRef::adopt(g_main_loop_new(nullptr, FALSE));
  install_event_hook(*this);
  signal_sources_[0] = g_unix_signal_add(SIGTERM, on_exit_signal, this);
  signal_sources_[1] = g_unix_signal_add(SIGINT, on_exit_signal, this);

  acceleration_policy_ = choose_hardware_acceleration_policy();

  // The console's sign-in (cookies, local storage) survives a restart; two identifiers never
  // share it.
  const auto data_dir = folders::data_home() / context_.identifier;
  const auto cache_dir = folders::cache_home() / context_.identifier;
  data_manager_ = ObjectRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  // A renderer is ended once it uses more than its limit, instead of growing without bound; the
  // console's crash guard then reloads the page (see memory_settings.cpp). Both contexts
  // share the data manager, and with it the one network process.
  web_context_ = web_context_for_pages(data_manager_.get());
  packaged_context_ = web_context_for_packaged_pages(data_manager_.get());
  const auto cookies = data_dir / "cookies.sqlite";
  // WebKit keeps cookies in memory unless it is given a file, so without this call a sign-in kept
  // in a cookie would end with the program.
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager_.get()),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // The scheme and the download signal belong to one context each, so both contexts need both: one
  // left out could not load packaged pages, and its downloads would never reach handle_download.
  for (WebKitWebContext* web : {web_context_.get(), packaged_context_.get()}) {
    register_asset_scheme(web);
    g_signal_connect(web, "download-started",
                     guarded_callback<"web context download-started">(
                         [](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                           static_cast<GtkBackend*>(data)->handle_download(download);
                         }),
                     this);
  }

  std::string icon_error;
  window_icon_ = load_png(context_.window_icon_png, icon_error);
  // A missing icon does not fail the start. has_window_icon then answers false, and the tray and
  // the About box are handed a null image.
  if (window_icon_) {
    gtk_window_set_default_icon(window_icon_.get());
  } else {
    log::warn(target, "failed to load the default window icon from the application icon resource: " + icon_error);
  }

  dark_look_for_menus_and_dialogs();
  menus_init(MenuHost{
      .on_menu_event = [this](const std::string& id) { report_menu_event(id); },
      .edit_target = [this]() -> GtkWidget* {
        // Window and webview are looked up by label at the moment they are needed, as either may
        // be gone since the menu opened; a stored pointer could dangle.
        WindowRecord* window = find_window(popup_window_label_);
        if (window == nullptr) return nullptr;
        WebviewRecord* webview = find_webview(window->last_focused_webview);
        return webview != nullptr ? GTK_WIDGET(webview->view) : nullptr;
      },
      .on_about = [this](const AboutInfo& about) { (void)show_about(about); },
  });
  return {};
}

void GtkBackend::report_menu_event(const std::string& id) {
  // Even on the main loop the callback waits for a later turn, so it runs after the menu's own
  // handler has returned. The id is copied because the caller's string may not last that long.
  post([this, id] {
    if (callbacks_.menu_event) callbacks_.menu_event(id);
  });
}

int GtkBackend::run(std::function<void()> on_ready) {
  // Without a successful start there is no loop to run. Otherwise this call blocks until
  // request_exit and returns the last code stored.
  if (!started_) return 1;
  // Ahead of anything posted before the loop started.
  g_idle_add_full(G_PRIORITY_HIGH, guarded_fn<"setup step">([](gpointer data) -> gboolean {
                    auto& body = unbox<std::function<void()>>(data);
                    if (body) body();
                    return G_SOURCE_REMOVE;
                  }),
                  box(std::move(on_ready)), free_box<std::function<void()>>);
  // An exit may be asked for before the loop runs. g_main_loop_run would forget that earlier quit
  // and block, so the flag is checked first; the setup step then never runs.
  if (!exit_requested_.load()) g_main_loop_run(loop_.get());
  return exit_code_.load();
}

void GtkBackend::request_exit(int code) {
  // The code is stored before the flag, so a thread that sees the flag also sees its code.
  exit_code_.store(code);
  exit_requested_.store(true);
  // There is no loop before start, in which case the two stored values alone carry the request.
  if (loop_) g_main_loop_quit(loop_.get());
}

void GtkBackend::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(posted_lock_);
    posted_.push_back(std::move(task));
    // At most one drain is scheduled at a time. If three tasks are posted before the loop gets
    // round to them, the first adds the idle source, the other two only join the queue, and one
    // drain runs all three in order.
    schedule = !std::exchange(drain_scheduled_, true);
  }
  if (!schedule) return;
  // Default priority puts posted tasks level with input events; the usual idle priority would
  // leave them waiting behind redrawing.
  g_idle_add_full(G_PRIORITY_DEFAULT, guarded_fn<"posted tasks">([](gpointer data) -> gboolean {
                    static_cast<GtkBackend*>(data)->drain_posted();
                    return G_SOURCE_REMOVE;
                  }),
                  this, nullptr);
}

void GtkBackend::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  // A negative delay becomes 0, and one too long for GLib's unsigned counter is cut to its
  // maximum, about 49 days, instead of wrapping round to a short one.
  const auto ms = static_cast<guint>(std::clamp<std::int64_t>(delay.count(), 0, G_MAXUINT));
  // Delayed tasks have a timer each and bypass the posted queue, so they keep no order relative to
  // posted ones. The box is freed when its source is removed.
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, guarded_fn<"delayed task">([](gpointer data) -> gboolean {
                       auto& due = unbox<std::function<void()>>(data);
                       if (due) due();
                       return G_SOURCE_REMOVE;
                     }),
                     box(std::move(task)), free_box<std::function<void()>>);
}

void GtkBackend::drain_posted() {
  for (;;) {
    std::function<void()> task;
    {
      // The lock is held only while one task is taken out, so a running task may itself call post,
      // which takes the same lock. What it posts runs in this same drain; a task that always posts
      // itself again would therefore keep the loop from ever getting its turn, and belongs in
      // post_after.
      std::lock_guard lock(posted_lock_);
      if (posted_.empty()) {
        // Cleared under the same lock that found the queue empty. Were the lock released in
        // between, a post could still see the flag set, add no source and leave its task stranded
        // until the next post.
        drain_scheduled_ = false;
        return;
      }
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    // A task that throws loses only itself; the ones after it still run.
    guarded("a posted task", [&] {
      if (task) task();
    });
  }
}

// The steady clock does not jump when the system's time is changed, so differences between two
// readings stay meaningful.
MonoTime GtkBackend::now() { return std::chrono::steady_clock::now(); }

// ---- menus, tray and desktop services ----

Result<Menu> GtkBackend::create_menu(const MenuSpec& spec) { return menus_create(spec); }
Result<> GtkBackend::replace_menu(MenuId menu, const MenuSpec& spec) { return menus_replace(menu, spec); }
Result<bool> GtkBackend::is_checked(CheckItemId item) { return menus_is_checked(item); }
Result<> GtkBackend::set_checked(CheckItemId item, bool checked) { return menus_set_checked(item, checked); }
Result<> GtkBackend::set_menu_item_detail(MenuId menu, const std::string& id, const std::string& detail) {
  return menus_set_detail(menu, id, detail);
}

Result<bool> GtkBackend::create_tray(const TraySpec& spec) {
  // The window icon is passed as a borrowed pointer and is null when it did not load.
  return tray_create(spec, menus_widget(spec.menu), window_icon_.get(), context_.product_name, context_.identifier);
}
Result<> GtkBackend::set_tray_tooltip(const std::string& tooltip) { return tray_set_tooltip(tooltip); }
Result<> GtkBackend::set_tray_attention(bool attention) { return tray_set_attention(attention); }
bool GtkBackend::has_window_icon() { return static_cast<bool>(window_icon_); }

bool GtkBackend::can_keep_above() {
  GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_WAYLAND
  // Wayland gives a program no request for keeping an ordinary window above the others, so the
  // answer is no there, whatever GTK's own call seems to accept.
  if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display)) return false;
#endif
  return display != nullptr;
}

Result<> GtkBackend::open_url(const std::string& url) { return desktop_open_url(url); }
Result<> GtkBackend::open_file(const std::filesystem::path& path) { return desktop_open_file(path); }
void GtkBackend::reveal_in_folder(const std::filesystem::path& path, std::function<void(Result<>)> done) {
  desktop_reveal(path, std::move(done));
}

// Picks the active window, else "main", else the first visible one in label order. With "editor",
// "main" and "viewer" visible and none active, "editor" is taken first, "main" replaces it and
// "viewer" changes nothing. Null when no window is visible; the dialog then has no parent.
GtkWindow* GtkBackend::dialog_parent() {
  WindowRecord* preferred = nullptr;
  for (auto& [label, record] : windows_) {
    // A record can outlast its toplevel, so `destroyed` is checked before the window is touched.
    if (record->destroyed || !gtk_widget_get_visible(GTK_WIDGET(record->window))) continue;
    if (gtk_window_is_active(record->window)) return record->window;
    if (preferred == nullptr || label == "main") preferred = record.get();
  }
  return preferred != nullptr ? preferred->window : nullptr;
}

void GtkBackend::proxy_sign_in(const std::string& proxy, std::function<void(bool)> done) {
  dialogs_proxy_sign_in(dialog_parent(), proxy, std::move(done));
}

void GtkBackend::certificate_pin(const std::string& token, std::function<void(bool)> done) {
  dialogs_certificate_pin(dialog_parent(), token, certificate_pin_flags(), std::move(done));
}

void GtkBackend::choose_client_certificate(std::function<void(std::optional<std::string>)> done) {
  dialogs_choose_client_certificate(dialog_parent(), std::move(done));
}

// The qualifier selects the free function of the namespace; the bare name would find this method
// and call it without end.
void GtkBackend::prefer_client_certificate(const std::string& address) { gtk::prefer_client_certificate(address); }

void GtkBackend::choose_certificate_file(std::function<void(std::optional<std::string>)> done) {
  dialogs_choose_certificate_file(dialog_parent(), std::move(done));
}

void GtkBackend::certificate_password(const std::string& file, std::function<void(bool)> done) {
  dialogs_certificate_password(dialog_parent(), file, std::move(done));
}

void GtkBackend::message_dialog(const MessageDialogSpec& spec, std::function<void(bool)> answered) {
  GtkWindow* parent = dialog_parent();
  // Three cases: no parent named keeps the choice of dialog_parent, an empty label asks for a
  // dialog without a parent, and any other label asks for that window. A named window that is
  // unknown, destroyed, or hidden without `parent_when_hidden` falls back to dialog_parent's
  // choice.
  if (spec.parent && spec.parent->empty()) {
    parent = nullptr;
  } else if (spec.parent) {
    WindowRecord* window = find_window(*spec.parent);
    if (window != nullptr && !window->destroyed &&
        (spec.parent_when_hidden || gtk_widget_get_visible(GTK_WIDGET(window->window)))) {
      parent = window->window;
    }
  }
  dialogs_message(parent, spec, std::move(answered));
}

void GtkBackend::present_dialogs() { dialogs_present(); }

Result<> GtkBackend::show_about(const AboutInfo& about) {
  // The packaged pages' large logo, drawn at the box's pixel size (the window icon is small).
  if (!about_logo_ && about.with_icon) {
    for (const auto& asset : context_.assets) {
      if (asset.path != "/logo.png") continue;
      std::string error_text;
      about_logo_ = load_png(asset.bytes, error_text);
      if (!about_logo_) log::warn(target, "the About box's logo did not load: " + error_text);
    }
  }
  return dialogs_about(dialog_parent(), about, about.with_icon ? window_icon_.get() : nullptr,
                       about.with_icon ? about_logo_.get() : nullptr);
}

void GtkBackend::notify(NotificationSpec spec, std::function<void(Result<>)> done) {
  // Carried to the main loop, whose context the asynchronous calls and the server's signals
  // answer on.
  post([this, spec = std::move(spec), done = std::move(done)]() mutable {
    NotificationIdentity identity{context_.product_name, context_.identifier, context_.identifier, nullptr};
    // An uninstalled build has no themed icon of its name; the server gets the pixels instead.
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    // The image stays null when the theme knows the identifier. The theme is asked here, inside
    // the posted task, because GTK may be used only on the main loop.
    if (window_icon_ && (theme == nullptr || !gtk_icon_theme_has_icon(theme, context_.identifier.c_str()))) {
      identity.image = window_icon_.get();
    }
    desktop_notify(std::move(identity), std::move(spec), std::move(done));
  });
}

Result<HttpResponse> GtkBackend::http_get(const HttpRequest& request) { return gtk::http_get(request); }

Result<HttpDownloadHead> GtkBackend::http_download(const HttpDownload& request, const HttpDownloadSink& sink) {
  return gtk::http_download(request, sink);
}

namespace {

std::string megabytes(std::uint64_t bytes) {
  // Counts tenths of 1048576 bytes, adding half a unit (524288) so the division rounds to the
  // nearest. For 1000000 bytes, 10524288 / 1048576 gives 10, shown as "1.0 MB"; anything below
  // 52429 bytes shows as "0.0 MB".
  const auto tenths = (bytes * 10 + 524288) / 1048576;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

}  // namespace

// The texts are built on the calling thread and carried by value into posted tasks, so the window
// is touched only on the main loop and `progress` need not outlive the call.
void GtkBackend::update_progress(const UpdateProgress& progress) {
  using Stage = UpdateProgress::Stage;
  if (progress.stage == Stage::ended) {
    // Posted tasks run in the order they were queued, so this close cannot overtake an earlier
    // update from the same caller and be undone by it.
    post([] { progress_window_close(); });
    return;
  }
  const std::string title = progress.product_name + " update";
  if (progress.stage == Stage::verifying) {
    const std::string heading = "Checking " + progress.product_name + " " + progress.version + "\u2026";
    post([title, heading] {
      progress_window_show(title, heading);
      progress_window_percent(-1);
      progress_window_status("Verifying the package");
    });
    return;
  }
  const std::string heading = "Downloading " + progress.product_name + " " + progress.version + "\u2026";
  std::string status = megabytes(progress.received);
  // Stays -1 when the total is missing or zero, which also keeps the division below from running;
  // the status then shows only the amount received.
  int percent = -1;
  if (progress.total && *progress.total > 0) {
    // Rounded down and capped at 100, in case more arrives than was announced. With 5242880 of
    // 20971520 bytes the percentage is 25 and the status reads "5.0 MB of 20.0 MB (25 %)".
    percent = static_cast<int>(std::min<std::uint64_t>(progress.received * 100 / *progress.total, 100));
    status += " of " + megabytes(*progress.total) + " (" + std::to_string(percent) + " %)";
  }
  post([title, heading, status, percent] {
    progress_window_show(title, heading);
    progress_window_percent(percent);
    progress_window_status(status);
  });
}

Result<> GtkBackend::install_package(const InstallRequest& request) {
  // Checked before anything is posted, so an unsupported kind opens no progress window.
  if (request.kind != "deb") {
    return fail(Errc::unsupported, "installing a package of kind " + request.kind + " is not supported on this system");
  }
  const std::string title = request.product_name + " update";
  const std::string heading = "Installing " + request.product_name + " " + request.version + "\u2026";
  // The window the download opened goes on with the installation.
  post([title, heading] {
    progress_window_show(title, heading);
    progress_window_percent(-1);
    progress_window_status("Starting the installation");
  });
  // Both callbacks go through post, so they may be called on a thread other than the main one;
  // each copies its value into the task.
  InstallProgress progress{
      .percentage = [this](int percent) { post([percent] { progress_window_percent(percent); }); },
      .status = [this](const std::string& text) { post([text] { progress_window_status(text); }); },
  };
  auto outcome = packagekit_install(request.package.string(), progress);
  // Closes the window on success and on failure alike. The outcome is only handed back: telling
  // the user about it is up to the caller.
  post([] { progress_window_close(); });
  return outcome;
}

}  // namespace kv::platform::gtk

// C linkage keeps the name unmangled and the visibility attribute exports it, so the function can
// be looked up by name at run time. The caller owns the backend returned, which still has to be
// started.
extern "C" __attribute__((visibility("default"))) kv::platform::Backend* kv_platform_gtk_create() {
  return new kv::platform::gtk::GtkBackend();
}
