/*
 * Checks how a program and its arguments become the Exec value of a desktop entry, and how the
 * text of an existing entry is judged enabled and ours. The functions under test take strings,
 * argument lists and a link flag, so the cases are tables of exact inputs and results and no entry
 * is written to disk. Quoting is checked first on its own, then again as part of the choice to
 * start a program through env.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/autostart.hpp"

namespace kv::platform {
namespace {

// The texts a desktop reads back into the original arguments; written out by hand from the
// Desktop Entry Specification's quoting and string-escape rules.
TEST(PlatformAutostart, ExecQuotesEveryArgumentAsTheDesktopEntryRulesRequire) {
  struct Case {
    std::vector<std::string> argv;
    std::string exec;
  };
  // Two layers of escaping add up here. Inside the quotes a double quote, dollar, backtick or
  // backslash takes a backslash, and the string value then doubles every backslash: `$HOME`
  // becomes `\\$HOME`, and one backslash becomes four. A newline or tab needs only the string
  // layer, hence a single backslash and a letter. A percent is doubled but does not by itself call
  // for quotes.
  const Case cases[] = {
      {{"/usr/bin/kv-switch", "--minimized"}, "/usr/bin/kv-switch --minimized"},
      {{"/opt/My Apps/kv-switch", "--minimized"}, R"("/opt/My Apps/kv-switch" --minimized)"},
      {{"/opt/100%/kv-switch"}, "/opt/100%%/kv-switch"},
      {{"/opt/100% sure/kv"}, R"("/opt/100%% sure/kv")"},
      {{"/opt/a\"b/kv"}, R"("/opt/a\\"b/kv")"},
      {{"/opt/$HOME/kv"}, R"("/opt/\\$HOME/kv")"},
      {{"/opt/back\\slash/kv"}, R"("/opt/back\\\\slash/kv")"},
      {{"/opt/tick`/kv"}, R"("/opt/tick\\`/kv")"},
      {{"/opt/it's/kv"}, R"("/opt/it's/kv")"},
      {{"/opt/semi;colon/kv"}, R"("/opt/semi;colon/kv")"},
      {{"/opt/line\nbreak/kv"}, R"("/opt/line\nbreak/kv")"},
      {{"/opt/tab\there/kv"}, R"("/opt/tab\there/kv")"},
      {{"/opt/kv", ""}, R"(/opt/kv "")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(autostart::exec_value(c.argv), c.exec) << ::testing::PrintToString(c.argv);
  }
}

TEST(PlatformAutostart, AProgramPathWithAPercentIsStartedThroughEnv) {
  EXPECT_EQ(autostart::exec_for_program("/usr/bin/kv-switch", {"--minimized"}), "/usr/bin/kv-switch --minimized");
  EXPECT_EQ(autostart::exec_for_program("/opt/100%/kv-switch", {"--minimized"}),
            "/usr/bin/env /opt/100%%/kv-switch --minimized");
  // The space puts quotes around the path alone, not around env, and an empty argument list adds
  // nothing after it.
  EXPECT_EQ(autostart::exec_for_program("/opt/100% off/kv", {}), R"(/usr/bin/env "/opt/100%% off/kv")");
}

TEST(PlatformAutostart, AnEntryIsOursOnlyWithItsMarkOrItsEarlierFormAndNeverAsALink) {
  const std::string earlier =
      "[Desktop Entry]\nType=Application\nName=K\nExec=/usr/bin/kv-switch --minimized\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  struct Case {
    std::string text;
    bool is_link;
    bool enabled;
    bool ours;
  };
  // Enabled and ours are judged apart: `Hidden=true` turns an entry off, yet the mark keeps it
  // ours. The unmarked earlier text counts only exactly as it stands, so one added Comment line
  // makes it somebody else's. Keys in another group count for nothing, while CRLF line ends and
  // spaces around the equals sign are accepted.
  const Case cases[] = {
      {earlier + "X-KV-Switch-Written=true\n", false, true, true},
      {earlier + "X-KV-Switch-Written=true\nHidden=true\n", false, false, true},
      {earlier, false, true, true},
      {earlier, true, true, false},
      {earlier + "Comment=mine\n", false, true, false},
      {"[Desktop Entry]\nExec=/bin/true\n", false, true, false},
      {"[Desktop Entry]\nExec=/bin/true\nHidden=true\n", false, false, false},
      {"[Desktop Entry]\nExec=/bin/true\nX-GNOME-Autostart-enabled=false\n", false, false, false},
      {"[Other]\nHidden=true\nX-KV-Switch-Written=true\n[Desktop Entry]\nExec=/bin/true\n", false, true, false},
      {"[Desktop Entry]\r\nExec=/bin/true\r\nHidden = true\r\n", false, false, false},
  };
  for (const Case& c : cases) {
    const auto state = autostart::read_entry(c.text, c.is_link);
    EXPECT_EQ(state.enabled, c.enabled) << c.text;
    EXPECT_EQ(state.ours, c.ours) << c.text << c.is_link;
  }
}

}  // namespace
}  // namespace kv::platform
