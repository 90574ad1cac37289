// Installing a verified Debian package through PackageKit over the system bus (InstallFiles),
// the path the desktop's software centre takes. The daemon runs the package tool as root; what
// the system's authorisation policy asks of the user is the system's business, and the call
// allows it to ask interactively.
//
// Runs on the calling worker thread, on a private main context, so the transaction's signals
// arrive here and never on the main loop; the progress it reports is passed on through
// `InstallProgress`, which the backend forwards to its progress window.
#include <gio/gio.h>

#include <string>

#include "platform/gtk/glib_util.hpp"
#include "platform/gtk/guard.hpp"
#include "platform/gtk/packagekit.hpp"

namespace kv::platform::gtk {
namespace {

constexpr const char* service = "org.freedesktop.PackageKit";
constexpr const char* manager_path = "/org/freedesktop/PackageKit";
constexpr const char* manager_interface = "org.freedesktop.PackageKit";
constexpr const char* transaction_interface = "org.freedesktop.PackageKit.Transaction";
constexpr guint32 exit_success = 1;
constexpr guint32 percentage_unknown = 101;
// An installation waits for the user's authorisation and for the package tool's lock; past this
// the update counts as failed, so the checker is never held for good.
constexpr gint64 transaction_limit_us = 30LL * 60 * G_USEC_PER_SEC;
constexpr int call_timeout_ms = 60 * 1000;

struct Transaction {
  MainContextRef context = MainContextRef::adopt(g_main_context_new());
  InstallProgress* progress = nullptr;
  bool finished = false;
  bool vanished = false;
  guint32 exit = 0;
  std::string error_details;
};

std::string status_text(guint32 status) {
  switch (status) {
    case 1:
      return "Waiting in the queue";
    case 2:
      return "Setting up";
    case 3:
      return "Running";
    case 8:
      return "Downloading";
    case 9:
      return "Installing";
    case 10:
      return "Updating";
    case 11:
      return "Cleaning up";
    case 13:
      return "Resolving dependencies";
    case 14:
      return "Checking signatures";
    case 15:
      return "Testing changes";
    case 16:
      return "Committing changes";
    case 18:
      return "Finished";
    case 27:
      return "Loading the package cache";
    case 30:
      return "Waiting for the package manager";
    case 31:
      return "Waiting for authorisation";
    default:
      return "";
  }
}

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* signal,
               GVariant* parameters, gpointer data) {
  auto* transaction = static_cast<Transaction*>(data);
  if (g_strcmp0(interface, transaction_interface) == 0 && g_strcmp0(signal, "Finished") == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 runtime = 0;
    g_variant_get(parameters, "(uu)", &transaction->exit, &runtime);
    transaction->finished = true;
  } else if (g_strcmp0(interface, transaction_interface) == 0 && g_strcmp0(signal, "ErrorCode") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 code = 0;
    const gchar* details = nullptr;
    g_variant_get(parameters, "(u&s)", &code, &details);
    transaction->error_details = details != nullptr ? details : "";
    if (transaction->error_details.empty()) transaction->error_details = "error " + std::to_string(code);
  } else if (g_strcmp0(interface, "org.freedesktop.DBus.Properties") == 0 &&
             g_strcmp0(signal, "PropertiesChanged") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
    const auto changed = VariantRef::adopt(g_variant_get_child_value(parameters, 1));
    guint32 value = 0;
    if (g_variant_lookup(changed.get(), "Percentage", "u", &value) && transaction->progress->percentage) {
      transaction->progress->percentage(value >= percentage_unknown ? -1 : static_cast<int>(value));
    }
    if (g_variant_lookup(changed.get(), "Status", "u", &value) && transaction->progress->status) {
      if (auto text = status_text(value); !text.empty()) transaction->progress->status(text);
    }
  }
}

void on_vanished(GDBusConnection*, const gchar*, gpointer data) { static_cast<Transaction*>(data)->vanished = true; }

gboolean on_limit(gpointer data) {
  static_cast<Transaction*>(data)->vanished = true;
  return G_SOURCE_REMOVE;
}

Result<VariantRef> call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                        GVariant* parameters, const GVariantType* reply, GDBusCallFlags flags) {
  ErrorRef error;
  auto result = VariantRef::adopt(g_dbus_connection_call_sync(bus, service, path, interface, method, parameters, reply,
                                                              flags, call_timeout_ms, nullptr, error.out()));
  if (!result) return fail(Errc::failed, error.message());
  return result;
}

Result<> run_install(GDBusConnection* bus, Transaction& transaction, const std::string& package) {
  auto created = call(bus, manager_path, manager_interface, "CreateTransaction", nullptr, G_VARIANT_TYPE("(o)"),
                      G_DBUS_CALL_FLAGS_NONE);
  if (!created) return fail(Errc::unsupported, "PackageKit is not available: " + created.error().message);
  const gchar* path_text = nullptr;
  g_variant_get(created->get(), "(&o)", &path_text);
  const std::string path = path_text;
  created->reset();

  // Every signal of our transaction object, its property changes included, on this context.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, service, nullptr, nullptr, path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      guarded_fn<"packagekit signal", on_signal>(), &transaction, nullptr);
  const guint watch =
      g_bus_watch_name_on_connection(bus, service, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                     guarded_fn<"packagekit vanished", on_vanished>(), &transaction, nullptr);
  const auto limit =
      SourceRef::adopt(g_timeout_source_new_seconds(static_cast<guint>(transaction_limit_us / G_USEC_PER_SEC)));
  g_source_set_callback(limit.get(), guarded_fn<"packagekit time limit", on_limit>(), &transaction, nullptr);
  g_source_attach(limit.get(), transaction.context.get());

  Result<> outcome;
  const gchar* hints[] = {"interactive=true", nullptr};
  (void)call(bus, path.c_str(), transaction_interface, "SetHints", g_variant_new("(^as)", hints), nullptr,
             G_DBUS_CALL_FLAGS_NONE);
  const gchar* files[] = {package.c_str(), nullptr};
  // No flags: a package from our own server is not signed by one of the system's repositories,
  // so the system's policy for untrusted packages applies.
  auto started =
      call(bus, path.c_str(), transaction_interface, "InstallFiles", g_variant_new("(t^as)", guint64{0}, files),
           nullptr, G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION);
  if (!started) {
    outcome = fail(Errc::refused, "PackageKit refused the installation: " + started.error().message);
  } else {
    // A name that vanished after the watch was set up is reported by the watch itself.
    while (!transaction.finished && !transaction.vanished) g_main_context_iteration(transaction.context.get(), TRUE);
    if (!transaction.finished) {
      outcome = fail(Errc::failed, "PackageKit went away or did not finish the installation in time");
    } else if (transaction.exit != exit_success) {
      outcome = fail(Errc::failed, "PackageKit could not install the package: " +
                                       (transaction.error_details.empty() ? "exit " + std::to_string(transaction.exit)
                                                                          : transaction.error_details));
    }
  }

  g_bus_unwatch_name(watch);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  return outcome;
}

}  // namespace

Result<> packagekit_install(const std::string& package, InstallProgress& progress) {
  Transaction transaction;
  transaction.progress = &progress;
  g_main_context_push_thread_default(transaction.context.get());

  ErrorRef error;
  // A connection of our own: the shared one dispatches its signals on the main loop.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out());
  ObjectRef<GDBusConnection> bus;
  if (address != nullptr) {
    bus = ObjectRef<GDBusConnection>::adopt(
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, error.out()));
    g_free(address);
  }
  Result<> outcome;
  if (!bus) {
    outcome = fail(Errc::unsupported, "PackageKit is not available: no system bus: " + error.message());
  } else {
    outcome = run_install(bus.get(), transaction, package);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    bus.reset();
  }
  while (g_main_context_pending(transaction.context.get())) g_main_context_iteration(transaction.context.get(), FALSE);
  g_main_context_pop_thread_default(transaction.context.get());
  return outcome;
}

}  // namespace kv::platform::gtk
