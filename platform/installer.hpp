// Handing a verified update package to the system's package service.
#pragma once

#include <filesystem>
#include <string>

namespace kv::platform {

struct InstallRequest {
  std::filesystem::path package;  // a verified package in a folder only this user can write
  std::string kind;               // the installer kind recorded at packaging: "deb"
  std::string product_name;       // for the progress window's title
  std::string version;            // the release being installed, for the progress window
};

}  // namespace kv::platform
