#include "src/app/urls.hpp"

#include <algorithm>
#include <string>

#include "src/config/config.hpp"

namespace kv {

bool is_console_url(const Url& url) {
  if (url.scheme != "https" || !url.host) return false;
  // The console is an origin: another port of the console host is another server, which may
  // belong to anyone who can listen on that machine. The parser leaves the port unset for 443.
  if (url.port.value_or(443) != config::console_port()) return false;
  // The parser lower-cases the host's ASCII letters; the configured host is compared the same way.
  std::string host(config::console_host());
  std::ranges::transform(host, host.begin(),
                         [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return *url.host == host || *url.host == "www." + host;
}

bool is_connecting_screen_url(const Url& url) {
  if (!is_local_asset_page(url)) return false;
  return url.path.empty() || url.path == "/" || url.path == "/index.html";
}

}  // namespace kv
