// The command bridge's gate: every call from a page, from any backend, passes here.
#include <optional>
#include <string>

#include "platform/app.hpp"
#include "platform/boundary.hpp"
#include "platform/commands.hpp"
#include "platform/url.hpp"

namespace kv::platform {

CommandResult App::serve_command(const CommandCall& call) {
  const auto page = parse_url(call.page_url);
  const std::string refusal = "command " + call.command + " not allowed";
  if (!command_allowed(context_.permissions, call.command, call.webview_label, call.window_label,
                       page && is_local_asset_page(*page))) {
    return std::unexpected(refusal);
  }
  // The framework's own window commands behind a title bar's drag area.
  if (call.command == command_start_dragging) {
    if (auto done = backend_->start_move_drag(call.window_label); !done) return std::unexpected(done.error().display());
    return nlohmann::json();
  }
  if (call.command == command_toggle_maximize) {
    auto maximized = backend_->is_maximized(call.window_label);
    if (!maximized) return std::unexpected(maximized.error().display());
    auto done = *maximized ? backend_->unmaximize(call.window_label) : backend_->maximize(call.window_label);
    if (!done) return std::unexpected(done.error().display());
    return nlohmann::json();
  }
  // Any other framework command ("module|name") is none the shell may serve.
  if (call.command.find('|') != std::string::npos) return std::unexpected(refusal);
  if (!command_handler_) return std::unexpected("command " + call.command + " not found");
  // A handler that throws is logged and answers the page with a failure.
  auto served = guarded("kv_platform", "command " + call.command,
                        [&]() -> std::optional<CommandResult> { return command_handler_(*this, call); });
  if (served) return std::move(*served);
  return std::unexpected("command " + call.command + " failed");
}

}  // namespace kv::platform
