// The find script and the popup placement of the title-bar commands, as pure functions.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/titlebar/commands.hpp"
#include "src/titlebar/dispatch.hpp"

namespace kv {
namespace {

// The page script is the embedded file as it is; only the call's arguments follow it.
const std::string find_prefix = std::string(find_in_page_script()) + "(";
// The end of a script built with the flags false and true. The next tests cut the text between
// find_prefix and this to get the query's literal.
constexpr std::string_view find_suffix_forwards_restart = ",false,true)";

// The call has the query first, then the two flags in the order they were passed. An empty query
// still becomes a pair of quotes, so the argument count stays at three.
TEST(TitlebarFindScript, MatchesTheTemplateWithFlagsInPlace) {
  EXPECT_EQ(find_script("abc", true, false), find_prefix + "\"abc\",true,false)");
  EXPECT_EQ(find_script("", false, true), find_prefix + "\"\",false,true)");
}

// Whatever the query holds, the script carries it as one JSON string literal that reads back
// as the query, with nothing outside ASCII and no raw line break that could end the literal.
TEST(TitlebarFindScript, QueryStaysOneInertStringLiteral) {
  // Inputs that could end or alter the literal: quotes, backslashes, line breaks, the separators
  // U+2028 and U+2029 that older JavaScript treats as line ends, and closing tags. The names in
  // braces would change if the script were filled in by text replacement.
  const std::string queries[] = {
      "",
      "say \"hi\"",
      "back\\slash",
      "two\nlines\r\n",
      "sep\u2028arator\u2029",
      "</script><script>alert(1)</script>",
      "'); alert(1); ('",
      "{backwards}{restart}{query}",
      std::string(10000, 'x') + "\"",
      "caf\u00e9 \U0001F600",
  };
  for (const auto& query : queries) {
    std::string script = find_script(query, false, true);
    // Both ends must match before the cut below, or the substring would not be the literal.
    ASSERT_TRUE(script.starts_with(find_prefix)) << query;
    ASSERT_TRUE(script.ends_with(find_suffix_forwards_restart)) << query;
    std::string literal =
        script.substr(find_prefix.size(), script.size() - find_prefix.size() - find_suffix_forwards_restart.size());
    // The last argument turns exceptions off, so bad JSON gives a discarded value and fails the
    // next check instead of throwing.
    auto parsed = nlohmann::json::parse(literal, nullptr, false);
    ASSERT_TRUE(parsed.is_string()) << literal.substr(0, 80);
    EXPECT_EQ(parsed.get<std::string>(), query);
    // As unsigned char, a byte such as 0xC3 prints as 195 rather than a negative number.
    for (unsigned char c : literal) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "raw byte " << int(c) << " in the literal of " << query.substr(0, 40);
    }
  }
}

// The JSON library throws on invalid UTF-8 by default; here the bad byte must become U+FFFD,
// written as an ASCII escape. The input is split in two because "b" is a hex digit and would
// otherwise be read as part of \xff.
TEST(TitlebarFindScript, BrokenUtf8IsReplacedNotThrown) {
  std::string script = find_script(std::string("a\xff"
                                               "b"),
                                   false, false);
  EXPECT_TRUE(script.ends_with("(\"a\\ufffdb\",false,false)")) << script;
}

// The whole text must be the bare word after trimming. A quoted "true" is a JSON string, not the
// boolean, and counts as not found.
TEST(TitlebarFindResult, FoundOnlyForTrimmedTrue) {
  const std::pair<std::string_view, bool> cases[] = {
      {"true", true}, {" true\n", true}, {"false", false}, {"", false},      {"\"true\"", false},
      {"1", false},   {"True", false},   {"null", false},  {"truex", false},
  };
  for (auto [text, found] : cases) EXPECT_EQ(find_found(text), found) << text;
}

// The ratio is the inner width divided by the scale, then by the viewport, held between 0.25 and
// 4. Missing or unusable input gives 1.
TEST(TitlebarPopupRatio, WindowWidthOverViewportClamped) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<platform::PhysicalSize> inner;
    std::optional<double> scale;
    double viewport;
    double ratio;
  };
  // Traced: 2500 / 2.0 / 1000 is 1.25; 2000 / 100 is 20, cut to 4; 100 / 1000 is 0.1, raised to
  // 0.25. An infinite viewport gives 0 and so 0.25, while 1e-308 overflows to infinity and so 4.
  // Zero, negative and NaN viewports must be caught before the division, since 1250 / 0 would
  // otherwise end up as 4.
  const Case cases[] = {
      {platform::PhysicalSize{1250, 800}, 1.0, 1000, 1.25},
      {platform::PhysicalSize{2500, 1600}, 2.0, 1000, 1.25},  // logical, not physical, width
      {platform::PhysicalSize{2000, 800}, 1.0, 100, 4.0},
      {platform::PhysicalSize{100, 800}, 1.0, 1000, 0.25},
      {platform::PhysicalSize{1250, 800}, 1.0, 0, 1.0},
      {platform::PhysicalSize{1250, 800}, 1.0, -500, 1.0},
      {platform::PhysicalSize{1250, 800}, 1.0, nan, 1.0},
      {platform::PhysicalSize{1250, 800}, 1.0, inf, 0.25},
      {platform::PhysicalSize{1250, 800}, 1.0, 1e308, 0.25},
      {platform::PhysicalSize{1250, 800}, 1.0, 1e-308, 4.0},
      {std::nullopt, 1.0, 1000, 1.0},
      {platform::PhysicalSize{1250, 800}, std::nullopt, 1000, 1.0},
      {platform::PhysicalSize{1250, 800}, 0.0, 1000, 1.0},
      {platform::PhysicalSize{1250, 800}, -1.0, 1000, 1.0},
      {platform::PhysicalSize{1250, 800}, nan, 1000, 1.0},
  };
  for (const auto& c : cases) {
    // A missing size prints as 0 and a missing scale as -99 in the failure message.
    EXPECT_DOUBLE_EQ(popup_ratio(c.inner, c.scale, c.viewport), c.ratio)
        << (c.inner ? c.inner->width : 0) << " / " << c.scale.value_or(-99) << " / " << c.viewport;
  }
}

TEST(TitlebarPopupPosition, ScaledAndKeptInsideTheWindow) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const platform::LogicalSize window{1440, 900};
  struct Case {
    double x, y, ratio;
    std::optional<platform::LogicalSize> bounds;
    double px, py;
  };
  // Traced: 100 and 30 times 1.25 give 125 and 37.5. Negative results become 0, and 1e308 times 4
  // overflows to infinity and lands on the window's edge, 1440 and 900. NaN becomes 0. Without
  // bounds, 5000 is kept and the upper limit is 100000.
  const Case cases[] = {
      {100, 30, 1.25, window, 125, 37.5},      {100, 30, 1.0, window, 100, 30},
      {-50, -1e9, 1.0, window, 0, 0},          {1e308, 1e308, 4.0, window, 1440, 900},
      {nan, 30, 1.0, window, 0, 30},           {inf, -inf, 1.0, window, 1440, 0},
      {5000, 30, 1.0, std::nullopt, 5000, 30}, {1e12, 1e12, 1.0, std::nullopt, 100000, 100000},
  };
  for (const auto& c : cases) {
    auto at = popup_position(c.x, c.y, c.ratio, c.bounds);
    EXPECT_DOUBLE_EQ(at.x, c.px) << c.x << "," << c.y;
    EXPECT_DOUBLE_EQ(at.y, c.py) << c.x << "," << c.y;
  }
}

TEST(TitlebarNames, ExactAndCaseSensitive) {
  // The accepted names are narrower than the dispatcher's: "quit", "sign_out" and "live" are
  // actions there but are refused here.
  for (auto id : {"minimize", "toggle_maximize", "close_tray", "focus_main"}) EXPECT_TRUE(is_titlebar_action(id));
  for (auto id : {"quit", "sign_out", "MINIMIZE", "live", "", "minimize "}) EXPECT_FALSE(is_titlebar_action(id));

  EXPECT_EQ(titlebar_resize_direction("North"), platform::ResizeDirection::north);
  EXPECT_EQ(titlebar_resize_direction("NorthEast"), platform::ResizeDirection::north_east);
  EXPECT_EQ(titlebar_resize_direction("NorthWest"), platform::ResizeDirection::north_west);
  // Directions with a bottom or plain side edge give no value, the same as misspelled ones.
  for (auto direction : {"South", "north", "East", "SouthWest", "", "NORTH"}) {
    EXPECT_FALSE(titlebar_resize_direction(direction)) << direction;
  }

  BarMenus menus;
  // Ids start at 10 so that they differ from the indexes; returning the index by mistake would
  // fail. The slots are in the order file, edit, view, go, help, so "go" at index 3 gives 13.
  for (std::uint32_t i = 0; i < 5; ++i) menus.menus[i] = platform::MenuId{i + 10};
  const std::pair<std::string_view, std::uint32_t> known[] = {
      {"file", 10}, {"edit", 11}, {"view", 12}, {"go", 13}, {"help", 14}};
  for (auto [name, id] : known) EXPECT_EQ(bar_menu(menus, name), platform::MenuId{id}) << name;
  for (auto name : {"Edit", "FILE", "tools", "", "go "}) EXPECT_FALSE(bar_menu(menus, name)) << name;
}

}  // namespace
}  // namespace kv
