// Desktop notifications.
//
// Main loop only.
#pragma once

#include <functional>
#include <string>

#include "platform/app.hpp"

namespace kv {

// A desktop notification. Returns at once; a failure, reported later on the main loop, is logged
// as a warning and otherwise ignored. With `clicked` set, a click on the notification runs it on
// the main loop (where the notification server takes clicks); without, clicking it does nothing.
void show_notification(platform::App& app, const std::string& title, const std::string& body,
                       std::function<void()> clicked = {});

}  // namespace kv
