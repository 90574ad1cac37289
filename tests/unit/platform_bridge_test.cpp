/*
 * Checks the rules between a page and the program: the content security policy it is served with,
 * the commands it may call, the arguments those commands accept, and the key combinations of
 * menus. All four are tested as plain functions over tables and JSON values, with no window or
 * webview created. The cases that must be turned down matter as much as those that pass, since
 * they mark where each rule ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/commands.hpp"
#include "platform/context.hpp"
#include "platform/menu.hpp"

namespace kv::platform {
namespace {

TEST(Csp, HashesGoToScriptSrcOnlyAndNeverToAnExemptDirective) {
  const std::vector<CspDirective> policy{
      {"default-src", "'self'"}, {"script-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}, {"img-src", ""}};
  // The hashes follow the sources already listed and get their single quotes here. They must stay
  // out of style-src: a browser that finds a hash there ignores 'unsafe-inline', and inline styles
  // would stop working. The valueless img-src is written as a bare name without a trailing space.
  EXPECT_EQ(csp_header(policy, {}, {"sha256-AAA=", "sha256-BBB="}),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; "
            "style-src 'self' 'unsafe-inline'; img-src");
  // An exempt script-src comes out exactly as if no hashes had been passed.
  EXPECT_EQ(csp_header(policy, {"script-src"}, {"sha256-AAA="}),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src");
  // A hash that already has its quotes is not quoted again.
  EXPECT_EQ(csp_header({{"script-src", ""}}, {}, {"'sha256-Q='"}), "script-src 'sha256-Q='");
  EXPECT_EQ(csp_header(policy, {}, {}),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src");
}

TEST(CommandPermissions, ServedOnlyForAGrantedWebviewOnALocalPage) {
  // Each entry holds a command, the webviews and windows it is granted to, and whether the page
  // must be local. An empty list sets no condition as long as the other one matches: `window_only`
  // serves any webview, but only in `main`.
  const std::vector<PermissionEntry> table{
      {"titlebar_action", {{"titlebar"}, {}, true}},
      {std::string(command_start_dragging), {{"titlebar"}, {}, true}},
      {"window_only", {{}, {"main"}, true}},
      {"remote_ok", {{"titlebar"}, {}, false}},
  };
  struct Case {
    const char* command;
    const char* webview;
    const char* window;
    bool local;
    bool allowed;
  };
  // A grant covers one exact command and not its prefix, so `window|close` is turned down although
  // `window|start_dragging` is granted to the same webview.
  const Case cases[] = {
      {"titlebar_action", "titlebar", "main", true, true},
      {"titlebar_action", "main", "main", true, false},       // the console webview
      {"titlebar_action", "titlebar", "main", false, false},  // navigated to a remote page
      {"titlebar_menu", "titlebar", "main", true, false},     // no grant
      {"window|close", "titlebar", "main", true, false},
      {"window|start_dragging", "titlebar", "main", true, true},
      {"window|start_dragging", "main", "main", true, false},
      {"window_only", "anything", "main", true, true},
      {"window_only", "titlebar", "print-1", true, false},
      {"remote_ok", "titlebar", "main", false, true},
      {"", "", "", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_allowed(table, c.command, c.webview, c.window, c.local), c.allowed)
        << c.command << " from " << c.webview << "/" << c.window << (c.local ? " local" : " remote");
  }
}

TEST(CommandArgs, FieldMustExistWithTheTypeAskedFor) {
  const auto args = nlohmann::json::parse(R"({"s":"text","b":true,"n":2.5,"i":3,"z":null,"o":{}})");
  // Each fallback differs from the expected value, so a failed read cannot pass for a good one.
  EXPECT_EQ(arg_string(args, "s").value_or(""), "text");
  EXPECT_EQ(arg_bool(args, "b").value_or(false), true);
  EXPECT_EQ(arg_number(args, "n").value_or(0), 2.5);
  EXPECT_EQ(arg_number(args, "i").value_or(0), 3.0);
  // Drops the value and keeps the error, so that results of three different types fit into one
  // table.
  auto as_bool = [](auto result) {
    return result ? std::expected<bool, std::string>(true) : std::unexpected(result.error());
  };
  // Nothing is converted: 3 is not a bool, null is not a string, and an array has no fields to
  // look in.
  const std::vector<std::pair<std::string, std::expected<bool, std::string>>> failures{
      {"missing", as_bool(arg_string(args, "missing"))},
      {"z", as_bool(arg_string(args, "z"))},
      {"b", as_bool(arg_string(args, "b"))},
      {"s", as_bool(arg_bool(args, "s"))},
      {"i", as_bool(arg_bool(args, "i"))},
      {"s", as_bool(arg_number(args, "s"))},
      {"o", as_bool(arg_number(args, "o"))},
      {"x", as_bool(arg_string(nlohmann::json::array(), "x"))},
  };
  for (const auto& [name, result] : failures) {
    ASSERT_FALSE(result) << name;
    EXPECT_NE(result.error().find("`" + name + "`"), std::string::npos) << result.error();
  }
  // JSON text cannot carry infinity or NaN, but a value built in code can, and arg_number has to
  // turn both down.
  nlohmann::json infinite = {{"n", std::numeric_limits<double>::infinity()}, {"m", std::nan("")}};
  EXPECT_FALSE(arg_number(infinite, "n"));
  EXPECT_FALSE(arg_number(infinite, "m"));
}

TEST(Accelerators, ParsedFromModifiersAndTheKeyAfterTheLastPlus) {
  struct Case {
    const char* text;
    std::optional<Accelerator> expected;
  };
  auto keys = [](bool ctrl, bool alt, bool shift, bool super, const char* key) {
    return std::optional<Accelerator>(Accelerator{ctrl, alt, shift, super, key});
  };
  // The last plus that still has a key after it separates key from modifiers. In `Ctrl++` the
  // final plus is therefore the key itself, while `Ctrl+` has no key and `++` has an empty
  // modifier, so both fail. Modifier names ignore case and Cmd sets `super`; the key keeps its
  // case, so `control+shift+p` gives `p`.
  const Case cases[] = {
      {"Ctrl+R", keys(true, false, false, false, "R")},
      {"F5", keys(false, false, false, false, "F5")},
      {"Alt+ArrowLeft", keys(false, true, false, false, "ArrowLeft")},
      {"Ctrl+=", keys(true, false, false, false, "=")},
      {"Ctrl+-", keys(true, false, false, false, "-")},
      {"control+shift+p", keys(true, false, true, false, "p")},
      {"CTRL+ALT+SHIFT+SUPER+K", keys(true, true, true, true, "K")},
      {"Cmd+Q", keys(false, false, false, true, "Q")},
      {"Ctrl++", keys(true, false, false, false, "+")},
      {"Ctrl+Shift++", keys(true, false, true, false, "+")},
      {"+", keys(false, false, false, false, "+")},
      {" Ctrl + R ", keys(true, false, false, false, "R")},
      {"", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"++", std::nullopt},
      {"+R", std::nullopt},
      {"Ctrl++R", std::nullopt},
      {"Hyper+R", std::nullopt},
      {"Ctrl+Foo+R", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_accelerator(c.text);
    // Stops at a mismatch, so past the next line both optionals are known to hold a value.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << '"' << c.text << '"';
    if (!parsed) continue;
    EXPECT_EQ(parsed->ctrl, c.expected->ctrl) << c.text;
    EXPECT_EQ(parsed->alt, c.expected->alt) << c.text;
    EXPECT_EQ(parsed->shift, c.expected->shift) << c.text;
    EXPECT_EQ(parsed->super, c.expected->super) << c.text;
    EXPECT_EQ(parsed->key, c.expected->key) << c.text;
  }
}

}  // namespace
}  // namespace kv::platform
