// Debian packages made in memory for the tests, sound and hostile: the ar archive is written
// by hand (so any header can be told a lie), the control member's tar archive with libarchive
// in each compression a package may use.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::testing {

struct ArMember {
  std::string name;
  std::string data;
  std::string size_field = {};  // the header's size as written; empty: the data's true size
};

inline std::string ar_archive(const std::vector<ArMember>& members) {
  std::string out = "!<arch>\n";
  const auto field = [](std::string text, std::size_t width) {
    text.resize(width, ' ');
    return text;
  };
  for (const auto& m : members) {
    out += field(m.name, 16) + field("0", 12) + field("0", 6) + field("0", 6) + field("100644", 8) +
           field(m.size_field.empty() ? std::to_string(m.data.size()) : m.size_field, 10) + "`\n";
    out += m.data;
    if (m.data.size() % 2 != 0) out += '\n';
  }
  return out;
}

struct TarEntry {
  std::string path;
  std::string data;
  unsigned type = AE_IFREG;
  std::string link = {};  // the target of a symbolic link
};

// `compression`: "", "gz", "xz" or "zst".
inline std::string tar_archive(const std::vector<TarEntry>& entries, const std::string& compression) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (compression == "gz") archive_write_add_filter_gzip(a);
  if (compression == "xz") archive_write_add_filter_xz(a);
  if (compression == "zst") archive_write_add_filter_zstd(a);
  std::string buffer(16 << 20, '\0');
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, buffer.data(), buffer.size(), &used), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == AE_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  buffer.resize(used);
  return buffer;
}

inline std::string control_text(const std::string& version) {
  return "Package: kv-switch\nVersion: " + version +
         "\nArchitecture: amd64\nMaintainer: Kestrava <ops@example.com>\n"
         "Description: desktop shell\n";
}

// A sound package of `version`, with `payload` as its data member.
inline std::string deb_package(const std::string& version, const std::string& payload = "payload",
                               const std::string& compression = "gz") {
  const std::string suffix = compression.empty() ? "" : "." + compression;
  return ar_archive(
      {{"debian-binary", "2.0\n"},
       {"control.tar" + suffix, tar_archive({{"./", "", AE_IFDIR}, {"./control", control_text(version)}}, compression)},
       {"data.tar", payload}});
}

}  // namespace kv::testing
