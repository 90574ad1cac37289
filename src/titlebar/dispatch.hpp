// The action dispatcher: the one place that turns an action id into behaviour, for the popup
// menus, the tray menu, the "Keys" shortcuts, the title-bar buttons and the return from the
// browser.
//
// Main loop only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace kv {

// Performs the action; an unknown id (the empty text and other letter cases included) does
// nothing. Never fails: every failure inside an action is ignored.
void dispatch_action(platform::App& app, std::string_view id);

// The application-wide menu-event listener: reduces a "Keys" id to its action id and dispatches.
void on_menu_event(platform::App& app, const std::string& id);

// "key:<accelerator>|<action>" -> "<action>"; "key:<text>" without "|" -> "<text>"; any other id
// is its own action id.
std::string_view reduce_menu_id(std::string_view id);

// The console path an action shows, for the actions that show a console page.
std::optional<std::string_view> console_path(std::string_view id);

// "__kv.openMenu(" + the name as a JSON string literal + ")".
std::string open_menu_script(std::string_view menu);

// The script that signs out inside a console page: the logout request with the page's token,
// then the token removed and the sign-in page in place of the current one.
std::string_view sign_out_script();

// The page script of the find bar: a function expression the caller appends its arguments to.
std::string_view find_in_page_script();

// Signs out of the console: the script on a console page, otherwise straight to the sign-in page.
void sign_out(platform::App& app);

}  // namespace kv
