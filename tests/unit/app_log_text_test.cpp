/*
 * Checks how addresses and error messages are shortened before they are logged, so that query
 * strings, phone numbers and other private parts of an address stay out of the log.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/app/log_text.hpp"
#include "src/config/config.hpp"

namespace kv {
namespace {

TEST(AddressForLog, OnlyAConsolePathOrTheScheme) {
  const std::string console = config::console_origin();
  struct Row {
    std::string url;
    std::string logged;
  };
  // Only console and app pages keep their path, without query or fragment. The console's host
  // under plain http is not its origin, so just "http:" is left. In the second row the encoded %0A
  // stays while the raw bidi character goes.
  const std::vector<Row> rows = {
      {console + "/dashboard/vizizo?token=abc#frag", "/dashboard/vizizo"},
      {console + "/a%0Ab\xE2\x80\xAE", "/a%0Ab"},
      {"kvapp://localhost/index.html?next=https%3A%2F%2Fx", "app /index.html"},
      {"https://evil.example/phish?user=a&pass=b", "https:"},
      {"http://" + std::string(config::console_host()) + "/calls", "http:"},
      {"tel:+15550100;ext=99?token=SECRET", "tel:"},
      {"mailto:ops@example.com?body=secret", "mailto:"},
      {"data:text/html,<h1>secret</h1>", "data:"},
      {"blob:" + console + "/0b4cbb8e", "blob:"},
      {"about:blank", "about:"},
      {"not an address", "?"},
  };
  for (const auto& row : rows) EXPECT_EQ(address_for_log(row.url), row.logged) << row.url;
}

// Each occurrence of the address is replaced, not just the first; a message that does not quote it
// passes unchanged.
TEST(ErrorForLog, TheAddressItQuotesGivesOnlyItsScheme) {
  const std::string url = "tel:+15550100;ext=99?token=SECRET";
  EXPECT_EQ(error_for_log("could not open " + url + ": no handler (" + url + ")", url),
            "could not open tel:: no handler (tel:)");
  EXPECT_EQ(error_for_log("Operation not supported", url), "Operation not supported");
  // Text beyond log_text_limit is cut off.
  EXPECT_EQ(error_for_log(std::string(500, 'e') + "\n", url), std::string(log_text_limit, 'e'));
  EXPECT_EQ(error_for_log("failed\xE2\x80\xAE"
                          "ko",
                          ""),
            "failedko");
}

}  // namespace
}  // namespace kv
