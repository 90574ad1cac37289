// libFuzzer target: the update manifest reader, the package choice and the version parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/core/semver.hpp"
#include "platform/core/update_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kv::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = update::parse_manifest(text)) {
    (void)update::pick_package(*manifest, update::platform_keys("linux", "x86_64", "deb"));
    // A version that parsed compares equal to itself.
    if (semver::compare(manifest->version, manifest->version) != 0) std::abort();
  }
  if (auto version = semver::parse(text)) {
    if (semver::compare(*version, *version) != 0) std::abort();
    const auto release = semver::parse("1.0.0");
    const auto a = semver::compare(*version, *release);
    const auto b = semver::compare(*release, *version);
    if ((a < 0) != (b > 0) || (a == 0) != (b == 0)) std::abort();  // antisymmetric
  }
  (void)update::expand_endpoint(text, {"0.1.1", "linux", "x86_64", "deb"});
  return 0;
}
