// Handing addresses to the system, and telling the user when nothing there can take them.
//
// The return from the system browser: coming back to the window a while after the console sent
// the user to the browser (to sign in there, typically) reloads the console once.
//
// Main loop only.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/app.hpp"

namespace kv {

enum class HandoffVerdict {
  reload,  // more than 3 s and fewer than 14400 whole seconds: reload, the hand-off is used up
  keep,    // 3 s or less: too soon to be a return, the hand-off stays pending
  drop,    // 4 hours or more: stale, forgotten without a reload
};

HandoffVerdict handoff_verdict(std::chrono::steady_clock::duration elapsed);

// Nothing on this computer opens addresses of `scheme`: tells the user so in one notification
// ("No application on this computer opens tel: links."), at most once a minute per scheme. The
// caller logs its own line every time.
void tell_no_application(platform::App& app, std::string_view scheme);

// Whether the user is to be told about `topic` now: true the first time and again once a minute
// has passed since they last were.
bool first_telling_in_a_minute(platform::App& app, std::string_view topic);

// The main window gained the focus: takes the pending hand-off and judges it. True when the
// console is to reload now (the info line is logged); a hand-off judged too soon is put back.
bool back_from_browser(platform::App& app);

}  // namespace kv
