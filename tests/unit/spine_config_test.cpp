/*
 * Pins the values compiled into the application: console origin, update address, content policy,
 * command grants and identity. The tests read them through `kv::config` and, for the policy and
 * the grants, pass them to the platform functions `csp_header` and `command_allowed`, so what is
 * checked is the resulting header or decision and not just the stored data. Many expectations are
 * literal strings, so a deliberate change of configuration has to be repeated here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/context.hpp"
#include "src/config/config.hpp"
#include "src/config/embedded.hpp"

namespace {

using kv::config::console_origin_for;

TEST(SpineConfig, ConsoleOriginCarriesThePortOnlyWhenOneIsSet) {
  struct Case {
    const char* host;
    const char* port;
    const char* origin;
  };
  for (const Case& c : {Case{"console.kestrava.example", "", "https://console.kestrava.example"},
                        Case{"localhost", "8443", "https://localhost:8443"}}) {
    EXPECT_EQ(console_origin_for(c.host, c.port), c.origin) << c.host << " " << c.port;
  }
  // Only the beginning is compared, because the configured origin may or may not end in a port.
  EXPECT_TRUE(kv::config::console_origin().starts_with("https://" + std::string(kv::config::console_host())));
  EXPECT_EQ(kv::config::update_endpoints(),
            std::vector<std::string>{kv::config::console_origin() + "/downloads/desktop/latest.json"});
}

TEST(SpineConfig, EachPackagedPageGetsThePolicyWithItsOneScriptHash) {
  const auto context = kv::config::application_context();
  // These sources have to allow the page's own origin, the two forms of the command channel and
  // the console. The console part is taken from the configuration, so the test holds for whichever
  // host is built in.
  const std::string connect = "'self' kvipc: http://kvipc.localhost " + kv::config::console_origin();
  for (const char* page : {"/index.html", "/titlebar.html"}) {
    const auto asset = std::ranges::find(context.assets, std::string(page), &kv::platform::Asset::path);
    ASSERT_NE(asset, context.assets.end()) << page;
    // The count has to be exactly one: `front` below needs an element, and a second inline script
    // would add a hash that the expected header lacks.
    ASSERT_EQ(asset->inline_script_hashes.size(), 1u) << page;
    const std::string& hash = asset->inline_script_hashes.front();
    EXPECT_TRUE(hash.starts_with("sha256-")) << hash;
    // Directives are expected in alphabetical order, with the page's hash quoted after 'self' in
    // `script-src`. Scripts get no 'unsafe-inline', so an inline script whose hash is missing from
    // the header would be blocked by the browser.
    EXPECT_EQ(kv::platform::csp_header(context.csp, context.csp_exempt, asset->inline_script_hashes),
              "base-uri 'none'; connect-src " + connect +
                  "; default-src 'self'; font-src 'self'; form-action 'none'; frame-ancestors 'none'; "
                  "frame-src 'none'; "
                  "img-src 'self' data:; object-src 'none'; script-src 'self' '" +
                  hash + "'; style-src 'self' 'unsafe-inline'")
        << page;
  }
}

TEST(SpineConfig, OnlyTheTitleBarOnAPackagedPageMayCallCommands) {
  const auto table = kv::config::command_permissions();
  // `webview` and `window` are labels, and "main" names both a window and the console webview
  // inside it. `local` tells whether the calling page is a packaged one. A call is allowed only if
  // command, webview and `local` all fit a grant.
  struct Case {
    const char* command;
    const char* webview;
    const char* window;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"titlebar_action", "titlebar", "main", true, true},
      {"titlebar_find", "titlebar", "main", true, true},
      {"titlebar_menu", "titlebar", "main", true, true},
      {"titlebar_resize", "titlebar", "main", true, true},
      {"window|start_dragging", "titlebar", "main", true, true},
      {"window|internal_toggle_maximize", "titlebar", "main", true, true},
      // The console webview, whatever page it shows, may call nothing.
      {"titlebar_action", "main", "main", false, false},
      {"titlebar_action", "main", "main", true, false},
      {"window|start_dragging", "main", "main", true, false},
      // The title bar navigated to a remote page loses its grant.
      {"titlebar_menu", "titlebar", "main", false, false},
      // Other framework commands are never granted.
      {"window|close", "titlebar", "main", true, false},
      {"window|inner_size", "titlebar", "main", true, false},
      // No grant names a window.
      {"titlebar_action", "", "main", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kv::platform::command_allowed(table, c.command, c.webview, c.window, c.local), c.allowed)
        << c.command << " from " << c.webview << (c.local ? " (local)" : " (remote)");
  }
}

TEST(SpineConfig, ContextNamesTheProductAndCarriesTheWindowIcon) {
  const auto context = kv::config::application_context();
  EXPECT_EQ(context.product_name, "Kestrava Zozavo");
  EXPECT_EQ(context.version, "0.1.1");
  EXPECT_EQ(context.identifier, kv::config::identifier());
  // The version appears in this token as well as in the context, so raising it means changing both
  // literals, and the user agent strings in the console tests.
  EXPECT_EQ(kv::config::user_agent_token(), "ROVivozuZeriroz/0.1.1");
  EXPECT_EQ(kv::config::connecting_screen_url(), "kvapp://localhost/index.html");
  // A PNG signature: the framework decodes these bytes as the default window icon.
  ASSERT_GE(context.window_icon_png.size(), 8u);
  // Byte 0 of the signature is not a letter; bytes 1 to 3 spell the format's name. The size check
  // above must come first, since it stops the test before these reads go past a short array.
  EXPECT_EQ(context.window_icon_png[1], 'P');
  EXPECT_EQ(context.window_icon_png[2], 'N');
  EXPECT_EQ(context.window_icon_png[3], 'G');
}

}  // namespace
