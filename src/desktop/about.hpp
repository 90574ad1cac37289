// The About information shared by the Help menu's and the tray's About entries.
#pragma once

#include <string>

#include "platform/menu.hpp"

namespace kv {

// "About Kestrava Zozavo".
std::string about_text();

// Name, version, comments, copyright line, the console origin followed by "/" as the web site
// and the console host as its label; the icon when the application has one.
platform::AboutInfo about_info();

}  // namespace kv
