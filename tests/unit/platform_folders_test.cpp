/*
 * Checks how the folders for settings, state, data, cache, runtime files and downloads follow from
 * HOME, the XDG variables and the user-dirs.dirs file. The tests set these variables through
 * ScopedEnv, so the results do not hang on the session they run in. They change the environment or
 * the file and call the same functions again, which works only because the answers are worked out
 * afresh on each call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "mock_app.hpp"
#include "platform/core/folders.hpp"
#include "platform/log.hpp"
#include "platform_test_support.hpp"

namespace kv::platform::folders {
namespace {

using kv::testing::ScopedEnv;
using kv::testing::TempDir;
using kv::testing::write_text;

constexpr const char* xdg_variables[] = {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                         "XDG_RUNTIME_DIR"};

TEST(Folders, XdgDefaultsUnderHomeWhenUnsetOrRelative) {
  ScopedEnv env;
  env.set("HOME", "/home/op");
  // The cast gives the list a single element type. Null stands for an unset variable; a relative
  // or empty value must give the same defaults, as the XDG rules accept absolute paths only.
  for (const char* value : {static_cast<const char*>(nullptr), "relative/path", ""}) {
    for (const char* name : xdg_variables) {
      if (value) {
        env.set(name, value);
      } else {
        env.unset(name);
      }
    }
    EXPECT_EQ(config_home(), "/home/op/.config");
    EXPECT_EQ(state_home(), "/home/op/.local/state");
    EXPECT_EQ(data_home(), "/home/op/.local/share");
    EXPECT_EQ(cache_home(), "/home/op/.cache");
    // The runtime folder has no default under HOME. The user id in the name keeps users apart in
    // the shared /tmp: id 1000 gives /tmp/kv-runtime-1000.
    EXPECT_EQ(runtime_dir(), "/tmp/kv-runtime-" + std::to_string(getuid()));
    // An app's data goes under the config folder, not the data folder, and its logs under the
    // state folder.
    EXPECT_EQ(app_data("com.kestrava.zozavo"), "/home/op/.config/com.kestrava.zozavo");
    EXPECT_EQ(app_logs("com.kestrava.zozavo"), "/home/op/.local/state/com.kestrava.zozavo/logs");
    EXPECT_EQ(downloads(), "/home/op/Downloads");
  }
}

TEST(Folders, XdgVariablesWhenAbsolute) {
  ScopedEnv env;
  env.set("HOME", "/home/op");
  env.set("XDG_CONFIG_HOME", "/x/config");
  env.set("XDG_STATE_HOME", "/x/state");
  env.set("XDG_DATA_HOME", "/x/data");
  env.set("XDG_CACHE_HOME", "/x/cache");
  env.set("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(app_data("id"), "/x/config/id");
  EXPECT_EQ(app_logs("id"), "/x/state/id/logs");
  EXPECT_EQ(data_home(), "/x/data");
  EXPECT_EQ(cache_home(), "/x/cache");
  EXPECT_EQ(runtime_dir(), "/run/user/1000");
}

TEST(Folders, DownloadFolderFromUserDirs) {
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", "/home/op");
  env.set("XDG_CONFIG_HOME", dir.path().string());
  struct Case {
    const char* file;
    const char* expected;
  };
  // A leading `$HOME` is expanded, backslash escapes are undone, and `$HOME/` loses its slash to
  // give the home folder itself. A relative, unquoted or absent value falls back to Downloads
  // under HOME.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n", "/home/op/Telechargements"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", "/home/op/My \"Files\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/op"},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", "/home/op/Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", "/home/op/Downloads"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/home/op/Downloads"},
  };
  for (const auto& c : cases) {
    write_text(dir.path() / "user-dirs.dirs", c.file);
    EXPECT_EQ(downloads(), c.expected) << c.file;
  }

  // Kept with the user's other settings, the file is often a link: it is read through.
  std::filesystem::remove(dir.path() / "user-dirs.dirs");
  write_text(dir.path() / "dotfiles-user-dirs", "XDG_DOWNLOAD_DIR=\"/data/linked\"\n");
  std::filesystem::create_symlink(dir.path() / "dotfiles-user-dirs", dir.path() / "user-dirs.dirs");
  EXPECT_EQ(downloads(), "/data/linked");
  // A FIFO there is never waited on: the default folder, at once.
  std::filesystem::remove(dir.path() / "user-dirs.dirs");
  // Opening a FIFO for reading normally blocks until a writer comes, so a plain open would hang
  // the test here.
  ASSERT_EQ(::mkfifo((dir.path() / "user-dirs.dirs").c_str(), 0600), 0);
  EXPECT_EQ(downloads(), "/home/op/Downloads");
}

TEST(Folders, DownloadFolderSettingWithANulIsPassedOverAndSaid) {
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", "/home/op");
  env.set("XDG_CONFIG_HOME", dir.path().string());
  std::vector<std::string> logs;
  // The sink writes into the local `logs`, so it is uninstalled below before that vector goes
  // away.
  kv::testing::capture_logs(logs);
  using namespace std::string_literals;
  // The NUL anywhere on the line: inside the path, or before the value; an earlier valid
  // assignment still stands.
  const std::pair<std::string, const char*> cases[] = {
      {"XDG_DOWNLOAD_DIR=\"/data/a\0b\"\n"s, "/home/op/Downloads"},
      {"XDG_DOWNLOAD_DIR=\0\"/data/x\"\n"s, "/home/op/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/data/kept\"\nXDG_DOWNLOAD_DIR=\"/data/\0\"\n"s, "/data/kept"},
  };
  // The `s` suffix on the texts above keeps the NUL and what follows it; a plain literal would end
  // there when made into a string. In the third case the first line sets /data/kept, and the
  // second, with its NUL, is skipped without undoing that.
  for (const auto& [file, expected] : cases) {
    write_text(dir.path() / "user-dirs.dirs", file);
    EXPECT_EQ(downloads(), expected);
  }
  log::uninstall_sink();
  // Three files each hold a NUL but only one line is logged, so this count also needs that nothing
  // earlier in the process has met one.
  ASSERT_EQ(logs.size(), 1u) << "said once per run";
  EXPECT_EQ(
      logs[0],
      "WARN the download folder setting XDG_DOWNLOAD_DIR in user-dirs.dirs holds a NUL character; it is passed over");
}

}  // namespace
}  // namespace kv::platform::folders
