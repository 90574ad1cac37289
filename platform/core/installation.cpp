/*
 * Finds the folder this library was loaded from and reads two kinds of version: one from a
 * folder's small text file, one from a named section of an ELF module. Both pass the same check,
 * so a returned version is 1 to 64 visible ASCII characters. The module is read by absolute offset
 * through the caller's descriptor, which keeps its file position and stays open.
 */
#include "platform/installation.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/files.hpp"

namespace kv::platform::installation {
namespace {

// Its address lies inside this library, which lets dladdr name the file it came from.
void anchor() {}

constexpr const char* section_name = ".kv_module_version";
constexpr std::size_t version_limit = 64;

// Carries on after short reads; end of file is a failure, so true means the whole buffer was
// filled.
bool read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool one_line_of_text(const std::string& text) {
  if (text.empty() || text.size() > version_limit) return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return false;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> private_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 || info.dli_fname == nullptr) {
    return fail(Errc::not_found, "could not find the folder of the framework library");
  }
  std::error_code ec;
  auto self = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) self = info.dli_fname;
  return self.parent_path();
}

Result<std::string> installed_version(const std::filesystem::path& folder) {
  auto text = files::read_small(folder / "version", 256);
  if (!text) return std::unexpected(text.error());
  std::string version = *text;
  // Only one newline is dropped: a second one fails the check below.
  if (version.ends_with('\n')) version.pop_back();
  if (!one_line_of_text(version)) return fail(Errc::parse, (folder / "version").string() + " names no version");
  return version;
}

Result<std::string> module_version(int fd) {
  const auto not_ours = [] { return fail(Errc::parse, "not a module of this program (no version section)"); };
  Elf64_Ehdr header{};
  if (!read_at(fd, &header, sizeof header, 0)) return not_ours();
  // Bounds the table at 4096 headers of 64 bytes, 256 KiB, and keeps the e_shstrndx lookup below
  // inside it.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 || header.e_shnum > 4096 ||
      header.e_shstrndx >= header.e_shnum) {
    return not_ours();
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!read_at(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) return not_ours();
  const auto& names = sections[header.e_shstrndx];
  if (names.sh_size == 0 || names.sh_size > (1u << 20)) return not_ours();
  std::string strings(names.sh_size, '\0');
  if (!read_at(fd, strings.data(), strings.size(), names.sh_offset)) return not_ours();
  for (const auto& section : sections) {
    // The string's own terminator stops strcmp even when the name table lacks a final NUL.
    if (section.sh_name >= strings.size() || std::strcmp(strings.c_str() + section.sh_name, section_name) != 0)
      continue;
    // A NOBITS section has no bytes in the file; the extra byte leaves room for a NUL after 64
    // characters.
    if (section.sh_type == SHT_NOBITS || section.sh_size == 0 || section.sh_size > version_limit + 1) return not_ours();
    std::string version(section.sh_size, '\0');
    if (!read_at(fd, version.data(), version.size(), section.sh_offset)) return not_ours();
    // Cuts at the first NUL, which the check would refuse: the four bytes of "1.2" and its NUL
    // become three.
    version.resize(std::strlen(version.c_str()));
    if (!one_line_of_text(version)) return not_ours();
    return version;
  }
  return not_ours();
}

}  // namespace kv::platform::installation
