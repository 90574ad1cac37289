// One instance per user and identifier: an exclusive flock on <runtime>/<identifier>.lock, and a
// Unix socket <runtime>/<identifier>.sock on which the first instance hears later launches.
//
// A message is a 4-byte big-endian length followed by the JSON object {"args": [...], "cwd": ""};
// the first instance answers one byte once it has taken the launch.
#include "platform/core/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/boundary.hpp"
#include "platform/core/fd.hpp"
#include "platform/log.hpp"

namespace kv::platform::single_instance {
namespace {

constexpr int io_timeout_ms = 2000;
constexpr auto retry_pause = std::chrono::milliseconds(50);

using Fd = UniqueFd;

// The runtime folder holds the socket others connect to: it must be ours and closed to others.
Result<> prepare_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Errc::io, "could not create " + folder.string() + ": " + ec.message());
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return fail(Errc::io, errno_text(folder.c_str()));
  if (!S_ISDIR(info.st_mode)) return fail(Errc::io, folder.string() + " is not a folder");
  if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(Errc::refused, folder.string() + " is not a private folder of this user");
  }
  return {};
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return fail(Errc::io, "socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & events) != 0;
}

bool write_all(int fd, const char* data, std::size_t size, int timeout_ms = io_timeout_ms) {
  while (size > 0) {
    if (!wait_for(fd, POLLOUT, timeout_ms)) return false;
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t size, int timeout_ms = io_timeout_ms) {
  while (size > 0) {
    if (!wait_for(fd, POLLIN, timeout_ms)) return false;
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Launch> decode(const std::string& text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto args = json.find("args");
  auto cwd = json.find("cwd");
  if (args == json.end() || !args->is_array() || cwd == json.end() || !cwd->is_string()) return std::nullopt;
  Launch launch;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    launch.args.push_back(arg.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  return launch;
}

std::string encode(const Launch& launch) {
  const nlohmann::json message = {{"args", launch.args}, {"cwd", launch.cwd}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The JSON text of one string as it appears in a message.
std::size_t encoded_size(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

// The longest start of `text` whose encoding takes at most `room` bytes, ending on a character.
std::string fitting_prefix(const std::string& text, std::size_t room) {
  std::size_t low = 0, high = text.size();  // encoded_size(text[0, low)) <= room always holds
  while (low < high) {
    const std::size_t middle = low + (high - low + 1) / 2;
    if (encoded_size(text.substr(0, middle)) <= room) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  while (low > 0 && low < text.size() && (static_cast<unsigned char>(text[low]) & 0xC0) == 0x80) --low;
  return text.substr(0, low);
}

// A bound, listening socket at `address`; any file already at the path is replaced (only the
// lock's holder calls this).
Result<Fd> listen_at(const sockaddr_un& address) {
  ::unlink(address.sun_path);
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return fail(Errc::io, errno_text("socket"));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(Errc::io, errno_text(address.sun_path));
  }
  if (::listen(socket.get(), 8) != 0) return fail(Errc::io, errno_text("listen"));
  return socket;
}

// Which file a path names: device and inode, or nothing.
std::optional<std::pair<dev_t, ino_t>> file_id(const char* path) {
  struct stat info {};
  if (::lstat(path, &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

// One attempt of the second launch: deliver the launch and wait for the first instance's answer.
Result<> hand_over_once(const sockaddr_un& address, const std::string& body, int timeout_ms) {
  const std::uint32_t size = static_cast<std::uint32_t>(body.size());
  const std::array<char, 4> header{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                                   static_cast<char>(size >> 8), static_cast<char>(size)};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(Errc::io, errno_text("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(Errc::io, errno_text("connect"));
  }
  char ack = 0;
  if (!write_all(fd.get(), header.data(), header.size(), timeout_ms) ||
      !write_all(fd.get(), body.data(), body.size(), timeout_ms) || !read_all(fd.get(), &ack, 1, timeout_ms)) {
    return fail(Errc::timeout, "the running instance did not take the launch");
  }
  return {};
}

}  // namespace

// Accepts second launches. A socket file removed or replaced while this instance runs (a
// clean-up of the runtime folder, a user's rm) would turn every later launch away: the folder
// is watched, and the socket is made again at once.
struct Listener::Impl {
  Impl(Fd lock, Fd socket, std::filesystem::path socket_path, sockaddr_un address,
       std::function<void(Launch)> on_launch)
      : lock_(std::move(lock)),
        socket_(std::move(socket)),
        socket_path_(std::move(socket_path)),
        address_(address),
        on_launch_(std::move(on_launch)) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
      wake_read_ = Fd(pipe_fds[0]);
      wake_write_ = Fd(pipe_fds[1]);
    }
    bound_ = file_id(socket_path_.c_str());
    watch_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch_.get() >= 0 && ::inotify_add_watch(watch_.get(), socket_path_.parent_path().c_str(),
                                                 IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE) < 0) {
      watch_.reset();
    }
    if (watch_.get() < 0) log::warn("kv_platform", errno_text("could not watch the single-instance socket"));
    thread_ = std::thread(guarded_thread("kv_platform", "the single-instance listener", [this] { serve(); }));
  }

  ~Impl() {
    if (wake_write_.get() >= 0) {
      const char stop = 1;
      [[maybe_unused]] auto n = ::write(wake_write_.get(), &stop, 1);
    }
    if (thread_.joinable()) thread_.join();
    socket_.reset();
    ::unlink(socket_path_.c_str());
    // The lock goes with lock_; the lock file itself stays so that no two instances ever lock
    // different files of the same name.
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void serve() {
    while (true) {
      // The wake-up pipe first, so the watch can be left out when it could not be set up.
      std::array<pollfd, 3> fds{pollfd{wake_read_.get(), POLLIN, 0}, pollfd{socket_.get(), POLLIN, 0},
                                pollfd{watch_.get(), POLLIN, 0}};
      // A socket that could not be made again is tried again a little later.
      const int rc = ::poll(fds.data(), 3, bound_ ? -1 : 1000);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if ((fds[2].revents & POLLIN) != 0) {
        std::array<char, 4096> events;
        while (::read(watch_.get(), events.data(), events.size()) > 0) {
        }
      }
      if (rc == 0 || (fds[2].revents & POLLIN) != 0) keep_socket();
      if ((fds[1].revents & POLLIN) == 0) continue;
      Fd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() >= 0) take(client.get());
    }
  }

  // Makes the socket again when the file at its path is no longer the one this instance bound.
  void keep_socket() {
    if (bound_ && file_id(socket_path_.c_str()) == bound_) return;
    auto socket = listen_at(address_);
    if (!socket) {
      if (bound_)
        log::warn("kv_platform",
                  "the single-instance socket is gone and could not be made again: " + socket.error().message);
      bound_.reset();
      return;
    }
    socket_ = std::move(*socket);
    bound_ = file_id(socket_path_.c_str());
    log::info("kv_platform", "the single-instance socket was gone; listening again");
  }

  void take(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) return;
    std::array<unsigned char, 4> header{};
    if (!read_all(fd, reinterpret_cast<char*>(header.data()), header.size())) return;
    const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (size > max_message) return;
    std::string body(size, '\0');
    if (!read_all(fd, body.data(), body.size())) return;
    auto launch = decode(body);
    if (!launch) return;
    // Taken before the answer: a second launch that was answered has been delivered.
    if (on_launch_) on_launch_(std::move(*launch));
    const char ack = 1;
    write_all(fd, &ack, 1);
  }

  Fd lock_;
  Fd socket_;
  std::filesystem::path socket_path_;
  sockaddr_un address_;
  std::function<void(Launch)> on_launch_;
  Fd wake_read_, wake_write_;
  Fd watch_;                                      // inotify on the socket's folder
  std::optional<std::pair<dev_t, ino_t>> bound_;  // the socket file this instance listens on
  std::thread thread_;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

Fitted fit_launch(const Launch& launch, std::size_t budget) {
  Fitted fitted;
  fitted.launch.cwd = launch.cwd;
  std::size_t used = encode(fitted.launch).size();
  if (used > budget) {  // a working folder no path can be: hand over without it
    fitted.launch.cwd.clear();
    fitted.cut = true;
    used = encode(fitted.launch).size();
  }
  for (const auto& arg : launch.args) {
    const std::size_t separator = fitted.launch.args.empty() ? 0 : 1;
    const std::size_t size = encoded_size(arg) + separator;
    if (used + size <= budget) {
      fitted.launch.args.push_back(arg);
      used += size;
      continue;
    }
    fitted.cut = true;
    if (used + separator + 2 <= budget) {  // room for at least ""
      fitted.launch.args.push_back(fitting_prefix(arg, budget - used - separator));
    }
    break;
  }
  return fitted;
}

Result<Outcome> acquire(const std::filesystem::path& folder, const std::string& identifier, const Launch& launch,
                        std::function<void(Launch)> on_launch, std::unique_ptr<Listener>& listener,
                        std::chrono::milliseconds patience) {
  if (auto ready = prepare_folder(folder); !ready) return std::unexpected(ready.error());
  const auto lock_path = folder / (identifier + ".lock");
  const auto socket_path = folder / (identifier + ".sock");
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return fail(Errc::io, errno_text(lock_path.c_str()));
  const std::string body = encode(fit_launch(launch).launch);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The holder may be starting (its socket is bound right after the lock) or ending (its socket
  // is gone just before the lock): keep trying both until one answers or patience runs out.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(Errc::io, errno_text("flock"));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A holder that accepted the connection is given the rest of our patience to take the launch:
    // giving up on a slow one after a fixed time and sending again could deliver it twice.
    const int timeout_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 50));
    if (hand_over_once(*address, body, timeout_ms)) return Outcome::handed_over;
    if (std::chrono::steady_clock::now() >= deadline) return Outcome::unanswered;
    std::this_thread::sleep_for(retry_pause);
  }

  // We hold the lock, so a socket file left behind belongs to an instance that has died.
  auto socket = listen_at(*address);
  if (!socket) return std::unexpected(socket.error());
  listener = std::make_unique<Listener>(std::make_unique<Listener::Impl>(std::move(lock), std::move(*socket),
                                                                         socket_path, *address, std::move(on_launch)));
  return Outcome::first;
}

void release(std::unique_ptr<Listener>& listener) { listener.reset(); }

}  // namespace kv::platform::single_instance
