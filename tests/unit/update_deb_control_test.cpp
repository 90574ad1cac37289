// The package's control reader on sound packages in every compression and on hostile ones: each
// refused with its reason, none read beyond its caps.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "platform/core/deb_control.hpp"
#include "tests/unit/deb_builder.hpp"
#include "tests/unit/platform_test_support.hpp"
#include "tests/unit/update_signing.hpp"

namespace kv::platform::deb {
namespace {

using kv::testing::ar_archive;
using kv::testing::control_text;
using kv::testing::deb_package;
using kv::testing::tar_archive;
using kv::testing::TarEntry;

// Builds Debian packages in memory and checks what the control reader returns for them: the
// version, or an error with its code and text. with_control_text wraps a control text as a tar
// entry, with_control packs the entries into an archive, and version_of hands the archive's bytes
// to package_version. One test goes through a file path instead, and the last passes control text
// straight to control_version, with no archive around it. The cases share no state, so each can be
// changed alone.
Result<std::string> version_of(const std::string& bytes) {
  return package_version(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// The member's name and the tar's compression come from the same argument, so they agree: "gz"
// gives control.tar.gz, and an empty string gives control.tar without a dot. The data member holds
// the plain word "data", which is no xz stream, so a version can be read from these packages only
// if the reader leaves that member undecoded.
std::string with_control(const std::vector<TarEntry>& entries, const std::string& compression = "gz") {
  return ar_archive(
      {{"debian-binary", "2.0\n"},
       {"control.tar" + (compression.empty() ? "" : "." + compression), tar_archive(entries, compression)},
       {"data.tar.xz", "data"}});
}

std::string with_control_text(const std::string& text) { return with_control({{"./control", text}}); }

TEST(DebControl, ReadsTheVersionInEveryCompressionAPackageMayUse) {
  for (const char* compression : {"", "gz", "xz", "zst"}) {
    auto version = version_of(deb_package("0.2.0", "payload", compression));
    // Stops before the dereference below when there is no version. The streamed error() is
    // evaluated only if the assertion fails, which is when an error exists.
    ASSERT_TRUE(version) << compression << ": " << version.error().message;
    EXPECT_EQ(*version, "0.2.0") << compression;
  }
  // Written without the leading "./", with other files before it, with a member dpkg skips.
  EXPECT_EQ(version_of(with_control({{"md5sums", "x"}, {"control", control_text("1:2.0~rc1+b2-3")}})).value_or(""),
            "1:2.0~rc1+b2-3");
  // The extra member stands between debian-binary and the control member and is passed over, while
  // data.tar.xz in that same place is refused in the hostile cases. This archive also has no data
  // member, so a version can be read without one.
  EXPECT_EQ(version_of(ar_archive({{"debian-binary", "2.0\n"},
                                   {"_gpgorigin", "sig"},
                                   {"control.tar.gz", tar_archive({{"./control", control_text("0.3.0")}}, "gz")}}))
                .value_or(""),
            "0.3.0");
}

TEST(DebControl, ReadsItFromAFileToo) {
  kv::testing::TempDir dir;
  const auto file = dir.path() / "package.deb";
  kv::testing::write_bytes(file, deb_package("0.2.0", std::string(300000, 'x')));
  EXPECT_EQ(package_version(file).value_or(""), "0.2.0");
  auto missing = package_version(dir.path() / "missing.deb");
  // A file that cannot be opened reports Errc::io, while bad content reports Errc::parse in the
  // next test, so a caller can tell the two apart.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Errc::io);
}

TEST(DebControl, HostilePackagesAreRefusedWithTheirReason) {
  // A sound control member shared by the cases whose fault lies in the archive around it, so that
  // the refusal cannot come from the control text.
  const std::string control_gz = tar_archive({{"./control", control_text("0.2.0")}}, "gz");
  // The sizes are picked against the caps in the messages: 5 << 20 is 5242880, above 4194304,
  // though the member's real bytes are few, and 64 << 20 is 67108864 bytes that shrink to little
  // under gzip but pass 262144 once unpacked.
  const struct {
    const char* name;
    // The case with a NUL gives its length, 17: 14 characters up to "0.2.0", then the NUL, the x
    // and the newline. Without the length the string would end at the NUL and hold a plain
    // version.
    std::string bytes;
    std::string error;  // what the message ends with
  } cases[] = {
      {"empty", "", ""},
      {"not an archive", "hello, this is no package", ""},
      {"no members", "!<arch>\n", "it is empty"},
      {"no debian-binary first", ar_archive({{"control.tar.gz", control_gz}}),
       "it is not a Debian package (no debian-binary first)"},
      {"format 3", ar_archive({{"debian-binary", "3.0\n"}, {"control.tar.gz", control_gz}}),
       "it is not a package of format 2"},
      {"a huge debian-binary", ar_archive({{"debian-binary", std::string(100, '2')}}),
       "debian-binary is larger than 64 bytes"},
      {"no control member", ar_archive({{"debian-binary", "2.0\n"}}), "it has no control member"},
      {"data first", ar_archive({{"debian-binary", "2.0\n"}, {"data.tar.xz", "x"}, {"control.tar.gz", control_gz}}),
       "its member data.tar.xz comes before the control member"},
      {"an unknown compression", ar_archive({{"debian-binary", "2.0\n"}, {"control.tar.bz2", "BZh9"}}),
       "its member control.tar.bz2 comes before the control member"},
      {"a control member said to be huge",
       ar_archive({{"debian-binary", "2.0\n"}, {"control.tar.gz", control_gz, std::to_string(5 << 20)}}),
       "its control member is larger than 4194304 bytes"},
      {"a size field that is no number",
       ar_archive({{"debian-binary", "2.0\n"}, {"control.tar.gz", control_gz, "12x"}}), ""},
      {"a control member cut short",
       ar_archive({{"debian-binary", "2.0\n"}, {"control.tar.gz", control_gz.substr(0, control_gz.size() / 2)}}), ""},
      {"a gzip bomb", with_control({{"./control", std::string(64 << 20, 'a')}}),
       "its control file is larger than 262144 bytes"},
      {"a large file first",
       with_control({{"./md5sums", std::string(300000, 'm')}, {"./control", control_text("0.2.0")}}),
       "the control member holds a file larger than 262144 bytes before its control file"},
      {"no control file", with_control({{"./md5sums", "x"}}), "its control member has no control file"},
      {"control is a link", with_control({{"./control", "", AE_IFLNK, "/etc/passwd"}}),
       "its control file is not a regular file"},
      {"control is a folder", with_control({{"./control", "", AE_IFDIR}}), "its control member has no control file"},
      {"no Version", with_control_text("Package: kv-switch\nArchitecture: amd64\n"),
       "its control file has no Version field"},
      {"Version twice", with_control_text(control_text("0.2.0") + "Version: 9.0.0\n"),
       "its control file gives the Version field twice"},
      {"Version over two lines", with_control_text("Package: kv\nVersion: 0.2.0\n 9.0.0\n"),
       "its Version field goes on over more than one line"},
      {"Version with a blank", with_control_text("Version: 0.2.0 9.0.0\n"),
       "its Version field holds a character no version has"},
      {"Version with a NUL", with_control_text(std::string("Version: 0.2.0\0x\n", 17)),
       "its Version field holds a character no version has"},
      {"Version with a CR", with_control_text("Version: 0.2.0\r\n"),
       "its Version field holds a character no version has"},
      {"Version empty", with_control_text("Package: kv\nVersion:\n"), "its Version field is empty"},
      {"Version only in a second paragraph", with_control_text("Package: kv\n\nVersion: 9.0.0\n"),
       "its control file has no Version field"},
      {"a line that is no field", with_control_text("Package: kv\nnonsense\nVersion: 0.2.0\n"),
       "its control file has a line that is no field"},
      {"Version too long", with_control_text("Version: " + std::string(300, '1') + "\n"),
       "its Version field is too long"},
  };
  for (const auto& c : cases) {
    auto version = version_of(c.bytes);
    // A package that is wrongly accepted ends the whole test here, because error() below needs a
    // refusal. The EXPECT checks after it let the remaining cases run.
    ASSERT_FALSE(version) << c.name << ": read " << *version;
    EXPECT_EQ(version.error().code, Errc::parse) << c.name;
    EXPECT_TRUE(version.error().message.starts_with("the package's control data cannot be read: ")) << c.name;
    // Every string ends with the empty string, so a case with no ending given is held only to the
    // code and the prefix.
    EXPECT_TRUE(version.error().message.ends_with(c.error)) << c.name << ": " << version.error().message;
  }
}

TEST(DebControl, FieldNamesAnyCaseAndBlanksAroundTheValue) {
  // Blank lines before the first paragraph are skipped, and the last line may lack its newline.
  // The second Version after a blank line belongs to another paragraph, so it is neither read nor
  // counted as a duplicate. Field names must match whole: X-Version and Versions are other fields.
  const struct {
    std::string control;
    std::string version;
  } cases[] = {
      {"version: 0.2.0\n", "0.2.0"},
      {"VERSION:\t0.2.0 \t\n", "0.2.0"},
      {"\n\nPackage: kv\nDescription: x\n more text\n .\nVersion: 0.2.0", "0.2.0"},
      {"# a comment\nVersion: 0.2.0\n\nVersion: 9.0.0\n", "0.2.0"},
      {"X-Version: 9.0.0\nVersions: 9.0.0\nVersion: 0.2.0\n", "0.2.0"},
  };
  // A refusal becomes "(refused)", which no case expects, so it shows up as a plain mismatch
  // beside the control text.
  for (const auto& c : cases) EXPECT_EQ(control_version(c.control).value_or("(refused)"), c.version) << c.control;
}

}  // namespace
}  // namespace kv::platform::deb
