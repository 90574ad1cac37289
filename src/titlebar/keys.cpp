#include "src/titlebar/keys.hpp"

#include "src/app/window.hpp"

namespace kv {

std::string key_binding_id(const KeyEntry& entry) {
  std::string id = "key:";
  id += entry.accelerator;
  id += '|';
  id += entry.action;
  return id;
}

std::vector<platform::KeyBinding> key_bindings() {
  std::vector<platform::KeyBinding> bindings;
  bindings.reserve(key_table.size());
  for (const auto& entry : key_table) {
    bindings.push_back({std::string(entry.accelerator), key_binding_id(entry)});
  }
  return bindings;
}

platform::Result<> install_key_menu(platform::App& app) {
  auto bindings = key_bindings();
  // The backend skips a text it cannot read; for the shell's own table that is a fault to stop on.
  for (const auto& binding : bindings) {
    if (!platform::parse_accelerator(binding.accelerator)) {
      return platform::fail(platform::Errc::parse, "unreadable key binding " + binding.accelerator);
    }
  }
  return app.backend().set_key_bindings(std::string(main_label), bindings);
}

}  // namespace kv
