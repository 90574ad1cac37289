/*
 * Drives the document-title channel of the console and checks where each title ends up. A title
 * without the marker goes to the title bar webview as a script; one with the marker carries JSON
 * that becomes a desktop notification or a tray tooltip. Alerts then pass a gate, shared with web
 * notifications, that drops repeats and limits bursts. Time moves only through mock->advance(),
 * and work put off to the main loop, such as burst summaries and failure reports, shows only after
 * mock->run_posted(), so the order of these two calls decides what a test can see.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/console/notifications.hpp"
#include "tests/unit/console_fixture.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Notes = std::vector<std::pair<std::string, std::string>>;

// Three bytes of an invisible character, then "kvd:", seven bytes in all. The same text short of
// the colon, or without the invisible character, is an ordinary title and goes to the bar.
const std::string marker = "\xE2\x81\xA3kvd:";

class ConsoleNotifications : public testing::ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // Both states must be managed before a test runs: with_tray() looks TrayAvailable up again
    // through app->get.
    app->manage<AlertGate>();
    app->manage<TrayAvailable>();
    open_console(origin() + "/dashboard/vizizo/live");
    platform::WebviewSpec bar;
    bar.label = "titlebar";
    ASSERT_TRUE(mock->add_webview("main", bar, {}).has_value());
    // Setting up makes backend calls of its own; forgetting them leaves the tests only the calls
    // their titles cause.
    mock->calls.clear();
  }

  void title(const std::string& text) { console_document_title(*app, text); }
  // dump() escapes quotes and line breaks, so an alert such as "Queue\n full" arrives as valid
  // JSON and its break is decoded only by the parser. It throws on text that is not UTF-8, which
  // is why the table below writes its malformed payload by hand.
  void alert(const std::string& t, const std::string& b) {
    title(marker + nlohmann::json{{"k", "alert"}, {"title", t}, {"body", b}}.dump());
  }
  // Kept out of SetUp() so that a test can also run without a tray. Creating the tray is not
  // enough: the flag has to be set too. The tooltip given here is the first line of each tooltip
  // the tests expect.
  void with_tray() {
    platform::TraySpec spec;
    spec.id = "main";
    spec.tooltip = "Kestrava Zozavo";
    ASSERT_TRUE(mock->create_tray(spec).has_value());
    app->get<TrayAvailable>().value.store(true);
  }
  const std::vector<std::string>& bar_scripts() { return mock->webviews["titlebar"].scripts; }
  long page_alert_lines() const {
    return std::ranges::count_if(logs, [](const std::string& l) { return l.starts_with("INFO page alert: "); });
  }
};

TEST_F(ConsoleNotifications, OrdinaryTitlesReachTheBarAsJsonLiterals) {
  struct Row {
    std::string title;
    std::string script;
  };
  // Each title must come out as a complete JSON string literal, since it is pasted into a script.
  // Quotes and backslashes are escaped, while "</script>" may stay as it is. An invalid byte
  // becomes U+FFFD and the text after it survives: "bad \xC3(" keeps its bracket. The cut falls at
  // 1000 characters, so 1200 come out as 1000.
  const std::vector<Row> rows = {
      {"Live calls", R"(window.__kv && __kv.title("Live calls"))"},
      {"", R"(window.__kv && __kv.title(""))"},
      {"a \"q\" \\ b</script>", R"(window.__kv && __kv.title("a \"q\" \\ b</script>"))"},
      // Line breaks, separators and bidirectional overrides never reach the bar.
      {"line\nbreak\x01", R"(window.__kv && __kv.title("linebreak"))"},
      {"Zürich \xE2\x80\xA8", "window.__kv && __kv.title(\"Zürich \")"},
      {"Normal \xE2\x80\xAEgnp.exe\xE2\x80\xAC title", R"(window.__kv && __kv.title("Normal gnp.exe title"))"},
      {std::string(1200, 't'), "window.__kv && __kv.title(\"" + std::string(1000, 't') + "\")"},
      {"bad \xC3(", "window.__kv && __kv.title(\"bad \xEF\xBF\xBD(\")"},
      // Only the whole 7-byte marker makes a console message.
      {"\xE2\x81\xA3kvd", "window.__kv && __kv.title(\"\xE2\x81\xA3kvd\")"},
      {"kvd:{\"k\":\"alert\",\"title\":\"x\"}",
       R"(window.__kv && __kv.title("kvd:{\"k\":\"alert\",\"title\":\"x\"}"))"},
  };
  for (const auto& row : rows) {
    title(row.title);
    ASSERT_FALSE(bar_scripts().empty());
    EXPECT_EQ(bar_scripts().back(), row.script) << row.title;
  }
  // One script for each title: an extra or repeated script would pass the comparison of the last
  // one but not this count.
  EXPECT_EQ(bar_scripts().size(), rows.size());
  EXPECT_TRUE(mock->notifications().empty());
}

TEST_F(ConsoleNotifications, ConsoleMessagesTable) {
  with_tray();
  const std::string t100(100, 't');
  const std::string b300(300, 'b');
  struct Row {
    std::string payload;
    Notes notes;
    std::optional<std::string> tooltip;
  };
  const std::vector<Row> rows = {
      {R"({"k":"alert","title":"Trunk down","body":"T1 lost"})", {{"Trunk down", "T1 lost"}}, {}},
      {R"({"k":"alert","title":"Line\r\nbreak\t!","body":"b\u0000o\u0085dy"})", {{"Linebreak!", "body"}}, {}},
      {R"({"k":"alert","title":")" + t100 + R"(","body":")" + b300 + "\"}",
       {{t100.substr(0, 80), b300.substr(0, 240)}},
       {}},
      {R"({"k":"alert","title":"Only title","body":7})", {{"Only title", ""}}, {}},
      {"{\"k\":\"alert\",\"title\":\"Normal "
       "\xE2\x80\xAEgnp.exe\xE2\x80\xAC\\u2028title\",\"body\":\"\\u2066b\\u2069\\u2029ody\"}",
       {{"Normal gnp.exetitle", "body"}},
       {}},
      {R"({"k":"alert","title":"","body":"no title"})", {}, {}},
      {R"({"k":"alert","title":"\n\u007f","body":"only controls"})", {}, {}},
      {R"({"k":"alert","body":"missing title"})", {}, {}},
      {R"({"k":"Alert","title":"capital","body":"x"})", {}, {}},
      {R"({"k":"toast","title":"other","body":"x"})", {}, {}},
      {R"({"k":1,"title":"number","body":"x"})", {}, {}},
      {R"({"title":"no kind","body":"x"})", {}, {}},
      {"not json at all", {}, {}},
      {R"(["k","alert"])", {}, {}},
      {"\"alert\"", {}, {}},
      {"null", {}, {}},
      {std::string(R"({"k":"alert","title":"bad )") + "\xC3(" + R"( utf-8","body":"x"})", {}, {}},  // not UTF-8
      {R"({"k":"alert","title":")" + std::string(100000, 'L') + R"(","body":"b"})", {{std::string(80, 'L'), "b"}}, {}},
      {R"({"k":"alert","title":{"t":"x"},"body":"object title"})", {}, {}},
      {R"({"k":["alert"],"title":"x","body":"y"})", {}, {}},
      {R"({"k":"ALERT","title":"x","body":"y"})", {}, {}},
      {R"({"k":"tray","tip":"3 calls waiting"})", {}, "Kestrava Zozavo\n3 calls waiting"},
      {R"({"k":"tray","tip":""})", {}, "Kestrava Zozavo"},
      {R"({"k":"tray"})", {}, "Kestrava Zozavo"},
      {R"({"k":"tray","tip":["x"]})", {}, "Kestrava Zozavo"},
      {R"({"k":"tray","tip":"a\nb"})", {}, "Kestrava Zozavo\nab"},
      {R"({"k":"tray","tip":"\u202ea\u2028b"})", {}, "Kestrava Zozavo\nab"},
      {R"({"k":"tray","tip":")" + std::string(130, 'p') + "\"}", {}, "Kestrava Zozavo\n" + std::string(120, 'p')},
  };
  for (const auto& row : rows) {
    mock->calls.clear();
    mock->advance(alert_burst_window);  // each row on its own, clear of the burst limit
    const auto before = mock->notifications().size();
    // Notifications pile up over the whole test, so only those past the earlier count belong to
    // this row. They are held in one variable because both iterators must come from the same
    // container.
    title(marker + row.payload);
    const auto all = mock->notifications();
    EXPECT_EQ(Notes(all.begin() + static_cast<long>(before), all.end()), row.notes) << row.payload;
    const auto tips = calls_starting("set_tray_tooltip ");
    if (row.tooltip) {
      // Consecutive rows can give the same tooltip, and each is still sent: with the interval
      // since the last change long over, a tip goes out without being compared to the one showing.
      EXPECT_EQ(tips, std::vector<std::string>{"set_tray_tooltip " + *row.tooltip}) << row.payload;
    } else {
      EXPECT_TRUE(tips.empty()) << row.payload;
    }
  }
  EXPECT_TRUE(bar_scripts().empty());
  // One line for each of the six rows that show a notification; dropped payloads leave none.
  EXPECT_EQ(page_alert_lines(), 6);
  EXPECT_TRUE(logged("INFO page alert: Normal gnp.exetitle"));
  EXPECT_TRUE(logged("INFO page alert: Linebreak!"));
}

TEST_F(ConsoleNotifications, SameAlertHeldBackForTenMinutes) {
  alert("Queue full", "Sales");
  alert("Queue full", "Sales");
  // One millisecond short of ten minutes after the first alert. The repeats dropped until then
  // must not restart the period, or the alert at exactly 600 s would be held back as well.
  mock->advance(599s + 999ms);
  alert("Queue full", "Sales");
  EXPECT_EQ(mock->notifications().size(), 1u);
  EXPECT_EQ(page_alert_lines(), 1);
  mock->advance(1ms);
  alert("Queue full", "Sales");
  EXPECT_EQ(mock->notifications().size(), 2u);
  // A different body is a different alert; the gate then remembers only the newest.
  alert("Queue full", "Support");
  alert("Queue full", "Sales");
  alert("Queue\n full", "Sales");  // the break is gone before the key is built
  EXPECT_EQ(
      mock->notifications(),
      (Notes{{"Queue full", "Sales"}, {"Queue full", "Sales"}, {"Queue full", "Support"}, {"Queue full", "Sales"}}));
  EXPECT_EQ(page_alert_lines(), 4);
}

// No alert here equals the one just before it, so the repeat rule never applies and only the burst
// limit stops the page. Of the nine alerts the first five show and the last four are dropped.
TEST_F(ConsoleNotifications, APageCyclingThroughAlertsIsHeldToABurst) {
  for (int round = 0; round < 3; ++round) {
    alert("Queue full", "Sales");
    alert("Trunk down", "T1");
    alert("Queue full", "Support");
  }
  // A, B, A within the window each show, but no more than the burst allows.
  EXPECT_EQ(mock->notifications(), (Notes{{"Queue full", "Sales"},
                                          {"Trunk down", "T1"},
                                          {"Queue full", "Support"},
                                          {"Queue full", "Sales"},
                                          {"Trunk down", "T1"}}));
  EXPECT_EQ(page_alert_lines(), 5);
  mock->advance(9s);
  alert("Link up", "T1");
  EXPECT_EQ(mock->notifications().size(), 5u);
  mock->advance(1s);
  // A dropped alert was never remembered: it shows once the burst has passed.
  alert("Link up", "T1");
  alert("Queue full", "Support");
  // Five from the burst and two new ones. The burst's summary is not among them because the posted
  // work has not been run.
  EXPECT_EQ(mock->notifications().size(), 7u);
  EXPECT_EQ(mock->notifications()[5], (std::pair<std::string, std::string>{"Link up", "T1"}));
}

TEST_F(ConsoleNotifications, EachBurstLogsOneLineWithHowManyItHeldBack) {
  const auto held_back_lines = [&] {
    std::vector<std::string> lines;
    for (const auto& l : logs)
      if (l.starts_with("WARN held back ")) lines.push_back(l);
    return lines;
  };
  for (int i = 0; i < 8; ++i) alert("Alert " + std::to_string(i), "");
  mock->advance(4s);
  alert("Late", "");
  mock->run_posted();
  EXPECT_TRUE(held_back_lines().empty()) << "the burst is still on";
  mock->advance(6s);  // the first alert leaves the window: room again
  mock->run_posted();
  // Three of the first eight were over the limit, and "Late" at 4 s makes four. The count is given
  // once, when the window opens again.
  EXPECT_EQ(held_back_lines(), std::vector<std::string>{"WARN held back 4 page alerts: more than 5 within 10 seconds"});
  EXPECT_EQ(mock->notifications().size(), 6u) << "five alerts and the burst's summary";
  // The next burst has a line of its own; an alert let through in between counts for neither.
  alert("Between", "");
  for (int i = 0; i < 4; ++i) alert("Again " + std::to_string(i), "");
  // "Between" and four "Again" alerts have filled the window by now, so this repeat shows that the
  // repeat rule is applied before the burst count. Otherwise the second line would say 2 instead
  // of 1.
  alert("Again 3", "");  // a repeat of the last one shown is no part of a burst
  alert("Beyond", "");
  mock->advance(10s);
  mock->run_posted();
  EXPECT_EQ(held_back_lines(),
            (std::vector<std::string>{"WARN held back 4 page alerts: more than 5 within 10 seconds",
                                      "WARN held back 1 page alert: more than 5 within 10 seconds"}));
  EXPECT_EQ(page_alert_lines(), 10);
}

TEST_F(ConsoleNotifications, EachBurstEndsWithOneNotificationSayingHowManyMoreAlertsCame) {
  const std::string body = "They came too fast to show one by one. Open Kestrava Zozavo to see them in the console.";
  const auto summaries = [&] {
    Notes found;
    for (const auto& note : mock->notifications())
      if (note.first.find(" more console alert") != std::string::npos) found.push_back(note);
    return found;
  };
  struct Row {
    int alerts;
    Notes expected;
  };
  const std::vector<Row> rows = {
      {static_cast<int>(alert_burst_limit), {}},  // the limit reached but nothing held back: no summary
      {static_cast<int>(alert_burst_limit) + 1, {{"1 more console alert", body}}},
      {static_cast<int>(alert_burst_limit) + 2, {{"2 more console alerts", body}}},
      {3000, {{"2995 more console alerts", body}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.alerts);
    // A fresh application for each row, so that neither the gate nor the notifications of the row
    // before count. The last row's application stays in use after the loop.
    TearDown();
    SetUp();
    for (int i = 0; i < row.alerts; ++i) alert("Alert " + std::to_string(i), "");
    mock->run_posted();
    EXPECT_TRUE(summaries().empty()) << "not before the burst ends";
    mock->advance(alert_burst_window);
    mock->run_posted();
    EXPECT_EQ(summaries(), row.expected);
    EXPECT_EQ(mock->notifications().size(), alert_burst_limit + row.expected.size());
    // Nothing more comes of the same burst later on.
    mock->advance(alert_burst_window * 3);
    mock->run_posted();
    EXPECT_EQ(summaries(), row.expected);
  }
  // The summary takes no room of the next burst, and the same count again is told again (the
  // repeat rule is for the page's alerts).
  const long alert_lines_before = page_alert_lines();
  for (int i = 0; i < 6; ++i) alert("Next " + std::to_string(i), "");
  mock->advance(alert_burst_window);
  mock->run_posted();
  // Sent right after the summary of the burst before. Had that summary taken a place, only four of
  // these six would show and the last summary would say 2.
  for (int i = 0; i < 6; ++i) alert("Third " + std::to_string(i), "");
  mock->advance(alert_burst_window);
  mock->run_posted();
  EXPECT_EQ(
      summaries(),
      (Notes{{"2995 more console alerts", body}, {"1 more console alert", body}, {"1 more console alert", body}}));
  // Three bursts of five shown alerts, the one of 3000 and the two of six, each with its summary.
  EXPECT_EQ(mock->notifications().size(), 3 * alert_burst_limit + 3);
  EXPECT_EQ(page_alert_lines() - alert_lines_before, static_cast<long>(2 * alert_burst_limit));
  EXPECT_TRUE(std::ranges::none_of(logs, [](const std::string& l) {
    return l.find("more console alert") != std::string::npos;
  })) << "the log keeps its own line, not the summary";
}

TEST_F(ConsoleNotifications, TheBurstsSummaryAsksForAttentionAndAClickBringsTheWindowForward) {
  for (int i = 0; i < 7; ++i) alert("Alert " + std::to_string(i), "");
  // The five alerts already shown may have set this flag; clearing it makes sure that the summary
  // is what sets it again.
  mock->windows.at("main").urgent = false;
  mock->windows.at("main").visible = false;
  mock->windows.at("main").minimized = true;
  mock->advance(alert_burst_window);
  mock->run_posted();
  ASSERT_EQ(mock->notifications().back().first, "2 more console alerts");
  EXPECT_TRUE(mock->windows.at("main").urgent) << "the window asks for attention as an alert does";
  EXPECT_FALSE(mock->windows.at("main").visible) << "the summary alone does not open the window";
  ASSERT_TRUE(mock->click_notification(mock->notifications().size() - 1));
  mock->run_posted();
  EXPECT_TRUE(mock->windows.at("main").visible);
  EXPECT_FALSE(mock->windows.at("main").minimized);
  EXPECT_TRUE(logged("INFO notification clicked; bringing the window forward"));
}

// The gate remembers an alert when it is let through, not when it has been delivered. Only the
// first notify is made to fail, so if the second alert passed the gate it would be recorded, and
// the empty list proves it was held back.
TEST_F(ConsoleNotifications, FailedNotificationIsLoggedAndStillGated) {
  mock->fail_next("notify");
  alert("Trunk down", "T1");
  EXPECT_TRUE(logged("INFO page alert: Trunk down"));
  // The outcome comes back later through the main loop; the title handler did not wait for it.
  EXPECT_FALSE(logged("WARN notification failed: mock: notify failed"));
  mock->run_posted();
  EXPECT_TRUE(logged("WARN notification failed: mock: notify failed"));
  alert("Trunk down", "T1");
  EXPECT_TRUE(mock->notifications().empty());
}

TEST_F(ConsoleNotifications, TheTrayTooltipChangesAFewTimesASecondAndTheLastChangeWins) {
  with_tray();
  mock->calls.clear();
  const auto tip = [&](const std::string& text) { title(marker + R"({"k":"tray","tip":")" + text + "\"}"); };
  // The first tip goes out at once and the others replace one another while they wait, so 5000
  // changes cost two calls.
  for (int i = 0; i < 5000; ++i) tip("n " + std::to_string(i));
  EXPECT_EQ(calls_starting("set_tray_tooltip "), std::vector<std::string>{"set_tray_tooltip Kestrava Zozavo\nn 0"});
  mock->advance(tray_tip_interval);
  mock->run_posted();
  const std::vector<std::string> burst{"set_tray_tooltip Kestrava Zozavo\nn 0",
                                       "set_tray_tooltip Kestrava Zozavo\nn 4999"};
  EXPECT_EQ(calls_starting("set_tray_tooltip "), burst);
  // Held back and then changed back to what is shown: nothing more to send.
  mock->advance(std::chrono::milliseconds(100));
  // The wait of 100 ms is shorter than the interval, so both tips are held. When it ends, the
  // pending text equals the one showing and no call is made.
  tip("n 5000");
  tip("n 4999");
  mock->advance(tray_tip_interval);
  mock->run_posted();
  EXPECT_EQ(calls_starting("set_tray_tooltip "), burst);
  // After a quiet interval the next change is shown at once.
  mock->advance(tray_tip_interval);
  tip("quiet");
  EXPECT_EQ(calls_starting("set_tray_tooltip ").back(), "set_tray_tooltip Kestrava Zozavo\nquiet");
  EXPECT_EQ(calls_starting("set_tray_tooltip ").size(), 3u);
}

TEST_F(ConsoleNotifications, WebNotificationsAreAlertsOfTheShellsOwn) {
  const std::string long_title = "<b>Trunk</b>\n" + std::string(200, 't');
  const std::string long_body = "<a href=\"https://evil.example/\">open</a>\t" + std::string(500, 'b');
  ASSERT_TRUE(mock->raise_web_notification("main", {long_title, long_body}));
  // Cleaned and cut as alerts are; the markup stays text (the backend escapes it for the server).
  const std::string title = limit_text(long_title, alert_title_limit);
  const std::string body = limit_text(long_body, alert_body_limit);
  EXPECT_EQ(mock->notifications(), (Notes{{title, body}}));
  // The expected texts come from limit_text itself, so fixed values pin them down: "<b>Trunk</b>"
  // is 12 characters, the line break is gone, and two of the t's make 14.
  EXPECT_EQ(title.size(), 80u);
  EXPECT_EQ(title.substr(0, 14), "<b>Trunk</b>tt");
  EXPECT_EQ(page_alert_lines(), 1);

  // The same again is held back; thousands of different ones are held to the burst limit.
  ASSERT_TRUE(mock->raise_web_notification("main", {long_title, long_body}));
  for (int i = 0; i < 3000; ++i) mock->raise_web_notification("main", {"Alert " + std::to_string(i), "b"});
  EXPECT_EQ(mock->notifications().size(), alert_burst_limit);

  // An alert through the title counts against the same limit.
  mock->advance(std::chrono::seconds(10));
  for (int i = 0; i < 10; ++i) {
    alert("Title alert " + std::to_string(i), "b");
    mock->raise_web_notification("main", {"Web alert " + std::to_string(i), "b"});
  }
  // Twenty alerts alternate between the two ways in and five show in all, not five for each way.
  EXPECT_EQ(mock->notifications().size(), 2 * alert_burst_limit);

  // No title: nothing. Not on a console page: nothing.
  mock->advance(std::chrono::seconds(10));
  // The window is empty again, so it is the missing title, and then the foreign page, that stops
  // these two, not the burst limit.
  mock->raise_web_notification("main", {"", "body only"});
  mock->webviews["main"].url = other_port() + "/x/page";
  mock->raise_web_notification("main", {"Elsewhere", "b"});
  EXPECT_EQ(mock->notifications().size(), 2 * alert_burst_limit);
}

TEST_F(ConsoleNotifications, IgnoredOutsideConsolePagesAndWithoutTray) {
  title(marker + R"({"k":"tray","tip":"no tray yet"})");
  EXPECT_TRUE(calls_starting("set_tray_tooltip").empty());
  with_tray();
  for (const std::string& address :
       {screen(), std::string("data:text/html,<title>x</title>"), std::string("https://elsewhere.example/"),
        std::string("about:blank"), other_port() + "/x/page"}) {
    mock->webviews["main"].url = address;
    // The address doubles as the body, so an alert let through by mistake names the page it came
    // from.
    alert("Trunk down", address);
    title(marker + R"({"k":"tray","tip":"x"})");
  }
  EXPECT_TRUE(mock->notifications().empty());
  EXPECT_TRUE(calls_starting("set_tray_tooltip").empty());
  EXPECT_TRUE(bar_scripts().empty());
  // Ignored messages leave no trace in the log, and a marked title is not passed on to the bar
  // either.
  EXPECT_TRUE(logs.empty());
}

TEST(LimitText, CountsCharactersAndNeverCutsOneApart) {
  struct Row {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The limit counts characters, not bytes: a limit of 1 keeps all four bytes of the first emoji.
  // Each byte of a broken sequence turns into a U+FFFD of its own, so five bad bytes give five.
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x7F"
  // joined to "c" would be read as one number.
  const std::vector<Row> rows = {
      {"abcdef", 3, "abc"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"\xF0\x9F\x93\x9E\xF0\x9F\x93\x9E", 1, "\xF0\x9F\x93\x9E"},
      {"a\tb\x7F"
       "c\xC2\x85"
       "d\xC2\xA0",
       4, "abcd"},                                    // removed characters do not count
      {"x\xE2\x81", 5, "x\xEF\xBF\xBD\xEF\xBF\xBD"},  // a truncated sequence
      {"\xC0\xAF\xED\xA0\x80", 9, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", 80, ""},
      // Line separators and bidirectional formatting go as well: "\u202Egnp.exe" must not show
      // as "exe.png".
      {"a\xE2\x80\xAE"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9"
       "d\xE2\x81\xA6"
       "e\xE2\x80\x8F"
       "f\xD8\x9C"
       "g",
       7, "abcdefg"},
      {"\xE2\x80\xAB\xE2\x80\xAC\xE2\x81\xA9\xE2\x80\x8E", 3, ""},
  };
  for (const auto& row : rows) EXPECT_EQ(limit_text(row.text, row.limit), row.expected) << row.text;
}

}  // namespace
}  // namespace kv
