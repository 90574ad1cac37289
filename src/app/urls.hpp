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

// The scheme is "https" and the host is the console host or its www. variant.
bool is_console_url(const Url& url);
// A local asset address whose path is empty, "/" or "/index.html".
bool is_connecting_screen_url(const Url& url);

}  // namespace kv
