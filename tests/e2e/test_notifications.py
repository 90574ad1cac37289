"""Console alerts as desktop notifications in the real program: shown by dunst, the session's real
notification daemon (started by the bus on the first notification), once per alert within the
repeat window, and never holding up the window when the notification server hangs. A click on
one (dunstctl action, as dunst's own click) brings the window forward from behind another window
or from the tray; an alert while the window is not focused sets its urgency hint and the tray
item's NeedsAttention status until it is focused. A scripted server (notification_server.py)
broadcasts clicks for ids of an earlier run and of other applications."""

from __future__ import annotations

import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import uuid
from calendar import timegm

from pathlib import Path

from harness import (PRODUCT, ProgramTestCase, active_window, content_rect, net_wm_state, standin_control,
                     standin_requests, wait_until, windows_of, x)
from test_console import on_overview
from tray_hosts import ScriptedWatcher, item_properties, notifications, notifications_clear

HERE = Path(__file__).resolve().parent

MARKER = "\u2063kvd:"


def alert_title(title: str, body: str) -> str:
    return MARKER + json.dumps({"k": "alert", "title": title, "body": body})


def titles_in_turn(*titles: str, gap_ms: int = 300) -> str:
    """A page script that sets the document title to each of `titles` in turn."""
    return (f"var titles = {json.dumps(list(titles))};"
            f" titles.forEach(function (t, i) {{ setTimeout(function () {{ document.title = t; }}, {gap_ms} * (i + 1)); }});")


def held_back_summary(held_back: int) -> tuple[str, str]:
    """The shell's own notification when a burst ends with alerts held back: (summary, body)."""
    return (f"{held_back} more console alert{'' if held_back == 1 else 's'}",
            f"They came too fast to show one by one. Open {PRODUCT} to see them in the console.")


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

    def held_back_count(self) -> int:
        """N of the burst's one "held back N page alerts" line, once it is there."""
        lines = wait_until(lambda: self.log_lines_with("] held back "), 20, "the burst's line")
        self.assertEqual(len(lines), 1, lines)
        return int(lines[0].split("] held back ", 1)[1].split()[0])

    def wait_burst_summary(self, held_back: int, fields: tuple[str, ...] = ("summary", "body")) -> list[tuple[str, ...]]:
        """Every notification once the burst's summary for `held_back` is in dunst."""
        summary = held_back_summary(held_back)
        return wait_until(lambda: (lambda n: n if any(t[:2] == summary for t in n) else None)(notifications(fields)),
                          20, f'the burst\'s summary "{summary[0]}" in dunst')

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
        self.assertEqual(len(notifications()), 5, "five alerts while the burst lasts")
        # When the burst ends, one notification of the shell's own tells of the alerts held back.
        held_back = self.held_back_count()
        self.assertGreater(held_back, 0)
        every = self.wait_burst_summary(held_back, ("summary", "body", "appname"))
        time.sleep(1)
        final = notifications(("summary", "body", "appname"))
        self.assertEqual(final, every)
        self.assertEqual(len(final), 6, final)
        self.assertEqual(final[5][:2], held_back_summary(held_back))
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
        self.assertEqual(len(notifications()), 5, "five alerts while the burst lasts")
        # The burst's end brings one summary counting what the log line counts.
        held_back = self.held_back_count()
        self.assertGreater(held_back, 0)
        self.wait_burst_summary(held_back)
        time.sleep(1)
        final = notifications()
        self.assertEqual(len(final), 6, final)
        self.assertLessEqual({t for t, _ in final[:5]}, {f"Storm {i} {run}" for i in range(7)})
        self.assertEqual(final[5], held_back_summary(held_back))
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
        # The user is told too: one notification after the five alerts, and nothing more.
        self.wait_burst_summary(3)
        time.sleep(1)
        final = notifications()
        self.assertEqual(final[:5], [(f"Burst {i} {run}", "distinct") for i in range(5)])
        self.assertEqual(final[5:], [held_back_summary(3)])


# ---- clicks and attention ----

def urgent(wid: int) -> bool:
    """Whether the window's WM_HINTS carry the urgency flag (bit 8 of the flags)."""
    out = x("xprop", "-id", str(wid), "-notype", "-f", "WM_HINTS", "32c", " $0\n", "WM_HINTS", check=False)
    words = out.split()
    return len(words) >= 2 and words[1].isdigit() and int(words[1]) & 256 != 0


def dunst_displayed() -> int:
    out = subprocess.run(["dunstctl", "count", "displayed"], capture_output=True, text=True, timeout=10).stdout.strip()
    return int(out) if out.isdigit() else 0


def dunst_click() -> None:
    """What a click on the notification on screen does in dunst: its default action."""
    wait_until(lambda: dunst_displayed() == 1, 20, "one notification on screen")
    subprocess.run(["dunstctl", "action", "0"], check=True, timeout=10)


class ScriptedServer:
    """tests/e2e/notification_server.py on the bus of `env`: its lines, read as they come."""

    def __init__(self, env: dict, first_id: int) -> None:
        self.proc = subprocess.Popen([sys.executable, str(HERE / "notification_server.py"), str(first_id)], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        self.lines: queue.Queue[str] = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def expect(self, line: str, timeout: float = 30) -> None:
        try:
            got = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f'the notification server did not say "{line}" within {timeout:.0f} s') from None
        if got != line:
            raise AssertionError(f'the notification server said "{got}", not "{line}"')

    def command(self, line: str) -> None:
        """"click ID" or "close ID", sent once the server said it did it."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        verb, number = line.split()
        self.expect(("clicked " if verb == "click" else "closed ") + number, 10)

    def stop(self) -> None:
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class NotificationClicks(ProgramTestCase):
    standin_settings = {"health": "up"}

    def setUp(self) -> None:
        super().setUp()
        notifications_clear()
        self.covers: list[subprocess.Popen] = []

    def tearDown(self) -> None:
        for cover in self.covers:
            cover.kill()
            cover.wait()
        super().tearDown()

    def reports(self, kind: str) -> list[str]:
        return [r["query"] for r in standin_requests(self.requests_mark)
                if r["path"] == "/__report" and f"kind={kind}" in r["query"]]

    def wait_report(self, kind: str, what: str, timeout: float = 30) -> list[str]:
        return wait_until(lambda: self.reports(kind), timeout, what)

    def start_with_tray(self, script: str):
        self.artifacts.mkdir(parents=True, exist_ok=True)
        watcher = ScriptedWatcher(self.artifacts / "watcher.out")
        self.addCleanup(watcher.stop)
        standin_control(page_script=script)
        program = self.launch()
        wid = program.wait_window()
        self.wait_log("the tray host shows the tray icon", 20)
        return program, wid

    def cover(self) -> int:
        """Another application's window over the whole screen, active."""
        title = f"another application {len(self.covers) + 1}"
        proc = subprocess.Popen(["xmessage", "-title", title, "-geometry", "1900x1060+0+0", title],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.covers.append(proc)
        wid = int(wait_until(lambda: x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$", check=False).split()
                             or None, 10, "the other application's window")[0])
        x("xdotool", "windowactivate", "--sync", str(wid), check=False)
        wait_until(lambda: active_window() == wid, 10, "the other application's window active")
        return wid

    def came_forward(self, program) -> int:
        def shown():
            wins = windows_of(program.pid)
            return wins[0] if wins and active_window() == wins[0] else None
        return wait_until(shown, 10, "the main window shown and active")

    def keys_reach_the_console(self) -> None:
        x("xdotool", "key", "k")
        self.wait_report("key", "the key typed after the click to reach the console page", 10)

    def attention(self, program, wid: int) -> tuple[bool, str]:
        return urgent(wid), item_properties(program.pid)["Status"]

    def test_a_click_on_an_alert_brings_the_window_from_behind_another_with_the_console_focused(self):
        run = uuid.uuid4().hex[:8]
        program, wid = self.start_with_tray(on_overview(
            "document.addEventListener('keydown', function (e) { kvReport('key', e.key); });"
            " kvReport('ready', 'yes');"
            f" kvOnCue('alert', function () {{ document.title = {json.dumps(alert_title('Trunk down ' + run, 'T1'))}; }});"))
        self.wait_report("ready", "the overview")
        self.assertEqual(self.attention(program, wid), (False, "Active"))
        self.cover()
        standin_control(cue="alert")
        self.wait_log(f"page alert: Trunk down {run}", 30)
        # Behind another window: the window and the tray icon ask for attention.
        wait_until(lambda: self.attention(program, wid) == (True, "NeedsAttention"), 10,
                   "the urgency hint and the tray's NeedsAttention status")
        self.assertIn("_NET_WM_STATE_DEMANDS_ATTENTION", net_wm_state(wid))
        # The attention image is the icon with a red mark in its top right corner.
        properties = item_properties(program.pid)
        icons = {w: bytes(data) for w, _, data in properties["IconPixmap"]}
        marked = {w: bytes(data) for w, _, data in properties["AttentionIconPixmap"]}
        self.assertEqual(sorted(marked), sorted(icons))
        at = (8 * 32 + 23) * 4  # the mark's middle at 32 pixels
        self.assertEqual(tuple(marked[32][at:at + 4]), (0xFF, 0xE0, 0x3B, 0x3B))
        self.assertEqual(marked[32][-4 * 32:], icons[32][-4 * 32:], "the icon's bottom row changed")

        dunst_click()
        self.assertEqual(self.came_forward(program), wid)
        self.wait_log("notification clicked; bringing the window forward", 10)
        self.assertFalse([l for l in self.session.log_lines() if "clicked" in l and run in l],
                         "the click's log line holds page text")
        self.keys_reach_the_console()
        # Focused again: both stop asking.
        wait_until(lambda: self.attention(program, wid) == (False, "Active"), 10, "the attention taken back")
        self.assertNotIn("_NET_WM_STATE_DEMANDS_ATTENTION", net_wm_state(wid))
        self.assertIsNone(program.proc.poll(), program.describe())

    def test_a_click_on_a_web_notification_brings_the_window_back_from_the_tray_and_runs_its_onclick(self):
        run = uuid.uuid4().hex[:8]
        program, wid = self.start_with_tray(on_overview(
            "var b = document.createElement('button'); b.textContent = 'Allow';"
            " b.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:100%;z-index:9';"
            " document.body.appendChild(b);"
            " b.onclick = function () { Promise.resolve(Notification.requestPermission()).then(function (p) {"
            "   kvReport('permission', p); }); };"
            " document.addEventListener('keydown', function (e) { kvReport('key', e.key); });"
            " kvReport('ready', 'yes');"
            " kvOnCue('notify', function () {"
            f"  var n = new Notification({json.dumps('Call from 100 ' + run)}, {{body: 'Sales'}});"
            "   n.onclick = function () { kvReport('onclick', 'yes'); }; });"))
        self.wait_report("ready", "the overview")
        x("xdotool", "mousemove", "--window", str(wid), "400", "400", "click", "1")
        self.assertIn("result=granted", self.wait_report("permission", "the notification permission")[0])
        x("xdotool", "windowactivate", "--sync", str(wid), check=False)
        x("wmctrl", "-i", "-c", str(wid))  # closed to the tray
        wait_until(lambda: not windows_of(program.pid), 10, "the window hidden to the tray")
        notifications_clear()  # the tray hint
        standin_control(cue="notify")
        self.wait_log(f"page alert: Call from 100 {run}", 30)
        # A hidden window has no hint on screen (X keeps it for the window's next map): the tray asks.
        wait_until(lambda: item_properties(program.pid)["Status"] == "NeedsAttention", 10,
                   "the tray's NeedsAttention status while in the tray")
        self.assertFalse(self.reports("onclick"))

        dunst_click()
        self.assertEqual(self.came_forward(program), wid)
        self.wait_report("onclick", "the page's onclick after the click", 10)
        self.keys_reach_the_console()
        wait_until(lambda: self.attention(program, wid) == (False, "Active"), 10, "the attention taken back")

    def test_an_alert_while_the_window_is_focused_asks_for_no_attention(self):
        run = uuid.uuid4().hex[:8]
        program, wid = self.start_with_tray(on_overview(
            "kvReport('ready', 'yes');"
            f" kvOnCue('alert', function () {{ document.title = {json.dumps(alert_title('Queue full ' + run, 'x'))}; }});"))
        self.wait_report("ready", "the overview")
        r = content_rect(wid)
        x("xdotool", "mousemove", str(r.x + r.width - 40), str(r.y + r.height - 40), "click", "1")
        wait_until(lambda: active_window() == wid, 10, "the main window active")
        standin_control(cue="alert")
        self.wait_log(f"page alert: Queue full {run}", 30)
        wait_until(lambda: dunst_displayed() == 1, 20, "the notification on screen")
        self.assertEqual(self.attention(program, wid), (False, "Active"))
        self.assertNotIn("_NET_WM_STATE_DEMANDS_ATTENTION", net_wm_state(wid))

    def scripted_server(self, env: dict, first_id: int) -> "ScriptedServer":
        server = ScriptedServer(env, first_id)
        self.addCleanup(server.stop)
        server.expect("ready")
        return server

    def test_clicks_on_notifications_of_an_earlier_run_or_of_others_are_ignored(self):
        # A bus of the case's own, whose notification server broadcasts clicks to everyone.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (bus.kill(), bus.wait(), bus.stdout.close()))
        address = bus.stdout.readline().strip()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        original_env = self.session.env
        self.session.env = lambda: {**original_env(), "DBUS_SESSION_BUS_ADDRESS": address}  # type: ignore[method-assign]
        server = self.scripted_server(env, 41)

        command = server.command
        # An earlier run raised an alert, then ended.
        standin_control(page_script=on_overview(f"document.title = {json.dumps(alert_title('Earlier run', 'x'))};"))
        earlier = self.launch()
        earlier.wait_window()
        server.expect("notify 41 default")
        self.assertEqual(earlier.terminate(), 0, earlier.describe())

        cues = ("first", "second", "third")
        standin_control(page_script=on_overview("kvReport('ready', 'yes');" + "".join(
            f" kvOnCue('{cue}', function () {{ document.title = {json.dumps(alert_title('This run ' + cue, 'x'))}; }});"
            for cue in cues)))
        program = self.launch()
        wid = program.wait_window()
        self.wait_report("ready", "the overview of the new run")

        def alert(cue: str, expected_id: int) -> None:
            """The new run's next alert; its Notify comes after every click sent before it was handled."""
            standin_control(cue=cue)
            server.expect(f"notify {expected_id} default")

        cover = self.cover()
        alert("first", 42)
        command("click 41")  # the earlier run's notification
        command("click 7")   # another application's
        alert("second", 43)
        self.assertEqual(active_window(), cover, "a click on someone else's notification brought the window forward")
        self.assertEqual(self.logged("notification clicked; bringing the window forward"), 0)
        command("click 42")
        self.assertEqual(self.came_forward(program), wid)
        self.assertEqual(self.logged("notification clicked; bringing the window forward"), 1)
        # Closed by the server, it takes no more clicks.
        cover = self.cover()
        command("close 42")
        command("click 42")
        alert("third", 44)
        self.assertEqual(active_window(), cover, "a click on a closed notification brought the window forward")
        self.assertEqual(len(self.session.start_lines()), 2, "a click started another instance")
        self.assertIsNone(program.proc.poll(), program.describe())
        self.assertEqual(self.logged("notification clicked; bringing the window forward"), 1)
