/*
 * Checks the saved window state from file text to window placement. `serialize` and `parse` are
 * compared in both directions, down to the exact bytes, and `parse` is fed damaged input that must
 * yield no entry instead of an exception. `sanitize` then turns an entry into a `Placement` by
 * clamping the size and keeping a position only if the window could be reached on one of the given
 * monitors.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/core/window_state.hpp"

namespace kv::platform::window_state {
namespace {

// Compared byte for byte with the output of `serialize`, so indentation, field order and the
// absence of a final newline all matter.
const char* const saved_main = R"({
  "main": {
    "width": 2880,
    "height": 1800,
    "x": 100,
    "y": -20,
    "prev_x": 40,
    "prev_y": 50,
    "maximized": true,
    "visible": false,
    "decorated": false,
    "fullscreen": false
  }
})";

TEST(WindowStateFile, SerializesTwoSpaceJsonWithFieldsInFileOrderAndParsesItBack) {
  // Filled by position, in the order of the fields in `saved_main`. The two negative or differing
  // coordinates and the mixed flags would expose swapped fields.
  const Entry entry{2880, 1800, 100, -20, 40, 50, true, false, false, false};
  const File file{{"main", entry}};
  EXPECT_EQ(serialize(file), saved_main);
  const File parsed = parse(saved_main);
  ASSERT_EQ(parsed.size(), 1u);
  const Entry& back = parsed.at("main");
  EXPECT_EQ(serialize(parsed), serialize(file));
  EXPECT_EQ(back.prev_y, 50);
  EXPECT_TRUE(back.maximized);
  EXPECT_FALSE(back.visible);
}

TEST(WindowStateFile, ManyEntriesAreWrittenAsOneTwoSpaceObjectInLabelOrder) {
  EXPECT_EQ(serialize({}), "{}");
  File file;
  const Entry entry{800, 600, 1, 2, 3, 4, false, true, false, true};
  // Labels that need care when written: quotes and a control character have to be escaped, while
  // the UTF-8 one passes through as it is.
  for (const std::string label : {"main", "a \"quoted\" label", "\xc3\xbc", "z", "\x01control"}) file[label] = entry;
  for (int i = 0; i < 2000; ++i) file["w" + std::to_string(i)] = entry;
  const std::string text = serialize(file);
  // The same text as the JSON library's own two-space form of the same object.
  EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(2), text);
  EXPECT_EQ(parse(text).size(), file.size());
  EXPECT_EQ(serialize(parse(text)), text);
}

TEST(WindowStateFile, HostileFilesYieldNoEntryForWhatTheyCannotDescribe) {
  const std::string good =
      R"({"width":800,"height":600,"x":0,"y":0,"prev_x":0,"prev_y":0,"maximized":false,"visible":true,"decorated":false,"fullscreen":false})";
  // Swaps the value of one field in the good entry and wraps the result as "main". The 3 skips two
  // quotes and a colon: for width, 5 + 3 = 8 characters lead to the 8 of 800, and the value runs
  // to the next comma or brace. The field must exist in `good`.
  auto with = [&](const std::string& field, const std::string& value) {
    std::string text = good;
    const auto at = text.find("\"" + field + "\":");
    const auto start = at + field.size() + 3;
    const auto end = text.find_first_of(",}", start);
    return R"({"main":)" + text.replace(start, end - start, value) + "}";
  };
  // The numbers sit one step outside their types: 4294967296 is one more than an unsigned 32-bit
  // width can hold, and 2147483648 and -2147483649 lie just beyond a signed 32-bit coordinate.
  // Wrapping or truncating them would produce a plausible but wrong entry.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      "null",
      "42",
      R"({"main":)" + good.substr(0, 40),  // truncated
      R"({"main":[]})",
      R"({"main":"x"})",
      R"({"main":{"width":800}})",  // fields missing
      with("width", "-1"),
      with("width", "4294967296"),
      with("height", "1.5"),
      with("height", "\"600\""),
      with("x", "2147483648"),
      with("y", "-2147483649"),
      with("prev_x", "null"),
      with("maximized", "1"),
      with("fullscreen", "\"true\""),
      with("visible", "[]"),
      std::string(60000, '['),  // nested as deep as the file size allows
      R"({"main":)" + std::string(30000, '{') + "}",
  };
  for (const auto& text : cases) EXPECT_TRUE(parse(text).empty()) << text;
  // A broken entry does not take the others with it.
  const File mixed = parse(R"({"main":)" + good + R"(,"other":{"width":-5}})");
  EXPECT_EQ(mixed.size(), 1u);
  EXPECT_TRUE(mixed.contains("main"));
}

TEST(WindowStateSanitize, SizeClampedAndUnreachablePositionDropped) {
  // The monitors stand side by side, the second covering x from 1920 up to 4480.
  const std::vector<MonitorArea> monitors{{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  const PhysicalSize min{1024, 560};
  struct Case {
    Entry entry;
    PhysicalSize size;
    std::optional<PhysicalPosition> position;
  };
  // Sizes are raised to the minimum or cut to 2560 x 1440. At y = -500 a window 900 high still
  // overlaps the screen, but its title is out of reach, so the position goes. At 4400, 1400 only
  // 80 x 40 pixels would show. In the two rows at the 32-bit limits, adding the width or
  // subtracting an offset must not wrap round to a visible place, and the usable 0, 0 in the
  // previous position must not be taken instead.
  const Case cases[] = {
      {{1440, 900, 240, 90, 240, 90}, {1440, 900}, PhysicalPosition{240, 90}},
      {{0, 0, 10, 10, 10, 10}, {1024, 560}, PhysicalPosition{10, 10}},                 // too small
      {{4000000000u, 4000000000u, 0, 0, 0, 0}, {2560, 1440}, PhysicalPosition{0, 0}},  // absurd
      {{1440, 900, 2500, 300, 2500, 300}, {1440, 900}, PhysicalPosition{2500, 300}},   // second monitor
      {{1440, 900, -30000, 100, -30000, 100}, {1440, 900}, std::nullopt},              // left of all
      {{1440, 900, 100, 5000, 100, 5000}, {1440, 900}, std::nullopt},                  // below all
      {{1440, 900, 100, -500, 100, -500}, {1440, 900}, std::nullopt},                  // title above the top
      {{1440, 900, 4400, 1400, 4400, 1400}, {1440, 900}, std::nullopt},                // a corner only
      {{1440, 900, 2147483647, 2147483647, 0, 0}, {1440, 900}, std::nullopt},          // overflow edge
      {{1440, 900, -2147483647 - 1, -2147483647 - 1, 0, 0}, {1440, 900}, std::nullopt},
  };
  for (const auto& c : cases) {
    const Placement p = sanitize(c.entry, min, monitors);
    EXPECT_EQ(p.size.width, c.size.width) << c.entry.x << "," << c.entry.y;
    EXPECT_EQ(p.size.height, c.size.height) << c.entry.x << "," << c.entry.y;
    ASSERT_EQ(p.position.has_value(), c.position.has_value()) << c.entry.x << "," << c.entry.y;
    if (c.position) {
      EXPECT_EQ(p.position->x, c.position->x);
      EXPECT_EQ(p.position->y, c.position->y);
    }
  }
}

TEST(WindowStateSanitize, MaximizedWindowReturnsToItsPositionFromBefore) {
  const std::vector<MonitorArea> monitors{{0, 0, 1920, 1080}};
  // The current position of -8, -8 belongs to the maximized state. Restoring it would leave the
  // window there once it is no longer maximized, so the expected result is the earlier 200, 100.
  Entry entry{1440, 900, -8, -8, 200, 100, true, true, false, false};
  const Placement p = sanitize(entry, {1024, 560}, monitors);
  EXPECT_TRUE(p.maximized);
  EXPECT_FALSE(p.fullscreen);
  ASSERT_TRUE(p.position);
  EXPECT_EQ(p.position->x, 200);
  EXPECT_EQ(p.position->y, 100);
  // Without any monitor there is nowhere the window is known to be visible.
  EXPECT_FALSE(sanitize(entry, {1024, 560}, {}).position);
}

}  // namespace
}  // namespace kv::platform::window_state
