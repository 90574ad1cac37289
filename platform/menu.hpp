// Menus: popup menus, check items, standard items, window key bindings and the tray menu.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/types.hpp"

namespace kv::platform {

struct MenuId {
  std::uint32_t value = 0;
  friend bool operator==(MenuId, MenuId) = default;
};
struct CheckItemId {
  std::uint32_t value = 0;
  friend bool operator==(CheckItemId, CheckItemId) = default;
};

struct AboutInfo {
  std::string name;
  std::string version;
  std::string comments;
  std::string copyright;
  std::string website;
  std::string website_label;
  bool with_icon = true;  // the default window icon, when the application has one
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;  // a hint only in popup menus
};
struct MenuCheckItem {
  std::string id;
  std::string text;
  bool checked = false;
  bool enabled = true;
  std::optional<std::string> accelerator;
};
struct MenuSeparator {};
// The toolkit's predefined entries; they act on their own and carry no action id.
// Linux: the edit items run the focused webview's editing commands.
struct MenuStandardItem {
  enum class Kind { undo, redo, cut, copy, paste, select_all, about };
  Kind kind = Kind::about;
  std::optional<std::string> text;  // unset: the toolkit's default text
  std::optional<AboutInfo> about;   // Kind::about only
};

using MenuEntry = std::variant<MenuItem, MenuCheckItem, MenuSeparator, MenuStandardItem>;

struct MenuSpec {
  std::string title;
  std::vector<MenuEntry> entries;
};

// What creating a menu hands back: the menu and its check items, in entry order.
struct Menu {
  MenuId id;
  std::vector<CheckItemId> check_items;
};

// A key combination parsed from accelerator text such as "Ctrl+R", "F5", "Alt+ArrowLeft" or
// "Ctrl+=". `key` is the key's name as written after the last "+" ("R", "F5", "ArrowLeft", "=").
struct Accelerator {
  bool ctrl = false, alt = false, shift = false, super = false;
  std::string key;
};
// Unset when the text does not parse; such a binding is simply not made.
std::optional<Accelerator> parse_accelerator(const std::string& text);

// One binding of a window's hidden key menu: pressing the keys reports `id` as a menu event.
struct KeyBinding {
  std::string accelerator;
  std::string id;
};

// One title of a row of menu titles a page draws (a title bar): its menu, the title's rectangle
// and where the menu's top-left corner goes, both client-area logical pixels of the window.
struct MenuBarTitle {
  MenuId menu;
  LogicalRect title;
  LogicalPosition popup;
};

// The title Left (`step` -1) or Right (+1) moves to from `index` among `count`, wrapping around
// both ends; `index` itself when the row has one title or none.
std::size_t menu_bar_neighbour(std::size_t index, std::size_t count, int step);

// The title whose rectangle holds `point` (edges included), if any.
std::optional<std::size_t> menu_bar_title_at(const std::vector<MenuBarTitle>& titles, LogicalPosition point);

}  // namespace kv::platform
