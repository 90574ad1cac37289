// Writes the packaged pages exactly as the program serves them, for the page tests: every
// embedded asset as a file, and manifest.json with each path's MIME type and, for pages, the
// Content-Security-Policy header built from the compiled-in policy.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "src/config/config.hpp"

namespace {

bool write_whole(const std::filesystem::path& path, const char* data, std::size_t size) {
  const auto tmp = std::filesystem::path(path).concat(".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out.write(data, static_cast<std::streamsize>(size)) || !out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out-dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }

  const auto context = kv::config::application_context();
  nlohmann::json manifest = {{"asset_origin", kv::platform::asset_origin()},
                             {"console_origin", kv::config::console_origin()},
                             {"assets", nlohmann::json::array()}};
  for (const auto& asset : context.assets) {
    // Packaged paths are "/name"; anything else would not map onto one file here.
    if (asset.path.size() < 2 || asset.path[0] != '/' || asset.path.find('/', 1) != std::string::npos) {
      std::fprintf(stderr, "unexpected asset path %s\n", asset.path.c_str());
      return 1;
    }
    const auto name = asset.path.substr(1);
    const auto* bytes = reinterpret_cast<const char*>(asset.bytes.data());
    if (!write_whole(dir / name, bytes, asset.bytes.size())) {
      std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
      return 1;
    }
    nlohmann::json entry = {{"path", asset.path}, {"file", name}, {"mime", asset.mime_type}};
    if (asset.mime_type == "text/html") {
      entry["csp"] = kv::platform::csp_header(context.csp, context.csp_exempt, asset.inline_script_hashes);
    }
    manifest["assets"].push_back(entry);
  }
  const auto text = manifest.dump(2) + "\n";
  if (!write_whole(dir / "manifest.json", text.data(), text.size())) {
    std::fprintf(stderr, "cannot write the manifest\n");
    return 1;
  }
  return 0;
}
