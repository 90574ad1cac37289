// Semantic versions: what parses, and the precedence of SemVer 2.0.0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/semver.hpp"

namespace kv::platform::semver {
namespace {

// These tests pin down how version text is parsed and how two parsed versions are ordered. The
// parsing tests check the split into fields and then a table of refused and accepted texts. The
// ordering tests parse both sides first and dereference them only after asserting that parsing
// succeeded, so a parse failure ends that test instead of reaching compare.
TEST(UpdateVersion, ParsesTheThreeNumbersPreReleaseAndBuild) {
  // The first hyphen opens the pre-release and the plus opens the build. Later hyphens belong to
  // their identifiers, so "x-y" stays whole. The pre-release is split at dots, while the build
  // stays one string.
  const auto version = parse("1.22.333-rc.1.x-y+build.5.sha-0af");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 1u);
  EXPECT_EQ(version->minor, 22u);
  EXPECT_EQ(version->patch, 333u);
  EXPECT_EQ(version->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(version->build, "build.5.sha-0af");
}

TEST(UpdateVersion, RefusesWhatIsNotASemanticVersion) {
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds, so it must be
  // refused rather than wrap to 0. The last entry starts with a full-width digit, not ASCII "1".
  for (const char* text : {"",
                           "1",
                           "1.2",
                           "1.2.3.4",
                           "v1.2.3",
                           " 1.2.3",
                           "1.2.3 ",
                           "01.2.3",
                           "1.02.3",
                           "1.2.03",
                           "1.2.3-",
                           "1.2.3+",
                           "1.2.3-a..b",
                           "1.2.3-01",
                           "1.2.3-a_b",
                           "1.2.3+a..b",
                           "1.-2.3",
                           "1.2.x",
                           "18446744073709551616.0.0",
                           "1.2.3-beta+",
                           "１.2.3"}) {
    EXPECT_FALSE(parse(text)) << text;
  }
  // Leading zeros are fine in alphanumeric identifiers and in build metadata.
  for (const char* text : {"1.2.3-0a", "1.2.3+001", "0.0.0", "18446744073709551615.0.0"}) {
    EXPECT_TRUE(parse(text)) << text;
  }
}

TEST(UpdateVersion, OrdersByPrecedence) {
  // Each is lower than the next.
  const std::vector<std::string> ascending = {
      "0.1.0",      "0.1.1",        "0.2.0-beta.1",  "0.2.0",      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",       "1.9.0",         "1.10.0",
      "1.10.1",     "2.0.0",        "10.0.0",
  };
  // Only neighbours are compared, so each entry must stay directly above the next lower one.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto lower = parse(ascending[i]);
    const auto higher = parse(ascending[i + 1]);
    ASSERT_TRUE(lower && higher) << ascending[i] << " " << ascending[i + 1];
    EXPECT_TRUE(compare(*lower, *higher) < 0) << ascending[i] << " < " << ascending[i + 1];
    // The swapped call catches a compare that is not antisymmetric.
    EXPECT_TRUE(compare(*higher, *lower) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
}

TEST(UpdateVersion, IgnoresBuildMetadataAndComparesLongNumericIdentifiers) {
  // Expected is the sign of a against b. The long numeric identifiers exceed 64 bits, and plain
  // text order would wrongly put "1000..." before "999...".
  const struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"1.0.0+a", "1.0.0+b", 0},    {"1.0.0-rc.1+x", "1.0.0-rc.1", 0},
      {"0.1.1", "0.1.1", 0},        {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},
      {"1.0.0-999", "1.0.0-a", -1}, {"1.0.0-B", "1.0.0-a", -1},  // ASCII order
  };
  for (const auto& c : cases) {
    const auto a = parse(c.a);
    const auto b = parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const auto order = compare(*a, *b);
    // Only the sign of the result matters, so it is reduced to -1, 0 or 1 to match the table.
    const int got = order < 0 ? -1 : (order > 0 ? 1 : 0);
    EXPECT_EQ(got, c.expected) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace kv::platform::semver
