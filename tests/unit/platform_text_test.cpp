#include <gtest/gtest.h>

#include <string_view>

#include "platform/text.hpp"

namespace kv::platform {
namespace {

TEST(TrimAscii, OnlyAsciiWhiteSpaceGoesFromBothEnds) {
  const struct {
    std::string_view text, trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  125%\n", "125%"},
      {"a b", "a b"},
      {"\tCtrl + R \r", "Ctrl + R"},
      // Not ASCII white space, whatever a locale may say of the byte: a no-break space in UTF-8,
      // and a lone Latin-1 one.
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
      {"\xa0x", "\xa0x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.text), c.trimmed) << "[" << c.text << "]";
  static_assert(trim_ascii(" x ") == "x");
}

}  // namespace
}  // namespace kv::platform
