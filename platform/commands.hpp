// The command bridge: calls from packaged pages to the native side.
//
// Page side: `window.__KV_IPC.invoke(command, args)` returns a promise that resolves with the
// command's value or rejects with its error text. The framework checks the permission table
// (webview label and page origin) before any command body runs; a refused call never reaches the
// handler and rejects with "command <name> not allowed".
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/command_types.hpp"
#include "platform/error.hpp"

namespace kv::platform {

struct CommandCall {
  std::string command;
  std::string webview_label;  // the webview that sent the call
  std::string window_label;   // the window that holds it
  std::string page_url;       // the sending page's address when the call arrived
  nlohmann::json args;        // always an object; a non-object payload is refused earlier
};

// Argument decoding shared by commands: the named field must exist and have the type asked for.
// The error text is the framework's own and names the field.
std::expected<std::string, std::string> arg_string(const nlohmann::json& args, const char* name);
std::expected<bool, std::string> arg_bool(const nlohmann::json& args, const char* name);
std::expected<double, std::string> arg_number(const nlohmann::json& args, const char* name);

}  // namespace kv::platform
