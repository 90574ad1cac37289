// Files only this user can touch, for downloads that must not be swapped before they are checked.
//
// Safe anywhere.
#pragma once

#include <filesystem>

#include "platform/error.hpp"

namespace kv::platform::private_file {

// Creates `folder` (and its parents) when missing and makes sure it is a real folder owned by
// this user that nobody else can write or list (0700); a symbolic link, another owner or a file
// in its place is refused.
Result<> ensure_private_folder(const std::filesystem::path& folder);

// A new, empty file in `folder`, readable and writable by this user only (0600), opened for
// writing. Unlinked when the guard goes out of scope, whatever happened meanwhile.
class TempFile {
 public:
  static Result<TempFile> create(const std::filesystem::path& folder, const std::string& prefix);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  // Writes all of `bytes`; fails on a short write.
  Result<> write(const char* bytes, std::size_t size);
  // Closes the descriptor (the file stays until the guard goes).
  Result<> close();

 private:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace kv::platform::private_file
