// The version in a Debian package's control data, read with libarchive: the ar archive, then
// the control member as a tar archive from memory, then the control file's fields.
#include "platform/core/deb_control.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::platform::deb {
namespace {

// Members and files before the ones looked for; a real package has a handful.
constexpr int entries_limit = 64;
// In characters: a version of 256 passes, one of 257 is refused.
constexpr std::size_t version_limit = 256;

// Frees the reader on every way out, which the many early error returns below rely on.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

Error bad(std::string why) {
  return Error{Errc::parse, "the package's control data cannot be read: " + std::move(why)};
}

// libarchive gives a null text when it has recorded no error, and a std::string must not be built
// from null.
std::string reason_of(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("not a valid archive");
}

// Reads the current entry's data, at most `limit` bytes whatever its header says.
Result<std::string> read_entry(archive* a, std::size_t limit, std::string_view what) {
  std::string data;
  char buffer[16384];
  for (;;) {
    const la_ssize_t got = archive_read_data(a, buffer, sizeof buffer);
    if (got < 0) return std::unexpected(bad(std::string(what) + ": " + reason_of(a)));
    if (got == 0) return data;
    // Checked before the append, so `data` never grows past the limit; exactly `limit` bytes are
    // still accepted.
    if (data.size() + static_cast<std::size_t>(got) > limit) {
      return std::unexpected(bad(std::string(what) + " is larger than " + std::to_string(limit) + " bytes"));
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
}

// The compression a control member's name gives it; none for a name that is no control member.
enum class Filter { none, gzip, xz, zstd };
// The whole name must match. "control.tar.bz2" is no control member here, and from_archive then
// refuses the package because the name does not start with "_" either.
std::optional<Filter> control_member(std::string_view name) {
  if (name == "control.tar") return Filter::none;
  if (name == "control.tar.gz") return Filter::gzip;
  if (name == "control.tar.xz") return Filter::xz;
  if (name == "control.tar.zst") return Filter::zstd;
  return std::nullopt;
}

// The control file in the control member's tar archive: "./control" or "control".
Result<std::string> control_file(const std::string& member, Filter filter) {
  Archive a(archive_read_new());
  if (!a) return std::unexpected(bad("out of memory"));
  archive_read_support_format_tar(a.get());
  // Only the compression the member's name announces.
  switch (filter) {
    case Filter::none:
      break;
    case Filter::gzip:
      archive_read_support_filter_gzip(a.get());
      break;
    case Filter::xz:
      archive_read_support_filter_xz(a.get());
      break;
    case Filter::zstd:
      archive_read_support_filter_zstd(a.get());
      break;
  }
  // libarchive reads straight from the caller's buffer, so `member` must stay alive and unchanged
  // while the reader is in use.
  if (archive_read_open_memory(a.get(), member.data(), member.size()) != ARCHIVE_OK) {
    return std::unexpected(bad("the control member: " + reason_of(a.get())));
  }
  archive_entry* entry = nullptr;
  for (int n = 0; n < entries_limit; ++n) {
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still leaves a usable entry, so only the more serious results end the reading.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return std::unexpected(bad("the control member: " + reason_of(a.get())));
    }
    const char* path = archive_entry_pathname(entry);
    // The path can be null; it becomes an empty name, which matches neither form of the control
    // file's name.
    const std::string_view name = path != nullptr ? path : "";
    if (name == "./control" || name == "control") {
      // A link or folder by that name has no control text of its own to read.
      if (archive_entry_filetype(entry) != AE_IFREG)
        return std::unexpected(bad("its control file is not a regular file"));
      // Refuses early by the size in the header. read_entry holds the limit again on the bytes
      // really read, which also covers an entry that states no size.
      if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(control_file_limit)) {
        return std::unexpected(bad("its control file is larger than " + std::to_string(control_file_limit) + " bytes"));
      }
      return read_entry(a.get(), control_file_limit, "its control file");
    }
    // What comes before is passed over, but never more of it than a control file may hold.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(control_file_limit)) {
      return std::unexpected(bad("the control member holds a file larger than " + std::to_string(control_file_limit) +
                                 " bytes before its control file"));
    }
    if (archive_read_data_skip(a.get()) != ARCHIVE_OK) {
      return std::unexpected(bad("the control member: " + reason_of(a.get())));
    }
  }
  // Reached at the end of the archive and also once `entries_limit` entries have gone by without a
  // control file.
  return std::unexpected(bad("its control member has no control file"));
}

// The ar archive: "debian-binary" of format 2 first, then the control member (members whose
// name starts with "_" may stand between, as dpkg allows).
Result<std::string> from_archive(archive* a) {
  archive_entry* entry = nullptr;
  bool format_seen = false;
  for (int n = 0; n < entries_limit; ++n) {
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return std::unexpected(bad(reason_of(a)));
    const char* path = archive_entry_pathname(entry);
    const std::string_view name = path != nullptr ? path : "";
    if (!format_seen) {
      if (name != "debian-binary") return std::unexpected(bad("it is not a Debian package (no debian-binary first)"));
      // The member holds little more than the format number, such as "2.0" and a newline, so 64
      // bytes are ample. Any minor version passes: "2.1" is accepted, "3.0" is not.
      auto format = read_entry(a, 64, "debian-binary");
      if (!format) return std::unexpected(format.error());
      if (!format->starts_with("2.")) return std::unexpected(bad("it is not a package of format 2"));
      format_seen = true;
      continue;
    }
    if (auto filter = control_member(name)) {
      if (archive_entry_size_is_set(entry) &&
          archive_entry_size(entry) > static_cast<la_int64_t>(control_member_limit)) {
        return std::unexpected(
            bad("its control member is larger than " + std::to_string(control_member_limit) + " bytes"));
      }
      // Taken into memory whole, because control_file opens it as an archive of its own. The first
      // control member settles the result, and nothing behind it is read.
      auto member = read_entry(a, control_member_limit, "its control member");
      if (!member) return std::unexpected(member.error());
      auto control = control_file(*member, *filter);
      if (!control) return std::unexpected(control.error());
      return control_version(*control);
    }
    if (!name.starts_with('_')) {
      // The name comes from the package, so only its first 40 bytes go into the message.
      return std::unexpected(bad("its member " + std::string(name.substr(0, 40)) + " comes before the control member"));
    }
    if (archive_read_data_skip(a) != ARCHIVE_OK) return std::unexpected(bad(reason_of(a)));
  }
  return std::unexpected(bad(format_seen ? "it has no control member" : "it is empty"));
}

// Only the ar format is enabled, so a bare tar or zip file fails to read. The result is null when
// memory runs out, which both callers check.
Archive outer_reader() {
  Archive a(archive_read_new());
  if (a) archive_read_support_format_ar(a.get());
  return a;
}

bool version_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '+' ||
         c == '-' || c == '~' || c == ':';
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Scans the first paragraph to its end even after finding the version, so that a second Version
// field is noticed. "Package: kv", then "Version: 1.2-3", gives "1.2-3"; the last line needs no
// newline.
Result<std::string> control_version(std::string_view control) {
  // No value means the field has not been seen; an empty string means it was there without a
  // value. The two lead to different errors, and a repeat after an empty field still counts as a
  // repeat.
  std::optional<std::string> version;
  bool in_version = false;
  bool fields_seen = false;
  std::size_t at = 0;
  while (at < control.size()) {
    const auto end = control.find('\n', at);
    const std::string_view line = control.substr(at, end == std::string_view::npos ? control.size() - at : end - at);
    at = end == std::string_view::npos ? control.size() : end + 1;
    // The first paragraph ends at a line with nothing but blanks.
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      // Blank lines before the first field are skipped; after it, they close the paragraph.
      if (fields_seen) break;
      continue;
    }
    // A line that starts with a blank continues the field before it. That is fine for a
    // description, but a version must fit on one line. Comment lines leave `in_version` alone, so
    // a continuation after one still belongs to the same field.
    if (blank(line.front())) {
      if (in_version) return std::unexpected(bad("its Version field goes on over more than one line"));
      continue;
    }
    if (line.front() == '#') continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(bad("its control file has a line that is no field"));
    fields_seen = true;
    std::string_view field = line.substr(0, colon);
    // Field names are compared without regard to case, so "VERSION" matches. The length test comes
    // first and keeps field[i] in range; "Version " with a space before the colon has eight
    // characters and does not match.
    in_version = field.size() == 7;
    for (std::size_t i = 0; in_version && i < 7; ++i) {
      const char c = field[i] >= 'A' && field[i] <= 'Z' ? static_cast<char>(field[i] - 'A' + 'a') : field[i];
      in_version = c == "version"[i];
    }
    if (!in_version) continue;
    if (version) return std::unexpected(bad("its control file gives the Version field twice"));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    if (value.empty()) {
      version = std::string();
      continue;
    }
    if (value.size() > version_limit) return std::unexpected(bad("its Version field is too long"));
    for (char c : value) {
      // Only spaces and tabs were trimmed, so a carriage return at the end of the line is refused
      // here too.
      if (!version_character(c)) return std::unexpected(bad("its Version field holds a character no version has"));
    }
    version = std::string(value);
  }
  if (!version) return std::unexpected(bad("its control file has no Version field"));
  if (version->empty()) return std::unexpected(bad("its Version field is empty"));
  return *version;
}

Result<std::string> package_version(const std::filesystem::path& package) {
  Archive a = outer_reader();
  if (!a) return std::unexpected(bad("out of memory"));
  // Opening already reads the start of the file, so a file that is no ar archive can fail here as
  // well as at the first header.
  if (archive_read_open_filename(a.get(), package.c_str(), 65536) != ARCHIVE_OK) {
    // A file that cannot be opened is the system's failure; anything else is the package's.
    const int code = archive_errno(a.get());
    if (code == ENOENT || code == EACCES || code == EISDIR || code == EIO) {
      return fail(Errc::io, "could not read the package: " + reason_of(a.get()));
    }
    return std::unexpected(bad(reason_of(a.get())));
  }
  return from_archive(a.get());
}

// The bytes are read in place and must stay valid during the call; the returned version is a copy.
// With no file involved, each failure counts as the package's own.
Result<std::string> package_version(std::span<const unsigned char> package) {
  Archive a = outer_reader();
  if (!a) return std::unexpected(bad("out of memory"));
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return std::unexpected(bad(reason_of(a.get())));
  }
  return from_archive(a.get());
}

}  // namespace kv::platform::deb
