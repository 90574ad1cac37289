#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/unit/console_fixture.hpp"

namespace kv {
namespace {

using platform::Errc;
using platform::HttpResponse;
using platform::PageLoadEvent;

class ConsoleProbe : public testing::ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    open_console(screen());
  }

  std::string health() const { return origin() + "/api/v1/health"; }
  std::string sign_in() const { return origin() + "/desktop/login"; }

  // Loads the connecting screen, lets the probe run and its verdict reach the main loop.
  void load_screen_and_probe() {
    mock->raise_page_load("main", screen(), PageLoadEvent::finished);
    ASSERT_EQ(mock->run_spawned(), 1u);
    mock->run_posted();
  }

  std::vector<std::string> hooks() const { return mock->webviews.at("main").scripts; }
};

constexpr const char* hook_up = "window.__kvHealth && window.__kvHealth(true)";
constexpr const char* hook_down = "window.__kvHealth && window.__kvHealth(false)";

TEST_F(ConsoleProbe, Verdicts) {
  struct Answer {
    std::optional<HttpResponse> response;  // unset: a network error
  };
  struct Row {
    std::string why;
    Answer health;
    std::optional<Answer> sign_in;  // unset: must not be asked
    bool up;
  };
  const auto ok = [](int status, std::string body = "") { return Answer{HttpResponse{status, std::move(body)}}; };
  const Answer no_answer{};
  const std::vector<Row> rows = {
      {"healthy, sign-in answers", ok(200, R"({"success":true})"), ok(200, "<html>"), true},
      {"success false", ok(200, R"({"success":false,"status":"degraded"})"), std::nullopt, false},
      {"health body not JSON", ok(200, "<html>Bad gateway</html>"), std::nullopt, false},
      {"empty health body", ok(200, ""), std::nullopt, false},
      {"no success member", ok(200, R"({"status":"ok"})"), ok(200), true},
      {"success not a boolean", ok(200, R"({"success":"false"})"), ok(200), true},
      {"JSON that is no object", ok(200, "[false]"), ok(200), true},
      {"sign-in 404 is up", ok(204, "{}"), ok(404), true},
      {"sign-in 499 is up", ok(200, "{}"), ok(499), true},
      {"sign-in 500", ok(200, "{}"), ok(500), false},
      {"sign-in 503", ok(200, "{}"), ok(503), false},
      {"sign-in no answer", ok(200, "{}"), no_answer, false},
      {"health 503", ok(503, "{}"), std::nullopt, false},
      {"health redirect", ok(302, "{}"), std::nullopt, false},
      {"health no answer", no_answer, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto script = [&](const std::string& url, const std::optional<Answer>& answer) {
      if (answer && answer->response) {
        mock->respond(url, *answer->response);
      } else {
        mock->respond_error(url, {Errc::network, "connection refused"});
      }
    };
    script(health(), row.health);
    script(sign_in(), row.sign_in);
    const auto asked_before = mock->http_requests().size();
    logs.clear();
    mock->webviews.at("main").scripts.clear();

    load_screen_and_probe();

    const auto requests = mock->http_requests();
    ASSERT_EQ(requests.size() - asked_before, row.sign_in ? 2u : 1u);
    EXPECT_EQ(requests.at(asked_before).url, health());
    if (row.sign_in) {
      EXPECT_EQ(requests.back().url, sign_in());
    }
    EXPECT_TRUE(logged(row.up ? "INFO connection check: site up" : "INFO connection check: site unreachable"));
    EXPECT_EQ(hooks(), std::vector<std::string>{row.up ? hook_up : hook_down});
  }
}

// A request that ended at the proxy tells the screen so, naming the proxy by its cleaned host;
// any other failure keeps the plain offline verdict.
TEST_F(ConsoleProbe, FailuresAtTheProxyNameTheProxy) {
  struct Row {
    std::string why;
    platform::Error health_error;
    std::optional<platform::Error> sign_in_error;  // unset: health fails, sign-in not asked
    std::string hook;
    std::string line;
  };
  const auto at_proxy = [](std::string host) { return platform::Error{Errc::proxy, "refused", std::move(host)}; };
  const std::string proxy_line = "INFO connection check: the proxy does not answer";
  const std::vector<Row> rows = {
      {"health at the proxy", at_proxy("proxy.corp.example"), std::nullopt,
       R"(window.__kvHealth && window.__kvHealth(false, {"proxy":"proxy.corp.example"}))", proxy_line},
      {"sign-in at the proxy",
       {Errc::network, "unused"},
       at_proxy("10.0.0.1"),
       R"(window.__kvHealth && window.__kvHealth(false, {"proxy":"10.0.0.1"}))",
       proxy_line},
      {"settings gave no proxy answer", at_proxy(""), std::nullopt,
       R"(window.__kvHealth && window.__kvHealth(false, {"proxy":""}))", proxy_line},
      {"host with quotes, controls and a bidi override", at_proxy("a\"b\\c\n\u202Ed\xff"), std::nullopt,
       R"(window.__kvHealth && window.__kvHealth(false, {"proxy":"a\"b\\cd\ufffd"}))", proxy_line},
      {"a failure of the host itself",
       {Errc::network, "reset", "ignored"},
       std::nullopt,
       hook_down,
       "INFO connection check: site unreachable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    if (row.sign_in_error) {
      mock->respond(health(), {200, "{}"});
      mock->respond_error(sign_in(), *row.sign_in_error);
    } else {
      mock->respond_error(health(), row.health_error);
    }
    logs.clear();
    mock->webviews.at("main").scripts.clear();
    load_screen_and_probe();
    EXPECT_EQ(hooks(), std::vector<std::string>{row.hook});
    EXPECT_TRUE(logged(row.line));
  }
}

// A proxy asking for a sign-in opens one dialog naming it; signed in, the screen loads again to
// probe with the credential; declined, the screen shows the proxy's sign-in offline state and its
// own retries ask no more, until the user's "Try again" (signin=ask) does.
TEST_F(ConsoleProbe, ProxySignInIsAskedOnceAndDeclinedUntilTheUserRetries) {
  const std::string proxy = "proxy.corp.example:3128";
  mock->respond_error(health(), {Errc::proxy_sign_in, "asks for a sign-in", proxy});
  const std::string declined_hook =
      R"(window.__kvHealth && window.__kvHealth(false, {"proxy":"proxy.corp.example","sign_in":true}))";
  // What the update checker is told: each sign-in the user entered, none declined.
  int entered = 0;
  app->manage<ProxySignedIn>(ProxySignedIn{[&entered] { ++entered; }});

  load_screen_and_probe();
  EXPECT_TRUE(logged("INFO connection check: the proxy asks for a sign-in"));
  ASSERT_EQ(mock->proxy_sign_ins.size(), 1u);
  EXPECT_EQ(mock->proxy_sign_ins.front().first, proxy);
  EXPECT_TRUE(hooks().empty()) << "the screen was given a verdict while the dialog is open";

  // Another probe while the dialog is open opens no second one.
  load_screen_and_probe();
  EXPECT_EQ(mock->proxy_sign_ins.size(), 1u);
  EXPECT_TRUE(hooks().empty());

  // Signed in: the screen loads again, and probes again.
  ASSERT_TRUE(mock->answer_proxy_sign_in(true));
  mock->run_posted();
  EXPECT_TRUE(mock->was_called("reload main"));
  EXPECT_TRUE(logged("INFO proxy sign-in: entered"));
  EXPECT_EQ(entered, 1);

  // Still refused: asked again; declined this time.
  load_screen_and_probe();
  ASSERT_EQ(mock->proxy_sign_ins.size(), 1u);
  ASSERT_TRUE(mock->answer_proxy_sign_in(false));
  mock->run_posted();
  EXPECT_TRUE(logged("INFO proxy sign-in: declined"));
  EXPECT_EQ(hooks(), std::vector<std::string>{declined_hook});
  EXPECT_EQ(entered, 1);

  // The screen's own retry: no dialog, the same offline state.
  mock->webviews.at("main").scripts.clear();
  load_screen_and_probe();
  EXPECT_TRUE(mock->proxy_sign_ins.empty());
  EXPECT_EQ(hooks(), std::vector<std::string>{declined_hook});

  // The user's "Try again" asks again.
  const std::string asked = screen() + "?signin=ask";
  ASSERT_TRUE(mock->navigate("main", asked).has_value());
  mock->raise_page_load("main", asked, PageLoadEvent::finished);
  ASSERT_EQ(mock->run_spawned(), 1u);
  mock->run_posted();
  EXPECT_EQ(mock->proxy_sign_ins.size(), 1u);
}

// A console asking for a client certificate this computer does not have says so, whichever
// request met it.
TEST_F(ConsoleProbe, AMissingClientCertificateIsToldAsSuch) {
  const platform::Error missing{Errc::client_certificate, "no certificate matches"};
  const std::string hook = R"(window.__kvHealth && window.__kvHealth(false, {"certificate":"missing"}))";
  for (const bool at_sign_in : {false, true}) {
    SCOPED_TRACE(at_sign_in ? "at the sign-in page" : "at the health endpoint");
    if (at_sign_in) {
      mock->respond(health(), {200, "{}"});
      mock->respond_error(sign_in(), missing);
    } else {
      mock->respond_error(health(), missing);
    }
    logs.clear();
    mock->webviews.at("main").scripts.clear();
    load_screen_and_probe();
    EXPECT_EQ(hooks(), std::vector<std::string>{hook});
    EXPECT_TRUE(logged("INFO connection check: the console asks for a certificate this computer does not have"));
    EXPECT_TRUE(mock->certificate_pins.empty());
  }
  // The card whose certificate signed in before and is gone is named, its label cleaned.
  const struct {
    std::string card;
    std::string hook;
  } cards[] = {
      {"Operator card",
       R"(window.__kvHealth && window.__kvHealth(false, {"card":"Operator card","certificate":"missing"}))"},
      {"Card\xE2\x80\xAE\"</script>\n",
       R"(window.__kvHealth && window.__kvHealth(false, {"card":"Card\"</script>","certificate":"missing"}))"},
  };
  for (const auto& c : cards) {
    SCOPED_TRACE(c.card);
    mock->respond_error(health(), {Errc::client_certificate, "no certificate matches", c.card});
    mock->webviews.at("main").scripts.clear();
    load_screen_and_probe();
    EXPECT_EQ(hooks(), std::vector<std::string>{c.hook});
  }
}

// The card asking for its PIN opens one PIN dialog naming the card; entered, the screen loads
// again to probe with it (a wrong one is met again as a new request, asked again); declined, the
// screen says so and its own retries ask no more, until the user's "Try again" does.
TEST_F(ConsoleProbe, ACardPinIsAskedOnceAndDeclinedUntilTheUserRetries) {
  const std::string card = "Operator card";
  mock->respond_error(health(), {Errc::certificate_pin, "asks for its PIN", card});
  const std::string declined_hook = R"(window.__kvHealth && window.__kvHealth(false, {"certificate":"pin"}))";

  load_screen_and_probe();
  EXPECT_TRUE(logged("INFO connection check: the certificate's card asks for its PIN"));
  ASSERT_EQ(mock->certificate_pins.size(), 1u);
  EXPECT_EQ(mock->certificate_pins.front().first, card);
  EXPECT_TRUE(mock->proxy_sign_ins.empty());
  EXPECT_TRUE(hooks().empty()) << "the screen was given a verdict while the dialog is open";
  load_screen_and_probe();
  EXPECT_EQ(mock->certificate_pins.size(), 1u) << "a second dialog while one is open";

  ASSERT_TRUE(mock->answer_certificate_pin(true));
  mock->run_posted();
  EXPECT_TRUE(mock->was_called("reload main"));
  EXPECT_TRUE(logged("INFO certificate PIN: entered"));

  load_screen_and_probe();
  ASSERT_EQ(mock->certificate_pins.size(), 1u);
  ASSERT_TRUE(mock->answer_certificate_pin(false));
  mock->run_posted();
  EXPECT_TRUE(logged("INFO certificate PIN: declined"));
  EXPECT_EQ(hooks(), std::vector<std::string>{declined_hook});

  mock->webviews.at("main").scripts.clear();
  load_screen_and_probe();
  EXPECT_TRUE(mock->certificate_pins.empty());
  EXPECT_EQ(hooks(), std::vector<std::string>{declined_hook});

  const std::string asked = screen() + "?signin=ask";
  ASSERT_TRUE(mock->navigate("main", asked).has_value());
  mock->raise_page_load("main", asked, PageLoadEvent::finished);
  ASSERT_EQ(mock->run_spawned(), 1u);
  mock->run_posted();
  EXPECT_EQ(mock->certificate_pins.size(), 1u);
}

// Several certificates fit: the chooser opens once; the choice is kept in the data file
// "client-certificate" and the screen probes again with it; declined, the screen says so; the
// next start hands the kept choice to the backend before its first probe.
TEST_F(ConsoleProbe, SeveralFittingCertificatesAreChosenOnceAndTheChoiceKept) {
  const std::string chosen = "pkcs11:token=Operator%20card;id=%02;type=cert";
  mock->respond_error(health(), {Errc::certificate_choice, "2 certificates fit"});
  load_screen_and_probe();
  EXPECT_TRUE(logged("INFO connection check: several certificates fit the console"));
  ASSERT_EQ(mock->certificate_choosers.size(), 1u);
  EXPECT_TRUE(hooks().empty());
  load_screen_and_probe();
  EXPECT_EQ(mock->certificate_choosers.size(), 1u) << "a second chooser while one is open";

  ASSERT_TRUE(mock->answer_certificate_chooser(chosen));
  mock->run_posted();
  EXPECT_TRUE(mock->was_called("reload main"));
  EXPECT_TRUE(logged("INFO client certificate: chosen"));
  std::ifstream kept(app->data_dir() / "client-certificate");
  std::string line;
  ASSERT_TRUE(std::getline(kept, line));
  EXPECT_EQ(line, chosen);

  load_screen_and_probe();
  ASSERT_TRUE(mock->answer_certificate_chooser(std::nullopt));
  mock->run_posted();
  EXPECT_TRUE(logged("INFO client certificate: none chosen"));
  EXPECT_EQ(hooks(),
            std::vector<std::string>{R"(window.__kvHealth && window.__kvHealth(false, {"certificate":"choose"}))"});

  mock->calls.clear();
  start_early_probe(*app);
  EXPECT_TRUE(mock->was_called("prefer_client_certificate " + chosen));
}

// A certificate file that cannot be used says why, whatever the reason; the screen offers to
// choose another file.
TEST_F(ConsoleProbe, ACertificateFileThatCannotBeUsedIsToldWhy) {
  for (const std::string reason : {"missing", "refused", "large", "unreadable", "invalid", "unaccepted"}) {
    SCOPED_TRACE(reason);
    mock->respond_error(health(), {Errc::certificate_file, "the certificate file op.p12 is a FIFO", reason});
    logs.clear();
    mock->webviews.at("main").scripts.clear();
    load_screen_and_probe();
    EXPECT_EQ(hooks(), std::vector<std::string>{
                           R"(window.__kvHealth && window.__kvHealth(false, {"certificate":"file","problem":")" +
                           reason + R"("}))"});
    EXPECT_TRUE(logged("INFO connection check: the certificate file cannot be used (" + reason + ")"));
    EXPECT_TRUE(mock->certificate_passwords.empty());
    EXPECT_TRUE(mock->certificate_file_choosers.empty()) << "the file chooser opened unasked";
  }
}

// The screen's "Choose a certificate file" (certificate=file) opens the file chooser once; a file
// chosen is kept in "client-certificate" and the screen probes again without the request, so
// the next verdict opens no chooser; none chosen leaves the screen on its verdict.
TEST_F(ConsoleProbe, TheUserChoosesACertificateFileFromTheScreen) {
  const std::string chosen = "file:///home/op/op%20one.p12";
  const std::string missing_hook = R"(window.__kvHealth && window.__kvHealth(false, {"certificate":"missing"}))";
  mock->respond_error(health(), {Errc::client_certificate, "no certificate matches"});
  const std::string asked = screen() + "?next=https%3A%2F%2Fx&certificate=file";
  auto load_asked = [&](const std::string& url) {
    ASSERT_TRUE(mock->navigate("main", url).has_value());
    mock->raise_page_load("main", url, PageLoadEvent::finished);
    ASSERT_EQ(mock->run_spawned(), 1u);
    mock->run_posted();
  };

  load_asked(asked);
  ASSERT_EQ(mock->certificate_file_choosers.size(), 1u);
  EXPECT_TRUE(hooks().empty()) << "the screen was given a verdict while the chooser is open";
  load_asked(asked);
  EXPECT_EQ(mock->certificate_file_choosers.size(), 1u) << "a second chooser while one is open";
  ASSERT_TRUE(mock->answer_certificate_file_chooser(std::nullopt));
  mock->run_posted();
  EXPECT_TRUE(logged("INFO client certificate: no file chosen"));
  EXPECT_EQ(hooks(), std::vector<std::string>{missing_hook});

  mock->webviews.at("main").scripts.clear();
  load_asked(asked);
  ASSERT_TRUE(mock->answer_certificate_file_chooser(chosen));
  mock->run_posted();
  EXPECT_TRUE(logged("INFO client certificate: a file chosen"));
  EXPECT_TRUE(mock->was_called("navigate main " + screen() + "?next=https%3A%2F%2Fx"));
  std::ifstream kept(app->data_dir() / "client-certificate");
  std::string line;
  ASSERT_TRUE(std::getline(kept, line));
  EXPECT_EQ(line, chosen);

  // Without the request, the screen's probe asks nothing: the screen shows the verdict.
  load_screen_and_probe();
  EXPECT_TRUE(mock->certificate_file_choosers.empty());
  EXPECT_EQ(hooks(), std::vector<std::string>{missing_hook});
  // Not up, the chooser is not what the user meets: a verdict that is no certificate's.
  mock->respond_error(health(), {Errc::network, "connection refused"});
  mock->webviews.at("main").scripts.clear();
  load_asked(asked);
  EXPECT_TRUE(mock->certificate_file_choosers.empty());
  EXPECT_EQ(hooks(), std::vector<std::string>{hook_down});

  mock->calls.clear();
  start_early_probe(*app);
  EXPECT_TRUE(mock->was_called("prefer_client_certificate " + chosen));
}

// The certificate file asks for its password: one dialog naming the file (cleaned); entered,
// the screen probes again with it (a wrong one is met again, asked again); declined, the screen
// says so and its own retries ask no more, until the user's "Try again" does.
TEST_F(ConsoleProbe, ACertificateFilePasswordIsAskedOnceAndDeclinedUntilTheUserRetries) {
  mock->respond_error(health(), {Errc::certificate_password, "asks for a password", "op\u202e\n1.p12"});
  const std::string declined_hook = R"(window.__kvHealth && window.__kvHealth(false, {"certificate":"password"}))";
  load_screen_and_probe();
  EXPECT_TRUE(logged("INFO connection check: the certificate file asks for its password"));
  ASSERT_EQ(mock->certificate_passwords.size(), 1u);
  const std::string named = mock->certificate_passwords.front().first;
  EXPECT_EQ(named.find('\n'), std::string::npos) << named;
  EXPECT_EQ(named.find("\u202e"), std::string::npos) << named;
  EXPECT_TRUE(mock->certificate_pins.empty());
  load_screen_and_probe();
  EXPECT_EQ(mock->certificate_passwords.size(), 1u) << "a second dialog while one is open";

  ASSERT_TRUE(mock->answer_certificate_password(true));
  mock->run_posted();
  EXPECT_TRUE(mock->was_called("reload main"));
  EXPECT_TRUE(logged("INFO certificate file password: entered"));
  load_screen_and_probe();
  ASSERT_EQ(mock->certificate_passwords.size(), 1u) << "a wrong password is asked for again";

  ASSERT_TRUE(mock->answer_certificate_password(false));
  mock->run_posted();
  EXPECT_TRUE(logged("INFO certificate file password: declined"));
  EXPECT_EQ(hooks(), std::vector<std::string>{declined_hook});
  mock->webviews.at("main").scripts.clear();
  load_screen_and_probe();
  EXPECT_TRUE(mock->certificate_passwords.empty());
  EXPECT_EQ(hooks(), std::vector<std::string>{declined_hook});

  const std::string asked = screen() + "?signin=ask";
  ASSERT_TRUE(mock->navigate("main", asked).has_value());
  mock->raise_page_load("main", asked, PageLoadEvent::finished);
  ASSERT_EQ(mock->run_spawned(), 1u);
  mock->run_posted();
  EXPECT_EQ(mock->certificate_passwords.size(), 1u);
}

TEST_F(ConsoleProbe, RequestsCarryTheUserAgentAndTimeOut) {
  mock->respond(health(), {200, "{}"});
  mock->respond(sign_in(), {200, ""});
  load_screen_and_probe();
  {
    auto& record = app->get<UserAgent>();
    std::lock_guard lock(record.lock);
    record.value = "Mozilla/5.0 AppleWebKit " + config::user_agent_token();
  }
  load_screen_and_probe();
  const auto requests = mock->http_requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].user_agent,
              i < 2 ? config::user_agent_token() : "Mozilla/5.0 AppleWebKit " + config::user_agent_token());
    EXPECT_EQ(requests[i].timeout, std::chrono::milliseconds(8000));
    EXPECT_GT(requests[i].max_body_bytes, 0u);
  }
}

TEST_F(ConsoleProbe, HookOnlyWhileTheConnectingScreenShows) {
  mock->respond(health(), {200, "{}"});
  mock->respond(sign_in(), {200, ""});

  mock->raise_page_load("main", screen() + "?next=" + form_urlencode(origin() + "/calls"), PageLoadEvent::finished);
  ASSERT_EQ(mock->run_spawned(), 1u);
  mock->run_posted();
  EXPECT_EQ(hooks(), std::vector<std::string>{hook_up});

  // The user moved on while the probe ran.
  mock->raise_page_load("main", screen(), PageLoadEvent::finished);
  ASSERT_EQ(mock->run_spawned(), 1u);
  ASSERT_TRUE(mock->navigate("main", origin() + "/dashboard").has_value());
  mock->run_posted();
  EXPECT_EQ(hooks().size(), 1u);

  // The console webview's address cannot be read.
  mock->raise_page_load("main", screen(), PageLoadEvent::finished);
  ASSERT_EQ(mock->run_spawned(), 1u);
  mock->fail_next("url");
  mock->run_posted();
  EXPECT_EQ(hooks().size(), 1u);
}

// The probe started before the first navigation stands in for the first load's own probe. "Up"
// sends the console on to the start address as soon as the screen has committed, without waiting
// for it to finish loading; "unreachable" reaches the page once it has finished loading.
TEST_F(ConsoleProbe, EarlyProbeServesTheFirstLoadOnly) {
  enum class Step { verdict, committed, finished, moved_on };
  struct Row {
    std::string why;
    bool up;
    std::vector<Step> steps;
    bool goes_on;  // the console is sent to the start address
    std::vector<std::string> hooks;
  };
  const std::vector<Row> rows = {
      {"up before the screen committed", true, {Step::verdict, Step::committed, Step::finished}, true, {}},
      {"up after the commit, before the finish", true, {Step::committed, Step::verdict, Step::finished}, true, {}},
      {"up after the screen finished", true, {Step::committed, Step::finished, Step::verdict}, true, {}},
      {"unreachable waits for the finish", false, {Step::verdict, Step::committed, Step::finished}, false, {hook_down}},
      {"unreachable after the finish", false, {Step::committed, Step::finished, Step::verdict}, false, {hook_down}},
      {"user moved on meanwhile", true, {Step::committed, Step::moved_on, Step::verdict}, false, {}},
  };
  const std::string start = origin() + "/desktop/login?next=/dashboard/vizizo";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    if (&row != &rows.front()) {  // a fresh application: the early probe is once per run
      TearDown();
      SetUp();
    }
    mock->respond(health(), row.up ? HttpResponse{200, "{}"} : HttpResponse{503, ""});
    mock->respond(sign_in(), {200, ""});

    start_early_probe(*app);
    start_early_probe(*app);
    ASSERT_EQ(mock->spawned_count(), 1u);
    ASSERT_TRUE(mock->navigate("main", screen()).has_value());
    mock->raise_page_load("main", screen(), PageLoadEvent::started);
    for (Step step : row.steps) {
      switch (step) {
        case Step::verdict:
          mock->run_spawned();
          mock->run_posted();
          break;
        case Step::committed:
          mock->raise_page_load("main", screen(), PageLoadEvent::committed);
          break;
        case Step::finished: {
          // The engine reports the screen's own finish also after the console went on.
          const auto queued = mock->spawned_count();
          mock->raise_page_load("main", screen(), PageLoadEvent::finished);
          EXPECT_EQ(mock->spawned_count(), queued) << "the first load started a probe of its own";
          break;
        }
        case Step::moved_on:
          ASSERT_TRUE(mock->navigate("main", origin() + "/dashboard").has_value());
          break;
      }
    }
    EXPECT_EQ(mock->was_called("navigate main " + start), row.goes_on);
    EXPECT_EQ(hooks(), row.hooks);
    EXPECT_EQ(mock->http_requests().size(), row.up ? 2u : 1u);

    // Every later load of the screen probes for itself.
    ASSERT_TRUE(mock->navigate("main", screen()).has_value());
    mock->webviews.at("main").scripts.clear();
    mock->raise_page_load("main", screen(), PageLoadEvent::started);
    mock->raise_page_load("main", screen(), PageLoadEvent::committed);
    mock->raise_page_load("main", screen(), PageLoadEvent::finished);
    EXPECT_EQ(mock->run_spawned(), 1u);
    mock->run_posted();
    EXPECT_EQ(hooks(), std::vector<std::string>{row.up ? hook_up : hook_down});
  }
}

// A start address that has not committed 20 s after the console went on to it is given up: the
// load ends and the screen shows its offline state. One that committed is left alone.
TEST_F(ConsoleProbe, HandedOverTargetThatNeverCommitsEndsOffline) {
  for (const bool commits : {false, true}) {
    SCOPED_TRACE(commits ? "the target committed" : "no answer from the target");
    if (commits) {
      TearDown();
      SetUp();
    }
    mock->respond(health(), {200, "{}"});
    mock->respond(sign_in(), {200, ""});
    start_early_probe(*app);
    ASSERT_TRUE(mock->navigate("main", screen()).has_value());
    mock->raise_page_load("main", screen(), PageLoadEvent::committed);
    mock->run_spawned();
    mock->run_posted();
    const std::string start = origin() + "/desktop/login?next=/dashboard/vizizo";
    ASSERT_TRUE(mock->was_called("navigate main " + start));
    if (commits) mock->raise_page_load("main", start, PageLoadEvent::committed);
    mock->advance(std::chrono::milliseconds(19900));
    mock->run_posted();
    EXPECT_FALSE(mock->was_called("stop_loading main"));
    mock->advance(std::chrono::milliseconds(100));
    mock->run_posted();
    EXPECT_EQ(mock->was_called("stop_loading main"), !commits);
    EXPECT_EQ(hooks(), commits ? std::vector<std::string>{} : std::vector<std::string>{hook_down});
  }
}

TEST_F(ConsoleProbe, PageLoadLinesAndWhichLoadsProbe) {
  struct Row {
    std::string url;
    PageLoadEvent event;
    std::optional<std::string> line;
    bool probes;
    bool to_start = false;  // a blank page sends the console to the start address
  };
  const std::vector<Row> rows = {
      {screen() + "?next=x", PageLoadEvent::finished, "INFO page loaded: app /index.html", true},
      {"kvapp://localhost/", PageLoadEvent::finished, "INFO page loaded: app /", true},
      {"kvapp://localhost/titlebar.html", PageLoadEvent::finished, "INFO page loaded: app /titlebar.html", false},
      {origin() + "/dashboard/vizizo?tab=1#x", PageLoadEvent::finished, "INFO page loaded: /dashboard/vizizo", false},
      // Only a console page's path, or a packaged page's, is ever written; other addresses give
      // their scheme alone.
      {"data:text/html,<h1>secret=42</h1>", PageLoadEvent::finished, "INFO page loaded: data:", false},
      {"about:blank", PageLoadEvent::finished, "INFO page loaded: about:", false, true},
      {"about:srcdoc", PageLoadEvent::finished, "INFO page loaded: about:", false, true},
      {"", PageLoadEvent::finished, "INFO page loaded: ?", false, true},
      {"https://evil.example/phish?user=a", PageLoadEvent::finished, "INFO page loaded: https:", false},
      {origin() + "/" + std::string(300, 'p'), PageLoadEvent::finished, "INFO page loaded: /" + std::string(199, 'p'),
       false},
      {screen(), PageLoadEvent::started, std::nullopt, false},
      {screen(), PageLoadEvent::committed, std::nullopt, false},
      {"about:blank", PageLoadEvent::committed, std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    logs.clear();
    const auto navigations = calls_starting("navigate main").size();
    mock->raise_page_load("main", row.url, row.event);
    std::vector<std::string> lines;
    if (row.line) lines.push_back(*row.line);
    if (row.to_start) {
      lines.push_back(
          "WARN console webview left on a blank page; going to the start address through the connecting screen");
    }
    EXPECT_EQ(logs, lines);
    const auto sent = calls_starting("navigate main");
    EXPECT_EQ(sent.size() - navigations, row.to_start ? 1u : 0u);
    if (row.to_start) {
      EXPECT_EQ(sent.back(), "navigate main " + screen());
    }
    EXPECT_EQ(mock->spawned_count(), row.probes ? 1u : 0u);
    mock->run_spawned();
    mock->run_posted();
  }
}

}  // namespace
}  // namespace kv
