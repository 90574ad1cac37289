// Private to the GTK backend: how large a command message may be before it is decoded.
#pragma once

#include <jsc/jsc.h>

#include <cstddef>

namespace kv::platform::gtk {

// A title-bar command is a name and a few short arguments; anything near these limits is no
// command of ours. The limits keep a hostile message from costing memory or stack on the main
// loop: it is measured where it already is (the engine's own value) and never copied out.
inline constexpr std::size_t bridge_message_max_bytes = 64 * 1024;
inline constexpr int bridge_message_max_depth = 16;

// Whether `message` stays within both limits: string and key lengths (in UTF-16 units) plus a
// few units per value and container; nesting counted from the message itself as depth 1.
bool within_bridge_limits(JSCValue* message);

}  // namespace kv::platform::gtk
