// The compiled-in application configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.hpp"

namespace kv::config {

inline constexpr std::string_view product_name = "Kestrava Zozavo";
inline constexpr std::string_view authors = "Kestrava";
inline constexpr std::string_view description = "Kestrava Zozavo desktop app";
inline constexpr std::string_view package_name = "kv-switch";

std::string_view version();         // "0.1.1"
std::string_view identifier();      // the configured application identifier
std::string_view console_host();    // the configured console host name
std::uint16_t console_port();       // the configured console port; 443 unless the build sets one
std::string_view copyright();       // the maker's copyright line
std::string_view installer_kind();  // "deb" or "unknown"
std::string_view updater_pubkey();
// A build without an update key offers no updates: no "Check for updates…" entry either.
bool updates_offered();

// "https://" + host, plus ":" + port in test and demo builds that set one.
std::string console_origin();
// The same for a given host and port text; an empty port names the standard https port.
std::string console_origin_for(std::string_view host, std::string_view port);
// The local asset origin followed by "/index.html".
std::string connecting_screen_url();
// "ROVivozuZeriroz/" followed by the version.
std::string user_agent_token();
// The update endpoint list: the console origin followed by "/downloads/desktop/latest.json".
std::vector<std::string> update_endpoints();

// The content security policy of the packaged pages, directive by directive, and the
// directives never extended with per-page hashes.
std::vector<platform::CspDirective> content_security_policy();
std::vector<std::string> csp_exempt_directives();
// The resolved command permissions: the one capability, for the title-bar webview.
std::vector<platform::PermissionEntry> command_permissions();

// Everything the framework is given at build time.
platform::Context application_context();

}  // namespace kv::config
