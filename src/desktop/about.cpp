/*
 * Fills the About texts and record from the configuration on each call, so both menus show the
 * same values.
 */
#include "src/desktop/about.hpp"

#include "src/config/config.hpp"

namespace kv {

std::string about_text() { return "About " + std::string(config::product_name); }

platform::AboutInfo about_info() {
  platform::AboutInfo about;
  about.name = std::string(config::product_name);
  about.version = std::string(config::version());
  about.comments = "Desktop console for the Kestrava Zozavo.";
  about.copyright = std::string(config::copyright());
  // The slash makes the link the console's root page, while the label shows the bare host.
  about.website = config::console_origin() + "/";
  about.website_label = std::string(config::console_host());
  about.with_icon = true;
  return about;
}

}  // namespace kv
