// Signatures made by Debian's minisign tool verify; every altered or foreign one fails with its text.
#include <gtest/gtest.h>

#include <string>

#include "platform/core/minisign.hpp"
#include "tests/unit/update_signing.hpp"

namespace kv::platform::minisign {
namespace {

using kv::testing::base64;
using kv::testing::read_bytes;
using kv::testing::SigningKit;
using kv::testing::write_bytes;

// Runs the minisign tool to sign a package, then checks that the reader accepts the true signature
// and refuses altered ones with the right text. Each test gets a new fixture with its own key pair
// and package, both in the kit's folder, so changes to the file do not reach other tests.
// verify_text parses the key, then the signature, then verifies the file, and returns the first
// error. To damage a signature, a test takes it apart with lines, edits one line and rebuilds it
// with joined.
class UpdateMinisign : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a key
    // pair.
    ASSERT_TRUE(kit.ok()) << "minisign could not make a key pair";
    package = kit.folder() / "package.deb";
    write_bytes(package, std::string(300000, 'x') + "the package's last bytes");
  }

  Result<> verify_text(const std::string& signature_text) {
    // The key is parsed anew from its configured form, and the package is read only in the last
    // step. A test can therefore rewrite the file between signing and verifying.
    auto key = parse_public_key(kit.public_key());
    if (!key) return std::unexpected(key.error());
    auto signature = parse_signature(signature_text);
    if (!signature) return std::unexpected(signature.error());
    return verify_file(*signature, *key, package);
  }

  // The signature file's lines, to alter one of them.
  std::vector<std::string> lines(bool legacy = false) {
    // For a sound signature file the indices are 0 for the untrusted comment, 1 for the signature,
    // 2 for the trusted comment and 3 for the global signature. If signing fails the list is
    // empty, so callers check its size before indexing.
    std::vector<std::string> out;
    std::string text = kit.signature_file(package, legacy);
    // Each pass removes one line with its newline; text after the last newline would be dropped.
    for (std::size_t at; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1))
      out.push_back(text.substr(0, at));
    return out;
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return base64(text);
  }

  SigningKit kit;
  std::filesystem::path package;
};

TEST_F(UpdateMinisign, PreHashedAndLegacySignaturesVerify) {
  for (bool legacy : {false, true}) {
    const std::string signature = kit.sign(package, legacy);
    // When minisign fails, the signature text is empty, and so is its Base64, so this catches a
    // failed signing run.
    ASSERT_FALSE(signature.empty());
    EXPECT_TRUE(verify_text(signature)) << (legacy ? "legacy" : "pre-hashed") << ": "
                                        << verify_text(signature).error().message;
    // The same over bytes in memory.
    const std::string bytes = read_bytes(package);
    auto parsed = parse_signature(signature);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->algorithm, legacy ? Signature::Algorithm::legacy : Signature::Algorithm::prehashed);
    EXPECT_TRUE(verify(*parsed, *parse_public_key(kit.public_key()),
                       std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())));
  }
}

TEST_F(UpdateMinisign, TheKeyIdIsTheOneMinisignPrints) {
  auto key = parse_public_key(kit.public_key());
  ASSERT_TRUE(key);
  // The tool wrote this comment line itself, which makes it an independent source for the id. The
  // search is exact, so digit order and letter case must match too.
  EXPECT_NE(kit.public_key_file_text().find("minisign public key " + key_id_text(key->key_id)), std::string::npos);
}

TEST_F(UpdateMinisign, AChangedByteFailsVerification) {
  for (bool legacy : {false, true}) {
    const std::string signature = kit.sign(package, legacy);
    std::string bytes = read_bytes(package);
    // Flips one bit in the middle: byte 150012 of 300024 turns from 'x' into 'y'. Key id and
    // length still fit, so only the content can cause the refusal.
    bytes[bytes.size() / 2] ^= 1;
    write_bytes(package, bytes);
    auto verified = verify_text(signature);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, verification_failed);
    // The same XOR restores the byte, so the next round signs the original package.
    bytes[bytes.size() / 2] ^= 1;
    write_bytes(package, bytes);
  }
}

TEST_F(UpdateMinisign, AnEmptyPackageVerifiesOnlyAgainstItsOwnSignature) {
  const std::string signature = kit.sign(package);
  write_bytes(package, "");
  auto verified = verify_text(signature);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message, verification_failed);
  // Signed after the file was emptied, so a package of zero bytes must verify like any other in
  // both forms.
  EXPECT_TRUE(verify_text(kit.sign(package)));
  EXPECT_TRUE(verify_text(kit.sign(package, true)));
}

TEST_F(UpdateMinisign, ASignatureOfAnotherKeyIsRefusedByItsKeyId) {
  SigningKit other;
  ASSERT_TRUE(other.ok());
  auto verified = verify_text(other.sign(package));
  ASSERT_FALSE(verified);
  // The id mismatch has its own message, distinct from a failed verification; the next test makes
  // the ids equal and gets the other one.
  EXPECT_EQ(verified.error().message, other_key);
}

TEST_F(UpdateMinisign, AnotherKeyUnderTheSameKeyIdFailsVerification) {
  SigningKit other;
  ASSERT_TRUE(other.ok());
  // The other key's signature, relabelled with our key id: only the cryptography can tell.
  auto key = parse_public_key(kit.public_key());
  ASSERT_TRUE(key);
  auto their_signature = parse_signature(other.sign(package));
  ASSERT_TRUE(their_signature);
  their_signature->key_id = key->key_id;
  // Calls verify_file directly, because verify_text starts from the signature's text and would not
  // see the id changed in the parsed object.
  auto verified = verify_file(*their_signature, *key, package);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message, verification_failed);
}

TEST_F(UpdateMinisign, AnAlteredTrustedCommentFailsTheGlobalSignature) {
  for (bool legacy : {false, true}) {
    auto altered = lines(legacy);
    ASSERT_EQ(altered.size(), 4u);
    // The package and its own signature stay valid. Only the global signature, which also covers
    // the trusted comment, can reveal this change.
    altered[2] += " and something else";
    auto verified = verify_text(joined(altered));
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, verification_failed);
  }
}

TEST_F(UpdateMinisign, MalformedSignaturesFailWithTheirTexts) {
  auto good = lines();
  ASSERT_EQ(good.size(), 4u);
  auto with_algorithm = [&](std::string_view algorithm) {
    // Re-encode the signature line with other algorithm bytes.
    auto copy = good;
    std::string decoded;
    {
      // Decode through the parser's own rules: a known-good line re-encoded after the change.
      static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      unsigned buffer = 0;
      int bits = 0;
      // Each character adds 6 bits, and a byte is taken once 8 are there: after two characters 12
      // bits give a byte and leave 4, the third makes 10 and leaves 2, the fourth makes 8 and
      // leaves none. Older bits remain higher up in the buffer, so the mask keeps just the wanted
      // byte.
      for (char c : copy[1]) {
        if (c == '=') break;
        buffer = (buffer << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          decoded += static_cast<char>((buffer >> bits) & 0xff);
        }
      }
    }
    // Two bytes replace two, so the line keeps its length and the refusal has to come from the
    // algorithm and not from a malformed line.
    decoded.replace(0, 2, algorithm);
    copy[1] = base64(decoded);
    return joined(copy);
  };
  // The cut lines keep 40 and 20 characters, both multiples of four, so they are still valid
  // Base64 for 30 and 15 bytes: the length is wrong, not the encoding. "ed" shows that letter case
  // counts.
  const struct {
    std::string signature;
    std::string error;
  } cases[] = {
      {"not base64 at all!", "the signature is not valid Base64"},
      {base64(good[0] + "\n" + good[1] + "\n"), "invalid signature: the signature file is incomplete"},
      {joined({good[0], good[1], good[2]}), "invalid signature: the signature file is incomplete"},
      {joined({good[0], good[1].substr(0, 40), good[2], good[3]}),
       "invalid signature: the signature line is malformed"},
      {joined({good[0], good[1], good[2], good[3].substr(0, 20)}),
       "invalid signature: the global signature is malformed"},
      {joined({"a comment without its prefix", good[1], good[2], good[3]}),
       "invalid signature: no untrusted comment line"},
      {joined({good[0], good[1], "comment: x", good[3]}), "invalid signature: no trusted comment line"},
      {joined({good[0], good[1], good[2], good[3], "more"}), "invalid signature: text after the global signature"},
      {with_algorithm("Xy"), std::string(unexpected_algorithm)},
      {with_algorithm("ed"), std::string(unexpected_algorithm)},
      {base64(""), "invalid signature: the signature file is incomplete"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_signature(c.signature);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().message, c.error);
  }
  // Windows line ends are read like Unix ones.
  std::string crlf;
  for (const auto& line : good) crlf += line + "\r\n";
  // Verifies fully instead of just parsing: a carriage return left in the trusted comment would
  // break the global signature.
  EXPECT_TRUE(verify_text(base64(crlf)));
}

TEST_F(UpdateMinisign, PublicKeysMustBeMinisignEd25519Keys) {
  const std::string file = kit.public_key_file_text();
  const auto newline = file.find('\n');
  const std::string comment = file.substr(0, newline);
  std::string key_line = file.substr(newline + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.pop_back();
  // The untouched key must parse first, so the refusals below come from the changes made to it.
  EXPECT_TRUE(parse_public_key(kit.public_key()));
  // "RWR" holds the bits 010001 010110 010001, that is 'E', 'd' and two bits of the next byte.
  // "RUR" changes only the middle group to 010100, which gives 'E', 'D' and leaves those two bits
  // as they were.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"%%%", "invalid updater public key: not valid Base64"},
      {base64(key_line), "invalid updater public key: not a minisign public key file"},
      {base64(comment + "\n" + key_line.substr(0, 20) + "\n"), "invalid updater public key: the key line is malformed"},
      {base64(comment + "\n" + key_line + "\nmore\n"), "invalid updater public key: text after the key line"},
      // "RWR" starts "Ed"; "RUR" is "ED", which names no key algorithm.
      {base64(comment + "\n" + "RUR" + key_line.substr(3) + "\n"), std::string(unsupported_algorithm)},
  };
  for (const auto& c : cases) {
    auto key = parse_public_key(c.text);
    ASSERT_FALSE(key) << c.error;
    EXPECT_EQ(key.error().message, c.error);
  }
}

}  // namespace
}  // namespace kv::platform::minisign
