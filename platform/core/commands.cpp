// Argument decoding for bridge commands.
#include "platform/commands.hpp"

#include <cmath>

namespace kv::platform {
namespace {

// The pointer leads into `args` and is good only as long as that object is. An explicit null
// counts as missing, so {"id": null} and {} give the same error.
std::expected<const nlohmann::json*, std::string> field(const nlohmann::json& args, const char* name) {
  if (!args.is_object())
    return std::unexpected(std::string("invalid arguments: expected an object with `") + name + "`");
  auto it = args.find(name);
  if (it == args.end() || it->is_null())
    return std::unexpected(std::string("missing required argument `") + name + "`");
  return &*it;
}

std::string wrong_type(const char* name, const char* type) {
  return std::string("invalid argument `") + name + "`: expected " + type;
}

}  // namespace

// The type must match exactly: the number 5 is refused here, not turned into "5". The error text
// is returned to the caller, not thrown.
std::expected<std::string, std::string> arg_string(const nlohmann::json& args, const char* name) {
  auto value = field(args, name);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(wrong_type(name, "a string"));
  return (*value)->get<std::string>();
}

std::expected<bool, std::string> arg_bool(const nlohmann::json& args, const char* name) {
  auto value = field(args, name);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean()) return std::unexpected(wrong_type(name, "a boolean"));
  return (*value)->get<bool>();
}

// Accepts integers and fractions alike and converts them to double, so integers beyond 2^53 may
// lose their last digits. Infinity and NaN are refused, so callers can calculate with the result
// unchecked for those.
std::expected<double, std::string> arg_number(const nlohmann::json& args, const char* name) {
  auto value = field(args, name);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_number()) return std::unexpected(wrong_type(name, "a number"));
  const double number = (*value)->get<double>();
  if (!std::isfinite(number)) return std::unexpected(wrong_type(name, "a finite number"));
  return number;
}

}  // namespace kv::platform
