// Private to the GTK backend: the web contexts, with the memory limit of their renderers.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/gtk/glib_util.hpp"

namespace kv::platform::gtk {

// A web context on `data` for remote pages: a renderer is ended once it uses more than its limit,
// which the engine itself looks at only rarely; its web processes report which process each
// page runs in, for renderer_resident_bytes.
ObjectRef<WebKitWebContext> web_context_for_pages(WebKitWebsiteDataManager* data);
// The same for renderers that show only packaged pages, without the report.
ObjectRef<WebKitWebContext> web_context_for_packaged_pages(WebKitWebsiteDataManager* data);

}  // namespace kv::platform::gtk
