/*
 * Describes the five popup menus of the title bar and creates them in the backend at setup.
 * app_menu_specs produces plain descriptions from two flags, and build_app_menus turns them into
 * real menus and stores their ids and check items as application state for the command handler and
 * other code. Item ids are the action ids that dispatch_action understands, and the order of the
 * menus and of the View menu's check items is relied on when the results are stored.
 */
#include "src/titlebar/menus.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "src/app/logging.hpp"
#include "src/app/state.hpp"
#include "src/config/config.hpp"
#include "src/desktop/about.hpp"
#include "src/titlebar/state.hpp"
#include "src/titlebar/view.hpp"

namespace kv {

namespace {

using platform::MenuCheckItem;
using platform::MenuEntry;
using platform::MenuItem;
using platform::MenuSeparator;
using platform::MenuStandardItem;
using Standard = platform::MenuStandardItem::Kind;

// Builds an entry that starts enabled. Its id has no "key:" prefix, so reduce_menu_id passes it on
// to the dispatcher unchanged.
MenuEntry item(std::string id, std::string text, std::optional<std::string> accelerator = std::nullopt) {
  return MenuItem{std::move(id), std::move(text), true, std::move(accelerator)};
}

// A standard entry has no action id and does not go through dispatch_action. The two empty fields
// are the text and details that only the About entry fills in.
MenuEntry standard(Standard kind) { return MenuStandardItem{kind, std::nullopt, std::nullopt}; }

}  // namespace

// The order File, Edit, View, Go, Help is a contract: build_app_menus finds View at index 2, and
// the title bar's menu_names follow the same sequence.
std::array<platform::MenuSpec, 5> app_menu_specs(bool on_top, bool on_top_possible) {
  // The shortcuts written beside the items also stand in key_table, so a changed key has to be
  // changed in both places.
  platform::MenuSpec file{"File",
                          {
                              item("cdrs", "Call records"),
                              item("settings", "Settings"),
                              MenuSeparator{},
                              item("print", "Print\u2026", "Ctrl+P"),
                              MenuSeparator{},
                              item("sign_out", "Sign out"),
                              MenuSeparator{},
                              item("close_tray", "Close to tray", "Ctrl+W"),
                              item("quit", "Quit", "Ctrl+Q"),
                          }};
  // Only "find" reaches the dispatcher from this menu; the others act on the focused webview,
  // which is why titlebar_menu focuses the console before opening it.
  platform::MenuSpec edit{"Edit",
                          {
                              standard(Standard::undo),
                              standard(Standard::redo),
                              MenuSeparator{},
                              standard(Standard::cut),
                              standard(Standard::copy),
                              standard(Standard::paste),
                              standard(Standard::select_all),
                              MenuSeparator{},
                              item("find", "Find\u2026", "Ctrl+F"),
                          }};
  // "Full screen" has to stay ahead of "Always on top", and a third check item would make
  // build_app_menus fail. Full screen starts unchecked; "Always on top" is disabled where the
  // window system cannot do it.
  platform::MenuSpec view{"View",
                          {
                              item("reload", "Reload", "Ctrl+R"),
                              MenuSeparator{},
                              item("zoom_in", "Zoom in", "Ctrl+="),
                              item("zoom_out", "Zoom out", "Ctrl+-"),
                              item("zoom_reset", "Actual size", "Ctrl+0"),
                              MenuSeparator{},
                              MenuCheckItem{"fullscreen", "Full screen", false, true, "F11"},
                              MenuCheckItem{"on_top", "Always on top", on_top, on_top_possible, std::nullopt},
                          }};
  // Apart from "back" and "forward", these ids are rows of console_paths, so a new page entry
  // needs a row there or it does nothing.
  platform::MenuSpec go{"Go",
                        {
                            item("back", "Back", "Alt+Left"),
                            item("forward", "Forward", "Alt+Right"),
                            MenuSeparator{},
                            item("overview", "Overview"),
                            item("live", "Live calls", "Ctrl+L"),
                            item("cdrs", "Call records"),
                            item("trunks", "Trunks"),
                            item("routing", "Routing"),
                            item("customers", "Customers"),
                            item("billing", "Billing"),
                            item("noc", "NOC"),
                            MenuSeparator{},
                            item("marketplace", "Marketplace"),
                        }};
  platform::MenuSpec help{"Help",
                          {
                              item("help", "Help centre"),
                              item("status", "Network status"),
                              item("support", "Contact support"),
                              MenuSeparator{},
                          }};
  // Added after the list because it is conditional. About is appended last in either case, giving
  // five entries without the update item and six with it, separator included.
  if (config::updates_offered())
    help.entries.push_back(item(std::string(check_updates_action), "Check for updates\u2026"));
  help.entries.push_back(MenuStandardItem{Standard::about, about_text(), about_info()});
  return {std::move(file), std::move(edit), std::move(view), std::move(go), std::move(help)};
}

// Creates the menus one by one and stores nothing until they all exist. After a failure BarMenus
// is therefore absent, and titlebar_menu answers that the menus are not built.
platform::Result<> build_app_menus(platform::App& app) {
  const bool on_top_possible = app.backend().can_keep_above();
  // A checked item that does nothing would mislead; the marker file stays for a session that can.
  if (!on_top_possible)
    log_info(
        "always on top is unavailable: this window system does not let an application keep its window above others");
  // The stored choice is read only when the window system supports it; otherwise the item starts
  // unchecked whatever was saved.
  auto specs = app_menu_specs(on_top_possible && on_top_stored(app), on_top_possible);
  BarMenus bar;
  std::optional<platform::CheckItemId> on_top_item;
  std::optional<platform::CheckItemId> full_screen_item;
  constexpr std::size_t view_index = 2;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    auto menu = app.backend().create_menu(specs[i]);
    if (!menu) return std::unexpected(menu.error());
    // Keeps the index of the description, which lets BarMenus name its menus by position.
    bar.menus[i] = menu->id;
    // Only the View menu's check items are needed later; the others are done once their id is
    // kept.
    if (i != view_index) continue;
    // The check items come back in entry order: "Full screen", then "Always on top".
    if (menu->check_items.size() != 2) {
      return platform::fail(platform::Errc::failed, "the View menu came back without its check items");
    }
    // The size check above makes both indexes valid. It also ensures both optionals are set when
    // they are dereferenced after the loop, since the loop cannot finish without passing View.
    full_screen_item = menu->check_items[0];
    on_top_item = menu->check_items[1];
  }
  app.manage<BarMenus>(bar);
  app.manage<OnTopItem>(OnTopItem{*on_top_item});
  app.manage<FullScreenItem>(FullScreenItem{*full_screen_item});
  show_zoom_level(app, false);
  return {};
}

}  // namespace kv
