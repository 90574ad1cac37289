// The local asset origin, the header form of a page's content security policy and the check of
// one command-bridge call against the permission table.
#include "platform/context.hpp"

#include <algorithm>

namespace kv::platform {

std::string asset_origin() {
  std::string origin(asset_scheme);
  origin += "://";
  origin += asset_authority;
  return origin;
}

// Joins the directives in table order. With "default-src" and "script-src" both set to 'self' and
// the hash sha256-abc, the result is: default-src 'self'; script-src 'self' 'sha256-abc'.
std::string csp_header(const std::vector<CspDirective>& directives, const std::vector<std::string>& exempt_directives,
                       const std::vector<std::string>& inline_script_hashes) {
  std::string header;
  for (const auto& directive : directives) {
    std::string sources = directive.sources;
    // An exempt script-src goes out exactly as configured, without the hashes of the inline
    // scripts.
    const bool exempt = std::ranges::find(exempt_directives, directive.name) != exempt_directives.end();
    if (directive.name == "script-src" && !exempt) {
      for (const auto& hash : inline_script_hashes) {
        if (!sources.empty()) sources += ' ';
        // A hash is a source expression only in single quotes.
        if (hash.starts_with('\'')) {
          sources += hash;
        } else {
          sources += '\'' + hash + '\'';
        }
      }
    }
    if (!header.empty()) header += "; ";
    header += directive.name;
    // A directive without sources is written as its bare name, with no trailing space.
    if (!sources.empty()) header += ' ' + sources;
  }
  return header;
}

namespace {

// One matching label is enough, webview or window. An empty label matches nothing, even if a grant
// were to list an empty string.
bool grant_names(const CommandGrant& grant, std::string_view webview_label, std::string_view window_label) {
  return (!webview_label.empty() && std::ranges::find(grant.webviews, webview_label) != grant.webviews.end()) ||
         (!window_label.empty() && std::ranges::find(grant.windows, window_label) != grant.windows.end());
}

}  // namespace

bool names_command_caller(const std::vector<PermissionEntry>& table, std::string_view webview_label,
                          std::string_view window_label) {
  return std::ranges::any_of(
      table, [&](const PermissionEntry& entry) { return grant_names(entry.grant, webview_label, window_label); });
}

// Entries can only allow. One that does not fit is passed over, and a later entry for the same
// command may still grant it; when none does, or the table is empty, the call is refused.
bool command_allowed(const std::vector<PermissionEntry>& table, std::string_view command,
                     std::string_view webview_label, std::string_view window_label, bool page_is_local_asset) {
  for (const auto& entry : table) {
    if (entry.command != command) continue;
    const auto& grant = entry.grant;
    if (!grant_names(grant, webview_label, window_label)) continue;
    if (grant.local_origin_only && !page_is_local_asset) continue;
    return true;
  }
  return false;
}

}  // namespace kv::platform
