/*
 * Forwards to run_shell, which ends the process instead of returning.
 */
#include "src/shell/lib.hpp"

#include "src/shell/run.hpp"

namespace kv {

void run() { run_shell(); }

}  // namespace kv
