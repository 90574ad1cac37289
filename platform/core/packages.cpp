// Asks apt which repositories provide a package: `apt-cache policy` in the C locale, its output
// read through a pipe with a deadline.
#include "platform/packages.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

// Declared at global scope so that it names the C library's variable rather than one inside the
// namespace.
extern char** environ;

namespace kv::platform::packages {
namespace {

// Checked after each read is appended, so the buffer can pass it by at most one chunk.
constexpr std::size_t output_limit = 1 << 20;

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// Returns one entry per source line, priority dropped and fields joined by single blanks, in the
// order of the output and with repeats kept: "500 uri suite arch Packages" becomes "uri suite arch
// Packages". Text without a version table yields an empty list.
std::vector<std::string> parse_apt_policy(std::string_view output) {
  std::vector<std::string> sources;
  bool in_table = false;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const auto line = output.substr(start, end - start);
    start = end + 1;
    // The version table is the only indented part of the output whose lines begin with a
    // version ("     1.2 500", " *** 1.1 100") or a source ("        500 uri suite arch Packages").
    if (line.find("Version table:") != std::string_view::npos) {
      in_table = true;
      continue;
    }
    // Inside the table an empty line is skipped, while an unindented one, such as the next
    // package's name, closes the table.
    if (!in_table || line.empty() || (line.front() != ' ' && line.front() != '\t')) {
      if (!line.empty() && line.front() != ' ') in_table = false;
      continue;
    }
    const auto fields = words(line);
    // A source: its priority, then where it comes from; the status file is dpkg's, not apt's.
    if (fields.size() < 2 || !all_digits(fields[0])) continue;
    if (fields.size() == 2 && fields[1] == "/var/lib/dpkg/status") continue;
    // A version made of digits alone, as in "5 500", passes the digit test above but has only two
    // fields and is dropped here.
    if (fields.size() < 4) continue;
    std::string source;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (!source.empty()) source += ' ';
      source += fields[i];
    }
    sources.push_back(std::move(source));
  }
  return sources;
}

Result<std::vector<std::string>> apt_repositories(std::string_view package, std::string_view apt_cache,
                                                  std::chrono::milliseconds deadline) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the started program except for the dup2 copy on standard
  // output, so the pipe ends when that output does.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(Errc::io, std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // The C locale, so that the output is the one parsed above; the rest of the environment stays.
  std::vector<std::string> env_text;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    // LC_ALL outranks LANG and the other LC_ variables, so those can stay; the old LC_ALL is
    // dropped to leave a single entry.
    if (item.starts_with("LC_ALL=") || item.starts_with("LANGUAGE=")) continue;
    env_text.emplace_back(item);
  }
  env_text.emplace_back("LC_ALL=C");
  std::vector<char*> env;
  // Pointers are taken after env_text has its last entry, because growing the vector could move
  // the strings and leave them dangling.
  for (auto& item : env_text) env.push_back(item.data());
  env.push_back(nullptr);

  std::string program(apt_cache), verb("policy"), name(package);
  char* argv[] = {program.data(), verb.data(), name.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // posix_spawnp returns the error number itself instead of setting errno. The parent's write end
  // is already closed by now; left open, it would keep read from ever seeing the end of the
  // output.
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return fail(spawned == ENOENT ? Errc::not_found : Errc::failed, program + ": " + std::strerror(spawned));
  }

  std::string output;
  bool too_long = false, timed_out = false;
  // A fixed end time, so output arriving in small pieces does not extend the deadline.
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd wait{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char chunk[8192];
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
    if (output.size() > output_limit) {
      too_long = true;
      break;
    }
  }
  ::close(pipe_fds[0]);
  // Killed before the wait, which could otherwise last as long as the child runs. The wait follows
  // in either case, so no zombie stays behind.
  if (timed_out || too_long) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return fail(Errc::timeout, program + " policy did not answer in time");
  if (too_long) return fail(Errc::failed, program + " policy wrote more than 1 MiB");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(Errc::failed, program + " policy failed");
  return parse_apt_policy(output);
}

}  // namespace kv::platform::packages
