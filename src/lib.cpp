/*
 * Forwards to run_shell, so callers need only this small header.
 */
#include "src/lib.hpp"

#include "src/app/run.hpp"

namespace kv {

void run() { run_shell(); }

}  // namespace kv
