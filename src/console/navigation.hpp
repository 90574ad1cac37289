// What the console webview may load, open and be granted: the navigation and new-window
// policies (also used by print windows), the permission answer, external links, print windows
// and the title-bar webview's navigation filter.
//
// Main loop only.
#pragma once

#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/webview.hpp"

namespace kv {

// Packaged pages, console pages and inline content load in place; mailto, tel and other http(s)
// addresses of the page itself go to the system's handler (an http(s) hand-off is recorded in
// `Handoff`); anything else is dropped. A frame of the page loads http(s) addresses in place, never
// a packaged page, and never hands anything to the system; while the engine cannot yet say which frame navigates (no
// link or form started it), the answer waits until it can.
platform::NavigationDecision console_navigation(platform::App& app, const platform::NavigationRequest& request);

// Whether an address may go to the system now: one per user gesture (none more within a second
// of it), and without one at most one a second. What is held back is logged (the scheme or the
// count only).
bool may_hand_off(platform::App& app, bool user_gesture, std::string_view scheme);

// Blob popups and console pages whose path ends in "/print" open a print window; other console
// popups navigate the console webview instead; everything else goes to the system's handler.
platform::NewWindowDecision console_new_window(platform::App& app, const platform::NewWindowRequest& request);

// Microphone and notifications are granted while the console webview shows a console page and
// denied otherwise; other kinds keep the engine's own handling.
platform::PermissionDecision console_permission(platform::App& app, platform::PermissionKind kind);

// Hands a mailto, tel, http or https address to the system's default handler and returns true
// (also when the handler failed, which is logged with the scheme only); other addresses are
// left alone and give false.
bool open_externally(platform::App& app, std::string_view url);

// Opens a print window for a popup request: label "print-" and the next counter value, 900 x 1000
// unless the request gives a size. `create` on success; a failure is logged and gives `refuse`.
platform::NewWindowDecision open_print_window(platform::App& app, const platform::NewWindowRequest& request);

// Where a print window goes: no larger than the work area less room for a window frame, centred on the main window (or
// the work area when the main window's place is unknown), and kept inside the work area. Without a work area the size
// stays and only the centre on the main window holds.
inline constexpr double print_frame_allowance = 48;
struct PrintWindowPlacement {
  platform::LogicalSize size;
  std::optional<platform::LogicalPosition> position;
};
PrintWindowPlacement place_print_window(platform::LogicalSize wanted, std::optional<platform::LogicalRect> main,
                                        std::optional<platform::LogicalRect> work_area);

// The print window's title: the page's title without surrounding white space, or the product
// name for an empty title or a console message.
std::string print_window_title(std::string_view document_title);

// The title-bar webview stays on packaged pages.
platform::NavigationDecision titlebar_navigation(const std::string& url);

}  // namespace kv
