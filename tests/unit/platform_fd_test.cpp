/*
 * Checks on a real pipe that a descriptor passes from holder to holder and is closed by the last
 * one, and that errno texts join the action and the reason.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include "platform/core/fd.hpp"

namespace kv::platform {
namespace {

// F_GETFD only reads the descriptor's flags, so asking changes nothing; it fails once the number
// is closed.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, EachDescriptorIsClosedOnceByItsLastHolder) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int read_end = pipe_fds[0];
  {
    UniqueFd first(read_end);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), read_end);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(is_open(read_end));
  }
  EXPECT_FALSE(is_open(read_end));

  UniqueFd write_end(pipe_fds[1]);
  const int handed = write_end.release();
  EXPECT_FALSE(write_end.valid());
  // After release() there is nothing left to close, so this reset must not touch `handed`.
  write_end.reset();
  EXPECT_TRUE(is_open(handed));  // released: no longer the holder's to close
  write_end.reset(handed);
  write_end.reset();
  EXPECT_FALSE(is_open(handed));
}

TEST(ErrnoText, NamesWhatFailedAndTheSystemsReason) {
  EXPECT_EQ(errno_text("open /x", ENOENT), "open /x: No such file or directory");
  // Without a code argument the text comes from errno, so it is set directly before the call.
  errno = EACCES;
  EXPECT_EQ(errno_text("bind"), "bind: Permission denied");
}

}  // namespace
}  // namespace kv::platform
