// The engine controller: the few engine settings and events the shell reaches past the
// framework's own webview operations, and the reports of those events.
#include "platform/gtk/webview_parts.hpp"

namespace kv::platform::gtk {
namespace {

// Keeps no state of its own: each handler is stored in the record, replacing the one before, where
// code holding the record, such as the report functions below, finds it. The record is held by
// reference, so it must outlive this object.
class GtkEngine final : public Engine {
 public:
  explicit GtkEngine(WebviewRecord& record) : record_(record) {}

  Result<std::string> user_agent() override {
    return text_or_empty(webkit_settings_get_user_agent(record_.settings.get()));
  }
  Result<> set_user_agent(const std::string& user_agent) override {
    webkit_settings_set_user_agent(record_.settings.get(), user_agent.c_str());
    return {};
  }
  Result<> set_browser_keys_enabled(bool enabled) override {
    // WebKitGTK has no browser keys of its own; the window's accelerators come first anyway.
    record_.browser_keys = enabled;
    return {};
  }
  Result<std::string> source() override {
    const char* uri = webkit_web_view_get_uri(record_.view);
    if (uri == nullptr) return fail(Errc::not_found, "the webview " + record_.label + " has no address");
    return std::string(uri);
  }
  Result<> on_navigation_completed(std::function<void(const NavigationCompleted&)> handler) override {
    record_.on_navigation_completed = std::move(handler);
    return {};
  }
  Result<> on_process_failed(std::function<void(const ProcessFailed&)> handler) override {
    record_.on_process_failed = std::move(handler);
    return {};
  }
  Result<> on_zoom_changed(std::function<void(double factor)> handler) override {
    record_.on_zoom_changed = std::move(handler);
    return {};
  }

 private:
  WebviewRecord& record_;
};

}  // namespace

std::unique_ptr<Engine> make_engine(WebviewRecord& record) { return std::make_unique<GtkEngine>(record); }

// Returns true only if the label still leads to this record after the handler ran and
// loads_requested changed meanwhile, say from 3 to 4.
bool report_completion(WebviewRecord& record, const NavigationCompleted& completed) {
  if (!record.on_navigation_completed) return false;
  // The handler may close the webview and so end the record; what is needed afterwards is copied
  // out first.
  GtkBackend* backend = record.backend;
  const std::string label = record.label;
  const std::uint64_t loads = record.loads_requested;
  auto handler = record.on_navigation_completed;
  handler(completed);
  // The address is compared before the count is read, so a record that is gone is not touched.
  const WebviewRecord* current = backend->find_webview(label);
  return current == &record && current->loads_requested != loads;
}

void report_process_failure(WebviewRecord& record, ProcessFailed::Kind kind) {
  if (record.on_process_failed) {
    // Called through a copy, so a handler that replaces itself does not destroy the function while
    // it runs.
    auto handler = record.on_process_failed;
    handler(ProcessFailed{kind});
  }
}

void GtkBackend::with_engine(const std::string& label, std::function<void(Result<Engine*>)> body) {
  post([this, label, body = std::move(body)] {
    // Looked up when the posted task runs, not when it is queued, since the webview may be gone by
    // then; body gets not_found in that case.
    WebviewRecord* record = find_webview(label);
    if (record == nullptr) {
      body(fail(Errc::not_found, "no webview " + label));
      return;
    }
    body(record->engine.get());
  });
}

}  // namespace kv::platform::gtk
