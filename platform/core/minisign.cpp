/*
 * Decodes minisign public keys and signatures from Base64 and checks messages or files against
 * them with libsodium. The parsers decode twice, first the outer text into a file, then the key or
 * signature lines inside it, and check structure only. Verification runs in a fixed order:
 * matching key ids, the main signature over the content or its hash, then the global signature
 * over the main signature and trusted comment. The first failure ends it. The parsers and both
 * verify functions first make sure that libsodium is initialised.
 */
#include "platform/core/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/core/fd.hpp"

namespace kv::platform::minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// A two-letter algorithm, an eight-byte key id and the key make 42 bytes; a signature line has 64
// signature bytes in place of the key, making 74.
constexpr std::size_t key_line_bytes = 2 + 8 + 32;
constexpr std::size_t signature_line_bytes = 2 + 8 + 64;
constexpr std::size_t read_chunk = 1 << 20;

// sodium_init returns 1 when the library is already set up, so repeated calls count as ready.
bool sodium_ready() { return sodium_init() >= 0; }

// Standard Base64 with padding; blanks and line breaks around or inside are ignored.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  // Four characters give at most three bytes, and the extra 3 covers the rounding down of the
  // division: 56 characters reserve 45 bytes for the 42 they hold.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // With no end pointer passed, libsodium reports an error unless it consumed the whole text, so
  // trailing garbage is refused.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The file's lines without their line breaks ("\n" or "\r\n"); a final line break ends the
// last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's buffer, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Error malformed(std::string_view what, std::string_view detail) {
  return Error{Errc::parse, std::string(what) + ": " + std::string(detail)};
}

// Rebuilds the signed message as the 64 raw signature bytes followed by the comment text without
// its "trusted comment: " prefix.
Result<> check_global(const Signature& signature, const PublicKey& key) {
  std::vector<unsigned char> signed_part(signature.signature.begin(), signature.signature.end());
  signed_part.insert(signed_part.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_part.data(), signed_part.size(),
                                  key.key.data()) != 0) {
    return fail(Errc::refused, std::string(verification_failed));
  }
  return {};
}

Result<> check_main(const Signature& signature, const PublicKey& key, const unsigned char* message,
                    std::size_t length) {
  if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0) {
    return fail(Errc::refused, std::string(verification_failed));
  }
  return {};
}

Error io_error(const std::filesystem::path& file, std::string_view what) {
  return Error{Errc::io, errno_text(std::string(what) + " " + file.filename().string())};
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64_text) {
  constexpr std::string_view what = "invalid updater public key";
  if (!sodium_ready()) return fail(Errc::failed, "libsodium could not be initialised");
  const auto file = base64_decode(base64_text);
  if (!file) return std::unexpected(malformed(what, "not valid Base64"));
  // text and lines are views into the bytes of file, so file has to stay alive until parsing ends.
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix)) {
    return std::unexpected(malformed(what, "not a minisign public key file"));
  }
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (!lines[i].empty()) return std::unexpected(malformed(what, "text after the key line"));
  }
  const auto bytes = base64_decode(lines[1]);
  // The exact length is checked before the bytes are indexed, which keeps the two copies below
  // within bounds.
  if (!bytes || bytes->size() != key_line_bytes) return std::unexpected(malformed(what, "the key line is malformed"));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail(Errc::unsupported, std::string(unsupported_algorithm));
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

Result<Signature> parse_signature(std::string_view base64_text) {
  constexpr std::string_view what = "invalid signature";
  if (!sodium_ready()) return fail(Errc::failed, "libsodium could not be initialised");
  const auto file = base64_decode(base64_text);
  if (!file) return fail(Errc::parse, "the signature is not valid Base64");
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = lines_of(text);
  if (lines.size() < 4) return std::unexpected(malformed(what, "the signature file is incomplete"));
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) return std::unexpected(malformed(what, "text after the global signature"));
  }
  if (!lines[0].starts_with(untrusted_prefix)) return std::unexpected(malformed(what, "no untrusted comment line"));
  const auto main = base64_decode(lines[1]);
  if (!main || main->size() != signature_line_bytes) {
    return std::unexpected(malformed(what, "the signature line is malformed"));
  }
  Signature signature;
  // Only the case of the second letter tells the two algorithms apart.
  if ((*main)[0] == 'E' && (*main)[1] == 'd') {
    signature.algorithm = Signature::Algorithm::legacy;
  } else if ((*main)[0] == 'E' && (*main)[1] == 'D') {
    signature.algorithm = Signature::Algorithm::prehashed;
  } else {
    return fail(Errc::unsupported, std::string(unexpected_algorithm));
  }
  std::memcpy(signature.key_id.data(), main->data() + 2, signature.key_id.size());
  std::memcpy(signature.signature.data(), main->data() + 10, signature.signature.size());
  if (!lines[2].starts_with(trusted_prefix)) return std::unexpected(malformed(what, "no trusted comment line"));
  // Copied out, because the line is a view into a local buffer that goes away on return.
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != signature.global_signature.size()) {
    return std::unexpected(malformed(what, "the global signature is malformed"));
  }
  std::memcpy(signature.global_signature.data(), global->data(), global->size());
  return signature;
}

// The id is a plain label and proves nothing by itself; after a match the signatures still have to
// verify.
Result<> check_key(const Signature& signature, const PublicKey& key) {
  if (signature.key_id != key.key_id) return fail(Errc::refused, std::string(other_key));
  return {};
}

Result<> verify(const Signature& signature, const PublicKey& key, std::span<const unsigned char> message) {
  if (!sodium_ready()) return fail(Errc::failed, "libsodium could not be initialised");
  if (auto same = check_key(signature, key); !same) return same;
  if (signature.algorithm == Signature::Algorithm::prehashed) {
    // The pre-hashed algorithm signs the unkeyed 64-byte hash. BLAKE2b mixes the output length
    // into the result, so a shorter hash would not be a prefix of this one.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    if (auto ok = check_main(signature, key, hash.data(), hash.size()); !ok) return ok;
  } else if (auto ok = check_main(signature, key, message.data(), message.size()); !ok) {
    return ok;
  }
  return check_global(signature, key);
}

Result<> verify_file(const Signature& signature, const PublicKey& key, const std::filesystem::path& file) {
  if (!sodium_ready()) return fail(Errc::failed, "libsodium could not be initialised");
  if (auto same = check_key(signature, key); !same) return same;
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps open from
  // hanging on a FIFO without a writer. The type is then checked on this same descriptor, so a
  // rename in between cannot change which file is read.
  UniqueFd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (in.get() < 0) return std::unexpected(io_error(file, "cannot open"));
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return std::unexpected(io_error(file, "cannot read"));
  if (!S_ISREG(info.st_mode)) return fail(Errc::io, "not a regular file: " + file.filename().string());
  const auto size = static_cast<std::size_t>(info.st_size);

  if (signature.algorithm == Signature::Algorithm::prehashed) {
    // Feeding the file in 1 MiB pieces yields the same hash as verify computes in one call, and
    // memory use does not grow with the file.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> chunk(read_chunk);
    for (;;) {
      const ssize_t got = ::read(in.get(), chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(io_error(file, "cannot read"));
      if (got == 0) break;
      crypto_generichash_update(&state, chunk.data(), static_cast<unsigned long long>(got));
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    if (auto ok = check_main(signature, key, hash.data(), hash.size()); !ok) return ok;
    return check_global(signature, key);
  }

  // The legacy algorithm signs the whole file, so it is mapped rather than copied.
  if (size == 0) return verify(signature, key, {});
  // mmap rejects a zero length, which is why an empty file is handled before this.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in.get(), 0);
  if (mapped == MAP_FAILED) return std::unexpected(io_error(file, "cannot map"));
  // The result is kept rather than returned at once, so that the mapping is released on success
  // and failure alike.
  auto checked = check_main(signature, key, static_cast<const unsigned char*>(mapped), size);
  ::munmap(mapped, size);
  if (!checked) return checked;
  return check_global(signature, key);
}

// Walks the bytes from last to first, two digits each. The bytes 34 12 followed by six zero bytes
// give "0000000000001234", trimmed to "1234"; an id of zeros only gives "0".
std::string key_id_text(const KeyId& id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  // minisign stores the id little-endian and prints it as a number.
  for (std::size_t i = id.size(); i-- > 0;) {
    text += digits[id[i] >> 4];
    text += digits[id[i] & 0x0f];
  }
  // Printed as a number: no leading zeros.
  const auto first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

}  // namespace kv::platform::minisign
