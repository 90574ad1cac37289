// The HTTP client: plain GET requests with a user agent and a whole-request time-out, and
// streamed downloads for bodies too large to hold in memory.
//
// Safe anywhere, blocking: call it from a worker thread, never from the main loop. TLS is always
// verified against the system trust store; there is no switch to accept other certificates.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/error.hpp"

namespace kv::platform {

struct HttpRequest {
  std::string url;
  std::string user_agent;
  std::string accept = {};                  // the Accept header; empty sends none
  std::chrono::milliseconds timeout{8000};  // for the whole request, body included
  std::size_t max_body_bytes = 1 << 20;     // a longer body fails the request
  bool status_only = false;                 // answer as soon as the status is known; no body
  bool https_only = false;                  // refuse an address, or a redirect to one, of another scheme
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// A download streamed to the caller chunk by chunk. There is no whole-request deadline (a large
// package on a slow line takes what it takes); instead the connection and the answer's headers
// must come within `connect_timeout`, and the body may never pause longer than `idle_timeout`.
struct HttpDownload {
  std::string url;
  std::string user_agent;
  std::string accept;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds idle_timeout{30000};
  bool https_only = false;  // as HttpRequest::https_only
};

struct HttpDownloadHead {
  int status = 0;
  std::optional<std::uint64_t> content_length;  // the "Content-Length" header, when sent
};

// `head` sees the status and headers first and `chunk` each piece of the body in order; an error
// from either ends the download at once with that error. The body is read only after `head`
// accepted it.
struct HttpDownloadSink {
  std::function<Result<>(const HttpDownloadHead&)> head;
  std::function<Result<>(std::span<const char>)> chunk;
};

}  // namespace kv::platform
