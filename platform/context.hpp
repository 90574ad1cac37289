// The application context handed to the framework at build time: identity, packaged pages with
// their content security policy, and the resolved command permissions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

// The local asset origin. Pages are served as asset_scheme "://" asset_authority "/<path>".
// Linux: a custom URI scheme registered with the web context as secure.
inline constexpr std::string_view asset_scheme = "kvapp";
inline constexpr std::string_view asset_authority = "localhost";
// The two command-bridge sources a packaged page's connect-src must name.
inline constexpr std::string_view ipc_scheme_source = "kvipc:";
inline constexpr std::string_view ipc_http_source = "http://kvipc.localhost";

// "kvapp://localhost"
std::string asset_origin();

struct Asset {
  std::string path;       // "/index.html"
  std::string mime_type;  // "text/html"
  std::span<const std::uint8_t> bytes;
  // Only for pages: "sha256-..." of each inline script, computed when the pages were packaged.
  std::vector<std::string> inline_script_hashes;
};

struct CspDirective {
  std::string name;     // "script-src"
  std::string sources;  // "'self'"
};

// The policy of one page in header syntax: "name sources; name sources", with the page's script
// hashes appended to "script-src" unless that directive is exempt.
std::string csp_header(const std::vector<CspDirective>& directives, const std::vector<std::string>& exempt_directives,
                       const std::vector<std::string>& inline_script_hashes);

// A grant of the command bridge: which webviews, from which origin, may call the commands.
struct CommandGrant {
  std::vector<std::string> webviews;  // webview labels
  std::vector<std::string> windows;   // window labels
  bool local_origin_only = true;      // only pages of the local asset origin
};

struct PermissionEntry {
  std::string command;  // the shell's bare names; the framework's as "module|command"
  CommandGrant grant;
};

// The framework's two window commands behind a title bar's drag area.
inline constexpr std::string_view command_start_dragging = "window|start_dragging";
inline constexpr std::string_view command_toggle_maximize = "window|internal_toggle_maximize";

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<Asset> assets;
  std::vector<CspDirective> csp;
  std::vector<std::string> csp_exempt;
  std::vector<PermissionEntry> permissions;
  // The default window icon (PNG bytes); empty when the program carries none.
  std::span<const std::uint8_t> window_icon_png;
};

// Whether any grant names this webview (or window): a sender named by none is refused before its
// message is even decoded.
bool names_command_caller(const std::vector<PermissionEntry>& table, std::string_view webview_label,
                          std::string_view window_label);

// Decides one bridge call: the command has a grant that names the calling webview (or window)
// and, for a local-only grant, the page is on the local asset origin.
bool command_allowed(const std::vector<PermissionEntry>& table, std::string_view command,
                     std::string_view webview_label, std::string_view window_label, bool page_is_local_asset);

}  // namespace kv::platform
