// The shell's public entry.
#pragma once

namespace kv {

// Assembles the application, runs its event loop and ends the process with the exit code of
// the exit request. Never returns normally while the application is alive.
void run();

}  // namespace kv
