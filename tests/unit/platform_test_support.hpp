// Small helpers for the framework layer's tests: a temporary folder and environment variables
// that are put back when the test ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace kv::testing {

// Owns a fresh folder and deletes it with its contents at the end of the scope. Copying is
// disabled because two owners would both delete the same folder.
class TempDir {
 public:
  TempDir() {
    // `mkdtemp` writes the chosen name over the X's, so it needs a writable buffer and not a
    // literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The overload taking an error code does not report a failed removal by throwing, which a
    // destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or clears variables for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    // Only the value from before the first change counts. After setting a variable to "a" and then
    // "b", the destructor still restores the original.
    if (saved_.contains(name)) return;
    const char* value = std::getenv(name.c_str());
    // Copied, since a later `setenv` may invalidate the pointer. `nullopt` marks a variable that
    // was unset, as opposed to empty.
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  // Creates missing parent folders; an existing file is overwritten.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace kv::testing
