// The update client on the mock backend: the manifest request and its status rules, and the
// package's way from the download into a private file, through the signature check, to the
// installer. Packages are signed by minisign for real.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/minisign.hpp"
#include "platform/mock/mock_backend.hpp"
#include "platform/update.hpp"
#include "tests/unit/deb_builder.hpp"
#include "tests/unit/mock_app.hpp"
#include "tests/unit/update_signing.hpp"

namespace kv::platform::update {
namespace {

using kv::testing::read_bytes;
using kv::testing::SigningKit;
using kv::testing::write_bytes;
using mock::MockBackend;

// The mock backend stores its answers by URL, so code and fixture must use these same strings. The
// test that changes an endpoint registers an answer for the new address itself.
constexpr const char* endpoint = "https://console.test/downloads/desktop/latest.json";
constexpr const char* package_url = "https://console.test/downloads/kv-switch_0.2.0_amd64.deb";

// GoogleTest builds a new fixture for each test, so key pair, folder, mock backend and log list
// start fresh. A test changes settings or primes the backend first and then runs the client
// against them.
class UpdateClientTest : public ::testing::Test {
 protected:
  // An ASSERT that fails here keeps the test body from running, so no test goes on without a
  // working key pair. The download folder is only named, not created. The package carries more
  // than 200000 bytes of content, so it spans several chunks and can be cut or capped midway.
  void SetUp() override {
    ASSERT_TRUE(kit.ok()) << "minisign could not make a key pair";
    settings.endpoints = {endpoint};
    settings.pubkey = kit.public_key();
    settings.current_version = "0.1.1";
    settings.installer_kind = "deb";
    settings.user_agent = "kv-switch-updater/0.1.1";
    settings.product_name = "Kestrava Zozavo";
    settings.download_folder = kit.folder() / "cache" / "updates";
    package_file = kit.folder() / "package.deb";
    package = kv::testing::deb_package("0.2.0", std::string(200000, 'p') + "end of the package");
    // The file on disk and the string hold the same bytes: minisign signs the file, while the mock
    // serves the string. A test that changes one must change the other if the signature is to
    // match.
    write_bytes(package_file, package);
    kv::testing::capture_logs(logs);
  }
  // The log sink was installed over the fixture's own list, so it has to go before the fixture and
  // that list are destroyed.
  void TearDown() override { log::uninstall_sink(); }

  // Builds a new client from the settings as they are at the call, so a test can change a setting
  // and call this again to see its effect.
  UpdateClient client() {
    auto built = build_update_client(settings);
    EXPECT_TRUE(built) << built.error().message;
    return *built;
  }

  // Primes the answer of the first endpoint. A later call replaces the earlier answer, which the
  // loops over several cases rely on.
  void serve_manifest(int status, std::string body) {
    backend.respond(endpoint, HttpResponse{status, std::move(body)});
  }
  // The default signature is a filler for tests that stop at the check, which passes without
  // verifying it. Tests that install a package make a real signature and put it into an Update
  // themselves.
  static std::string manifest(const std::string& version, const std::string& signature = "c2ln") {
    return R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":")" + package_url +
           R"(","signature":")" + signature + R"("}}})";
  }
  // The package as the server sends it, in chunks, announcing its length unless told otherwise.
  void serve_package(const std::string& bytes, std::optional<std::uint64_t> length, int status = 200,
                     std::optional<Error> cut = std::nullopt, std::size_t chunk = 65536,
                     std::chrono::milliseconds gap = {}) {
    // The head carries the status and the optional length, then come the chunks, then the optional
    // error. The length is independent of the bytes, so a test can announce too much, too little
    // or nothing.
    MockBackend::DownloadAnswer answer;
    answer.head = HttpDownloadHead{status, length};
    answer.gap_before_each = gap;
    // The last chunk takes what is left, and empty input yields no chunk at all. The chunk size
    // must be above zero or the loop would not advance.
    for (std::size_t at = 0; at < bytes.size(); at += chunk) answer.chunks.push_back(bytes.substr(at, chunk));
    answer.error_after = std::move(cut);
    backend.respond_download(package_url, std::move(answer));
  }
  // Makes the update by hand, without a manifest check, so the download's own checks are tested on
  // their own and not behind those of the manifest.
  Update update_with(const std::string& signature) {
    Update update;
    update.version = "0.2.0";
    update.current_version = "0.1.1";
    update.download_url = package_url;
    update.signature = signature;
    return update;
  }
  // A folder that was never created counts as empty, because some refusals come before it is
  // needed. If the folder cannot be read, is_empty returns false and the expectation fails instead
  // of passing by accident.
  bool download_folder_is_empty() {
    std::error_code error;
    return !std::filesystem::exists(settings.download_folder) ||
           std::filesystem::is_empty(settings.download_folder, error);
  }
  // Compares the whole line including its level, so a line with an added address or other extra
  // text does not match.
  bool logged(const std::string& line) { return std::ranges::find(logs, line) != logs.end(); }

  SigningKit kit;
  UpdaterSettings settings;
  MockBackend backend;
  std::filesystem::path package_file;
  std::string package;
  std::vector<std::string> logs;
};

TEST_F(UpdateClientTest, AsksTheEndpointForJsonWithItsOwnUserAgent) {
  serve_manifest(200, manifest("0.2.0"));
  auto found = check_for_update(backend, client());
  // The result has two layers: the outer one is false when the check failed, the inner one is
  // empty when the check worked but found no update. The inner one may be read only after the
  // outer one held.
  ASSERT_TRUE(found && *found);
  const auto requests = backend.http_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, endpoint);
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[0].user_agent, "kv-switch-updater/0.1.1");
  // The manifest body is capped at 1 MiB, which is 1048576 bytes.
  EXPECT_EQ(requests[0].max_body_bytes, std::size_t{1} << 20);
  EXPECT_EQ((*found)->version, "0.2.0");
  EXPECT_EQ((*found)->current_version, "0.1.1");
  EXPECT_EQ((*found)->download_url, package_url);
  // The body is kept exactly as it was served, not written anew from the parsed fields.
  EXPECT_EQ((*found)->raw_json, manifest("0.2.0"));
}

// The order is that of semantic versioning. A pre-release of a higher version is greater
// (0.2.0-beta.1 over 0.1.1) but lies below its own release (0.2.0). Build metadata does not count:
// 0.1.1+build.7 equals 0.1.1 and is no update, while 0.1.2+build.7 wins by its 2.
TEST_F(UpdateClientTest, OnlyAGreaterReleaseIsAnUpdate) {
  const struct {
    const char* running;
    const char* served;
    bool update;
  } cases[] = {
      {"0.1.1", "0.2.0", true},         {"0.1.1", "0.1.1", false},
      {"0.1.1", "0.1.0", false},        {"0.1.1", "0.2.0-beta.1", true},
      {"0.2.0", "0.2.0-beta.1", false}, {"0.1.1", "0.1.1+build.7", false},
      {"0.1.1", "0.1.2+build.7", true}, {"0.2.0-beta.1", "0.2.0-beta.2", true},
  };
  for (const auto& c : cases) {
    settings.current_version = c.running;
    serve_manifest(200, manifest(c.served));
    auto found = check_for_update(backend, client());
    ASSERT_TRUE(found) << c.served << ": " << found.error().message;
    // An equal or older release is a successful check with an empty result, not an error, hence
    // the separate assertion on the outer layer above.
    EXPECT_EQ(found->has_value(), c.update) << c.running << " running, " << c.served << " served";
  }
}

TEST_F(UpdateClientTest, StatusRules) {
  serve_manifest(204, "");
  auto none = check_for_update(backend, client());
  ASSERT_TRUE(none);
  // A 204 means that there is no update. Its empty body is not parsed, as that would give a
  // deserialize error.
  EXPECT_FALSE(*none);

  // The body is a good manifest each time, so the status alone causes the failure. 199 and 301 lie
  // just outside and well past the 2xx range, and a redirect status that reaches the client counts
  // as a failure like the others.
  for (int status : {404, 500, 301, 199}) {
    // Without this the warning of the previous status would still be in the list and satisfy the
    // expectation below.
    logs.clear();
    serve_manifest(status, manifest("0.2.0"));
    auto failed = check_for_update(backend, client());
    ASSERT_FALSE(failed) << status;
    EXPECT_EQ(failed.error().message,
              "no update endpoint gave a manifest (last: status " + std::to_string(status) + ")");
    EXPECT_TRUE(logged("WARN update endpoint did not respond with a successful status code")) << status;
  }
  // Any other 2xx carries the manifest.
  serve_manifest(203, manifest("0.2.0"));
  auto found = check_for_update(backend, client());
  ASSERT_TRUE(found && *found);
}

TEST_F(UpdateClientTest, TriesTheEndpointsInOrderUntilOneAnswers) {
  const std::string second = "https://mirror.test/latest.json";
  // The third address has no answer registered. The count of two requests below shows that the
  // search stops at the second one.
  settings.endpoints = {endpoint, second, "https://never.test/latest.json"};
  // The error text starts with the method and the address, as transport errors here do. The logged
  // line keeps only the part after them.
  backend.respond_error(endpoint, Error{Errc::timeout, "GET " + std::string(endpoint) + ": no complete answer"});
  backend.respond(second, HttpResponse{200, manifest("0.2.0")});
  auto found = check_for_update(backend, client());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(backend.http_requests().size(), 2u);
  // The address itself stays out of the log.
  EXPECT_TRUE(logged("WARN failed to check for updates: no complete answer"));

  // A 204 ends the check at once.
  backend.respond(endpoint, HttpResponse{204, ""});
  auto none = check_for_update(backend, client());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The backend keeps counting over both checks: two requests from the first and one from the
  // second. The mirror still has a manifest to offer, but a 204 is an answer and not a failure, so
  // it is not asked.
  EXPECT_EQ(backend.http_requests().size(), 3u);
}

TEST_F(UpdateClientTest, ReplacesThePlaceholdersOfTheEndpoint) {
  // A placeholder is recognised both with plain braces and with percent-encoded ones, here for the
  // architecture. The bundle type comes out as deb, the installer kind in the settings.
  const std::string templated = "https://console.test/{{target}}/%7B%7Barch%7D%7D/{{current_version}}/{{bundle_type}}";
  settings.endpoints = {templated};
  backend.respond("https://console.test/linux/x86_64/0.1.1/deb", HttpResponse{204, ""});
  EXPECT_TRUE(check_for_update(backend, client()));
  EXPECT_EQ(backend.http_requests().at(0).url, "https://console.test/linux/x86_64/0.1.1/deb");
}

TEST_F(UpdateClientTest, BadManifestsFailTheCheck) {
  // The platform entry is looked up with the installer kind first and without it second, so
  // linux-x86_64-deb comes before linux-x86_64. A manifest without platforms is read as one flat
  // release, whose url and signature must then stand at the top level.
  const struct {
    std::string body;
    std::string error_start;
  } cases[] = {
      {"{\"version\":", "failed to deserialize update response: "},
      {"<html>503</html>", "failed to deserialize update response: "},
      {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "None of the fallback platforms `[linux-x86_64-deb, linux-x86_64]`"},
      {R"({"version":"0.2.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.2.0","url":"u"})", "the `signature` field was not set on the updater response"},
  };
  for (const auto& c : cases) {
    serve_manifest(200, c.body);
    auto found = check_for_update(backend, client());
    ASSERT_FALSE(found) << c.body;
    // Only the start is compared, because the parser's own words follow in the first two cases.
    EXPECT_TRUE(found.error().message.starts_with(c.error_start)) << found.error().message;
  }
}

TEST_F(UpdateClientTest, TheClientNeedsAKeyAnEndpointAndASemanticRunningVersion) {
  const struct {
    // A lambda without captures converts to this plain function pointer, so each case can state
    // its one change in the table.
    void (*change)(UpdaterSettings&);
    const char* error;
  } cases[] = {
      {[](UpdaterSettings& s) { s.pubkey.clear(); }, "no updater public key is configured"},
      {[](UpdaterSettings& s) { s.pubkey = "bm90IGEga2V5"; },
       "invalid updater public key: not a minisign public key file"},
      {[](UpdaterSettings& s) { s.endpoints.clear(); }, "no update endpoint is configured"},
      {[](UpdaterSettings& s) { s.current_version = "1.0"; }, "the running version 1.0 is not a semantic version"},
  };
  for (const auto& c : cases) {
    // Each case works on its own copy, so exactly one setting is wrong at a time and the error can
    // be traced to it.
    UpdaterSettings changed = settings;
    c.change(changed);
    auto built = build_update_client(changed);
    ASSERT_FALSE(built) << c.error;
    EXPECT_EQ(built.error().message, c.error);
  }
}

TEST_F(UpdateClientTest, AVerifiedPackageGoesToTheInstallerFromAPrivateFileThatIsGoneAfterwards) {
  // Both forms of signature that the kit can make, legacy and current, must be accepted.
  for (bool legacy : {false, true}) {
    serve_package(package, package.size());
    ASSERT_TRUE(download_and_install(backend, client(), update_with(kit.sign(package_file, legacy))));
  }
  const auto installed = backend.installed_packages();
  ASSERT_EQ(installed.size(), 2u);
  for (const auto& handed : installed) {
    // The mock took down bytes and mode at the moment of the hand-over. They could not be read
    // now, since the file is deleted once the installation returns.
    EXPECT_EQ(handed.bytes, package);
    EXPECT_EQ(handed.mode, 0600u);
    EXPECT_EQ(handed.request.kind, "deb");
    EXPECT_EQ(handed.request.version, "0.2.0");
    EXPECT_EQ(handed.request.package.parent_path(), settings.download_folder);
    EXPECT_FALSE(std::filesystem::exists(handed.request.package));
  }
  struct stat folder {};
  ASSERT_EQ(::stat(settings.download_folder.c_str(), &folder), 0);
  // The mask drops the file type bits that st_mode also holds. Only the owner may enter the
  // folder, so other users cannot swap the package between its check and its installation.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  const auto downloads = backend.download_requests();
  ASSERT_FALSE(downloads.empty());
  EXPECT_EQ(downloads[0].accept, "application/octet-stream");
  EXPECT_EQ(downloads[0].user_agent, "kv-switch-updater/0.1.1");
  // Without a Content-Length the package is taken as long as it stays under the cap.
  serve_package(package, std::nullopt);
  EXPECT_TRUE(download_and_install(backend, client(), update_with(kit.sign(package_file))));
}

TEST_F(UpdateClientTest, EveryBadPackageIsRefusedDeletedAndNeverInstalled) {
  const std::string signature = kit.sign(package_file);
  std::string changed = package;
  // Flips a single bit and leaves the length as it was, so the signature check is what has to
  // notice it.
  changed[1000] ^= 0x20;
  SigningKit other;
  ASSERT_TRUE(other.ok());
  // A genuine signature over the right bytes, but made with a key that the client is not
  // configured with.
  const std::string foreign = other.sign(package_file);
  const Error cut{Errc::network, "GET " + std::string(package_url) + ": Connection terminated unexpectedly"};

  // The signature cut to 120 characters is still valid Base64, as 120 is a multiple of 4, so the
  // error is about the incomplete file inside and not the encoding. The two cases with 100000
  // bytes differ in their end: one breaks with a network error, the other ends cleanly but short
  // of the announced length.
  const struct {
    const char* name;
    // The answer is primed only when the loop reaches the case. Primed earlier, the cases would
    // overwrite each other, as they share one package address.
    std::function<void()> serve;
    std::string signature;
    std::string error;
  } cases[] = {
      {"a changed byte", [&] { serve_package(changed, changed.size()); }, signature,
       std::string(minisign::verification_failed)},
      {"another key", [&] { serve_package(package, package.size()); }, foreign, std::string(minisign::other_key)},
      {"bad Base64", [&] { serve_package(package, package.size()); }, "***", "the signature is not valid Base64"},
      {"a truncated signature", [&] { serve_package(package, package.size()); }, signature.substr(0, 120),
       "invalid signature: the signature file is incomplete"},
      {"status 403", [&] { serve_package("forbidden", 9, 403); }, signature,
       "Download request failed with status: 403"},
      {"status 500", [&] { serve_package("", 0, 500); }, signature, "Download request failed with status: 500"},
      {"an empty package", [&] { serve_package("", 0); }, signature, "the downloaded package is empty"},
      {"larger than announced", [&] { serve_package(package, package.size() - 10); }, signature,
       "the package is larger than announced (" + std::to_string(package.size() - 10) + " bytes)"},
      {"cut off mid-way", [&] { serve_package(package.substr(0, 100000), package.size(), 200, cut); }, signature,
       "Connection terminated unexpectedly"},
      {"shorter than announced", [&] { serve_package(package.substr(0, 100000), package.size()); }, signature,
       "the download ended after 100000 bytes of " + std::to_string(package.size()) + " bytes"},
  };
  for (const auto& c : cases) {
    c.serve();
    auto done = download_and_install(backend, client(), update_with(c.signature));
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().message, c.error) << c.name;
    // Refusals after the download began must also remove what was already written, so this is
    // checked for each case and not once at the end.
    EXPECT_TRUE(download_folder_is_empty()) << c.name;
  }
  EXPECT_TRUE(backend.installed_packages().empty());
}

TEST_F(UpdateClientTest, APackageThatTricklesInOrTakesTooLongIsRefused) {
  using namespace std::chrono_literals;
  const std::string signature = kit.sign(package_file);
  const struct {
    const char* name;
    std::size_t chunk;
    std::chrono::milliseconds gap;
    std::string error;  // empty: installed
  } cases[] = {
      // A byte every 25 s: two bytes in the first 50 s.
      {"a byte every 25 s", 1, 25s,
       "the package arrives too slowly: 2 bytes in 50 s, at least 32768 bytes every 30 s are needed"},
      // 40 KiB every 29 s keeps the rate, but not the whole download's deadline.
      {"steady but endless", 40000, 900s, "the package did not arrive within 3600 s (200000 bytes so far)"},
      {"slow yet steady", 40000, 20s, ""},
  };
  // The rate is judged once at least 30 s have passed. One byte every 25 s gives 2 bytes at 50 s,
  // far below 32768. With 900 s gaps each chunk of 40000 bytes meets that minimum; the fourth
  // arrives at 3600 s, still within the deadline, and the fifth at 4500 s is past it, with 200000
  // bytes received.
  for (const auto& c : cases) {
    serve_package(package, package.size(), 200, std::nullopt, c.chunk, c.gap);
    auto done = download_and_install(backend, client(), update_with(signature));
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error().message;
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error().message, c.error) << c.name;
      EXPECT_EQ(done.error().code, Errc::timeout) << c.name;
    }
    EXPECT_TRUE(download_folder_is_empty()) << c.name;
  }
  // Only the case without an expected error reaches the installer.
  EXPECT_EQ(backend.installed_packages().size(), 1u);
}

TEST_F(UpdateClientTest, ManifestsAndPackagesComeOverHttpsOnly) {
  // The plain http address comes first and is passed over with a warning, so the check still
  // succeeds through the second one.
  settings.endpoints = {"http://console.test/downloads/desktop/latest.json", endpoint};
  serve_manifest(200, manifest("0.2.0"));
  auto found = check_for_update(backend, client());
  ASSERT_TRUE(found && *found) << (found ? "no update" : found.error().message);
  EXPECT_TRUE(logged("WARN failed to check for updates: the update endpoint is not an https address"));
  const auto requests = backend.http_requests();
  ASSERT_EQ(requests.size(), 1u) << "nothing is sent to the plain http endpoint";
  EXPECT_TRUE(requests[0].https_only) << "redirects away from https are refused too";

  // A manifest that offers its package over plain http offers nothing.
  std::string plain = manifest("0.2.0");
  // Replaces the eight characters of the scheme. The package address is the only https address in
  // the manifest, so find hits the right one.
  plain.replace(plain.find("https://"), 8, "http://");
  serve_manifest(200, plain);
  auto refused = check_for_update(backend, client());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the package of release 0.2.0 is not offered at an https address");

  serve_package(package, package.size());
  Update update = update_with(kit.sign(package_file));
  ASSERT_TRUE(download_and_install(backend, client(), update));
  ASSERT_EQ(backend.download_requests().size(), 1u);
  EXPECT_TRUE(backend.download_requests()[0].https_only);
  // The Update is handed over directly, so the manifest check cannot have caught this address. The
  // download has to test the scheme itself, before it sends a request.
  update.download_url = "http://console.test/downloads/kv-switch_0.2.0_amd64.deb";
  auto plain_package = download_and_install(backend, client(), update);
  ASSERT_FALSE(plain_package);
  EXPECT_EQ(plain_package.error().message, "the package is not offered at an https address");
  EXPECT_EQ(backend.download_requests().size(), 1u);
}

// The signature is good in every case, so a refusal comes from the control data of the package.
// Its version must equal the announced one as written and be newer than the running 0.1.1. Thus a
// genuinely signed old package cannot be passed off as 9.0.0, and 0.2.0-1 does not stand for
// 0.2.0.
TEST_F(UpdateClientTest, OnlyAPackageOfTheAnnouncedNewerVersionIsInstalled) {
  const struct {
    const char* name;
    std::string package;
    std::string announced;
    std::string error;  // empty: installed
  } cases[] = {
      {"the announced version", kv::testing::deb_package("0.2.0"), "0.2.0", ""},
      {"an old package announced as new", kv::testing::deb_package("0.0.9"), "9.0.0",
       "the package is version 0.0.9, not the announced 9.0.0; it is not installed"},
      {"the running version announced as new", kv::testing::deb_package("0.1.1"), "0.1.1",
       "the package's version 0.1.1 is not newer than the running 0.1.1; it is not installed"},
      {"an older one announced as itself", kv::testing::deb_package("0.1.0"), "0.1.0",
       "the package's version 0.1.0 is not newer than the running 0.1.1; it is not installed"},
      {"a revision the manifest does not name", kv::testing::deb_package("0.2.0-1"), "0.2.0",
       "the package is version 0.2.0-1, not the announced 0.2.0; it is not installed"},
      {"no package at all", std::string(5000, 'p'), "0.2.0",
       "the package's control data cannot be read: Unrecognized archive format; it is not installed"},
  };
  for (const auto& c : cases) {
    // The file must be written before it is signed below, because the kit signs what is on disk.
    write_bytes(package_file, c.package);
    serve_package(c.package, c.package.size());
    Update update = update_with(kit.sign(package_file));
    update.version = c.announced;
    // The backend keeps the installations of earlier cases, so each case compares with the count
    // before it.
    const auto before = backend.installed_packages().size();
    auto done = download_and_install(backend, client(), update);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error().message;
      EXPECT_EQ(backend.installed_packages().size(), before + 1) << c.name;
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error().code, Errc::refused) << c.name;
      EXPECT_EQ(done.error().message, c.error) << c.name;
      EXPECT_EQ(backend.installed_packages().size(), before) << c.name;
    }
    EXPECT_TRUE(download_folder_is_empty()) << c.name;
  }
}

TEST_F(UpdateClientTest, TheProgressWindowFollowsTheDownloadTheCheckAndTheInstaller) {
  // Picks the progress and installer calls out of the backend's call list in their order, then
  // clears the list, so the second download is judged by its own calls alone.
  const auto steps = [&] {
    std::vector<std::string> seen;
    for (const auto& call : backend.calls) {
      if (call.starts_with("update_progress") || call.starts_with("install_package")) seen.push_back(call);
    }
    backend.calls.clear();
    return seen;
  };
  const std::string size = std::to_string(package.size());
  serve_package(package, package.size());
  ASSERT_TRUE(download_and_install(backend, client(), update_with(kit.sign(package_file))));
  auto seen = steps();
  // Makes sure that the indexes from the front and from the back below are within the list.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "update_progress downloading 0/?") << "shown as the download starts";
  // One report per chunk here (each is more than a percent), the last with every byte.
  EXPECT_EQ(seen[1], "update_progress downloading 65536/" + size);
  EXPECT_EQ(seen[seen.size() - 3], "update_progress downloading " + size + "/" + size);
  EXPECT_EQ(seen[seen.size() - 2], "update_progress verifying");
  // On success the installer call comes last: no "ended" report follows it, unlike in the failed
  // run below.
  EXPECT_TRUE(seen.back().starts_with("install_package deb package-")) << seen.back();

  // A package that fails its check closes the window again; so does one without a length.
  std::string changed = package;
  changed[1000] ^= 0x20;
  serve_package(changed, std::nullopt);
  ASSERT_FALSE(download_and_install(backend, client(), update_with(kit.sign(package_file))));
  seen = steps();
  // Without a length there is nothing to measure a share against, so no report comes between the
  // start and the check, however many chunks arrive.
  EXPECT_EQ(seen, (std::vector<std::string>{"update_progress downloading 0/?", "update_progress verifying",
                                            "update_progress ended"}));
}

TEST_F(UpdateClientTest, TheSizeCapHoldsWithAndWithoutAnAnnouncedLength) {
  // The package is more than twice this size. An announced length is refused by its figure, which
  // the message names. Without one the received bytes decide: 65536 after the first chunk is still
  // under the limit, 131072 after the second is over it.
  settings.package_max_bytes = 100000;
  const std::string signature = kit.sign(package_file);
  serve_package(package, package.size());
  auto announced = download_and_install(backend, client(), update_with(signature));
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().message, "the package is larger than the limit of 100000 bytes (announced " +
                                           std::to_string(package.size()) + " bytes)");
  serve_package(package, std::nullopt);
  auto unannounced = download_and_install(backend, client(), update_with(signature));
  ASSERT_FALSE(unannounced);
  EXPECT_EQ(unannounced.error().message, "the package is larger than the limit of 100000 bytes");
  EXPECT_TRUE(download_folder_is_empty());
  EXPECT_TRUE(backend.installed_packages().empty());
}

// A good answer is ready at the package address, so the empty request list at the end proves that
// the client did not ask for it. A minisign signature names its key, which is why a foreign one
// can be refused before any byte has arrived.
TEST_F(UpdateClientTest, WhatCanBeRefusedWithoutThePackageIsRefusedBeforeTheDownload) {
  SigningKit other;
  ASSERT_TRUE(other.ok());
  serve_package(package, package.size());
  auto foreign = download_and_install(backend, client(), update_with(other.sign(package_file)));
  ASSERT_FALSE(foreign);
  // The kind is read when the client is built, so the client made in the next line already has it.
  settings.installer_kind = "unknown";
  auto unknown = download_and_install(backend, client(), update_with(kit.sign(package_file)));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "this build records no installer kind, so it cannot install updates; install the new version by hand");
  settings.installer_kind = "rpm";
  auto rpm = download_and_install(backend, client(), update_with(kit.sign(package_file)));
  ASSERT_FALSE(rpm);
  EXPECT_EQ(rpm.error().message, "installing a package of kind rpm is not supported on this system");
  EXPECT_TRUE(backend.download_requests().empty());
}

TEST_F(UpdateClientTest, AFailedInstallationIsReportedAndTheFileIsGone) {
  backend.set_install_result(fail(Errc::refused, "PackageKit refused the installation: Not authorized"));
  serve_package(package, package.size());
  auto done = download_and_install(backend, client(), update_with(kit.sign(package_file)));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "PackageKit refused the installation: Not authorized");
  // The mock records the hand-over even when it is set to fail, so the count shows that the error
  // came from the installer and not from an earlier check.
  EXPECT_EQ(backend.installed_packages().size(), 1u);
  EXPECT_TRUE(download_folder_is_empty());
}

TEST_F(UpdateClientTest, ADownloadFolderThatIsNotOursIsRefused) {
  std::filesystem::create_directories(kit.folder() / "elsewhere");
  // The parent has to exist before the link can be made, and the download folder itself must not,
  // since the link takes its name.
  std::filesystem::create_directories(settings.download_folder.parent_path());
  std::filesystem::create_directory_symlink(kit.folder() / "elsewhere", settings.download_folder);
  serve_package(package, package.size());
  auto done = download_and_install(backend, client(), update_with(kit.sign(package_file)));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with("not a private folder")) << done.error().message;
  // The folder is examined before the request goes out, so a refused folder costs no download.
  EXPECT_TRUE(backend.download_requests().empty());
  // The link points to an existing, writable folder. That it stays empty shows that nothing was
  // written through the link.
  EXPECT_TRUE(std::filesystem::is_empty(kit.folder() / "elsewhere"));
}

}  // namespace
}  // namespace kv::platform::update
