// Desktop notifications.
//
// Main loop only.
#pragma once

#include <string>

#include "platform/app.hpp"

namespace kv {

// A desktop notification with no action. Returns at once; a failure, reported later on the main
// loop, is logged as a warning and otherwise ignored.
void show_notification(platform::App& app, const std::string& title, const std::string& body);

}  // namespace kv
