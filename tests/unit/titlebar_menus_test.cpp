// The five application menus and the "Keys" bindings, entry by entry.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "src/config/config.hpp"
#include "src/titlebar/dispatch.hpp"
#include "src/titlebar/keys.hpp"
#include "src/titlebar/menus.hpp"

namespace kv {
namespace {

// One readable line per entry: "item id|text|accelerator", "check id|text|mark", "---",
// "standard <kind>|<text or default>".
std::vector<std::string> describe(const platform::MenuSpec& spec) {
  std::vector<std::string> lines;
  for (const auto& entry : spec.entries) {
    if (const auto* item = std::get_if<platform::MenuItem>(&entry)) {
      // Checked here because the lines carry no enabled state; a greyed entry would otherwise
      // compare equal to the expected text.
      EXPECT_TRUE(item->enabled) << item->id;
      lines.push_back("item " + item->id + "|" + item->text + "|" + item->accelerator.value_or(""));
    } else if (const auto* check = std::get_if<platform::MenuCheckItem>(&entry)) {
      EXPECT_TRUE(check->enabled) << check->id;
      // An entry without an accelerator keeps its empty field, as in "check on_top|Always on
      // top||off", while full screen gives "check fullscreen|Full screen|F11|off".
      lines.push_back("check " + check->id + "|" + check->text + "|" + check->accelerator.value_or("") + "|" +
                      (check->checked ? "on" : "off"));
    } else if (std::holds_alternative<platform::MenuSeparator>(entry)) {
      lines.push_back("---");
    } else {
      // std::get throws when the entry is some other alternative, so an entry type this function
      // does not know fails the test instead of being skipped.
      const auto& standard = std::get<platform::MenuStandardItem>(entry);
      // Indexed by the numeric value of the kind, so the order must follow the enum, and a kind
      // added after the last one needs a name here or the lookup runs past the array.
      static constexpr const char* kinds[] = {"undo", "redo", "cut", "copy", "paste", "select_all", "about"};
      lines.push_back(std::string("standard ") + kinds[static_cast<int>(standard.kind)] + "|" +
                      standard.text.value_or("default"));
    }
  }
  return lines;
}

// Compares complete lists, so an added, dropped or moved entry fails, separators included. The
// argument of app_menu_specs is the initial mark of "Always on top", off here.
TEST(TitlebarMenus, FiveMenusWithEveryEntryInOrder) {
  auto specs = app_menu_specs(false);
  using Lines = std::vector<std::string>;
  EXPECT_EQ(specs[0].title, "File");
  EXPECT_EQ(describe(specs[0]),
            (Lines{"item cdrs|Call records|", "item settings|Settings|", "---", "item print|Print\u2026|Ctrl+P", "---",
                   "item sign_out|Sign out|", "---", "item close_tray|Close to tray|Ctrl+W", "item quit|Quit|Ctrl+Q"}));
  EXPECT_EQ(specs[1].title, "Edit");
  EXPECT_EQ(describe(specs[1]), (Lines{"standard undo|default", "standard redo|default", "---", "standard cut|default",
                                       "standard copy|default", "standard paste|default", "standard select_all|default",
                                       "---", "item find|Find\u2026|Ctrl+F"}));
  EXPECT_EQ(specs[2].title, "View");
  EXPECT_EQ(describe(specs[2]), (Lines{"item reload|Reload|Ctrl+R", "---", "item zoom_in|Zoom in|Ctrl+=",
                                       "item zoom_out|Zoom out|Ctrl+-", "item zoom_reset|Actual size|Ctrl+0", "---",
                                       "check fullscreen|Full screen|F11|off", "check on_top|Always on top||off"}));
  EXPECT_EQ(specs[3].title, "Go");
  EXPECT_EQ(describe(specs[3]),
            (Lines{"item back|Back|Alt+Left", "item forward|Forward|Alt+Right", "---", "item overview|Overview|",
                   "item live|Live calls|Ctrl+L", "item cdrs|Call records|", "item trunks|Trunks|",
                   "item routing|Routing|", "item customers|Customers|", "item billing|Billing|", "item noc|NOC|",
                   "---", "item marketplace|Marketplace|"}));
  EXPECT_EQ(specs[4].title, "Help");
  EXPECT_EQ(describe(specs[4]),
            (Lines{"item help|Help centre|", "item status|Network status|", "item support|Contact support|", "---",
                   "standard about|About Kestrava Zozavo"}));
  // Passing true changes the mark at the end of the View menu from off to on.
  EXPECT_EQ(describe(app_menu_specs(true)[2]).back(), "check on_top|Always on top||on");
}

TEST(TitlebarMenus, AboutBoxInformation) {
  auto specs = app_menu_specs(false);
  // A reference into specs, which therefore has to stay a named local for the rest of the test.
  const auto& about_entry = std::get<platform::MenuStandardItem>(specs[4].entries.back());
  // An ASSERT, because the next statement dereferences the value.
  ASSERT_TRUE(about_entry.about);
  const auto& about = *about_entry.about;
  EXPECT_EQ(about.name, "Kestrava Zozavo");
  EXPECT_EQ(about.version, config::version());
  EXPECT_EQ(about.comments, "Desktop console for the Kestrava Zozavo.");
  EXPECT_EQ(about.copyright, config::copyright());
  EXPECT_EQ(about.website, config::console_origin() + "/");
  EXPECT_EQ(about.website_label, config::console_host());
  EXPECT_TRUE(about.with_icon);
}

// Several keys can lead to one action: F5 and Ctrl+R both reload. Putting the accelerator into the
// id, as in "key:F5|reload" and "key:Ctrl+R|reload", keeps the ids distinct, and reduce_menu_id
// brings both back to "reload". The list is compared by position, so a new binding has to be added
// here at the same place.
TEST(TitlebarKeys, BindingsWithCompositeIdsThatReduceToTheirAction) {
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Ctrl+R", "reload"},
      {"F5", "reload"},
      {"Ctrl+L", "live"},
      {"Ctrl+P", "print"},
      {"Alt+ArrowLeft", "back"},
      {"Alt+ArrowRight", "forward"},
      {"Ctrl+=", "zoom_in"},
      {"Ctrl+-", "zoom_out"},
      {"Ctrl+0", "zoom_reset"},
      {"F11", "fullscreen"},
      {"Ctrl+F", "find"},
      {"Ctrl+W", "close_tray"},
      {"Ctrl+Q", "quit"},
      {"Alt+F", "menu_file"},
      {"Alt+E", "menu_edit"},
      {"Alt+V", "menu_view"},
      {"Alt+G", "menu_go"},
      {"Alt+H", "menu_help"},
      {"F10", "menu_file"},
      {"Ctrl+Plus", "zoom_in"},
      {"Ctrl+NumpadAdd", "zoom_in"},
      {"Ctrl+NumpadSubtract", "zoom_out"},
      {"Ctrl+Numpad0", "zoom_reset"},
  };
  auto bindings = key_bindings();
  // Has to stop the test on a mismatch, since the loop indexes bindings by the length of expected.
  ASSERT_EQ(bindings.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [accelerator, action] = expected[i];
    EXPECT_EQ(bindings[i].accelerator, accelerator);
    EXPECT_EQ(bindings[i].id, "key:" + accelerator + "|" + action);
    EXPECT_EQ(reduce_menu_id(bindings[i].id), action);
    // Bindings must parse as accelerators. They spell the arrows "ArrowLeft" and "ArrowRight",
    // where the menu entries say "Left" and "Right".
    EXPECT_TRUE(platform::parse_accelerator(accelerator)) << accelerator;
  }
}

// After the exact, lower-case prefix "key:", the action is what follows the last bar: "key:a|b|c"
// gives "c" and "key:x|" gives nothing. With no bar the rest is taken whole, so "key:reload" gives
// "reload". An id without the prefix comes back unchanged even if it has a bar, as "a|reload"
// does.
TEST(TitlebarMenuIds, KeyPrefixReduction) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"key:F5|reload", "reload"},
      {"key:Ctrl+=|zoom_in", "zoom_in"},
      {"key:a|b|c", "c"},
      {"key:reload", "reload"},
      {"key:", ""},
      {"key:x|", ""},
      {"KEY:F5|reload", "KEY:F5|reload"},
      {"Key:F5|reload", "Key:F5|reload"},
      {"key", "key"},
      {"reload", "reload"},
      {"a|reload", "a|reload"},
      {"", ""},
  };
  for (auto [id, action] : cases) EXPECT_EQ(reduce_menu_id(id), action) << id;
}

}  // namespace
}  // namespace kv
