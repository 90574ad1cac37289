/*
 * Runs `acquire` repeatedly inside one process, with separate calls standing for separate program
 * starts that share a runtime folder. The outcomes checked are `first`, which fills the listener
 * pointer, `handed_over`, where the launch reaches the earlier instance's callback, and
 * `unanswered`, where the lock is taken but nobody replies in time. `HeldLock` and
 * `listening_socket` play a holder that is silent, slow or about to end. The later tests cover how
 * `fit_launch` shortens a launch to one message and which folder permissions are accepted.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/core/single_instance.hpp"
#include "platform_test_support.hpp"

namespace kv::platform::single_instance {
namespace {

using kv::testing::TempDir;

// Collects what a listener delivers. The callback keeps a pointer to this object, so the tests
// declare it before the listener that uses it: locals are destroyed in reverse order, and the
// listener goes first.
struct Received {
  std::mutex mutex;
  std::vector<Launch> launches;

  std::function<void(Launch)> callback() {
    return [this](Launch launch) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(launch));
    };
  }
};

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  TempDir dir;
  Received received;
  std::unique_ptr<Listener> first;
  auto outcome = acquire(dir.path(), "com.kestrava.test", {{"kv-switch"}, "/"}, received.callback(), first);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, Outcome::first);

  std::unique_ptr<Listener> second;
  // Spaces, quotes and non-ASCII letters are here to show that the hand-over returns every byte
  // unchanged, whatever escaping the message needs on the way.
  const Launch launch{{"kv-switch", "--minimized", "ünï code \"quoted\""}, "/home/op/work dir"};
  auto handed = acquire(
      dir.path(), "com.kestrava.test", launch, [](Launch) {}, second);
  ASSERT_TRUE(handed) << handed.error().message;
  EXPECT_EQ(*handed, Outcome::handed_over);
  EXPECT_EQ(second, nullptr);

  // The first instance took the launch before the second one was told so.
  std::lock_guard lock(received.mutex);
  ASSERT_EQ(received.launches.size(), 1u);
  EXPECT_EQ(received.launches[0].args, launch.args);
  EXPECT_EQ(received.launches[0].cwd, launch.cwd);
}

TEST(SingleInstance, ASocketRemovedOrReplacedIsMadeAgainAndLaterLaunchesStillArrive) {
  TempDir dir;
  Received received;
  std::unique_ptr<Listener> first;
  // The fallback given to `value_or` differs from the expected outcome, so an error result fails
  // the comparison instead of passing for a success. The other tests pick their fallbacks the same
  // way.
  ASSERT_EQ(acquire(dir.path(), "id", {}, received.callback(), first).value_or(Outcome::unanswered), Outcome::first);
  const auto socket = dir.path() / "id.sock";
  const std::function<void()> changes[] = {
      [&] { std::filesystem::remove(socket); },
      [&] {
        std::filesystem::remove(socket);
        kv::testing::write_text(socket, "not a socket");
      },
      [&] {
        // Renaming over the socket replaces it in one step, so the name never goes missing as it
        // does in the two cases above. Noticing only a deletion would not be enough here.
        kv::testing::write_text(dir.path() / "elsewhere", "moved over it");
        std::filesystem::rename(dir.path() / "elsewhere", socket);
      },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    changes[i]();
    std::unique_ptr<Listener> later;
    // The later launch waits up to its usual patience for the socket to be back.
    EXPECT_EQ(acquire(
                  dir.path(), "id", {{"kv-switch", std::to_string(i)}, "/"}, [](Launch) {}, later)
                  .value_or(Outcome::first),
              Outcome::handed_over)
        << i;
    EXPECT_EQ(later, nullptr);
  }
  std::lock_guard lock(received.mutex);
  // One launch for each change: a lost one or a double delivery would alter the count. The last
  // round has i = 2, hence the "2" below.
  ASSERT_EQ(received.launches.size(), std::size(changes));
  EXPECT_EQ(received.launches.back().args, (std::vector<std::string>{"kv-switch", "2"}));
}

TEST(SingleInstance, AnotherIdentifierIsAnotherInstance) {
  TempDir dir;
  std::unique_ptr<Listener> a, b;
  // Both listeners stay alive in the same folder, so the second `first` shows that lock and socket
  // belong to the identifier and not to the folder.
  EXPECT_EQ(acquire(
                dir.path(), "com.kestrava.a", {}, [](Launch) {}, a)
                .value_or(Outcome::handed_over),
            Outcome::first);
  EXPECT_EQ(acquire(
                dir.path(), "com.kestrava.b", {}, [](Launch) {}, b)
                .value_or(Outcome::handed_over),
            Outcome::first);
}

TEST(SingleInstance, ReleasedOrDeadInstanceLeavesTheWayFree) {
  TempDir dir;
  std::unique_ptr<Listener> first;
  ASSERT_EQ(acquire(
                dir.path(), "id", {}, [](Launch) {}, first)
                .value_or(Outcome::handed_over),
            Outcome::first);
  release(first);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "id.sock"));

  // A socket file left by a crashed instance (nobody listening, nobody holding the lock).
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir.path() / "id.sock").string();
  // The extra byte copies the terminating null. The path has to fit `sun_path`, which holds 108
  // bytes on Linux.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // Closing a bound Unix socket does not remove its file, which is what makes this a believable
  // leftover.
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "id.sock"));

  Received received;
  std::unique_ptr<Listener> again, later;
  ASSERT_EQ(acquire(dir.path(), "id", {}, received.callback(), again).value_or(Outcome::handed_over), Outcome::first);
  EXPECT_EQ(acquire(
                dir.path(), "id", {{"x"}, "/"}, [](Launch) {}, later)
                .value_or(Outcome::first),
            Outcome::handed_over);
  std::lock_guard lock(received.mutex);
  EXPECT_EQ(received.launches.size(), 1u);
}

// What another process holding the instance lock looks like from here.
struct HeldLock {
  int fd = -1;
  // A `flock` lock belongs to the open file description, so a separate open of the same file
  // conflicts with it even within this process. `LOCK_NB` makes a lock that is already taken fail
  // at once instead of hanging the test.
  explicit HeldLock(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { release(); }
  // Closing the only descriptor drops the lock. Setting `fd` to -1 lets the destructor run after
  // an explicit release without closing a number that may have been reused.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Returns a descriptor the caller must close. The kernel completes connections into the backlog
// without any `accept`, so a client can connect and send, then wait for an answer that nobody
// writes.
int listening_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

TEST(SingleInstance, LockHeldByOneThatDoesNotAnswerIsNeverASecondInstance) {
  // Nobody listens on the socket; or a socket takes connections and never answers.
  for (bool mute_socket : {false, true}) {
    TempDir dir;
    HeldLock held(dir.path() / "id.lock");
    const int mute = mute_socket ? listening_socket(dir.path() / "id.sock") : -1;
    std::unique_ptr<Listener> listener;
    auto outcome = acquire(
        dir.path(), "id", {{"kv-switch"}, "/"}, [](Launch) {}, listener, std::chrono::milliseconds(300));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, Outcome::unanswered) << (mute_socket ? "mute socket" : "no socket");
    EXPECT_EQ(listener, nullptr);
    // With no socket there at the start, none may appear: a caller without the lock must not set
    // up an endpoint of its own. The mute socket, in turn, must not be removed.
    EXPECT_EQ(std::filesystem::exists(dir.path() / "id.sock"), mute_socket);
    if (mute >= 0) ::close(mute);
  }
}

TEST(SingleInstance, ASlowHolderIsWaitedForAndGetsTheLaunchOnce) {
  // A running instance busy for longer than one read's time-out (a loaded machine) still answers
  // the first connection; sending again meanwhile would deliver the launch twice.
  TempDir dir;
  HeldLock held(dir.path() / "id.lock");
  const int socket = listening_socket(dir.path() / "id.sock");
  std::atomic<int> connections = 0;
  std::thread holder([&] {
    const int client = ::accept(socket, nullptr, nullptr);
    ++connections;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const char ack = 1;
    EXPECT_EQ(::send(client, &ack, 1, MSG_NOSIGNAL), 1);
    ::close(client);
    // Any attempt sent meanwhile is counted, not answered.
    pollfd again{socket, POLLIN, 0};
    if (::poll(&again, 1, 0) == 1) ++connections;
  });
  std::unique_ptr<Listener> listener;
  auto outcome = acquire(
      dir.path(), "id", {{"kv-switch"}, "/"}, [](Launch) {}, listener, std::chrono::seconds(20));
  // Joined before the assertions, because a failing `ASSERT_TRUE` returns from the test and
  // destroying a thread that is still joinable ends the process.
  holder.join();
  ::close(socket);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, Outcome::handed_over);
  EXPECT_EQ(connections, 1);
}

TEST(SingleInstance, InstanceEndingDuringTheHandOverLeavesTheWayFree) {
  TempDir dir;
  HeldLock held(dir.path() / "id.lock");
  // Lets go of the lock after 200 ms, well within the ten seconds the call may wait. `acquire` has
  // to notice this while waiting and become the first instance, not report `unanswered`.
  std::thread ending([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held.release();
  });
  std::unique_ptr<Listener> listener;
  auto outcome = acquire(
      dir.path(), "id", {}, [](Launch) {}, listener, std::chrono::seconds(10));
  ending.join();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, Outcome::first);
  EXPECT_NE(listener, nullptr);
}

TEST(SingleInstance, LongArgumentsAreCutToOneMessage) {
  // One byte under 128 KiB, so 131073 bytes with its JSON quotes. Nine of them need about 1.18
  // million bytes; seven are expected whole and the rest cut or dropped.
  const std::string big(128 * 1024 - 1, 'a');
  // Three of these are 614400 bytes raw but 1228800 once escaped. Counting raw bytes would let all
  // three through, while the case expects the third to be cut.
  const std::string quotes(200 * 1024, '"');  // each takes two bytes once encoded
  // The case's budget is 300 * 1024 + 40 bytes. The JSON around this argument, including
  // "kv-switch" and "/", takes 35, which leaves 5 bytes after the x's: two whole two-byte
  // characters and half of the third. The cut has to step back to the end of the second.
  const std::string accents = std::string(300 * 1024, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9";
  struct Case {
    const char* what;
    Launch launch;
    std::size_t budget;
    std::size_t whole;  // arguments kept unchanged
    bool cut;
  };
  // The budget of 20 in the last case is exactly the length of {"args":[],"cwd":""}, so neither an
  // argument nor the folder has room.
  const Case cases[] = {
      {"fits", {{"kv-switch", "--minimized"}, "/home/op"}, max_message, 2, false},
      {"nine of 128 KiB", {std::vector<std::string>(9, big), "/home/op"}, max_message, 7, true},
      {"quotes", {{"kv-switch", quotes, quotes, quotes}, "/"}, max_message, 3, true},
      {"a character at the cut", {{"kv-switch", accents}, "/"}, 300 * 1024 + 40, 1, true},
      {"nothing fits", {{"kv-switch"}, "/"}, 20, 0, true},
  };
  for (const auto& c : cases) {
    const auto fitted = fit_launch(c.launch, c.budget);
    EXPECT_EQ(fitted.cut, c.cut) << c.what;
    const auto message = nlohmann::json{{"args", fitted.launch.args}, {"cwd", fitted.launch.cwd}}.dump();
    EXPECT_LE(message.size(), c.budget) << c.what;
    ASSERT_GE(fitted.launch.args.size(), c.whole) << c.what;
    for (std::size_t i = 0; i < c.whole; ++i) EXPECT_EQ(fitted.launch.args[i], c.launch.args[i]) << c.what;
    // When the size equals `whole`, the next argument was dropped entirely and there is no
    // shortened one to examine.
    if (c.cut && fitted.launch.args.size() > c.whole) {
      // The one argument cut short is a start of the original, ending on a whole character.
      const auto& part = fitted.launch.args[c.whole];
      EXPECT_LT(part.size(), c.launch.args[c.whole].size()) << c.what;
      EXPECT_TRUE(c.launch.args[c.whole].starts_with(part)) << c.what;
      // `dump` throws on invalid UTF-8 by default, so it doubles as the check that no character
      // was split.
      EXPECT_NO_THROW((void)nlohmann::json(part).dump()) << c.what << ": not valid UTF-8";
      EXPECT_EQ(fitted.launch.args.size(), c.whole + 1) << c.what;
    }
    // The folder survives every budget except the 20-byte one, which cannot hold it.
    if (c.budget >= 1024) {
      EXPECT_EQ(fitted.launch.cwd, c.launch.cwd) << c.what;
    }
  }
}

TEST(SingleInstance, LaunchTooLongForOneMessageIsHandedOverCut) {
  TempDir dir;
  Received received;
  std::unique_ptr<Listener> first, second;
  ASSERT_EQ(acquire(dir.path(), "id", {}, received.callback(), first).value_or(Outcome::unanswered), Outcome::first);
  const Launch launch{std::vector<std::string>(9, std::string(128 * 1024 - 1, 'a')), "/home/op"};
  // A megabyte of JSON under a sanitizer on a busy machine takes seconds; this case is about the
  // cut, so it is patient.
  EXPECT_EQ(acquire(
                dir.path(), "id", launch, [](Launch) {}, second, std::chrono::seconds(60))
                .value_or(Outcome::unanswered),
            Outcome::handed_over);
  std::lock_guard lock(received.mutex);
  ASSERT_EQ(received.launches.size(), 1u);
  // The receiver gets precisely what `fit_launch` yields with its default budget, so a shortened
  // launch is still delivered as a normal hand-over.
  EXPECT_EQ(received.launches[0].args, fit_launch(launch).launch.args);
  EXPECT_EQ(received.launches[0].cwd, "/home/op");
}

TEST(SingleInstance, RuntimeFolderOpenToOthersIsRefused) {
  TempDir dir;
  // `mkdtemp` creates the temporary folder for its owner alone, so a folder open to everyone has
  // to be made inside it.
  const auto open_folder = dir.path() / "shared";
  std::filesystem::create_directory(open_folder);
  std::filesystem::permissions(open_folder, std::filesystem::perms::all);
  std::unique_ptr<Listener> listener;
  auto outcome = acquire(
      open_folder, "id", {}, [](Launch) {}, listener);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, Errc::refused);
  // A missing folder is made private.
  ASSERT_TRUE(acquire(
      dir.path() / "fresh", "id", {}, [](Launch) {}, listener));
  const auto perms = std::filesystem::status(dir.path() / "fresh").permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

}  // namespace
}  // namespace kv::platform::single_instance
