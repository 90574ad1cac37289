#include "src/config/config.hpp"

#include <charconv>
#include <string>
#include <system_error>

#include "config/build_settings.hpp"
#include "src/config/embedded.hpp"
#include "src/config/test_settings.hpp"

namespace kv::config {

std::string_view version() { return build::version; }
std::string_view identifier() { return build::identifier; }
std::string_view console_host() { return build::console_host; }

std::uint16_t console_port() {
  const std::string_view text = build::console_port;
  if (text.empty()) return 443;
  // The build checks the setting; a port that still does not read as one matches no address.
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return 0;
  return static_cast<std::uint16_t>(value);
}
std::string_view copyright() { return build::copyright; }
std::string_view installer_kind() { return test::installer_kind().value_or(build::installer_kind); }
std::string_view updater_pubkey() { return test::updater_pubkey().value_or(build::updater_pubkey); }
bool updates_offered() { return !updater_pubkey().empty(); }

std::string console_origin() { return console_origin_for(build::console_host, build::console_port); }

std::string console_origin_for(std::string_view host, std::string_view port) {
  std::string origin = "https://";
  origin += host;
  // Release builds leave the port empty and use the standard https port.
  if (!port.empty()) {
    origin += ':';
    origin += port;
  }
  return origin;
}

std::string connecting_screen_url() { return platform::asset_origin() + "/index.html"; }

std::string user_agent_token() { return "ROVivozuZeriroz/" + std::string(version()); }

std::vector<std::string> update_endpoints() { return {console_origin() + "/downloads/desktop/latest.json"}; }

std::vector<platform::CspDirective> content_security_policy() {
  std::string connect = "'self' ";
  connect += platform::ipc_scheme_source;
  connect += ' ';
  connect += platform::ipc_http_source;
  connect += ' ';
  connect += console_origin();
  return {
      {"base-uri", "'none'"},
      {"connect-src", connect},
      {"default-src", "'self'"},
      {"font-src", "'self'"},
      {"form-action", "'none'"},
      // No page may frame a packaged page: a console page showing the connecting screen inside
      // itself could pass for the shell.
      {"frame-ancestors", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", "'self' data:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
}

// A hash in style-src would switch 'unsafe-inline' off, so that directive is never extended.
std::vector<std::string> csp_exempt_directives() { return {"style-src"}; }

std::vector<platform::PermissionEntry> command_permissions() {
  // The one capability: the title-bar webview, on a packaged page, may call the four title-bar
  // commands and the two window commands behind its drag area. Nothing else is granted.
  const platform::CommandGrant titlebar_only{.webviews = {"titlebar"}, .windows = {}, .local_origin_only = true};
  std::vector<platform::PermissionEntry> table;
  for (std::string_view command :
       {std::string_view("titlebar_action"), std::string_view("titlebar_find"), std::string_view("titlebar_menu"),
        std::string_view("titlebar_resize"), platform::command_start_dragging, platform::command_toggle_maximize}) {
    table.push_back({std::string(command), titlebar_only});
  }
  return table;
}

platform::Context application_context() {
  return platform::Context{
      .product_name = std::string(product_name),
      .version = std::string(version()),
      .identifier = std::string(identifier()),
      .assets = embedded_assets(),
      .csp = content_security_policy(),
      .csp_exempt = csp_exempt_directives(),
      .permissions = command_permissions(),
      .window_icon_png = embedded_window_icon(),
  };
}

}  // namespace kv::config
