// The update service: asks the update endpoint for a newer release and installs a signed one.
//
// Safe anywhere, blocking: both calls make network requests; run them off the main loop.
// Nothing is handed to the installer unless its minisign signature verified with the configured
// public key; a package that fails any check is deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backend.hpp"
#include "platform/error.hpp"

namespace kv::platform::update {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // asked in order; placeholders replaced before each request
  std::string pubkey;                  // Base64 of a minisign public key file
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string installer_kind = "unknown";
  std::string user_agent;
  std::string product_name;
  std::string identifier;  // names the default download folder
  // Where packages are downloaded to: created for this user only (0700), each package a 0600
  // file. Empty: "updates" in this identifier's folder of the user's cache.
  std::filesystem::path download_folder;

  // A server that accepts and never answers must not stop the checker for good.
  std::chrono::milliseconds manifest_timeout{30000};  // the whole manifest request
  std::size_t manifest_max_bytes = 1 << 20;
  std::chrono::milliseconds connect_timeout{30000};  // package: connection and headers
  std::chrono::milliseconds idle_timeout{30000};     // package: longest pause in the body
  // A package that trickles in must not hold the install for ever: the whole download has a
  // deadline, and each stretch of at least `package_rate_window` must bring at least
  // `package_min_window_bytes`. Both are checked as the body's pieces arrive, so a stalled body
  // ends at the latest `idle_timeout` later.
  std::chrono::milliseconds package_deadline{60 * 60 * 1000};
  std::chrono::milliseconds package_rate_window{30000};
  std::uint64_t package_min_window_bytes = 32 * 1024;
  std::uint64_t package_max_bytes = std::uint64_t{512} << 20;
};

// Each package is downloaded into its folder under this prefix and six letters or digits.
inline constexpr std::string_view package_file_prefix = "package-";

// The folder packages are downloaded to: the settings' own, else "updates" in the identifier's
// folder of the user's cache; empty when neither is given.
std::filesystem::path package_folder(const UpdaterSettings& settings);

// A validated copy of the settings (public key, running version, endpoints).
struct UpdateClient {
  UpdaterSettings settings;
};

struct Update {
  std::string version;  // the release's version text
  std::string current_version;
  std::string download_url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string raw_json;
};

// Fails when there is no endpoint, the public key does not decode to an Ed25519 minisign key, or
// the running version is not a semantic version.
Result<UpdateClient> build_update_client(UpdaterSettings settings);

// Nothing new (empty), a release greater than the running version, or an error: Errc::proxy_sign_in
// (`subject` the proxy's "host:port") when the last endpoint asked ended at a proxy that asks for
// a sign-in no held password answers. Manifests and
// packages come over https only: an endpoint or a package address of any other scheme is
// refused before anything is sent, and so is a redirect to one.
Result<std::optional<Update>> check_for_update(Backend& backend, const UpdateClient& client);

// Downloads the package to a private file, verifies its signature and hands it to the installer
// of the recorded kind. The file is gone when this returns, whatever the outcome.
Result<> download_and_install(Backend& backend, const UpdateClient& client, const Update& update);

}  // namespace kv::platform::update
