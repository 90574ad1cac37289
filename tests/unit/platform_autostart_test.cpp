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

}  // namespace
}  // namespace kv::platform
