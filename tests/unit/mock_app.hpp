// Shared by the fixtures that run the shell on the mock backend: the application built on a
// fresh mock backend, and log lines captured as "LEVEL message".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/log.hpp"
#include "platform/mock/mock_backend.hpp"

namespace kv::testing {

// Builds the application on a new mock backend; `mock` points at that backend for the
// application's life.
inline platform::Result<std::unique_ptr<platform::App>> build_on_mock(platform::AppBuilder& builder,
                                                                      platform::Context context,
                                                                      platform::mock::MockBackend*& mock) {
  return builder.build(std::move(context), [&mock]() -> platform::Result<std::unique_ptr<platform::Backend>> {
    auto backend = std::make_unique<platform::mock::MockBackend>();
    mock = backend.get();
    return backend;
  });
}

// Log lines of level info and above go to `lines`; with a `target`, only that target's lines.
inline void capture_logs(std::vector<std::string>& lines, std::string target = {}) {
  platform::log::install_sink(
      platform::log::Level::info, [&lines, target = std::move(target)](
                                      platform::log::Level level, std::string_view from, std::string_view message) {
        if (!target.empty() && from != target) return;
        lines.push_back(std::string(platform::log::level_name(level)) + " " + std::string(message));
      });
}

}  // namespace kv::testing
