// The command bridge's types by name only, for headers that pass commands on without looking
// into them (the backend, the application). platform/commands.hpp defines them.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kv::platform {

struct CommandCall;

// Success with a JSON value (null for none), or an error text.
using CommandResult = std::expected<nlohmann::json, std::string>;

// Main loop only.
using CommandHandler = std::function<CommandResult(const CommandCall&)>;

}  // namespace kv::platform
