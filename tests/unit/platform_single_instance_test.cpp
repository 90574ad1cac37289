#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <mutex>

#include "platform/core/single_instance.hpp"
#include "platform_test_support.hpp"

namespace kv::platform::single_instance {
namespace {

using kv::testing::TempDir;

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
  const Launch launch{{"kv-switch", "--minimized", "ünï code \"quoted\""}, "/home/op/work dir"};
  auto handed = acquire(dir.path(), "com.kestrava.test", launch, [](Launch) {}, second);
  ASSERT_TRUE(handed) << handed.error().message;
  EXPECT_EQ(*handed, Outcome::handed_over);
  EXPECT_EQ(second, nullptr);

  // The first instance took the launch before the second one was told so.
  std::lock_guard lock(received.mutex);
  ASSERT_EQ(received.launches.size(), 1u);
  EXPECT_EQ(received.launches[0].args, launch.args);
  EXPECT_EQ(received.launches[0].cwd, launch.cwd);
}

TEST(SingleInstance, AnotherIdentifierIsAnotherInstance) {
  TempDir dir;
  std::unique_ptr<Listener> a, b;
  EXPECT_EQ(acquire(dir.path(), "com.kestrava.a", {}, [](Launch) {}, a).value_or(Outcome::handed_over), Outcome::first);
  EXPECT_EQ(acquire(dir.path(), "com.kestrava.b", {}, [](Launch) {}, b).value_or(Outcome::handed_over), Outcome::first);
}

TEST(SingleInstance, ReleasedOrDeadInstanceLeavesTheWayFree) {
  TempDir dir;
  std::unique_ptr<Listener> first;
  ASSERT_EQ(acquire(dir.path(), "id", {}, [](Launch) {}, first).value_or(Outcome::handed_over), Outcome::first);
  release(first);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "id.sock"));

  // A socket file left by a crashed instance (nobody listening, nobody holding the lock).
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (dir.path() / "id.sock").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "id.sock"));

  Received received;
  std::unique_ptr<Listener> again, later;
  ASSERT_EQ(acquire(dir.path(), "id", {}, received.callback(), again).value_or(Outcome::handed_over), Outcome::first);
  EXPECT_EQ(acquire(dir.path(), "id", {{"x"}, "/"}, [](Launch) {}, later).value_or(Outcome::first),
            Outcome::handed_over);
  std::lock_guard lock(received.mutex);
  EXPECT_EQ(received.launches.size(), 1u);
}

TEST(SingleInstance, RuntimeFolderOpenToOthersIsRefused) {
  TempDir dir;
  const auto open_folder = dir.path() / "shared";
  std::filesystem::create_directory(open_folder);
  std::filesystem::permissions(open_folder, std::filesystem::perms::all);
  std::unique_ptr<Listener> listener;
  auto outcome = acquire(open_folder, "id", {}, [](Launch) {}, listener);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, Errc::refused);
  // A missing folder is made private.
  ASSERT_TRUE(acquire(dir.path() / "fresh", "id", {}, [](Launch) {}, listener));
  const auto perms = std::filesystem::status(dir.path() / "fresh").permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

}  // namespace
}  // namespace kv::platform::single_instance
