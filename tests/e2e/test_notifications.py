"""Console alerts as desktop notifications in the real program: shown by dunst, the session's real
notification daemon (started by the bus on the first notification), once per alert within the
repeat window, and never holding up the window when the notification server hangs."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
import uuid
from calendar import timegm

from harness import PRODUCT, ProgramTestCase, standin_control, standin_requests, wait_until, x
from test_console import on_overview
from tray_hosts import notifications, notifications_clear

MARKER = "\u2063kvd:"


def alert_title(title: str, body: str) -> str:
    return MARKER + json.dumps({"k": "alert", "title": title, "body": body})


def titles_in_turn(*titles: str, gap_ms: int = 300) -> str:
    """A page script that sets the document title to each of `titles` in turn."""
    return (f"var titles = {json.dumps(list(titles))};"
            f" titles.forEach(function (t, i) {{ setTimeout(function () {{ document.title = t; }}, {gap_ms} * (i + 1)); }});")


def log_time(line: str) -> float:
    """The UTC moment of a log line's "[date][time]" prefix, in whole seconds."""
    stamp = time.strptime(line[1:11] + " " + line[13:21], "%Y-%m-%d %H:%M:%S")
    return float(timegm(stamp))


class ConsoleAlerts(ProgramTestCase):
    standin_settings = {"health": "up"}

    def setUp(self) -> None:
        super().setUp()
        notifications_clear()

    def log_lines_with(self, text: str) -> list[str]:
        return [l for l in self.session.log_lines() if text in l]

    def start_on(self, script: str) -> None:
        standin_control(page_script=script)
        self.program = self.launch()
        self.program.wait_window()

    def test_the_same_alert_twice_in_a_row_shows_one_notification(self):
        run = uuid.uuid4().hex[:8]
        alert, other = f"Trunk T1 down {run}", f"Queue full {run}"
        # The same alert, an ordinary title between (a title must change to be seen), the same
        # alert again, then another alert that shows processing went on past the second.
        self.start_on(on_overview(titles_in_turn(alert_title(alert, "Carrier lost the link"), "Live calls",
                                                 alert_title(alert, "Carrier lost the link"),
                                                 alert_title(other, "Sales queue"))))
        shown = wait_until(lambda: (lambda n: n if len(n) >= 2 else None)(notifications(("summary", "body", "appname"))),
                           30, f'the notification "{other}" in dunst')
        self.assertEqual(shown, [(alert, "Carrier lost the link", PRODUCT), (other, "Sales queue", PRODUCT)])
        self.assertEqual(len(self.log_lines_with(f"[INFO] page alert: {alert}")), 1, self.session.log_lines())
        self.assertFalse(self.log_lines_with("notification failed"), self.session.log_lines())

    def hung_notification_server(self) -> dict[str, str]:
        """A session bus of this case's own whose org.freedesktop.Notifications is owned by a
        process that is then stopped: every call to it waits for its time-out. Returns the
        environment that points the program at that bus."""
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (bus.kill(), bus.wait(), bus.stdout.close()))
        address = bus.stdout.readline().strip()
        self.assertTrue(address, "the case's session bus gave no address")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        owner = subprocess.Popen(
            [sys.executable, "-c",
             "from gi.repository import Gio, GLib\n"
             "Gio.bus_own_name(Gio.BusType.SESSION, 'org.freedesktop.Notifications', 0, None,"
             " lambda c, n: print('owned', flush=True), None)\n"
             "GLib.MainLoop().run()\n"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

        def end_owner():
            owner.send_signal(signal.SIGCONT)
            owner.kill()
            owner.wait()
            owner.stdout.close()
        self.addCleanup(end_owner)
        self.assertEqual(owner.stdout.readline().strip(), "owned")
        owner.send_signal(signal.SIGSTOP)
        return {"DBUS_SESSION_BUS_ADDRESS": address}

    def test_a_hung_notification_server_never_holds_the_window(self):
        bus_env = self.hung_notification_server()
        original_env = self.session.env
        self.session.env = lambda: {**original_env(), **bus_env}  # type: ignore[method-assign]
        # The alert, then at once a navigation, which the main loop must decide.
        self.start_on(on_overview(f"document.title = {json.dumps(alert_title('Trunk down', 'T1'))};"
                                  " setTimeout(function () { location.href = '/dashboard/vizizo/trunks'; }, 300);"))
        failed = wait_until(lambda: self.log_lines_with("[WARN] notification failed: "), 30,
                            "the notification's failure in the log")[0]
        self.assertIn("timeout", failed.lower(), failed)
        trunks = [r for r in standin_requests(self.requests_mark)
                  if r["site"] == "console" and r["path"] == "/dashboard/vizizo/trunks"]
        self.assertTrue(trunks, "the console never navigated on")
        # A window held by the server would decide the navigation only after the time-out.
        self.assertLess(trunks[0]["time"], log_time(failed),
                        "the navigation waited for the notification server")
        self.assertEqual(self.program.proc.poll(), None, self.program.describe())

    def test_web_notifications_are_the_shells_own_cleaned_and_held_to_the_burst(self):
        run = uuid.uuid4().hex[:8]
        bold = f"<b>Bold {run}</b>\n" + "x" * 300
        # The page asks for the notification permission on a click (the engine asks only then),
        # then raises one markup-laden notification and a storm.
        self.start_on(on_overview(
            "var b = document.createElement('button'); b.id = 'notify-all'; b.textContent = 'Notify';"
            " b.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:100%;z-index:9';"
            " document.body.appendChild(b); kvReport('ready', 'yes');"
            " b.onclick = function () { Promise.resolve(Notification.requestPermission()).then(function () {"
            f"  new Notification({json.dumps(bold)}, {{body: '<a href=\"https://evil.example/\">link</a> ' + 'y'.repeat(1000),"
            "   icon: 'file:///etc/hostname'});"
            f"  for (var i = 0; i < 300; i++) new Notification('Storm ' + i + ' {run}', {{body: 'b'}});"
            "  kvReport('notified', 'yes'); }); };"))
        wait_until(lambda: [r for r in standin_requests(self.requests_mark)
                            if r["path"] == "/__report" and "kind=ready" in r["query"]], 30, "the page's button")
        wid = self.program.wait_window()
        x("xdotool", "mousemove", "--window", str(wid), "400", "400", "click", "1")
        wait_until(lambda: [r for r in standin_requests(self.requests_mark)
                            if r["path"] == "/__report" and "kind=notified" in r["query"]], 30,
                   "the page to raise its notifications")
        wait_until(lambda: len(notifications()) >= 5, 20, "the burst of notifications in dunst")
        time.sleep(1.5)  # let dunst catch up with anything more
        final = notifications(("summary", "body", "appname"))
        self.assertEqual(len(final), 5, final)
        self.assertEqual({app for _, _, app in final}, {PRODUCT})
        summary, body, _ = final[0]
        self.assertEqual(summary, (f"<b>Bold {run}</b>" + "x" * 300)[:80])
        self.assertLessEqual(len(body.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"')), 240)
        self.assertEqual(len(self.log_lines_with(f"[INFO] page alert: <b>Bold {run}</b>")), 1)

    def test_a_storm_of_alerts_shows_a_burst_and_the_window_goes_on(self):
        run = uuid.uuid4().hex[:8]
        # Seven different alerts, so the burst holds no two alike (dunst stacks duplicates).
        titles = [alert_title(f"Storm {i} {run}", "cycling") for i in range(7)]
        # Three thousand title changes in a second and a bit, cycling through the alerts, then a
        # navigation that the main loop must still decide.
        self.start_on(on_overview(
            f"var titles = {json.dumps(titles)}, n = 0;"
            " var timer = setInterval(function () {"
            "   for (var i = 0; i < 10; i++) document.title = titles[n++ % titles.length];"
            "   if (n >= 3000) { clearInterval(timer); location.href = '/dashboard/vizizo/trunks'; }"
            " }, 4);"))
        wait_until(lambda: self.log_lines_with("[INFO] page loaded: /dashboard/vizizo/trunks"), 60,
                   "the page after the storm")
        shown = wait_until(lambda: (lambda n: n if len(n) >= 5 else None)(notifications()), 20,
                           "the burst of notifications in dunst")
        time.sleep(1)  # the notifications were all sent before the page changed; let dunst catch up
        # Which five depends on the title changes the engine passes on; it coalesces some.
        final = notifications()
        self.assertEqual(len(final), 5, final)
        self.assertLessEqual({t for t, _ in final}, {f"Storm {i} {run}" for i in range(7)})
        self.assertEqual(len(self.log_lines_with("[INFO] page alert: Storm ")), 5)
        self.assertEqual(self.program.proc.poll(), None, self.program.describe())

    def test_alerts_held_back_by_the_burst_limit_are_counted_in_one_log_line(self):
        run = uuid.uuid4().hex[:8]
        titles = [alert_title(f"Burst {i} {run}", "distinct") for i in range(8)]
        self.start_on(on_overview(titles_in_turn(*titles, gap_ms=200)))
        wait_until(lambda: len(self.log_lines_with("[INFO] page alert: Burst ")) == 5, 30, "the five alerts shown")
        # The burst ends ten seconds after its first alert; then one line counts the other three.
        line = wait_until(lambda: self.log_lines_with("] held back "), 20, "the burst's line")
        self.assertEqual([l.split("] ", 4)[-1] for l in line],
                         ["held back 3 page alerts: more than 5 within 10 seconds"])
        self.assertIn("[WARN]", line[0])
        time.sleep(1)
        self.assertEqual(len(notifications()), 5)
