// Packages signed for real with Debian's minisign tool: each kit makes its own key pair in a
// fresh temporary folder (no secret key is ever committed) and signs files on request.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kv::testing {

inline std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Standard Base64 with padding, as the manifest and the configuration carry key and signature.
inline std::string base64(const std::string& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], '='};
  }
  return out;
}

inline std::filesystem::path make_temp_folder(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

class SigningKit {
 public:
  SigningKit() : folder_(make_temp_folder("kv-signing")) {
    const std::string command =
        "minisign -G -W -p '" + public_file().string() + "' -s '" + secret_file().string() + "' >/dev/null 2>&1";
    ok_ = !folder_.empty() && std::system(command.c_str()) == 0;
  }
  ~SigningKit() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  SigningKit(const SigningKit&) = delete;
  SigningKit& operator=(const SigningKit&) = delete;

  bool ok() const { return ok_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The configured form of the public key: Base64 of the whole key file.
  std::string public_key() const { return base64(read_bytes(public_file())); }
  std::string public_key_file_text() const { return read_bytes(public_file()); }

  // The signature file's text for `file`, pre-hashed (minisign's default) or legacy.
  std::string signature_file(const std::filesystem::path& file, bool legacy = false) const {
    const auto signature = folder_ / "last.minisig";
    std::filesystem::remove(signature);
    const std::string command = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + secret_file().string() +
                                "' -x '" + signature.string() + "' -m '" + file.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    return read_bytes(signature);
  }
  // The manifest's form: Base64 of the whole signature file.
  std::string sign(const std::filesystem::path& file, bool legacy = false) const {
    return base64(signature_file(file, legacy));
  }

 private:
  std::filesystem::path public_file() const { return folder_ / "key.pub"; }
  std::filesystem::path secret_file() const { return folder_ / "key.sec"; }
  std::filesystem::path folder_;
  bool ok_ = false;
};

}  // namespace kv::testing
