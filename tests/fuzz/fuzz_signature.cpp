// libFuzzer target: the minisign signature and public-key parsers, and verification of
// whatever parses against a fixed key.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/core/minisign.hpp"

namespace {

// A public key made once for the fuzzer; its secret key was never kept.
constexpr std::string_view fixed_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRENFOTJFM0VEOTYwMjU5QQpSV1NhSldEWlBpN3AzTmMwQm5pS1ZUaUplRXM5VU"
    "RhRVJDMHpKeXhXd3JsOVRsTXpFMldvOVI2eQo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)minisign::parse_public_key(text);
  static const auto key = minisign::parse_public_key(fixed_key);
  if (auto signature = minisign::parse_signature(text); signature && key) {
    minisign::Signature relabelled = *signature;
    relabelled.key_id = key->key_id;
    // Nothing the fuzzer makes is signed by the fixed key.
    if (minisign::verify(relabelled, *key, std::span(data, size))) __builtin_trap();
  }
  return 0;
}
