// The certificates on the user's tokens that fit a host: a softhsm2 token of the test's own,
// found through p11-kit's softhsm2 module, holding certificates of two authorities.
#include <gtest/gtest.h>

#include <gnutls/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/gtk/parts.hpp"

namespace {

namespace fs = std::filesystem;
using kv::platform::Errc;
using kv::platform::gtk::client_certificate_for;
using kv::platform::gtk::client_certificates_on_tokens;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The raw issuer name of the PEM certificate at `path`, as a host names an accepted authority.
std::string issuer_of(const fs::path& path) {
  const std::string pem = read_file(path);
  gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                      static_cast<unsigned>(pem.size())};
  gnutls_x509_crt_t certificate = nullptr;
  gnutls_x509_crt_init(&certificate);
  std::string issuer;
  gnutls_datum_t dn{};
  if (gnutls_x509_crt_import(certificate, &data, GNUTLS_X509_FMT_PEM) >= 0 &&
      gnutls_x509_crt_get_raw_issuer_dn(certificate, &dn) >= 0) {
    issuer.assign(reinterpret_cast<const char*>(dn.data), dn.size);
    gnutls_free(dn.data);
  }
  gnutls_x509_crt_deinit(certificate);
  return issuer;
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// One process per test (gtest_discover_tests): the token configuration is set before GnuTLS
// first loads p11-kit's modules.
class TokenCertificates : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kv-token-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::create_directories(dir / "tokens");
    std::ofstream(dir / "softhsm2.conf") << "directories.tokendir = " << (dir / "tokens").string()
                                         << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
    ASSERT_EQ(run("bash " KV_MAKE_CERTS " " + (dir / "certs").string()), 0);
    ASSERT_EQ(run("softhsm2-util --init-token --free --label 'Test card' --so-pin 87654321 --pin 4826"), 0);
    int id = 1;
    for (const char* name : {"client-one", "client-two", "client-elsewhere"}) {
      const std::string ident = "0" + std::to_string(id++);
      const auto base = (dir / "certs" / name).string();
      ASSERT_EQ(run("softhsm2-util --import " + base + ".key --token 'Test card' --label " + name + " --id " + ident +
                    " --pin 4826"),
                0);
      ASSERT_EQ(run("GNUTLS_PIN=4826 p11tool --login --write --load-certificate " + base + ".pem --label " + name +
                    " --id " + ident + " 'pkcs11:token=Test%20card'"),
                0);
    }
  }
  void TearDown() override {
    unsetenv("SOFTHSM2_CONF");
    fs::remove_all(dir);
  }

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
  const std::string ours = issuer_of(dir / "certs" / "client-one.pem");
  const std::string elsewhere = issuer_of(dir / "certs" / "client-elsewhere.pem");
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
  const auto several = client_certificate_for({issuer_of(dir / "certs" / "client-one.pem")});
  ASSERT_FALSE(several.has_value());
  EXPECT_EQ(several.error().code, Errc::certificate_choice);
  const auto choices = kv::platform::gtk::client_certificate_choices();
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].label, "Operator One");  // listed by name
  EXPECT_EQ(choices[1].label, "Operator Two");

  const auto none = client_certificate_for({"\x30\x00"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, Errc::client_certificate);

  const auto one = client_certificate_for({issuer_of(dir / "certs" / "client-elsewhere.pem")});
  ASSERT_TRUE(one.has_value()) << one.error().message;
  ASSERT_NE(*one, nullptr);
  g_object_unref(*one);
}

}  // namespace
