// Minisign signatures over update packages, verified with libsodium (Ed25519, BLAKE2b-512).
//
// A public key is given as the Base64 text of a whole minisign public key file (an untrusted
// comment line, then the key line); a signature as the Base64 text of a whole signature file
// (untrusted comment, signature line, trusted comment, global signature). Both the legacy
// algorithm ("Ed": the signature covers the file itself) and the pre-hashed one ("ED": it covers
// the file's BLAKE2b-512 hash) are accepted. The global signature, over the signature and the
// trusted comment, must verify too, so that the comment cannot be swapped.
//
// Safe anywhere. Error texts are the ones the updater reports to the user's log.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace kv::platform::minisign {

inline constexpr std::string_view verification_failed = "The signature verification failed";
inline constexpr std::string_view other_key = "The signature was created with a different key than the one provided";
inline constexpr std::string_view unexpected_algorithm = "Unexpected signature algorithm";
inline constexpr std::string_view unsupported_algorithm =
    "This signature algorithm is not supported by this implementation";

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  enum class Algorithm { legacy, prehashed } algorithm = Algorithm::prehashed;
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// A key of another algorithm than Ed25519 fails with `unsupported_algorithm`.
Result<PublicKey> parse_public_key(std::string_view base64_text);
// Structure only: Base64, the four lines, their lengths and the algorithm (an unknown one fails
// with `unexpected_algorithm`). Nothing is verified yet.
Result<Signature> parse_signature(std::string_view base64_text);
// The signature names this key (`other_key` otherwise).
Result<> check_key(const Signature& signature, const PublicKey& key);

// Key id, signature and global signature, over bytes in memory.
Result<> verify(const Signature& signature, const PublicKey& key, std::span<const unsigned char> message);
// The same over a regular file, read without holding it in memory (pre-hashed signatures) or
// mapped read-only (legacy signatures cover the whole file at once).
Result<> verify_file(const Signature& signature, const PublicKey& key, const std::filesystem::path& file);

// The key id as minisign prints it: a number in upper-case hex, without leading zeros.
std::string key_id_text(const KeyId& id);

}  // namespace kv::platform::minisign
