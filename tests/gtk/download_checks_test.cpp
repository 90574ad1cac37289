#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/download_checks.hpp"

namespace kv::platform::gtk {
namespace {

TEST(DownloadChecks, AnEncodedBodyIsNeverMeasuredAgainstItsEncodedLength) {
  struct Case {
    std::optional<std::string_view> encoding;
    std::uint64_t announced, written;
    bool cut;
  };
  const Case cases[] = {
      // gzip whole: a compressible body decodes to far more than announced, an incompressible
      // one to a little less (the header and trailer); neither is cut.
      {"gzip", 435, 200000, false},
      {"gzip", 200083, 200000, false},
      {"GZIP", 200083, 200000, false},
      {"br", 90000, 80000, false},
      {"identity, gzip", 200083, 200000, false},
      // Unencoded: as many bytes as announced is whole, fewer is cut.
      {std::nullopt, 200000, 200000, false},
      {std::nullopt, 200000, 100000, true},
      {"identity", 200000, 100000, true},
      {" Identity ", 200000, 100000, true},
      {"", 200000, 100000, true},
      {" , ", 200000, 100000, true},
      // No length announced: nothing to compare.
      {std::nullopt, 0, 100000, false},
      {std::nullopt, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arrived_short(c.encoding, c.announced, c.written), c.cut)
        << (c.encoding ? "\"" + std::string(*c.encoding) + "\"" : std::string("no encoding")) << " " << c.announced
        << " announced, " << c.written << " written";
  }
}

TEST(DownloadChecks, ProgressIsMeasuredOnlyAgainstALengthOfTheSameBytes) {
  struct Case {
    std::optional<std::string_view> encoding;
    std::uint64_t announced;
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {std::nullopt, 2000000, 2000000},
      {"identity", 2000000, 2000000},
      // The engine counts the decoded bytes; gzip's length the encoded ones (2000633 for 2000000
      // random bytes, a few hundred for text): no percentage can come of it.
      {"gzip", 2000633, std::nullopt},
      {"identity, br", 5000, std::nullopt},
      // No length announced.
      {std::nullopt, 0, std::nullopt},
      {"gzip", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(comparable_length(c.encoding, c.announced), c.length)
        << (c.encoding ? std::string(*c.encoding) : std::string("no encoding")) << " " << c.announced;
  }
}

}  // namespace
}  // namespace kv::platform::gtk
