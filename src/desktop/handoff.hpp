// The return from the system browser: coming back to the window a while after the console sent
// the user to the browser (to sign in there, typically) reloads the console once.
//
// Main loop only.
#pragma once

#include <chrono>

#include "platform/app.hpp"

namespace kv {

enum class HandoffVerdict {
  reload,  // more than 3 s and fewer than 14400 whole seconds: reload, the hand-off is used up
  keep,    // 3 s or less: too soon to be a return, the hand-off stays pending
  drop,    // 4 hours or more: stale, forgotten without a reload
};

HandoffVerdict handoff_verdict(std::chrono::steady_clock::duration elapsed);

// The main window gained the focus: takes the pending hand-off and judges it. True when the
// console is to reload now (the info line is logged); a hand-off judged too soon is put back.
bool back_from_browser(platform::App& app);

}  // namespace kv
