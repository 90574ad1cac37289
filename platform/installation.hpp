// The installed program's own files: the private library folder beside the program (the same in
// a build tree and in an installation) and the version of what is installed there now, which a
// newer installation replaces under a running program.
//
// Safe anywhere; the calls read small files and wait on nothing else.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.hpp"

namespace kv::platform::installation {

// The folder of the framework's libraries (lib/kv-switch), found from this library itself.
Result<std::filesystem::path> private_folder();

// The version named by the file "version" in `folder`, without its line end. Errors: those of
// reading a small file (not_found, refused, failed, io), parse (empty or not one line of text).
Result<std::string> installed_version(const std::filesystem::path& folder);

// The version a module of ours records in its ELF section ".kv_module_version", read from the
// open file `fd` without loading it. Errors: parse (no ELF file of ours), io.
Result<std::string> module_version(int fd);

}  // namespace kv::platform::installation
