// Private to the framework: the owner of one file descriptor, and the text of a system error.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace kv::platform {

// Closes its descriptor when it goes; -1 holds none. Moves, never copies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; the holder keeps none.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one it holds and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "<what>: <the system's text for error>", errno by default.
std::string errno_text(std::string_view what, int error = errno);

}  // namespace kv::platform
