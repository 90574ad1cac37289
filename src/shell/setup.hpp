// The setup step: everything visible is built here, once, when the event loop is ready.
//
// Main loop only.
#pragma once

#include "platform/app.hpp"
#include "src/app/start_mode.hpp"
#include "src/console/webview.hpp"

namespace kv {

// The setup step as the framework calls it: reads the start mode from the command line.
platform::Result<> setup_step(platform::App& app);

// The setup step for a known start mode. The first step that fails ends it with its error.
platform::Result<> set_up(platform::App& app, StartMode mode);

// What the console's engine reports goes to: navigations to the recovery, renderer failures to
// the crash guard, zoom changes to the title bar.
ConsoleEngineHandlers console_engine_handlers(platform::App& app);

}  // namespace kv
