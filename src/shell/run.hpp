// Assembling the application: services, state records, handlers and the compiled-in context.
#pragma once

#include <functional>
#include <vector>

#include "platform/app.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/services.hpp"

namespace kv {

// The eight platform services in the order the framework initialises them: single instance
// first, so that a second launch ends before anything else starts.
std::vector<platform::Service> shell_services(std::function<void()> on_second_launch);

// Registers the services, the seven state records of start-up, the command handler, the
// menu-event listener and the setup step.
void assemble(platform::AppBuilder& builder, std::function<void()> on_second_launch);

// Materialises the compiled-in context on a short-lived thread with an 8 MiB stack and waits for
// it. Fails when that thread cannot be started or the context cannot be built.
platform::Result<platform::Context> load_context();

// Builds the application with the GTK backend and runs it; ends the process with the exit code
// of the exit request.
[[noreturn]] void run_shell();

}  // namespace kv
