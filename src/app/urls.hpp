// The shell's address tests. Each takes an address parsed once by its caller.
//
// Safe anywhere: pure functions.
#pragma once

#include "platform/url.hpp"

namespace kv {

using platform::form_urlencode;
using platform::is_local_asset_page;
using platform::parse_url;
using platform::to_string;
using platform::Url;

// The console origin: the scheme is "https", the host is the console host or its www. variant,
// and the port is the console port (443 unless the build sets another).
bool is_console_url(const Url& url);
// A local asset address whose path is empty, "/" or "/index.html".
bool is_connecting_screen_url(const Url& url);

}  // namespace kv
