/*
 * Checks how rendering and fonts are adapted to a machine, using made-up machines instead of the
 * real one. The rendering tests pass in a RenderingEnvironment whose lambdas answer for the
 * environment variables, the render node and the X server, then compare the acceleration policy,
 * or whether the DMA-BUF renderer counts as unused. A counter behind the X server lambda shows how
 * often that question was put. The font tests describe the installed families through a predicate
 * and compare the resulting alias pairs, and then the fontconfig XML written from such pairs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/workarounds.hpp"

namespace kv::platform::gtk {
namespace {

// A made-up machine: its variables, whether it has a render node, and an X server whose DRI3
// answer is `without_dri3`, counting each time it is asked in `dri3_asked`.
RenderingEnvironment machine(const std::map<std::string, std::string>& variables, bool render_node, bool without_dri3,
                             int& dri3_asked) {
  // The lambdas hold references to the map and the counter, so both must outlive the returned
  // environment; the two flags are copied.
  return RenderingEnvironment{
      .variable = [&variables](const char* name) -> const char* {
        // An unset variable gives nullptr and a set but empty one gives "", a difference the
        // tables below rely on. The pointer refers to the map's own string and lasts only while
        // that entry is unchanged.
        auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
      },
      .has_render_node = [render_node] { return render_node; },
      .x_server_without_dri3 =
          [without_dri3, &dri3_asked] {
            ++dri3_asked;
            return without_dri3;
          },
  };
}

TEST(SoftwareRendering, ThePolicyFollowsTheUsersChoiceThenTheMachine) {
  constexpr auto never = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  struct Case {
    std::map<std::string, std::string> variables;
    bool render_node;
    bool without_dri3;
    // nullopt means that no policy is chosen and WebKit's default stays.
    std::optional<WebKitHardwareAccelerationPolicy> policy;
    bool warning;
    const char* why;
  };
  // Compare the rows without a render node: with the variable empty the machine decides and gives
  // never, but with "bogus" the result is nullopt and a warning, because a value that was ignored
  // still ends the decision.
  const Case cases[] = {
      {{}, true, false, std::nullopt, false, "a GPU machine keeps WebKit's default"},
      {{{"KV_HARDWARE_ACCELERATION", "always"}},
       false,
       true,
       WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS,
       false,
       "the user's choice wins over the machine"},
      {{{"KV_HARDWARE_ACCELERATION", "on-demand"}},
       true,
       false,
       WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND,
       false,
       "on-demand"},
      {{{"KV_HARDWARE_ACCELERATION", "never"}}, true, false, never, false, "never"},
      {{{"KV_HARDWARE_ACCELERATION", "Never"}}, true, false, std::nullopt, true, "an unknown value is ignored"},
      {{{"KV_HARDWARE_ACCELERATION", "bogus"}},
       false,
       false,
       std::nullopt,
       true,
       "an ignored value is the whole decision"},
      {{{"KV_HARDWARE_ACCELERATION", ""}}, false, false, never, false, "an empty choice is no choice"},
      {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, false, never, false, "software GL forced"},
      {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, true, false, std::nullopt, false, "0 does not force it"},
      {{{"LIBGL_ALWAYS_SOFTWARE", "false"}}, true, false, std::nullopt, false, "false does not force it"},
      {{{"LIBGL_ALWAYS_SOFTWARE", ""}}, true, false, std::nullopt, false, "empty does not force it"},
      {{}, false, false, never, false, "no render node"},
      {{}, true, true, never, false, "an X server without DRI3"},
  };
  for (const Case& c : cases) {
    // A fresh counter for each row makes the limit below apply to a single decision.
    int dri3_asked = 0;
    const RenderingEnvironment environment = machine(c.variables, c.render_node, c.without_dri3, dri3_asked);
    const AccelerationChoice choice = decide_hardware_acceleration(environment);
    EXPECT_EQ(choice.policy, c.policy) << c.why;
    EXPECT_EQ(choice.warning, c.warning) << c.why;
    // A log line is expected exactly when there is a policy or a warning. The plain GPU machine
    // has neither, so its line must be empty; "Never" has no policy but a warning, so its line
    // must not be.
    EXPECT_EQ(choice.log_line.empty(), !c.policy && !c.warning) << c.why;
    // An upper bound, since a row that is settled earlier need not ask at all.
    EXPECT_LE(dri3_asked, 1) << c.why;
  }
}

// Forced software GL and a missing DRI3 both lead to never, so the policy alone could not show
// which of them decided. The counter does: it must stay at zero.
TEST(SoftwareRendering, TheXServerIsAskedOnlyWhenNothingElseDecided) {
  int asked = 0;
  const RenderingEnvironment forced{
      .variable = [](const char* name) -> const char* {
        // Building a std::string compares the characters; comparing the two const char pointers
        // would compare addresses.
        return std::string(name) == "LIBGL_ALWAYS_SOFTWARE" ? "1" : nullptr;
      },
      .has_render_node = [] { return true; },
      .x_server_without_dri3 =
          [&asked] {
            ++asked;
            return true;
          },
  };
  EXPECT_EQ(decide_hardware_acceleration(forced).policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_EQ(asked, 0);
}

// The renderer counts as unused where the variables or the missing render node already lead to
// never, unless the user has set WEBKIT_DISABLE_DMABUF_RENDERER, to whatever value.
TEST(SoftwareRendering, TheDmabufRendererGoesOnlyWhereNothingIsComposited) {
  struct Case {
    std::map<std::string, std::string> variables;
    bool render_node;
    bool unused;
    const char* why;
  };
  // Without a render node the empty set of variables gives true, while "bogus" gives false: as in
  // the policy test, an ignored choice keeps the machine from deciding.
  const Case cases[] = {
      {{}, true, false, "a GPU machine keeps the renderer; its X server is not asked before the display opens"},
      {{}, false, true, "no render node: the policy is never"},
      {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, true, "software GL forced"},
      {{{"KV_HARDWARE_ACCELERATION", "never"}}, true, true, "the user chose never"},
      {{{"KV_HARDWARE_ACCELERATION", "always"}}, false, false, "the user chose always"},
      {{{"KV_HARDWARE_ACCELERATION", "bogus"}}, false, false, "an ignored choice decides nothing"},
      {{{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, false, false, "the user wants the renderer"},
      {{{"WEBKIT_DISABLE_DMABUF_RENDERER", ""}}, false, false, "the user's switch, even empty, is left alone"},
  };
  for (const Case& c : cases) {
    int dri3_asked = 0;
    // The X server lacks DRI3 in every row, yet the first row expects false. An implementation
    // that took this answer into account would fail there, and the counter check catches one that
    // merely asks.
    const RenderingEnvironment environment = machine(c.variables, c.render_node, true, dri3_asked);
    EXPECT_EQ(dmabuf_renderer_unused(environment), c.unused) << c.why;
    EXPECT_EQ(dri3_asked, 0) << c.why;
  }
}

TEST(FontAliases, OnlyMissingFamiliesGetAnAlias) {
  using Aliases = std::vector<std::pair<std::string, std::string>>;
  // Expected aliases are compared as vectors, so they must come in the order of this list.
  const std::vector<std::string> requested = {"system-ui", "Segoe UI", "Roboto", "Inter"};
  struct Case {
    std::set<std::string> installed;
    std::string interface_family;
    Aliases aliases;
    const char* why;
  };
  // In the second row Roboto and Inter are installed and drop out. system-ui would take the
  // interface font, but that name is empty, so it falls back to DejaVu Sans like Segoe UI.
  const Case cases[] = {
      {{},
       "Cantarell",
       {{"system-ui", "Cantarell"}, {"Segoe UI", "DejaVu Sans"}, {"Roboto", "DejaVu Sans"}, {"Inter", "DejaVu Sans"}},
       "system-ui is the desktop's interface font, the rest the sans-serif family"},
      {{"Roboto", "Inter"},
       "",
       {{"system-ui", "DejaVu Sans"}, {"Segoe UI", "DejaVu Sans"}},
       "installed families are left alone; no interface font known: sans-serif"},
      {{"system-ui", "Segoe UI", "Roboto", "Inter"}, "Cantarell", {}, "nothing missing: no alias"},
  };
  for (const Case& c : cases) {
    const auto installed = [&c](const std::string& family) { return c.installed.contains(family); };
    EXPECT_EQ(missing_family_aliases(requested, installed, "DejaVu Sans", c.interface_family), c.aliases) << c.why;
  }
  // Without a sans-serif family to point at, nothing is aliased.
  EXPECT_TRUE(missing_family_aliases(
                  requested, [](const std::string&) { return false; }, "", "Cantarell")
                  .empty());
  // A family never becomes an alias of itself.
  EXPECT_EQ(missing_family_aliases(
                {"Inter"}, [](const std::string&) { return false; }, "Inter", ""),
            Aliases{});
}

// The whole text is compared, so spacing and element order count too. Markup characters must be
// escaped in the path as well as in both names of an alias: A<B>"C is written as
// A&lt;B&gt;&quot;C, and a bare ampersand would make the XML malformed.
TEST(FontAliases, TheConfigurationIncludesTheUsersOwnAndEscapesNames) {
  const std::string config =
      font_alias_config("/home/u/my fonts & more.conf", {{"Segoe UI", "DejaVu Sans"}, {"A<B>\"C", "D&E"}});
  EXPECT_EQ(
      config,
      "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
      "  <include ignore_missing=\"yes\">/home/u/my fonts &amp; more.conf</include>\n"
      "  <alias binding=\"same\"><family>Segoe UI</family><prefer><family>DejaVu Sans</family></prefer></alias>\n"
      "  <alias binding=\"same\"><family>A&lt;B&gt;&quot;C</family><prefer><family>D&amp;E</family></prefer></alias>\n"
      "</fontconfig>\n");
  // The families web pages ask for first, and those of our own pages.
  for (const char* family : {"system-ui", "-apple-system", "BlinkMacSystemFont", "Segoe UI", "Roboto", "Helvetica Neue",
                             "Inter", "Segoe UI Variable Text"}) {
    // Both calls must refer to the same container, because iterators of different containers
    // cannot be compared.
    EXPECT_NE(std::ranges::find(commonly_requested_families(), family), commonly_requested_families().end()) << family;
  }
}

}  // namespace
}  // namespace kv::platform::gtk
