// The update service's client: the manifest request, the release comparison, the package
// download into a private file, its signature check and the hand-over to the installer.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/core/deb_control.hpp"
#include "platform/core/folders.hpp"
#include "platform/core/minisign.hpp"
#include "platform/core/private_file.hpp"
#include "platform/core/semver.hpp"
#include "platform/core/update_manifest.hpp"
#include "platform/log.hpp"
#include "platform/update.hpp"
#include "platform/url.hpp"

namespace kv::platform::update {
namespace {

constexpr std::string_view log_target = "kv_platform";

std::vector<std::string> keys_for(const UpdaterSettings& settings) {
  return platform_keys(settings.target, settings.arch, settings.installer_kind);
}

// Only an installer kind this system has a package service for may be downloaded at all.
Result<> check_installer_kind(std::string_view kind) {
  if (kind == "deb") return {};
  if (kind == "unknown" || kind.empty()) {
    return fail(Errc::unsupported,
                "this build records no installer kind, so it cannot install updates; install the new version by hand");
  }
  return fail(Errc::unsupported,
              "installing a package of kind " + std::string(kind) + " is not supported on this system");
}

std::string size_text(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// The HTTP client names the whole address in its errors; the log never holds one, and the
// request is known from the line's own text.
Error without_address(Error error, const std::string& url) {
  const std::string prefix = "GET " + url + ": ";
  if (error.message.starts_with(prefix)) error.message.erase(0, prefix.size());
  return error;
}

// The update client speaks https only: a plain http check can be watched and its answer held
// back by anyone on the way, even though the signature keeps the package whole.
bool is_https(std::string_view address) {
  const auto url = parse_url(address);
  return url && url->scheme == "https" && url->host && !url->host->empty();
}

std::string seconds_text(std::chrono::milliseconds span) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + " s";
}

// The package installs as the version its control data gives: that must be the announced one
// and newer than the running one.
Result<> check_package_version(const std::filesystem::path& package, const std::string& announced,
                               const std::string& running) {
  auto version = deb::package_version(package);
  if (!version) return fail(Errc::refused, version.error().message + "; it is not installed");
  if (*version != announced) {
    return fail(Errc::refused,
                "the package is version " + *version + ", not the announced " + announced + "; it is not installed");
  }
  const auto packaged = semver::parse(*version);
  const auto current = semver::parse(running);
  if (!packaged || !current || semver::compare(*packaged, *current) <= 0) {
    return fail(Errc::refused, "the package's version " + *version + " is not newer than the running " + running +
                                   "; it is not installed");
  }
  return {};
}

}  // namespace

std::filesystem::path package_folder(const UpdaterSettings& settings) {
  if (!settings.download_folder.empty()) return settings.download_folder;
  if (settings.identifier.empty()) return {};
  return folders::cache_home() / settings.identifier / "updates";
}

Result<UpdateClient> build_update_client(UpdaterSettings settings) {
  if (settings.endpoints.empty()) return fail(Errc::not_found, "no update endpoint is configured");
  if (settings.pubkey.empty()) return fail(Errc::not_found, "no updater public key is configured");
  if (auto key = minisign::parse_public_key(settings.pubkey); !key) return std::unexpected(key.error());
  if (!semver::parse(settings.current_version)) {
    return fail(Errc::parse, "the running version " + settings.current_version + " is not a semantic version");
  }
  settings.download_folder = package_folder(settings);
  if (settings.download_folder.empty()) return fail(Errc::not_found, "no download folder for updates");
  return UpdateClient{std::move(settings)};
}

Result<std::optional<Update>> check_for_update(Backend& backend, const UpdateClient& client) {
  const UpdaterSettings& settings = client.settings;
  const EndpointValues values{settings.current_version, settings.target, settings.arch, settings.installer_kind};
  std::optional<HttpResponse> answer;
  std::string last_problem = "no endpoint was asked";
  // A proxy that asked the last endpoint for a sign-in no held password answers is told as
  // such, with the proxy's "host:port", so that the checker can ask again once the user has
  // signed in; any other failure is a network one.
  Error last_error{Errc::network, {}};
  for (const auto& endpoint : settings.endpoints) {
    HttpRequest request{.url = expand_endpoint(endpoint, values),
                        .user_agent = settings.user_agent,
                        .accept = "application/json",
                        .timeout = settings.manifest_timeout,
                        .max_body_bytes = settings.manifest_max_bytes,
                        .status_only = false,
                        .https_only = true};
    if (!is_https(request.url)) {
      last_problem = "the update endpoint is not an https address";
      last_error = Error{Errc::network, {}};
      log::warn(log_target, "failed to check for updates: " + last_problem);
      continue;
    }
    auto response = backend.http_get(request);
    if (!response) {
      last_problem = without_address(response.error(), request.url).display();
      log::warn(log_target, "failed to check for updates: " + last_problem);
      last_error = response.error().code == Errc::proxy_sign_in ? response.error() : Error{Errc::network, {}};
      continue;
    }
    if (response->status == 204) {
      if (log::enabled(log::Level::debug)) {
        log::write(log::Level::debug, log_target, "update endpoint returned 204 No Content");
      }
      return std::optional<Update>{};
    }
    if (response->status >= 200 && response->status <= 299) {
      answer = std::move(*response);
      break;
    }
    last_problem = "status " + std::to_string(response->status);
    last_error = Error{Errc::network, {}};
    log::warn(log_target, "update endpoint did not respond with a successful status code");
  }
  if (!answer) {
    return std::unexpected(
        Error{last_error.code, "no update endpoint gave a manifest (last: " + last_problem + ")", last_error.subject});
  }

  auto manifest = parse_manifest(answer->body);
  if (!manifest) return std::unexpected(manifest.error());
  const auto current = semver::parse(settings.current_version);
  if (!current || semver::compare(manifest->version, *current) <= 0) return std::optional<Update>{};

  auto package = pick_package(*manifest, keys_for(settings));
  if (!package) return std::unexpected(package.error());
  if (!is_https(package->url)) {
    return fail(Errc::refused,
                "the package of release " + manifest->version_text + " is not offered at an https address");
  }
  return std::optional<Update>{Update{
      .version = manifest->version_text,
      .current_version = settings.current_version,
      .download_url = std::move(package->url),
      .signature = std::move(package->signature),
      .notes = manifest->notes,
      .pub_date = manifest->pub_date,
      .raw_json = std::move(answer->body),
  }};
}

Result<> download_and_install(Backend& backend, const UpdateClient& client, const Update& update) {
  const UpdaterSettings& settings = client.settings;
  // Everything that can be refused without the package is refused before it is fetched.
  if (auto kind = check_installer_kind(settings.installer_kind); !kind) return kind;
  auto key = minisign::parse_public_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  auto signature = minisign::parse_signature(update.signature);
  if (!signature) return std::unexpected(signature.error());
  if (auto same = minisign::check_key(*signature, *key); !same) return same;

  if (auto folder = private_file::ensure_private_folder(settings.download_folder); !folder) return folder;
  auto file = private_file::TempFile::create(settings.download_folder, std::string(package_file_prefix));
  if (!file) return std::unexpected(file.error());

  // The progress window opens with the download and closes again unless the installer, which
  // reports on its own, takes it over.
  struct Progress {
    Backend& backend;
    UpdateProgress last;
    bool handed_on = false;
    int shown_percent = -1;
    std::uint64_t shown_bytes = 0;
    void report(UpdateProgress::Stage stage) {
      last.stage = stage;
      backend.update_progress(last);
    }
    // Each whole percent, or each MiB when the length is unknown.
    void received(std::uint64_t bytes) {
      last.received = bytes;
      if (last.total && *last.total > 0) {
        const int percent = static_cast<int>(std::min<std::uint64_t>(bytes * 100 / *last.total, 100));
        if (percent == shown_percent) return;
        shown_percent = percent;
      } else {
        if (bytes - shown_bytes < (std::uint64_t{1} << 20)) return;
        shown_bytes = bytes;
      }
      report(UpdateProgress::Stage::downloading);
    }
    ~Progress() {
      if (!handed_on) report(UpdateProgress::Stage::ended);
    }
  } progress{backend, UpdateProgress{.stage = UpdateProgress::Stage::downloading,
                                     .product_name = settings.product_name,
                                     .version = update.version,
                                     .received = 0,
                                     .total = std::nullopt}};
  progress.report(UpdateProgress::Stage::downloading);

  if (!is_https(update.download_url)) return fail(Errc::refused, "the package is not offered at an https address");

  std::optional<std::uint64_t> announced;
  std::uint64_t received = 0;
  const std::uint64_t cap = settings.package_max_bytes;
  const MonoTime started = backend.now();
  MonoTime window_start = started;
  std::uint64_t window_bytes = 0;
  HttpDownloadSink sink{
      .head = [&](const HttpDownloadHead& head) -> Result<> {
        if (head.status < 200 || head.status > 299) {
          return fail(Errc::refused, "Download request failed with status: " + std::to_string(head.status));
        }
        announced = head.content_length;
        progress.last.total = announced;
        if (announced && *announced > cap) {
          return fail(Errc::refused, "the package is larger than the limit of " + size_text(cap) + " (announced " +
                                         size_text(*announced) + ")");
        }
        return {};
      },
      .chunk = [&](std::span<const char> bytes) -> Result<> {
        const MonoTime now = backend.now();
        if (now - started > settings.package_deadline) {
          return fail(Errc::timeout, "the package did not arrive within " + seconds_text(settings.package_deadline) +
                                         " (" + size_text(received + bytes.size()) + " so far)");
        }
        window_bytes += bytes.size();
        if (now - window_start >= settings.package_rate_window) {
          if (window_bytes < settings.package_min_window_bytes) {
            return fail(Errc::timeout,
                        "the package arrives too slowly: " + size_text(window_bytes) + " in " +
                            seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start)) +
                            ", at least " + size_text(settings.package_min_window_bytes) + " every " +
                            seconds_text(settings.package_rate_window) + " are needed");
          }
          window_start = now;
          window_bytes = 0;
        }
        received += bytes.size();
        if (announced && received > *announced) {
          return fail(Errc::refused, "the package is larger than announced (" + size_text(*announced) + ")");
        }
        if (received > cap) return fail(Errc::refused, "the package is larger than the limit of " + size_text(cap));
        auto written = file->write(bytes.data(), bytes.size());
        if (written) progress.received(received);
        return written;
      },
  };
  HttpDownload request{.url = update.download_url,
                       .user_agent = settings.user_agent,
                       .accept = "application/octet-stream",
                       .connect_timeout = settings.connect_timeout,
                       .idle_timeout = settings.idle_timeout,
                       .https_only = true};
  if (auto head = backend.http_download(request, sink); !head) {
    return std::unexpected(without_address(head.error(), request.url));
  }
  if (announced && received < *announced) {
    return fail(Errc::network, "the download ended after " + size_text(received) + " of " + size_text(*announced));
  }
  if (received == 0) return fail(Errc::refused, "the downloaded package is empty");
  if (auto closed = file->close(); !closed) return closed;

  progress.report(UpdateProgress::Stage::verifying);
  // Read back from the file itself, so what is verified is what the installer gets.
  if (auto verified = minisign::verify_file(*signature, *key, file->path()); !verified) return verified;
  // The signature covers the file, not the manifest: only the package's own version, from its
  // control data, says what it installs. An older package signed long ago is refused here.
  if (auto bound = check_package_version(file->path(), update.version, settings.current_version); !bound) return bound;

  progress.handed_on = true;
  return backend.install_package(InstallRequest{.package = file->path(),
                                                .kind = settings.installer_kind,
                                                .product_name = settings.product_name,
                                                .version = update.version});
}

}  // namespace kv::platform::update
