// The update client's download-and-verify step for the benchmark script, on the real libsoup
// client: the package is streamed into the private download folder, verified and handed to an
// installer that only accepts it. Also times verification alone.
//
//   kv_update_bench verify PUBKEY_B64 SIGNATURE_B64 FILE        prints "verify_ms N"
//   kv_update_bench download PUBKEY_B64 SIGNATURE_B64 URL FOLDER  prints "download_ms N"
// Both print "peak_rss_kb N" last.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/core/minisign.hpp"
#include "platform/gtk/parts.hpp"
#include "platform/mock/mock_backend.hpp"
#include "platform/update.hpp"

namespace {

using namespace kv::platform;

// The mock backend for everything but the network and the installer.
class BenchBackend : public mock::MockBackend {
 public:
  Result<HttpDownloadHead> http_download(const HttpDownload& request, const HttpDownloadSink& sink) override {
    return gtk::http_download(request, sink);
  }
  Result<> install_package(const InstallRequest&) override { return {}; }
};

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double since_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s verify|download PUBKEY_B64 SIGNATURE_B64 FILE|URL [FOLDER]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], pubkey = argv[2], signature = argv[3], target = argv[4];
  if (mode == "verify") {
    const auto start = std::chrono::steady_clock::now();
    auto key = minisign::parse_public_key(pubkey);
    auto parsed = minisign::parse_signature(signature);
    if (!key || !parsed) return 1;
    auto verified = minisign::verify_file(*parsed, *key, target);
    const double ms = since_ms(start);
    if (!verified) {
      std::fprintf(stderr, "%s\n", verified.error().message.c_str());
      return 1;
    }
    std::printf("verify_ms %.1f\npeak_rss_kb %ld\n", ms, peak_rss_kb());
    return 0;
  }
  if (mode == "download" && argc >= 6) {
    update::UpdaterSettings settings;
    settings.endpoints = {"http://unused.invalid/latest.json"};
    settings.pubkey = pubkey;
    settings.current_version = "0.1.1";
    settings.installer_kind = "deb";
    settings.user_agent = "kv-switch-updater/bench";
    settings.download_folder = argv[5];
    auto client = update::build_update_client(settings);
    if (!client) return 1;
    update::Update release{.version = "0.2.0",
                           .current_version = "0.1.1",
                           .download_url = target,
                           .signature = signature,
                           .notes = {},
                           .pub_date = {},
                           .raw_json = {}};
    BenchBackend backend;
    const auto start = std::chrono::steady_clock::now();
    auto done = update::download_and_install(backend, *client, release);
    const double ms = since_ms(start);
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().message.c_str());
      return 1;
    }
    std::printf("download_ms %.1f\npeak_rss_kb %ld\n", ms, peak_rss_kb());
    return 0;
  }
  return 2;
}
