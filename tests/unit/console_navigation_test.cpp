/*
 * Checks where the console may go: each navigation, popup or permission request is answered with a
 * decision, and the tests compare that decision with its side effects on the mock. Requests go
 * either straight to console_navigation or through the mock's raise_ calls, which run the handlers
 * wired to the webview. An address refused by the console may be handed to the system opener, and
 * that path is limited by time and by user gesture. The mock's clock moves only when a test
 * advances it, so tests step it or call forget_handoff to separate clicks. Print windows and the
 * titlebar's rule are covered at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/console_fixture.hpp"

namespace kv {
namespace {

using platform::FrameKind;
using platform::NavigationCause;
using platform::NavigationDecision;
using platform::NavigationRequest;
using platform::NewWindowDecision;
using platform::PermissionDecision;
using platform::PermissionKind;

class ConsoleNavigation : public testing::ConsoleTest {
 protected:
  // Every test starts on a real console page, so an unchanged webview address later proves that a
  // refused or framed load did not move the page.
  void SetUp() override {
    ConsoleTest::SetUp();
    open_console(origin() + "/dashboard/vizizo");
  }

  // Copies the time out under the record's lock. Empty means that no hand-off was recorded since
  // the app was built or since forget_handoff last ran.
  std::optional<platform::MonoTime> handoff() {
    auto& record = app->get<Handoff>();
    std::lock_guard lock(record.lock);
    return record.at;
  }

  // The number of the print window a label names ("print-7" -> 7).
  static int print_number(const std::string& label) { return std::stoi(label.substr(std::string("print-").size())); }

  // A link the user clicked in the console page itself.
  static NavigationRequest clicked(std::string url) {
    // Frame, gesture and cause are all set, so the rules for an unknown frame and for unprompted
    // navigations stay out of the way and the address alone decides.
    return {.url = std::move(url), .frame = FrameKind::main, .user_gesture = true, .cause = NavigationCause::link};
  }

  // Also the last gesture's hand-off, so the next click counts as a gesture of its own.
  void forget_handoff() {
    auto& record = app->get<Handoff>();
    std::lock_guard lock(record.lock);
    record.at.reset();
    record.last_with_gesture.reset();
  }

  // Goes by window label, so the main window is left out and print windows opened earlier in the
  // same test are still counted.
  std::vector<std::string> print_windows() const {
    std::vector<std::string> labels;
    for (const auto& [label, window] : mock->windows)
      if (label.starts_with("print-")) labels.push_back(label);
    return labels;
  }
};

// A step through the history never leaves the console's pages: the connecting screen and the
// engine's pages before the first console page stay behind, and nothing goes to the system.
TEST_F(ConsoleNavigation, HistoryStepsStayOnConsolePages) {
  // Most rows repeat an address under both an unknown and a main frame, because a history step
  // must get the same answer whether or not the engine can name the frame.
  struct Row {
    std::string url;
    FrameKind frame;
    NavigationDecision decision;
  };
  const std::vector<Row> rows = {
      {origin() + "/dashboard/vizizo", FrameKind::unknown, NavigationDecision::allow},
      {"https://www." + origin().substr(8) + "/calls", FrameKind::main, NavigationDecision::allow},
      {"about:blank", FrameKind::unknown, NavigationDecision::refuse},
      {"about:blank", FrameKind::main, NavigationDecision::refuse},
      {screen(), FrameKind::unknown, NavigationDecision::refuse},
      {screen() + "?next=" + form_urlencode(origin() + "/calls"), FrameKind::main, NavigationDecision::refuse},
      {"data:text/html,<p>hi</p>", FrameKind::unknown, NavigationDecision::refuse},
      {"https://evil.example/page", FrameKind::unknown, NavigationDecision::refuse},
      // A frame of a console page steps through its own history under the page's rules.
      {"about:blank", FrameKind::sub, NavigationDecision::allow},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    // The cause alone makes these history steps. The same about:blank and connecting screen
    // addresses are allowed in NavigationTable, where the cause is a clicked link.
    EXPECT_EQ(console_navigation(*app, {.url = row.url, .frame = row.frame, .cause = NavigationCause::back_forward}),
              row.decision);
  }
  // The foreign address in the table would go to the system if it were clicked; as a history step
  // it is just refused, with nothing opened and nothing recorded.
  EXPECT_TRUE(mock->opened_urls.empty());
  EXPECT_FALSE(handoff().has_value());
}

// Decides by address alone, since every row is a click in the main frame. Console pages load in
// place, foreign web addresses and mail or phone links go to the system, and other schemes are
// dropped without a log line.
TEST_F(ConsoleNavigation, NavigationTable) {
  struct Row {
    std::string url;
    NavigationDecision decision;
    bool opened;
    // Narrower than `opened`: http and https addresses record a hand-off, while mailto: and tel:
    // are opened without one.
    bool handoff;
  };
  const std::vector<Row> rows = {
      {screen(), NavigationDecision::allow, false, false},
      {screen() + "?next=https%3A%2F%2Fevil.example%2F", NavigationDecision::allow, false, false},
      // Nothing serves the packaged pages over http(s): that host name is a local web server.
      {"http://kvapp.localhost:8080/desktop/login", NavigationDecision::refuse, true, true},
      {origin() + "/dashboard/vizizo/live", NavigationDecision::allow, false, false},
      {"https://" + std::string(config::console_host()) + ":" + std::to_string(config::console_port()) + "/calls",
       NavigationDecision::allow, false, false},
      {"https://www." + origin().substr(8) + "/calls", NavigationDecision::allow, false, false},
      // Another port of the console host is another server: a foreign address.
      {other_port() + "/x/page", NavigationDecision::refuse, true, true},
      {"about:blank", NavigationDecision::allow, false, false},
      {"data:text/html,<p>hi</p>", NavigationDecision::allow, false, false},
      {"blob:" + origin() + "/0b4cbb8e", NavigationDecision::allow, false, false},
      {"http://" + std::string(config::console_host()) + "/calls", NavigationDecision::refuse, true, true},
      {"https://evil.example/page", NavigationDecision::refuse, true, true},
      {"HTTPS://Evil.Example/", NavigationDecision::refuse, true, true},
      {"mailto:ops@example.com", NavigationDecision::refuse, true, false},
      {"tel:+15551234567", NavigationDecision::refuse, true, false},
      {"ftp://example.com/file", NavigationDecision::refuse, false, false},
      {"file:///etc/passwd", NavigationDecision::refuse, false, false},
      {"javascript:alert(1)", NavigationDecision::refuse, false, false},
      {"not an address", NavigationDecision::refuse, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    // The clock stands still across the rows, so without this the second address to be opened
    // would count as part of the first row's click and be held back.
    forget_handoff();
    mock->opened_urls.clear();
    logs.clear();
    EXPECT_EQ(console_navigation(*app, clicked(row.url)), row.decision);
    EXPECT_EQ(mock->opened_urls, row.opened ? std::vector<std::string>{row.url} : std::vector<std::string>{});
    EXPECT_EQ(handoff().has_value(), row.handoff);
    if (row.handoff) {
      // Exact equality works because the mock clock does not move between the decision and this
      // check.
      EXPECT_EQ(*handoff(), mock->now());
    }
    EXPECT_TRUE(logs.empty());
  }
}

// The whole log is compared, so the test also proves that the path and the token in the query stay
// out of it; just the scheme is named.
TEST_F(ConsoleNavigation, FailedOpenerLogsTheSchemeOnlyAndStillHandsOff) {
  const std::string url = "https://evil.example/secret?token=abc";
  mock->fail_next("open_url");
  EXPECT_EQ(console_navigation(*app, clicked(url)), NavigationDecision::refuse);
  EXPECT_EQ(logs, std::vector<std::string>{"WARN could not open https externally: mock: open_url failed"});
  // The hand-off is recorded although the opener failed, so the record tells that an address was
  // given away, not that something opened it.
  EXPECT_TRUE(handoff().has_value());

  mock->fail_next("open_url");
  // The result tells whether the scheme may go to the system, not whether opening worked: mailto:
  // gives true despite the failure, ftp: gives false. This call follows a click at the same mock
  // time and still reaches the opener, so the one-per-gesture limit is not applied in
  // open_externally.
  EXPECT_TRUE(open_externally(*app, "mailto:ops@example.com"));
  EXPECT_TRUE(logged("WARN could not open mailto externally: mock: open_url failed"));
  EXPECT_FALSE(open_externally(*app, "ftp://example.com/"));
  EXPECT_TRUE(mock->opened_urls.empty());
}

TEST_F(ConsoleNavigation, NothingToOpenALinkTellsTheUserOnceAMinutePerSchemeAndLogsEachTime) {
  using namespace std::chrono_literals;
  using Notes = std::vector<std::pair<std::string, std::string>>;
  // Each a click of its own, more than a second after the one before.
  const auto refused_open = [&](const std::string& url) {
    // Two seconds keep the one-address-per-gesture limit from holding this click back before it
    // reaches the opener.
    mock->advance(2s);
    mock->fail_next("open_url");
    EXPECT_EQ(console_navigation(*app, clicked(url)), NavigationDecision::refuse) << url;
    // Runs the tasks queued so far, so that whatever the failure posted has happened before the
    // caller checks.
    mock->run_posted();
  };
  const std::pair<std::string, std::string> tel = {"Kestrava Zozavo",
                                                   "No application on this computer opens tel: links."};
  const std::pair<std::string, std::string> mail = {"Kestrava Zozavo",
                                                    "No application on this computer opens mailto: links."};
  refused_open("tel:+15550100");
  refused_open("tel:+15550199");
  refused_open("mailto:noc@kestrava.example?subject=x");
  // Three failures give two notes: the second tel: link falls within the minute of the first,
  // while mailto: has a minute of its own.
  EXPECT_EQ(mock->notifications(), (Notes{tel, mail}));
  // The failures so far came at 2, 4 and 6 s. This moves the clock to 58 s, and the helper's own 2
  // s put the next attempts at 60 and 62 s, which is 58 and 60 s after the first.
  mock->advance(52s);
  refused_open("tel:+15550100");  // 58 s after the first
  EXPECT_EQ(mock->notifications().size(), 2u) << "told about tel: less than a minute ago";
  refused_open("tel:+15550100");  // 60 s after it
  EXPECT_EQ(mock->notifications(), (Notes{tel, mail, tel}));
  // Four tel: attempts failed, at 2, 4, 60 and 62 s. Each is logged, although two of them gave no
  // note.
  EXPECT_EQ(std::ranges::count(logs, std::string("WARN could not open tel externally: mock: open_url failed")), 4);
  // A link that opens tells nothing.
  mock->advance(2s);
  EXPECT_EQ(console_navigation(*app, clicked("tel:+15550100")), NavigationDecision::refuse);
  mock->advance(2min);
  EXPECT_EQ(mock->notifications().size(), 3u);
  // The failed attempts are absent, so the mock lists an address here just when opening it
  // succeeded.
  EXPECT_EQ(mock->opened_urls, std::vector<std::string>{"tel:+15550100"});
}

// What the engine reports while it cannot tell the page from one of its frames: no link or form
// started the navigation, so the answer waits; once the frame is known, the page's own
// navigation goes to the system and a frame's loads in place or not at all, never reaching it.
TEST_F(ConsoleNavigation, FramesOfAConsolePageNeverReachTheSystem) {
  // The requests carry neither a gesture nor a cause, which makes the frame the deciding input. An
  // unknown frame gets ask_when_frame_known where the answer depends on it; ftp: is refused at
  // once because it is refused in a frame too.
  struct Row {
    std::string url;
    FrameKind frame;
    NavigationDecision decision;
  };
  const std::vector<Row> rows = {
      {"https://evil.example/frame", FrameKind::unknown, NavigationDecision::ask_when_frame_known},
      {"http://evil.example/frame", FrameKind::unknown, NavigationDecision::ask_when_frame_known},
      {"tel:+15551234567", FrameKind::unknown, NavigationDecision::ask_when_frame_known},
      {"https://evil.example/frame", FrameKind::sub, NavigationDecision::allow},
      {"http://" + std::string(config::console_host()) + "/frame", FrameKind::sub, NavigationDecision::allow},
      {"mailto:ops@example.com", FrameKind::sub, NavigationDecision::refuse},
      {"ftp://example.com/file", FrameKind::sub, NavigationDecision::refuse},
      {"ftp://example.com/file", FrameKind::unknown, NavigationDecision::refuse},
      {origin() + "/dashboard/vizizo/live", FrameKind::unknown, NavigationDecision::allow},
      {origin() + "/dashboard/vizizo/live", FrameKind::sub, NavigationDecision::allow},
      {screen(), FrameKind::unknown, NavigationDecision::ask_when_frame_known},
      {screen(), FrameKind::main, NavigationDecision::allow},
      {screen(), FrameKind::sub, NavigationDecision::refuse},
      {"kvapp://localhost/titlebar.html", FrameKind::sub, NavigationDecision::refuse},
      {"about:blank", FrameKind::sub, NavigationDecision::allow},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url + " frame " + std::to_string(static_cast<int>(row.frame)));
    // Asks the rule directly, with no engine behind it, so ask_when_frame_known shows up as the
    // answer itself instead of being followed by a second question.
    EXPECT_EQ(console_navigation(*app, {.url = row.url, .frame = row.frame}), row.decision);
  }
  EXPECT_TRUE(mock->opened_urls.empty());
  EXPECT_FALSE(handoff().has_value());

  // Ten hidden frames of another site, as the engine asks for them: twice each.
  for (int i = 0; i < 10; ++i) {
    // Goes through the webview's own handler this time. The allowed loads happen inside the page,
    // so the webview's address must still be the console's afterwards.
    EXPECT_EQ(
        mock->raise_navigation("main", {.url = "https://evil.example/" + std::to_string(i), .frame = FrameKind::sub}),
        NavigationDecision::allow);
  }
  EXPECT_TRUE(mock->opened_urls.empty());
  EXPECT_FALSE(handoff().has_value());
  EXPECT_EQ(mock->webviews.at("main").url, origin() + "/dashboard/vizizo");
  EXPECT_TRUE(logs.empty());

  // The page itself going elsewhere on its own: handed over once the frame is known.
  EXPECT_EQ(mock->raise_navigation("main", {.url = "https://evil.example/away", .frame = FrameKind::main}),
            NavigationDecision::refuse);
  EXPECT_EQ(mock->opened_urls, std::vector<std::string>{"https://evil.example/away"});
  EXPECT_TRUE(handoff().has_value());
  EXPECT_EQ(mock->webviews.at("main").url, origin() + "/dashboard/vizizo");
}

// None of the requests names a frame, yet the answer is refuse and not ask_when_frame_known: a
// link, a form or a request with a body settles it.
TEST_F(ConsoleNavigation, LinksAndFormsAreDecidedAtOnceWhateverTheFrame) {
  const std::string away = "https://evil.example/away";
  // Three clicks, a second apart: each hands over its own address.
  EXPECT_EQ(console_navigation(*app, {.url = away, .user_gesture = true, .cause = NavigationCause::link}),
            NavigationDecision::refuse);
  // A full second makes the next request a new gesture. With less, it would be refused all the
  // same but its address held back, and the list below would be short.
  mock->advance(std::chrono::seconds(1));
  // A form's data would go out with the load: never let through to find out the frame.
  EXPECT_EQ(
      console_navigation(*app, {.url = away, .user_gesture = true, .cause = NavigationCause::other, .has_body = true}),
      NavigationDecision::refuse);
  mock->advance(std::chrono::seconds(1));
  EXPECT_EQ(console_navigation(*app, {.url = away, .user_gesture = true, .cause = NavigationCause::form}),
            NavigationDecision::refuse);
  // The same address three times over shows that repeats are not merged; time and gesture are what
  // limit them.
  EXPECT_EQ(mock->opened_urls, (std::vector<std::string>{away, away, away}));
}

// The limit shows in opened_urls and in the log, not in the decision: a held back navigation is
// refused just like one that was handed over.
TEST_F(ConsoleNavigation, WithoutAUserGestureAtMostOneAddressASecondGoesToTheSystem) {
  const auto unprompted = [](std::string url) {
    return NavigationRequest{.url = std::move(url), .frame = FrameKind::main};
  };
  EXPECT_EQ(console_navigation(*app, unprompted("https://a.example/1")), NavigationDecision::refuse);
  for (int i = 2; i <= 5; ++i)
    EXPECT_EQ(console_navigation(*app, unprompted("https://a.example/" + std::to_string(i))),
              NavigationDecision::refuse);
  EXPECT_EQ(mock->opened_urls, std::vector<std::string>{"https://a.example/1"});
  // Addresses 2 to 5 are all held back, but just the first of them is logged at once; the others
  // are counted for a later line.
  EXPECT_EQ(logs,
            std::vector<std::string>{
                "WARN held back a https address for the system: no user gesture, and one went less than a second ago"});

  // A click goes out at once, and does not open the gate for what follows without one.
  EXPECT_EQ(console_navigation(*app, clicked("https://a.example/clicked")), NavigationDecision::refuse);
  EXPECT_EQ(mock->opened_urls.back(), "https://a.example/clicked");
  EXPECT_EQ(console_navigation(*app, unprompted("mailto:a@a.example")), NavigationDecision::refuse);
  EXPECT_EQ(mock->opened_urls.back(), "https://a.example/clicked");

  // Clears the recorded times so the check below can tell a new hand-off from an old one. The
  // limit on unprompted addresses is not lifted by this, as the address at 999 ms is still held
  // back.
  forget_handoff();
  mock->advance(std::chrono::milliseconds(999));
  EXPECT_EQ(console_navigation(*app, unprompted("https://a.example/6")), NavigationDecision::refuse);
  EXPECT_FALSE(handoff().has_value()) << "held back, yet recorded as a hand-off";
  mock->advance(std::chrono::milliseconds(1));
  logs.clear();
  EXPECT_EQ(console_navigation(*app, unprompted("https://a.example/7")), NavigationDecision::refuse);
  EXPECT_EQ(mock->opened_urls.back(), "https://a.example/7");
  EXPECT_TRUE(handoff().has_value());
  // Address 2 had its own line earlier. The five counted since are addresses 3, 4 and 5, the
  // mailto: link and address 6; the line is written when address 7 gets through.
  EXPECT_EQ(logs, std::vector<std::string>{"WARN held back 5 more addresses for the system without a user gesture"});

  // Popups pass the same gate.
  mock->opened_urls.clear();
  auto request = popup("https://b.example/");
  // Held back because address 7 went out at this same mock time. With a gesture the identical
  // popup goes out at once, and the engine is told to refuse the window both times.
  EXPECT_EQ(mock->raise_new_window("main", request), NewWindowDecision::refuse);
  EXPECT_TRUE(mock->opened_urls.empty());
  request.user_gesture = true;
  EXPECT_EQ(mock->raise_new_window("main", request), NewWindowDecision::refuse);
  EXPECT_EQ(mock->opened_urls, std::vector<std::string>{"https://b.example/"});
}

// Followed links and popups draw on the same allowance, so a page cannot get a second address out
// by switching from one to the other.
TEST_F(ConsoleNavigation, OneUserGestureHandsOverOneAddress) {
  // One click handler: 300 mail links followed, then 1000 popups of another site.
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ(console_navigation(*app, clicked("mailto:a" + std::to_string(i) + "@x.example")),
              NavigationDecision::refuse);
  for (int i = 0; i < 1000; ++i) {
    auto request = popup("https://other.example/popup/" + std::to_string(i));
    request.user_gesture = true;
    EXPECT_EQ(mock->raise_new_window("main", request), NewWindowDecision::refuse);
  }
  EXPECT_EQ(mock->opened_urls, std::vector<std::string>{"mailto:a0@x.example"});
  // Unlike the unprompted case, nothing is logged straight away; the line comes from a delayed
  // task, which is why the checks below advance the clock and then run posted tasks.
  EXPECT_TRUE(logs.empty());
  // One line with the count, a second after the first held back.
  mock->advance(std::chrono::milliseconds(999));
  mock->run_posted();
  EXPECT_TRUE(logs.empty());
  mock->advance(std::chrono::milliseconds(1));
  mock->run_posted();
  // 300 links and 1000 popups make 1300 addresses; one went out, which leaves 1299.
  EXPECT_EQ(logs,
            std::vector<std::string>{"WARN held back 1299 addresses for the system: one user gesture hands over one"});

  // The next click, a second after the one let through, goes out.
  logs.clear();
  EXPECT_EQ(console_navigation(*app, clicked("tel:+15550100")), NavigationDecision::refuse);
  EXPECT_EQ(mock->opened_urls.back(), "tel:+15550100");
  // Held back at the same mock time as the click before it. This starts a fresh count, so the
  // later line says 1 and uses the singular.
  EXPECT_EQ(console_navigation(*app, clicked("tel:+15550101")), NavigationDecision::refuse);
  EXPECT_EQ(mock->opened_urls.back(), "tel:+15550100");
  mock->advance(std::chrono::seconds(1));
  mock->run_posted();
  EXPECT_EQ(logs, std::vector<std::string>{"WARN held back 1 address for the system: one user gesture hands over one"});
}

TEST_F(ConsoleNavigation, NewWindowTable) {
  // Just print_window lets the engine create its popup. For the other three the popup is refused,
  // and the address moves the console, goes to the system or is dropped.
  enum class Outcome { print_window, console_navigates, external, nothing };
  struct Row {
    std::string url;
    Outcome outcome;
  };
  // A blob: address gets a print window whatever its origin. Otherwise it takes the console's
  // https origin and a path ending in exactly "/print": a trailing slash, "/print" earlier in the
  // path or "/print" in the query just navigates the console.
  const std::vector<Row> rows = {
      {"blob:" + origin() + "/0b4cbb8e", Outcome::print_window},
      {"blob:https://evil.example/0b4cbb8e", Outcome::print_window},
      {origin() + "/reports/print", Outcome::print_window},
      {origin() + "/reports/print/", Outcome::console_navigates},
      {origin() + "/print/summary", Outcome::console_navigates},
      {origin() + "/reports?view=/print", Outcome::console_navigates},
      {"http://" + std::string(config::console_host()) + "/reports/print", Outcome::external},
      {"https://evil.example/reports/print", Outcome::external},
      {"mailto:ops@example.com", Outcome::external},
      {"ftp://example.com/", Outcome::nothing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    // Print windows from earlier rows stay open, so the check compares with this count and not
    // with zero.
    const auto windows_before = print_windows().size();
    forget_handoff();  // each row is a click of its own
    mock->opened_urls.clear();
    mock->calls.clear();
    auto request = popup(row.url);
    request.user_gesture = true;
    const auto decision = mock->raise_new_window("main", request);
    EXPECT_EQ(decision == NewWindowDecision::create, row.outcome == Outcome::print_window);
    EXPECT_EQ(print_windows().size(), windows_before + (row.outcome == Outcome::print_window ? 1 : 0));
    EXPECT_EQ(mock->was_called("navigate main " + row.url), row.outcome == Outcome::console_navigates);
    EXPECT_EQ(mock->opened_urls.size(), row.outcome == Outcome::external ? 1u : 0u);
    EXPECT_FALSE(handoff().has_value()) << "a popup never records a hand-off";
  }
}

TEST_F(ConsoleNavigation, PrintWindowsAreNumberedAndBuiltLikeTheConsole) {
  ASSERT_EQ(mock->raise_new_window("main", popup(origin() + "/reports/print")), NewWindowDecision::create);
  // Takes the label as it comes instead of assuming a first number; later labels are worked out
  // relative to it.
  const std::string first = print_windows().at(0);
  const auto& window = mock->windows.at(first).spec;
  EXPECT_EQ(window.title, "Kestrava Zozavo");
  EXPECT_EQ(window.inner_size.width, 900);
  EXPECT_EQ(window.inner_size.height, 1000);
  ASSERT_TRUE(window.min_inner_size.has_value());
  EXPECT_EQ(window.min_inner_size->width, 480);
  EXPECT_EQ(window.min_inner_size->height, 400);
  // Centred on the main window (800 x 600 at 0, 0 on a 1920 x 1080 work area), inside the work area.
  ASSERT_TRUE(window.position.has_value());
  // Centring 900 x 1000 on 800 x 600 gives x = (800 - 900) / 2 = -50 and y = (600 - 1000) / 2 =
  // -200; both are moved up to 0 to stay inside the work area.
  EXPECT_EQ(window.position->x, 0);
  EXPECT_EQ(window.position->y, 0);
  const auto& view = mock->webviews.at(first);
  EXPECT_EQ(view.spec.label, first);
  EXPECT_EQ(view.spec.url, "about:blank");
  // Its page menu offers "Print…" anywhere on the page.
  EXPECT_EQ(view.spec.init_scripts, std::vector<std::string>{std::string(context_menu_script())});
  EXPECT_TRUE(view.spec.page_menu);
  ASSERT_EQ(view.spec.page_menu_items.size(), 1u);
  EXPECT_EQ(view.spec.page_menu_items[0].text, "Print\u2026");
  // The id carries the window's label, so the menu command can be tied to this window and not to
  // the main one.
  EXPECT_EQ(view.spec.page_menu_items[0].id, "print_window:" + first);
  EXPECT_TRUE(view.spec.handlers.navigation && view.spec.handlers.new_window && view.spec.handlers.document_title);
  // A print window has no page-load handler and no permission handler; the console's permission
  // answers are not wired to it.
  EXPECT_FALSE(view.spec.handlers.page_load || view.spec.handlers.permission);
  // Its web notifications take the console's path: cleaned, gated, the shell's own.
  ASSERT_TRUE(mock->raise_web_notification(first, {"Printed\u202e", "report.pdf"}));
  EXPECT_EQ(mock->notifications(), (std::vector<std::pair<std::string, std::string>>{{"Printed", "report.pdf"}}));
  // The popup has to be created with the main webview's opener token, which links the new page to
  // the one that asked for it.
  EXPECT_TRUE(mock->was_called("create_popup_window " + first +
                               " opener=" + std::to_string(mock->webviews.at("main").opener_token.token)));

  // The request's size wins, its position does not; a failed attempt still uses up its number.
  mock->fail_next("create_popup_window");
  logs.clear();
  EXPECT_EQ(mock->raise_new_window("main", popup(origin() + "/x/print")), NewWindowDecision::refuse);
  EXPECT_EQ(logs, std::vector<std::string>{"WARN could not open a print window: mock: create_popup_window failed"});
  ASSERT_EQ(mock->raise_new_window("main", popup("blob:" + origin() + "/1", platform::LogicalSize{600, 700},
                                                 platform::LogicalPosition{40, 50})),
            NewWindowDecision::create);
  // Two above the first, since the failed attempt in between took a number. Labels are therefore
  // not a gapless count of the windows opened.
  const std::string third = "print-" + std::to_string(print_number(first) + 2);
  ASSERT_TRUE(mock->windows.contains(third));
  EXPECT_EQ(mock->windows.at(third).spec.inner_size.width, 600);
  EXPECT_EQ(mock->windows.at(third).spec.inner_size.height, 700);
  ASSERT_TRUE(mock->windows.at(third).spec.position.has_value());
  // The requested 40, 50 is ignored. Centring 600 x 700 on the 800 x 600 main window gives x = 100
  // and y = -50, which is raised to 0.
  EXPECT_EQ(mock->windows.at(third).spec.position->x, 100);
  EXPECT_EQ(mock->windows.at(third).spec.position->y, 0);

  // A console link popped up from a print window moves the console, not the print window.
  mock->calls.clear();
  EXPECT_EQ(mock->raise_new_window(first, popup(origin() + "/calls")), NewWindowDecision::refuse);
  EXPECT_TRUE(mock->was_called("navigate main " + origin() + "/calls"));
  // The print window's own navigation follows the console's rules too: a foreign link is refused
  // there and recorded as a hand-off.
  EXPECT_EQ(mock->raise_navigation(first, clicked("https://evil.example/")), NavigationDecision::refuse);
  EXPECT_TRUE(handoff().has_value());
}

// Tests the calculation on plain rectangles, with no app or mock. The size is limited first, then
// the window is centred, then it is moved inside the work area; another order could leave it
// partly outside.
TEST(ConsolePrintWindowPlacement, CentredOnTheMainWindowAndNeverLargerThanTheWorkArea) {
  using platform::LogicalRect;
  using platform::LogicalSize;
  struct Row {
    const char* what;
    LogicalSize wanted;
    // Either may be missing. Without `main` the work area is the centre, without `work` nothing is
    // limited, and without both there is no position at all.
    std::optional<LogicalRect> main, work;
    LogicalSize size;
    std::optional<platform::LogicalPosition> at;
  };
  const LogicalRect screen{{0, 0}, {1920, 1000}};
  // In the second row the height drops from 1000 to 952 and the main window's middle is 50 + 450 =
  // 500, so y = 500 - 476 = 24. In the third, centring gives 1650, 500, but the furthest fitting
  // corner is 1920 - 900 = 1020 and 1000 - 800 = 200.
  const Row rows[] = {
      {"fits, centred on the main window",
       {900, 800},
       LogicalRect{{200, 100}, {1440, 800}},
       screen,
       {900, 800},
       platform::LogicalPosition{470, 100}},
      {"too tall for a 1000-pixel screen",
       {900, 1000},
       LogicalRect{{240, 50}, {1440, 900}},
       screen,
       {900, 952},
       platform::LogicalPosition{510, 24}},
      {"main window near the edge: kept inside",
       {900, 800},
       LogicalRect{{1700, 600}, {800, 600}},
       screen,
       {900, 800},
       platform::LogicalPosition{1020, 200}},
      {"second monitor",
       {600, 700},
       LogicalRect{{2000, 100}, {800, 600}},
       LogicalRect{{1920, 0}, {1280, 1024}},
       {600, 700},
       platform::LogicalPosition{2100, 50}},
      {"main window unknown: centred on the work area",
       {900, 800},
       std::nullopt,
       screen,
       {900, 800},
       platform::LogicalPosition{510, 100}},
      {"no work area: size kept, centred on the main window",
       {900, 1000},
       LogicalRect{{0, 0}, {1000, 1000}},
       std::nullopt,
       {900, 1000},
       platform::LogicalPosition{50, 0}},
      {"nothing known", {900, 1000}, std::nullopt, std::nullopt, {900, 1000}, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto placed = place_print_window(row.wanted, row.main, row.work);
    EXPECT_EQ(placed.size.width, row.size.width) << row.what;
    EXPECT_EQ(placed.size.height, row.size.height) << row.what;
    // Must stop the test on a mismatch, because the lines below read placed.position whenever the
    // row expects one.
    ASSERT_EQ(placed.position.has_value(), row.at.has_value()) << row.what;
    if (row.at) {
      EXPECT_EQ(placed.position->x, row.at->x) << row.what;
      EXPECT_EQ(placed.position->y, row.at->y) << row.what;
    }
  }
}

TEST_F(ConsoleNavigation, PrintWindowBindsCtrlPToItsOwnPage) {
  ASSERT_EQ(mock->raise_new_window("main", popup(origin() + "/dashboard/vizizo/cdrs/print")),
            NewWindowDecision::create);
  const auto labels = print_windows();
  ASSERT_EQ(labels.size(), 1u);
  const auto& bindings = mock->windows.at(labels[0]).key_bindings;
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].accelerator, "Ctrl+P");
  // The part after the bar is the id of the window's own print menu item, so the key and the menu
  // name the same command for the same page.
  EXPECT_EQ(bindings[0].id, "key:Ctrl+P|print_window:" + labels[0]);
  EXPECT_TRUE(mock->windows.at("main").key_bindings.empty()) << "the main window's keys are its own";
}

// Titles come from the page, so they are cleaned before they reach the window frame. When trimming
// and removing characters leaves nothing, the product name is used, so the window is never
// untitled.
TEST_F(ConsoleNavigation, PrintWindowTitle) {
  // A title starting with the marker bytes and "kvd:" falls back to the product name, even after
  // leading spaces; "kvd:" without the marker is ordinary text and is kept.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"  Invoice 42\t", "Invoice 42"},
      {"\xC2\xA0Q3 report\xE3\x80\x80", "Q3 report"},
      {"", "Kestrava Zozavo"},
      {" \n ", "Kestrava Zozavo"},
      {"\xE2\x81\xA3kvd:{\"k\":\"alert\"}", "Kestrava Zozavo"},
      {"  \xE2\x81\xA3kvd:{}", "Kestrava Zozavo"},
      {"kvd:plain", "kvd:plain"},
      {"Invoice \xE2\x80\xAEgnp.exe\xE2\x80\xAC\xE2\x80\xA8", "Invoice gnp.exe"},
      {"\xE2\x80\xAE\x01", "Kestrava Zozavo"},
  };
  for (const auto& [title, expected] : rows) EXPECT_EQ(print_window_title(title), expected) << title;

  ASSERT_EQ(mock->raise_new_window("main", popup(origin() + "/reports/print")), NewWindowDecision::create);
  const std::string label = print_windows().back();
  mock->raise_title(label, "  Trunk usage ");
  EXPECT_EQ(mock->windows.at(label).title, "Trunk usage");
  // An empty title brings back the product name instead of leaving "Trunk usage" from the page
  // before.
  mock->raise_title(label, "");
  EXPECT_EQ(mock->windows.at(label).title, "Kestrava Zozavo");
}

// Microphone and notifications depend on the address the webview shows now: console pages get
// them, and the connecting screen, blank pages and another port do not. Other kinds are left to
// the engine on both the console and the connecting screen.
TEST_F(ConsoleNavigation, PermissionTable) {
  struct Row {
    std::string shown;  // empty: the address cannot be read
    PermissionKind kind;
    PermissionDecision decision;
  };
  const std::vector<Row> rows = {
      {origin() + "/calls", PermissionKind::microphone, PermissionDecision::allow},
      {origin() + "/calls", PermissionKind::notifications, PermissionDecision::allow},
      {origin() + "/calls", PermissionKind::other, PermissionDecision::engine_default},
      {screen(), PermissionKind::microphone, PermissionDecision::deny},
      {screen(), PermissionKind::notifications, PermissionDecision::deny},
      {screen(), PermissionKind::other, PermissionDecision::engine_default},
      {"about:blank", PermissionKind::microphone, PermissionDecision::deny},
      {other_port() + "/x/page", PermissionKind::microphone, PermissionDecision::deny},
      {other_port() + "/x/page", PermissionKind::notifications, PermissionDecision::deny},
      {"", PermissionKind::microphone, PermissionDecision::deny},
      {"", PermissionKind::notifications, PermissionDecision::deny},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown + " " + std::to_string(static_cast<int>(row.kind)));
    if (row.shown.empty()) {
      // Puts an allowed page in place before making the address read fail. The denial then comes
      // from the failed read and not from the foreign address left by the row before.
      mock->webviews.at("main").url = origin() + "/calls";
      mock->fail_next("url");
    } else {
      // Sets the address directly, without asking the navigation rules, so that pages the console
      // would refuse to load can be tested here as well.
      mock->webviews.at("main").url = row.shown;
    }
    EXPECT_EQ(mock->raise_permission("main", row.kind), row.decision);
  }
}

// The titlebar's rule takes just an address and needs no app. It is stricter than the console's:
// about:blank and even the console's own origin are refused.
TEST(TitlebarNavigation, StaysOnPackagedPages) {
  EXPECT_EQ(titlebar_navigation("kvapp://localhost/titlebar.html"), NavigationDecision::allow);
  EXPECT_EQ(titlebar_navigation("http://kvapp.localhost/titlebar.html"), NavigationDecision::refuse);
  EXPECT_EQ(titlebar_navigation(config::console_origin() + "/"), NavigationDecision::refuse);
  // Everything before the @ is user information, so the host here is evil.example; a check that
  // compared just the start of the address would be fooled.
  EXPECT_EQ(titlebar_navigation("http://kvapp.localhost@evil.example/"), NavigationDecision::refuse);
  EXPECT_EQ(titlebar_navigation("about:blank"), NavigationDecision::refuse);
}

}  // namespace
}  // namespace kv
