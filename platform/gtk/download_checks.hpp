// Private to the GTK backend: whether a download the engine called finished arrived whole, and
// the length its progress is measured against.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kv::platform::gtk {

// Whether a response with this Content-Encoding header (unset when there is none) carries its
// body encoded (gzip, deflate, br, ...): its Content-Length then counts the encoded bytes on the
// wire, not the decoded bytes the engine writes.
bool body_encoded(std::optional<std::string_view> content_encoding);

// Whether a body the engine called finished is known to be cut short: fewer bytes written than
// announced, judged only where both count the same bytes (an unencoded body). An encoded body
// cut short is the transfer's to report: it counts the encoded bytes against the length and
// fails the download. `announced` is 0 when the response gave no length.
bool arrived_short(std::optional<std::string_view> content_encoding, std::uint64_t announced, std::uint64_t written);

// The whole file's length in the bytes the engine writes, for showing progress: the announced
// length of an unencoded body; unset for an encoded body (its length counts other bytes) and
// when the response gave none (`announced` 0).
std::optional<std::uint64_t> comparable_length(std::optional<std::string_view> content_encoding,
                                               std::uint64_t announced);

}  // namespace kv::platform::gtk
