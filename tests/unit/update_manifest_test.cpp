// The manifest reader, the package choice and the endpoint placeholders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/update_manifest.hpp"

namespace kv::platform::update {
namespace {

// Checks the path from an update response to a package: parse_manifest turns the JSON body into a
// manifest, and pick_package chooses the entry to install by a list of platform keys. Faults of
// form are refused while parsing, whereas an absent package, url or signature is reported only
// when picking. The key list is built once, shared by the tests and not changed; its order is the
// order of preference. The last test covers expand_endpoint, which fills placeholders in the
// address.
const std::vector<std::string> keys = platform_keys("linux", "x86_64", "deb");

TEST(UpdateManifest, PlatformKeysNameTheKindFirst) {
  // Compares order as well as content. With the two keys swapped, the plain package would win over
  // the one for the installer kind, and the list quoted in pick_package's error would change too.
  EXPECT_EQ(keys, (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
}

TEST(UpdateManifest, ReadsBothForms) {
  // In the first body the plain key comes before the deb key, yet deb wins, so the choice follows
  // the key list and not the order in the JSON. A body without platforms uses its top-level url.
  // Null notes and dates count as absent, and unknown fields such as "extra" are ignored.
  const struct {
    const char* body;
    const char* url;
  } cases[] = {
      // The key with the installer kind wins over the plain one.
      {R"({"version":"0.2.0","notes":"n","pub_date":"2026-12-01T10:00:00Z","platforms":{
          "linux-x86_64":{"url":"https://h/plain","signature":"s1"},
          "linux-x86_64-deb":{"url":"https://h/deb","signature":"s2"},
          "windows-x86_64":{"url":"https://h/win","signature":"s3"}}})",
       "https://h/deb"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://h/plain","signature":"s"}}})",
       "https://h/plain"},
      {R"({"version":"0.2.0","url":"https://h/single","signature":"s"})", "https://h/single"},
      {R"({"version":"0.2.0","notes":null,"pub_date":null,"url":"https://h/single","signature":"s","extra":[1,2]})",
       "https://h/single"},
  };
  for (const auto& c : cases) {
    auto manifest = parse_manifest(c.body);
    ASSERT_TRUE(manifest) << c.body << ": " << manifest.error().message;
    EXPECT_EQ(manifest->version_text, "0.2.0");
    auto package = pick_package(*manifest, keys);
    ASSERT_TRUE(package) << c.body << ": " << package.error().message;
    EXPECT_EQ(package->url, c.url);
  }
  // The loop checks only what the bodies have in common. The first is parsed again for its notes
  // and date, and "s2" shows that the signature comes from the same entry as the url.
  auto full = parse_manifest(cases[0].body);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->notes, "n");
  EXPECT_EQ(full->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(pick_package(*full, keys)->signature, "s2");
}

TEST(UpdateManifest, RefusesWhatIsNotAManifest) {
  const std::string prefix = "failed to deserialize update response: ";
  // Covers broken JSON, valid JSON of the wrong shape, versions that are not three plain numbers,
  // fields of the wrong type and a string that is not UTF-8. A number for notes is refused here
  // although null is accepted above.
  std::vector<std::string> bodies = {
      "",
      "null",
      "[]",
      "\"0.2.0\"",
      "{",
      R"({"version":"0.2.0")",
      R"({"version":"0.2.0",})",
      R"({"notes":"no version"})",
      R"({"version":2})",
      R"({"version":"v0.2.0"})",
      R"({"version":"0.2"})",
      R"({"version":"0.2.0","platforms":[]})",
      R"({"version":"0.2.0","platforms":{"linux-x86_64":"x"}})",
      R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":1,"signature":"s"}}})",
      R"({"version":"0.2.0","url":["u"],"signature":"s"})",
      R"({"version":"0.2.0","notes":5})",
      R"({"version":"0.2.0","pub_date":{}})",
      "{\"version\":\"0.2.0\",\"notes\":\"\xff\xfe\"}",
  };
  // The length 24 is 19 characters of valid manifest, the NUL and "junk". Without it the string
  // would stop at the NUL and be a manifest that parses.
  bodies.push_back(std::string("{\"version\":\"0.2.0\"}\0junk", 24));
  // Brackets nested 100000 deep must come back as an error; a parser that recursed once per level
  // without a limit could exhaust the stack.
  bodies.push_back(std::string(100000, '[') + std::string(100000, ']'));
  for (const auto& body : bodies) {
    auto manifest = parse_manifest(body);
    ASSERT_FALSE(manifest) << body.substr(0, 80);
    EXPECT_TRUE(manifest.error().message.starts_with(prefix)) << manifest.error().message;
  }
}

TEST(UpdateManifest, NamesWhatIsMissingFromThePackage) {
  // A platforms object that is present but empty still gives the platforms error, not the one for
  // a missing url. An empty url counts as not set.
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"},"windows-x86_64":{"url":"u","signature":"s"}}})",
       "None of the fallback platforms `[linux-x86_64-deb, linux-x86_64]` were found in the response `platforms` "
       "object"},
      {R"({"version":"0.2.0","platforms":{}})",
       "None of the fallback platforms `[linux-x86_64-deb, linux-x86_64]` were found in the response `platforms` "
       "object"},
      {R"({"version":"0.2.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.2.0","url":"","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.2.0","url":"u"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64-deb":{"url":"u"}}})",
       "the `signature` field was not set on the updater response"},
  };
  for (const auto& c : cases) {
    auto manifest = parse_manifest(c.body);
    // These bodies must parse, so the error compared below can only come from pick_package.
    ASSERT_TRUE(manifest) << c.body << ": " << manifest.error().message;
    auto package = pick_package(*manifest, keys);
    ASSERT_FALSE(package) << c.body;
    EXPECT_EQ(package.error().message, c.error);
  }
}

TEST(UpdateManifest, ReplacesThePercentEncodedPlaceholdersFirst) {
  // Four different values, so a placeholder filled with the wrong one shows in the result.
  const EndpointValues values{"0.1.1", "linux", "x86_64", "deb"};
  // %7B and %7D are the percent-encoded braces. A repeated placeholder is replaced each time,
  // while unknown names and single braces stay as written.
  const struct {
    const char* endpoint;
    const char* expected;
  } cases[] = {
      {"https://h/downloads/desktop/latest.json", "https://h/downloads/desktop/latest.json"},
      {"https://h/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}",
       "https://h/linux/x86_64/0.1.1?kind=deb"},
      {"https://h/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D",
       "https://h/linux-x86_64/0.1.1/deb"},
      {"https://h/{{target}}{{target}}", "https://h/linuxlinux"},
      {"https://h/{{unknown}}/{target}", "https://h/{{unknown}}/{target}"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_endpoint(c.endpoint, values), c.expected) << c.endpoint;
}

}  // namespace
}  // namespace kv::platform::update
