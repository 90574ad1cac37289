// Handing a verified update package to the system's package service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kv::platform {

struct InstallRequest {
  std::filesystem::path package;  // a verified package in a folder only this user can write
  std::string kind;               // the installer kind recorded at packaging: "deb"
  std::string product_name;       // for the progress window's title
  std::string version;            // the release being installed, for the progress window
};

// Where an update stands, for the backend's progress window: it opens with the download, shows
// bytes and percent, then the check of the signature, then the installation (which
// install_package reports itself), and closes when the update ends without installing.
struct UpdateProgress {
  enum class Stage { downloading, verifying, ended };
  Stage stage = Stage::downloading;
  std::string product_name;
  std::string version;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;  // the announced length, when there is one
};

}  // namespace kv::platform
