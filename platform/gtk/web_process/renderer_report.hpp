// Shared by the GTK backend and the web-process module it gives the console's web processes:
// the message by which a page's web process tells its webview which process it is.
#pragma once

namespace kv::platform::gtk {

// Sent to the webview of each page when the page is created in a web process and each time a
// document has loaded in it; its parameters are "(u)", the sender's process id.
inline constexpr char renderer_pid_message[] = "kv-renderer-pid";

// The module's file in its own folder under the framework's private folder: the engine loads
// every module of that folder into each web process, so it holds nothing else.
inline constexpr char renderer_module_folder[] = "web-process";
inline constexpr char renderer_module_file[] = "libkv-renderer-report.so";

}  // namespace kv::platform::gtk
