// The command bridge of the GTK backend: a script-message handler with reply, installed only in
// the webviews whose spec asks for it (the title bar). It refuses a sender no grant names and a
// message over the size or depth limit before decoding anything, then hands the call to the
// framework's command gate, which checks it against the permission table before anything runs.
#include <string>

#include <nlohmann/json.hpp>

#include "platform/commands.hpp"
#include "platform/gtk/backend.hpp"
#include "platform/gtk/bridge_limits.hpp"
#include "platform/gtk/bridge_script.hpp"
#include "platform/gtk/guard.hpp"

namespace kv::platform::gtk {
namespace {

void reply_error(WebKitScriptMessageReply* reply, const std::string& message) {
  webkit_script_message_reply_return_error_message(reply, message.c_str());
}

void reply_value(WebKitScriptMessageReply* reply, JSCContext* context, const nlohmann::json& value) {
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto result = ObjectRef<JSCValue>::adopt(jsc_value_new_from_json(context, text.c_str()));
  if (!result) {
    reply_error(reply, "the command's result could not be handed to the page");
    return;
  }
  webkit_script_message_reply_return_value(reply, result.get());
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& record = *static_cast<WebviewRecord*>(data);
  GtkBackend* backend = record.backend;
  JSCContext* js = jsc_value_get_context(message);

  if (!names_command_caller(backend->context().permissions, record.label, record.window_label)) {
    reply_error(reply, "the command bridge is unavailable");
    return TRUE;
  }
  if (!within_bridge_limits(message)) {
    reply_error(reply, "the command message is too large");
    return TRUE;
  }
  // Decode {cmd, args}; args must be an object.
  const std::string text = take_string(jsc_value_to_json(message, 0));
  const auto payload = nlohmann::json::parse(text, nullptr, false);
  if (payload.is_discarded() || !payload.is_object() || !payload.contains("cmd") || !payload["cmd"].is_string()) {
    reply_error(reply, "invalid command message");
    return TRUE;
  }
  CommandCall call;
  call.command = payload["cmd"].get<std::string>();
  call.webview_label = record.label;
  call.window_label = record.window_label;
  // The document that sent the message, not the address a navigation already shows.
  call.page_url = record.committed_uri;
  call.args = payload.contains("args") ? payload["args"] : nlohmann::json::object();
  if (!call.args.is_object()) {
    reply_error(reply, "command " + call.command + ": the arguments must be an object");
    return TRUE;
  }

  const auto& serve = backend->callbacks().command;
  if (!serve) {
    reply_error(reply, "command " + call.command + " not allowed");
    return TRUE;
  }
  const CommandResult result = serve(call);
  result ? reply_value(reply, js, *result) : reply_error(reply, result.error());
  return TRUE;
}

}  // namespace

void GtkBackend::install_bridge(WebviewRecord& record) {
  WebKitUserContentManager* content = record.content.get();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_handler_name, nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + bridge_handler_name;
  record.connections.emplace_back(
      content,
      g_signal_connect(content, signal.c_str(), (guarded_callback<"command bridge message", on_message>()), &record));
  const std::string source(bridge_script());
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace kv::platform::gtk
