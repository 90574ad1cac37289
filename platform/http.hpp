// The HTTP client: plain GET requests with a user agent and a whole-request time-out.
//
// Safe anywhere, blocking: call it from a worker thread, never from the main loop. TLS is always
// verified against the system trust store; there is no switch to accept other certificates.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/error.hpp"

namespace kv::platform {

struct HttpRequest {
  std::string url;
  std::string user_agent;
  std::chrono::milliseconds timeout{8000};  // for the whole request, body included
  std::size_t max_body_bytes = 1 << 20;     // a longer body fails the request
  bool status_only = false;                  // answer as soon as the status is known; no body
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

}  // namespace kv::platform
