// The certificates on the user's tokens that fit a host: a softhsm2 token of the test's own,
// found through p11-kit's softhsm2 module, holding certificates of two authorities.
#include <gtest/gtest.h>

#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/gtk/parts.hpp"

namespace {

namespace fs = std::filesystem;
using kv::platform::Errc;
using kv::platform::gtk::client_certificate_for;
using kv::platform::gtk::client_certificates_on_tokens;

// A file that cannot be opened gives an empty string, not an error, so a caller must notice the
// emptiness itself.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The raw issuer name of the PEM certificate at `path`, as a host names an accepted authority.
std::string issuer_of(const fs::path& path) {
  const std::string pem = read_file(path);
  // GnuTLS takes a non-const pointer even for input, hence the cast. The datum only borrows the
  // bytes, so `pem` has to outlive the import.
  gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                      static_cast<unsigned>(pem.size())};
  gnutls_x509_crt_t certificate = nullptr;
  gnutls_x509_crt_init(&certificate);
  // Stays empty when the import or the name lookup fails; both failures reach the caller as an
  // empty issuer.
  std::string issuer;
  gnutls_datum_t dn{};
  if (gnutls_x509_crt_import(certificate, &data, GNUTLS_X509_FMT_PEM) >= 0 &&
      gnutls_x509_crt_get_raw_issuer_dn(certificate, &dn) >= 0) {
    // The name is binary DER and may hold zero bytes, so it is copied by length. GnuTLS allocated
    // `dn.data`, and the caller has to free it once the copy is made.
    issuer.assign(reinterpret_cast<const char*>(dn.data), dn.size);
    gnutls_free(dn.data);
  }
  gnutls_x509_crt_deinit(certificate);
  return issuer;
}

// The command goes through the shell, so callers quote arguments that contain spaces. The result
// is 0 only when the command succeeded; its output is discarded, so a failed step shows just a
// nonzero status.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// One process per test (gtest_discover_tests): the token configuration is set before GnuTLS
// first loads p11-kit's modules.
class TokenCertificates : public ::testing::Test {
 protected:
  // Builds a token from nothing: configuration, certificates, an initialised token, then a key and
  // certificate per client. The order matters, as each step uses what the one before it made. A
  // failed assertion here keeps the test body from running, while TearDown still cleans up.
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with the name it chose.
    char pattern[] = "/tmp/kv-token-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::create_directories(dir / "tokens");
    std::ofstream(dir / "softhsm2.conf") << "directories.tokendir = " << (dir / "tokens").string()
                                         << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    // Exported through the environment so that the command-line tools started by run() and the
    // module loaded into this process use the same token folder.
    setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
    ASSERT_EQ(run("bash " KV_MAKE_CERTS " " + (dir / "certs").string()), 0);
    ASSERT_EQ(run("softhsm2-util --init-token --free --label 'Test card' --so-pin 87654321 --pin 4826"), 0);
    int id = 1;
    for (const char* name : {"client-one", "client-two", "client-elsewhere"}) {
      // The ids are hex pairs: the three names get 01, 02 and 03. The key and its certificate are
      // stored under the same id, which is how PKCS#11 users pair them.
      const std::string ident = "0" + std::to_string(id++);
      const auto base = (dir / "certs" / name).string();
      // The object label is the file's name, such as client-one, whereas the tests expect
      // "Operator One": the label they compare is not this one.
      ASSERT_EQ(run("softhsm2-util --import " + base + ".key --token 'Test card' --label " + name + " --id " + ident +
                    " --pin 4826"),
                0);
      // p11tool takes the PIN from GNUTLS_PIN, so it does not stop to prompt. In the token's
      // address the space of "Test card" is written as %20.
      ASSERT_EQ(run("GNUTLS_PIN=4826 p11tool --login --write --load-certificate " + base + ".pem --label " + name +
                    " --id " + ident + " 'pkcs11:token=Test%20card'"),
                0);
    }
  }
  void TearDown() override {
    unsetenv("SOFTHSM2_CONF");
    fs::remove_all(dir);
  }

  // Collects labels into a set, so the order in which tokens are listed does not affect a
  // comparison. Certificates from tokens other than the test's are dropped here, so a stray one
  // has to be checked for separately.
  std::set<std::string> names(const std::vector<std::string>& accepted) const {
    std::set<std::string> found;
    for (const auto& certificate : client_certificates_on_tokens(accepted)) {
      if (certificate.token == "Test card") found.insert(certificate.label);
    }
    return found;
  }

  fs::path dir;
};

TEST_F(TokenCertificates, OnlyThoseOfAnAcceptedAuthorityFitAndNoAuthorityEver) {
  // client-one and client-two share an issuer, so this one name should bring up both;
  // client-elsewhere has another.
  const std::string ours = issuer_of(dir / "certs" / "client-one.pem");
  const std::string elsewhere = issuer_of(dir / "certs" / "client-elsewhere.pem");
  // An unreadable certificate would give an empty name, and the rows below would then compare
  // against nothing meaningful.
  ASSERT_FALSE(ours.empty());
  ASSERT_NE(ours, elsewhere);
  struct Row {
    const char* why;
    std::vector<std::string> accepted;
    std::set<std::string> fit;
  };
  const std::vector<Row> rows = {
      {"the stand-in's authority", {ours}, {"Operator One", "Operator Two"}},
      {"the other authority", {elsewhere}, {"Operator Elsewhere"}},
      {"both", {elsewhere, ours}, {"Operator One", "Operator Two", "Operator Elsewhere"}},
      {"an authority no certificate has", {"\x30\x00"}, {}},
      {"none named: any", {}, {"Operator One", "Operator Two", "Operator Elsewhere"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(names(row.accepted), row.fit);
  }
  // The system's trust anchors (p11-kit's trust module) are authorities: none ever fits.
  for (const auto& certificate : client_certificates_on_tokens({})) EXPECT_EQ(certificate.token, "Test card");
}

TEST_F(TokenCertificates, SeveralThatFitAskForAChoiceAndOneThatFitsIsPresented) {
  // This authority issued two of the token's certificates, so the request ends in an error that
  // asks for a choice instead of picking one.
  const auto several = client_certificate_for({issuer_of(dir / "certs" / "client-one.pem")});
  ASSERT_FALSE(several.has_value());
  EXPECT_EQ(several.error().code, Errc::certificate_choice);
  // Takes no host, yet holds two entries and not the token's three: the list reflects the request
  // just refused.
  const auto choices = kv::platform::gtk::client_certificate_choices();
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].label, "Operator One");  // listed by name
  EXPECT_EQ(choices[1].label, "Operator Two");

  // No match is a different error from several matches, so a caller can tell "nothing to present"
  // from "ask the user".
  const auto none = client_certificate_for({"\x30\x00"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, Errc::client_certificate);

  // client-elsewhere is alone under its authority, so it is returned without a choice being made
  // first.
  const auto one = client_certificate_for({issuer_of(dir / "certs" / "client-elsewhere.pem")});
  ASSERT_TRUE(one.has_value()) << one.error().message;
  ASSERT_NE(one->get(), nullptr);
}

}  // namespace

namespace {

using kv::platform::gtk::certificate_file_address;
using kv::platform::gtk::certificate_file_path;
using kv::platform::gtk::open_certificate_file;
using kv::platform::gtk::read_certificate_file;

// The stand-in's client certificates as PKCS#12 files, with a password, with an empty one and
// with none at all, and files that are no certificate file. No token: p11-kit finds none.
class CertificateFiles : public ::testing::Test {
 protected:
  // Writes the same token configuration as the other fixture but initialises no token, so a
  // certificate found in these tests has to come from a file.
  void SetUp() override {
    char pattern[] = "/tmp/kv-p12-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::create_directories(dir / "tokens");
    std::ofstream(dir / "softhsm2.conf") << "directories.tokendir = " << (dir / "tokens").string()
                                         << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
    // No keyring to ask: the look-up fails at once.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    ASSERT_EQ(run("bash " KV_MAKE_CERTS " " + (dir / "certs").string()), 0);
    // Passed to openssl by variable name through `env:`, which keeps the value out of the command
    // line.
    setenv("KV_TEST_P12", password, 1);
    for (const char* name : {"client-one", "client-elsewhere"}) {
      const auto base = (dir / "certs" / name).string();
      ASSERT_EQ(run("openssl pkcs12 -export -in " + base + ".pem -inkey " + base +
                    ".key -passout env:KV_TEST_P12 -out " + base + ".p12"),
                0);
    }
    const auto one = (dir / "certs" / "client-one").string();
    // Nothing follows `pass:`, so the password is the empty string. The file is still encrypted
    // and carries an integrity code made with that empty password.
    ASSERT_EQ(run("openssl pkcs12 -export -in " + one + ".pem -inkey " + one + ".key -passout pass: -out " + one +
                  "-empty.p12"),
              0);
    // Leaves the key and certificate unencrypted and omits the integrity code, so no password is
    // involved at all. This is the file opened with a null password, as distinct from an empty
    // one.
    ASSERT_EQ(run("openssl pkcs12 -export -in " + one + ".pem -inkey " + one +
                  ".key -keypbe NONE -certpbe NONE -nomac -passout pass: -out " + one + "-none.p12"),
              0);
  }
  void TearDown() override {
    unsetenv("SOFTHSM2_CONF");
    unsetenv("KV_TEST_P12");
    fs::remove_all(dir);
  }
  std::string p12(const char* name) const { return (dir / "certs" / (std::string(name) + ".p12")).string(); }

  static constexpr const char* password = "p12-secret";
  fs::path dir;
};

TEST_F(CertificateFiles, OnlyASmallRegularFileIsReadAndEachRefusalSaysWhy) {
  fs::create_directories(dir / "folder");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // reader that waited would hang the test.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The target is a readable, valid file, so the refusal comes from the link itself.
  fs::create_symlink(p12("client-one"), dir / "link.p12");
  {
    // One byte past the limit, the smallest size that must be refused. The enclosing block closes
    // the stream, so the full size is on disk before the file is read.
    std::ofstream large(dir / "large.p12");
    large << std::string(kv::platform::gtk::certificate_file_limit + 1, 'x');
  }
  // The temporary stream is closed at the end of this statement, before the next one takes the
  // permissions away.
  std::ofstream(dir / "unreadable.p12") << "x";
  fs::permissions(dir / "unreadable.p12", fs::perms::none);
  struct Row {
    fs::path path;
    const char* reason;  // nullptr: read
  };
  const std::vector<Row> rows = {
      {p12("client-one"), nullptr},
      {dir / "gone.p12", "missing"},
      {dir / "fifo", "refused"},
      {dir / "folder", "refused"},
      {dir / "link.p12", "refused"},
      {dir / "large.p12", "large"},
      // Root reads any file: the refusal only shows for other users.
      {dir / "unreadable.p12", geteuid() == 0 ? nullptr : "unreadable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.string());
    const auto content = read_certificate_file(row.path.string());
    if (row.reason == nullptr) {
      EXPECT_TRUE(content.has_value()) << content.error().message;
      continue;
    }
    ASSERT_FALSE(content.has_value());
    EXPECT_EQ(content.error().code, Errc::certificate_file);
    EXPECT_EQ(content.error().subject, row.reason);
    EXPECT_EQ(content.error().message.find(dir.string()), std::string::npos) << "names the whole path";
  }
}

TEST_F(CertificateFiles, AFileOpensWithItsPasswordOrNoneAndGarbageIsNoCertificate) {
  struct Row {
    std::string file;
    const char* password;
    std::optional<Errc> fails;
  };
  // One certificate in three wrappings. A wrong or empty password on the protected file is
  // reported as a password error, which can lead to another try; PEM input is reported as an
  // invalid file, since no password would help.
  const std::vector<Row> rows = {
      {p12("client-one"), password, std::nullopt},
      {p12("client-one"), "wrong", Errc::certificate_password},
      {p12("client-one"), "", Errc::certificate_password},
      {p12("client-one-empty"), "", std::nullopt},
      {p12("client-one-none"), nullptr, std::nullopt},
      {(dir / "certs" / "client-one.pem").string(), "", Errc::certificate_file},  // PEM: not PKCS#12
      {(dir / "certs" / "client-one.key").string(), nullptr, Errc::certificate_file},
  };
  for (const auto& row : rows) {
    // A null password cannot be joined to a string, so it is shown as "(none)", which also sets it
    // apart from an empty one in the trace.
    SCOPED_TRACE(row.file + " / " + (row.password == nullptr ? "(none)" : row.password));
    const auto opened = open_certificate_file(read_file(row.file), row.password);
    if (!row.fails) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message;
      const auto facts = kv::platform::gtk::certificate_facts(opened->get());
      EXPECT_EQ(facts.label, "Operator One");
      EXPECT_TRUE(facts.usable);
      EXPECT_EQ(facts.issuer, issuer_of(dir / "certs" / "client-one.pem"));
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, *row.fails);
    if (*row.fails == Errc::certificate_file) {
      EXPECT_EQ(opened.error().subject, "invalid");
    }
  }
}

// The choice file holds a token's PKCS#11 address (as the last release wrote it) or a file's
// address; only a local file's address names a file, whatever its name holds.
TEST_F(CertificateFiles, AChoiceNamesAFileOnlyByALocalFileAddress) {
  // Each path has to survive the round trip exactly. In the last one a literal %41 must come back
  // as those three characters; were its percent sign not escaped, it would decode to "A".
  for (const std::string path :
       {"/home/op/certificates/op one.p12", "/tmp/name\nwith a line break.pfx", "/tmp/%41 and ümlaut.p12"}) {
    const auto address = certificate_file_address(path);
    // Three slashes mean an empty host followed by an absolute path.
    EXPECT_TRUE(address.starts_with("file:///")) << address;
    EXPECT_EQ(address.find_first_of(" \n"), std::string::npos) << "one line: " << address;
    EXPECT_EQ(certificate_file_path(address), path);
  }
  // Covers a token address, a file address with a host, a relative one, an empty choice and
  // another scheme; each must give no path, not an error.
  for (const std::string other : {"pkcs11:model=SoftHSM%20v2;token=Operator%20card;id=%02;type=cert",
                                  "file://elsewhere/share/op.p12", "file:relative.p12", "", "https://x/op.p12"}) {
    EXPECT_EQ(certificate_file_path(other), std::nullopt) << other;
  }
}

// A chosen file is presented under the tokens' rules: while its authority is accepted and it can
// sign in; a password no offered one opens is asked for, naming the file; a file that cannot be
// used says why when no token has one either.
TEST_F(CertificateFiles, AChosenFileIsPresentedWhileItFitsAndOpensWithTheEnteredPassword) {
  const std::string ours = issuer_of(dir / "certs" / "client-one.pem");
  const std::string elsewhere = issuer_of(dir / "certs" / "client-elsewhere.pem");
  // The choice outlives this call, as do the entered password and the held certificate, so the
  // steps below build on one another and cannot be reordered.
  kv::platform::gtk::prefer_client_certificate(certificate_file_address(p12("client-one")));

  // No password has been entered yet. The error's subject is the bare file name, without its
  // folder, so that the question can name the file.
  auto asked = client_certificate_for({ours});
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().code, Errc::certificate_password);
  EXPECT_EQ(asked.error().subject, "client-one.p12");
  EXPECT_FALSE(kv::platform::gtk::held_client_certificate());

  // A password that does not open the file leads back to the same error as none at all, so the
  // user is asked again.
  kv::platform::gtk::remember_certificate_file_password("wrong", false);
  asked = client_certificate_for({ours});
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().code, Errc::certificate_password);

  kv::platform::gtk::remember_certificate_file_password(password, false);
  const auto presented = client_certificate_for({ours});
  ASSERT_TRUE(presented.has_value()) << presented.error().message;
  EXPECT_EQ(kv::platform::gtk::certificate_facts(presented->get()).label, "Operator One");
  // Pointer equality: the held certificate is the very object that was presented, not a second one
  // opened from the file.
  EXPECT_EQ(kv::platform::gtk::held_client_certificate().get(), presented->get());
  EXPECT_EQ(kv::platform::gtk::held_certificate_token(), "client-one.p12");
  // Opened once: a second request presents the same without reading the file again.
  fs::remove(p12("client-one"));
  // An empty list accepts every authority. With the file deleted, success can only come from the
  // certificate already held.
  const auto again = client_certificate_for({});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->get(), presented->get());

  // Holding an opened certificate does not bypass the authority check: it is made again for each
  // request, and here the host names another issuer.
  const auto other_authority = client_certificate_for({elsewhere});
  ASSERT_FALSE(other_authority.has_value());
  EXPECT_EQ(other_authority.error().code, Errc::certificate_file);
  EXPECT_EQ(other_authority.error().subject, "unaccepted");

  // The held certificate would still fit `ours`, so the "missing" error below shows that a new
  // choice replaces it and is not quietly covered by the old one.
  kv::platform::gtk::prefer_client_certificate(certificate_file_address((dir / "gone.p12").string()));
  const auto gone = client_certificate_for({ours});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, Errc::certificate_file);
  EXPECT_EQ(gone.error().subject, "missing");

  // An empty password: the file opens without asking.
  kv::platform::gtk::prefer_client_certificate(certificate_file_address(p12("client-one-empty")));
  // No password is entered for this choice, although the one remembered last belongs to another
  // file.
  EXPECT_TRUE(client_certificate_for({ours}).has_value());
}

// The card of a certificate presented before is named once it is gone, and only then: not
// before anything was presented, nor while the card is there with nothing the host accepts.
TEST_F(TokenCertificates, ACardTakenOutAfterItsCertificateWasPresentedIsNamed) {
  const std::string elsewhere = issuer_of(dir / "certs" / "client-elsewhere.pem");
  // The baseline: with nothing presented so far there is no card to name, so the subject is empty.
  const auto before = client_certificate_for({"\x30\x00"});
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().subject, "");

  // A successful presentation is what makes the card's name available to a later error.
  const auto presented = client_certificate_for({elsewhere});
  ASSERT_TRUE(presented.has_value()) << presented.error().message;
  const auto unaccepted = client_certificate_for({"\x30\x00"});
  ASSERT_FALSE(unaccepted.has_value());
  EXPECT_EQ(unaccepted.error().code, Errc::client_certificate);
  EXPECT_EQ(unaccepted.error().subject, "") << "the card is still there";

  // Taken out: its token's folder goes.
  fs::rename(dir / "tokens", dir / "tokens-out");
  // An empty folder takes the old one's place, so the configured path still exists but holds no
  // token.
  fs::create_directories(dir / "tokens");
  // The same request that succeeded above; the missing card is the one difference, and the error
  // now names it.
  const auto gone = client_certificate_for({elsewhere});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, Errc::client_certificate);
  EXPECT_EQ(gone.error().subject, "Test card");
}

}  // namespace
