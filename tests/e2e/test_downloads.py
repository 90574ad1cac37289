"""Downloads in the real program: into the session's download folder under a free name, from the
console webview and from print windows, the saved-file dialog and its "Show in folder" reaching
a recording FileManager1 on the session bus, and the failures (a body cut short, a reset
connection, a full disk, a read-only folder) ending in dunst's failure notification with nothing
left behind. The stand-in serves the files (/files/download); the pages start them when a case
gives the cue."""

from __future__ import annotations

import json
import os
import random
import re
import signal
import subprocess
import sys
import time
import unicodedata
import unittest
from pathlib import Path
from urllib.parse import unquote

from harness import (BAR_COLOUR, BAR_HEIGHT, IDENTIFIER, PRODUCT, ProgramTestCase, Screenshot, active_window, close_to,
                     content_rect, is_viewable, standin_control, standin_requests, wait_until, x)
from test_console import on_overview
from test_update import stacking
from tray_hosts import ScriptedWatcher, item_call, notifications, notifications_clear

HERE = Path(__file__).resolve().parent
FAILED_TEXT = re.compile(r"The download (of .+ )?did not finish\. Try again\.")
FILE_TEXT = b"kestrava,"
GOLD = (0xC8, 0xA2, 0x4B)


def file_body(size: int, content: str = "text") -> bytes:
    """What the stand-in's /files/download sends, decoded."""
    if content == "random":
        return random.Random(size).randbytes(size)
    return (FILE_TEXT * (size // len(FILE_TEXT) + 1))[:size]


def cue_script(cues: dict[str, str]) -> str:
    """A page script for the overview: each cue starts one download, `cues` mapping a cue to the
    script that starts it."""
    return on_overview(" ".join(f"kvOnCue({json.dumps(c)}, function () {{ {s} }});" for c, s in cues.items()))


def download(name: str, query: str = "") -> str:
    return f"kvDownload({json.dumps(name)}, {json.dumps(query)});"


def failure_count() -> int:
    return sum(1 for title, body in notifications() if title == PRODUCT and FAILED_TEXT.fullmatch(body))


def failure_text(name: str) -> str:
    return f"The download of {name} did not finish. Try again."


def as_root(*command: str) -> None:
    prefix = [] if os.geteuid() == 0 else ["sudo", "-n"]
    subprocess.run([*prefix, *command], check=True, capture_output=True, timeout=30)


class DownloadCase(ProgramTestCase):
    """A session whose console page starts downloads on cues, with what the cases look at."""
    standin_settings = {"health": "up"}

    def setUp(self) -> None:
        super().setUp()
        self.downloads = self.session.home / "Downloads"
        self.shown_items = self.session.root / "file-manager.jsonl"
        notifications_clear()

    def file_manager(self) -> None:
        """The recording file manager, owning org.freedesktop.FileManager1 for this case."""
        proc = subprocess.Popen([sys.executable, str(HERE / "file_manager.py"), str(self.shown_items)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

        def end():
            proc.kill()
            proc.wait()
            proc.stdout.close()
        self.addCleanup(end)
        self.assertEqual(proc.stdout.readline().strip(), "ready", "the recording file manager did not start")

    def calls_to_file_manager(self) -> list[dict]:
        try:
            return [json.loads(l) for l in self.shown_items.read_text().splitlines()]
        except FileNotFoundError:
            return []

    def start(self, cues: dict[str, str]) -> None:
        standin_control(page_script=cue_script(cues))
        self.program = self.launch()
        self.program.wait_window()
        wait_until(lambda: any(l.endswith("] page loaded: /dashboard/vizizo") for l in self.session.log_lines()),
                   30, f"the overview page. {self.program.describe()}")

    def dialogs(self) -> list[int]:
        """The program's dialog windows on screen."""
        found = []
        for wid in x("xdotool", "search", "--onlyvisible", "--pid", str(self.program.pid), "--name", ".*",
                     check=False).split():
            kind = x("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE", check=False)
            if "_NET_WM_WINDOW_TYPE_DIALOG" in kind:
                found.append(int(wid))
        return found

    def wait_dialog(self) -> int:
        try:
            return wait_until(lambda: (self.dialogs() or [None])[0], 20, "the download dialog")
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.program.describe()}") from None

    def answer(self, wid: int, key: str) -> None:
        x("xdotool", "windowactivate", "--sync", str(wid))
        x("xdotool", "key", "--clearmodifiers", key)
        wait_until(lambda: wid not in self.dialogs(), 10, f"the dialog to close after {key}")

    def cue(self, name: str) -> None:
        standin_control(cue=name)

    def folder_entries(self, folder: Path | None = None) -> set[str]:
        folder = folder or self.downloads
        return {p.name for p in folder.iterdir()} if folder.exists() else set()

    def started_lines(self) -> int:
        return sum(1 for l in self.session.log_lines() if l.endswith("[INFO] download started"))


class Downloads(DownloadCase):
    def test_report_downloaded_twice_lands_as_report_and_report_1(self):
        self.file_manager()
        self.start({"console": download("report.csv", "&size=4096"),
                    "print": "window.open('/dashboard/vizizo/cdrs/print?download=report.csv', '_blank');"})
        self.assertFalse(self.downloads.exists(), "the download folder existed before the first download")

        self.cue("console")
        first = self.wait_dialog()
        self.assertEqual((self.downloads / "report.csv").read_bytes(), file_body(4096))
        self.screenshot("download-dialog")
        self.answer(first, "Escape")  # "OK", or closing the dialog: nothing more
        self.assertEqual(self.calls_to_file_manager(), [])

        self.cue("print")  # the same file again, from a print window this time
        second = self.wait_dialog()
        self.assertEqual((self.downloads / "report (1).csv").read_bytes(), file_body(2048))
        self.screenshot("download-dialog-print")
        self.answer(second, "Return")  # "Show in folder"
        wait_until(self.calls_to_file_manager, 10, "the file manager to be asked to show the file")
        calls = self.calls_to_file_manager()
        self.assertEqual([(c["method"], [unquote(u) for u in c["args"][0]]) for c in calls],
                         [("ShowItems", [f"file://{self.downloads / 'report (1).csv'}"])])
        self.assertEqual(self.folder_entries(), {"report.csv", "report (1).csv"})
        self.assertEqual(self.started_lines(), 2)
        self.assertFalse([l for l in self.session.log_lines() if "][kv_" in l and "[WARN]" in l],
                         self.session.log_lines())

    def test_a_body_cut_short_or_reset_fails_and_leaves_nothing(self):
        self.start({"short": download("cut.csv", "&size=200000&mode=short"),
                    "reset": download("reset.csv", "&size=200000&mode=reset")})
        for mode in ("short", "reset"):
            before = failure_count()
            self.cue(mode)
            wait_until(lambda: failure_count() > before, 20, f"the failure notification of the {mode} download")
            self.assertEqual(self.dialogs(), [])
            self.assertEqual(self.folder_entries(), set(), f"something was left after the {mode} download")

    def test_encoded_and_plain_bodies_are_judged_whole_or_cut_by_like_lengths(self):
        # name, query, whole: gzip's Content-Length counts the encoded bytes, the file the decoded
        # ones; a compressible body decodes to more than announced, an incompressible one to less.
        cases = [
            ("gz-text.csv", "&size=200000&encoding=gzip", True),
            ("gz-random.bin", "&size=200000&encoding=gzip&content=random", True),
            ("gz-text-cut.csv", "&size=200000&encoding=gzip&mode=short", False),
            ("gz-random-cut.bin", "&size=200000&encoding=gzip&content=random&mode=short", False),
            ("plain-random.bin", "&size=200000&content=random", True),
            ("plain-text-cut.csv", "&size=200000&mode=short", False),
        ]
        self.start({name: download(name, query) for name, query, _ in cases})
        for name, query, whole in cases:
            with self.subTest(name):
                before = failure_count()
                self.cue(name)
                if whole:
                    self.answer(self.wait_dialog(), "Escape")
                    content = "random" if "content=random" in query else "text"
                    self.assertEqual((self.downloads / name).read_bytes(), file_body(200000, content))
                else:
                    wait_until(lambda: failure_count() > before, 20, f"the failure notification of {name}")
                    self.assertEqual(self.dialogs(), [])
                    self.assertNotIn(name, self.folder_entries())
                self.assertFalse([e for e in self.folder_entries() if e.startswith(".kv-download-")])

    def test_a_failed_download_names_its_file_cleaned_in_the_notification(self):
        self.start({"cut": download("q4 \u202ereport\x01.csv", "&size=200000&mode=short")})
        self.cue("cut")
        wait_until(failure_count, 20, "the failure notification")
        # WebKit itself puts "_" for the override and the control character in the name it offers.
        self.assertEqual(notifications(), [(PRODUCT, failure_text("q4 _report_.csv"))])
        self.assertEqual(self.folder_entries(), set())

    def test_hidden_frames_of_another_site_download_nothing_without_a_click(self):
        # Fifty hidden frames of the other site answer with attachments, then one hidden frame of
        # the console's own: only the console's file is saved and asks.
        frame = ("function kvFrame(src) { var f = document.createElement('iframe'); f.style.display = 'none';"
                 " f.src = src; document.body.appendChild(f); }"
                 " var other = 'https://127.0.0.1:' + (Number(location.port) + 1);"
                 " for (var i = 0; i < 50; i++) kvFrame(other + '/files/download?name=frame-' + i + '.bin');"
                 " kvFrame('/files/download?name=own-frame.csv');")
        mark = max((r["seq"] for r in standin_requests()), default=0)
        self.start({"frames": frame})
        self.cue("frames")

        def foreign_asked() -> int:
            return sum(1 for r in standin_requests(mark) if r["site"] == "other" and r["path"] == "/files/download")
        wait_until(lambda: foreign_asked() == 50, 30, "the other site's fifty files to be asked for")
        first = self.wait_dialog()
        self.assertEqual((self.downloads / "own-frame.csv").read_bytes(), file_body(2048))
        self.answer(first, "Escape")
        self.wait_log("download refused: a frame of another site offered a file without a click")
        self.assertEqual(self.logged("download refused: a frame of another site offered a file without a click"), 1)
        self.assertEqual(self.folder_entries(), {"own-frame.csv"})
        self.assertEqual(self.dialogs(), [])
        self.assertEqual(self.started_lines(), 1)
        self.assertEqual(notifications(), [])

    def test_files_saved_together_share_one_dialog(self):
        names = ["together-1.csv", "together-2.csv", "together-3.csv"]
        # One after another: links followed in the same moment replace each other.
        self.start({"three": " ".join(f"setTimeout(function () {{ {download(n)} }}, {300 * i});"
                                      for i, n in enumerate(names))})
        self.cue("three")
        first = self.wait_dialog()
        wait_until(lambda: set(names) <= self.folder_entries(), 20, "the three files")
        self.screenshot("download-dialog-three")
        self.assertEqual(self.dialogs(), [first], "the files saved together stacked dialogs")
        self.answer(first, "Escape")
        self.assertEqual(self.dialogs(), [])
        self.assertEqual(self.folder_entries(), set(names))
        self.assertEqual(self.started_lines(), 3)

    def folders_open_in_the_recorder(self) -> None:
        """The session's recording handler also takes folders (no file manager runs)."""
        entry = self.session.data / "applications" / "kv-e2e-recorder.desktop"
        entry.write_text(entry.read_text().replace("MimeType=", "MimeType=inode/directory;"))
        with (self.session.config / "mimeapps.list").open("a") as mimeapps:
            mimeapps.write("inode/directory=kv-e2e-recorder.desktop\n")

    def test_show_in_folder_without_a_file_manager_opens_the_folder(self):
        self.folders_open_in_the_recorder()
        self.start({"report": download("report.csv")})
        self.cue("report")
        self.answer(self.wait_dialog(), "Return")  # "Show in folder"
        wait_until(self.session.opened, 10, "the folder handed to the folder handler")
        self.assertEqual(self.session.opened(), [str(self.downloads)])
        self.assertEqual(notifications(), [])

    def test_show_in_folder_with_nothing_to_show_folders_says_where_the_file_is_once(self):
        self.start({"first": download("report.csv"), "second": download("second.csv")})
        for cue in ("first", "second"):
            self.cue(cue)
            self.answer(self.wait_dialog(), "Return")  # "Show in folder"
            wait_until(lambda: len([l for l in self.session.log_lines()
                                    if "] could not show the download folder: " in l]) == (1 if cue == "first" else 2),
                       15, "the failed reveal in the log")
        time.sleep(1)
        self.assertEqual(notifications(), [(PRODUCT, "No application on this computer shows folders. "
                                                     f"report.csv is in {self.downloads}.")])

    def test_leftovers_of_a_run_that_crashed_are_removed_at_start_and_only_ours(self):
        old = time.time() - 3600
        staging = self.downloads / ".kv-download-Xy12Ab"
        staging.mkdir(parents=True)
        (staging / "partial.csv").write_bytes(b"kestrava,kes")
        outside = self.session.root / "elsewhere"
        outside.mkdir()
        (outside / "keep.txt").write_text("not ours")
        (staging / "out").symlink_to(outside)
        (self.downloads / ".kv-download-link01").symlink_to(outside)
        (self.downloads / ".kv-download-short").mkdir()
        (self.downloads / "report.csv").write_text("the user's")
        updates = self.session.cache / IDENTIFIER / "updates"
        updates.mkdir(parents=True, mode=0o700)
        (updates / "package-Ab12Cd").write_bytes(b"half a package")
        (updates / "package-keep").write_bytes(b"not a name of ours")
        for p in (staging, staging / "partial.csv", self.downloads / ".kv-download-short", updates / "package-Ab12Cd"):
            os.utime(p, (old, old), follow_symlinks=False)
        program = self.launch()
        program.wait_window()
        for line in ("removed 1 unfinished download folder left by an earlier run",
                     "removed 1 update package left by an earlier run"):
            wait_until(lambda: any(l.endswith("] " + line) for l in self.session.log_lines()), 20, f'"{line}"')
        self.assertEqual(self.folder_entries(), {".kv-download-link01", ".kv-download-short", "report.csv"})
        self.assertEqual((outside / "keep.txt").read_text(), "not ours")
        self.assertEqual({p.name for p in updates.iterdir()}, {"package-keep"})

    def test_a_saved_file_dialog_that_came_while_in_the_tray_is_above_the_window_brought_back(self):
        self.artifacts.mkdir(parents=True, exist_ok=True)
        watcher = ScriptedWatcher(self.artifacts / "watcher.out")
        self.addCleanup(watcher.stop)
        self.start({"report": download("report.csv")})
        wait_until(watcher.registered, 20, "the tray item registered")
        main = self.program.wait_window()
        x("xdotool", "windowactivate", "--sync", str(main), check=False)
        x("wmctrl", "-i", "-c", str(main))
        wait_until(lambda: not is_viewable(main), 10, "the window closed to the tray")
        self.cue("report")
        dialog = self.wait_dialog()
        item_call(self.program.pid, "Activate", 0, 0)

        def forward():
            order = stacking()
            return is_viewable(main) and active_window() == dialog and main in order and dialog in order and \
                order.index(dialog) > order.index(main)
        wait_until(forward, 10, "the saved-file dialog above the window brought back, holding the focus")
        self.screenshot("dialog-above")
        x("xdotool", "key", "--clearmodifiers", "Escape")
        wait_until(lambda: dialog not in self.dialogs(), 10, "the dialog answered")

    def test_a_full_disk_and_a_read_only_folder_fail_and_leave_nothing(self):
        mount = self.session.root / "small"
        mount.mkdir()
        as_root("mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount))
        self.addCleanup(as_root, "umount", "-l", str(mount))
        (self.session.config / "user-dirs.dirs").write_text(f'XDG_DOWNLOAD_DIR="{mount}"\n')
        self.start({"big": download("big.bin", "&size=4000000"), "small": download("small.csv")})
        before = failure_count()
        self.cue("big")
        wait_until(lambda: failure_count() > before, 30, "the failure notification of the download that fills the disk")
        self.assertEqual(self.folder_entries(mount), set())
        as_root("mount", "-o", "remount,ro", str(mount))
        before = failure_count()
        self.cue("small")
        wait_until(lambda: failure_count() > before, 20, "the failure notification of the read-only folder")
        self.assertEqual(self.folder_entries(mount), set())
        self.assertEqual(self.dialogs(), [])

    def test_the_folder_setting_as_a_link_is_read_and_as_a_fifo_is_passed_over(self):
        settings = self.session.config / "user-dirs.dirs"
        linked_folder = self.session.root / "linked-downloads"
        dotfile = self.session.root / "dotfiles-user-dirs"
        dotfile.write_text(f'XDG_DOWNLOAD_DIR="{linked_folder}"\n')
        settings.symlink_to(dotfile)
        self.start({"linked": download("linked.csv"), "fifo": download("fifo.csv")})
        # A link into the user's dotfiles is read through: the file lands in the folder it names.
        self.cue("linked")
        self.answer(self.wait_dialog(), "Escape")
        self.assertEqual(self.folder_entries(linked_folder), {"linked.csv"})
        # A FIFO in its place is never waited on: the default folder, and the program goes on.
        settings.unlink()
        os.mkfifo(settings)
        self.cue("fifo")
        self.answer(self.wait_dialog(), "Escape")
        self.assertEqual(self.folder_entries(), {"fifo.csv"})
        self.assertEqual(self.started_lines(), 2)

    def test_a_nul_in_the_folder_setting_is_said_and_the_file_lands_in_the_default_folder(self):
        nul_folder = self.session.root / "nul"
        (self.session.config / "user-dirs.dirs").write_bytes(f'XDG_DOWNLOAD_DIR="{nul_folder}\0x"\n'.encode())
        self.start({"nul": download("nul.csv")})
        self.cue("nul")
        self.answer(self.wait_dialog(), "Escape")
        self.assertEqual(self.folder_entries(), {"nul.csv"})
        self.assertFalse(nul_folder.exists())
        warned = [l for l in self.session.log_lines() if l.endswith(
            "[WARN] the download folder setting XDG_DOWNLOAD_DIR in user-dirs.dirs holds a NUL character; "
            "it is passed over")]
        self.assertEqual(len(warned), 1, self.session.log_lines())

    def test_hostile_names_land_in_the_download_folder_under_safe_names(self):
        names = ["../../escape.csv", "/etc/cron.d/job", "..", "   ", "invoice\u202egnp.exe",
                 "x" * 5000 + ".csv", "ctl\x01\x1b[31mred.txt", "taken.csv"]
        starts = [download(n) for n in names]
        names.append("bad%FF.csv")  # not UTF-8
        starts.append(download("", "&name=bad%FF.csv"))
        self.downloads.mkdir()
        (self.downloads / "taken.csv").mkdir()  # a name that exists as a folder
        self.start({f"n{i}": s for i, s in enumerate(starts)})
        for i, name in enumerate(names):
            before = self.folder_entries()
            self.cue(f"n{i}")
            self.answer(self.wait_dialog(), "Escape")
            new = self.folder_entries() - before
            self.assertEqual(len(new), 1, f"{name!r}: {new}")
            saved = new.pop()
            self.assertLessEqual(len(saved.encode()), 207, saved)
            self.assertFalse([c for c in saved if unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp")], repr(saved))
            self.assertTrue((self.downloads / saved).is_file(), saved)
        self.assertIn("taken (1).csv", self.folder_entries())
        strays = [p for p in self.session.root.rglob("*") if p.name in ("escape.csv", "job")
                  and self.downloads not in p.parents]
        self.assertEqual(strays, [])
        self.assertFalse(Path("/etc/cron.d/job").exists())
        print("\n  saved as: " + ", ".join(repr(n) for n in sorted(self.folder_entries())), file=sys.stderr)



ATSPI_ROLE_MENU, ATSPI_ROLE_WINDOW = 33, 69
LAST_SEEN: list[str] = []  # what the last look found there, for a failure to show


def private_accessibility_bus(case: unittest.TestCase) -> str:
    """Starts a D-Bus daemon with the accessibility bus's configuration and the registry on it,
    both ended with the case; the bus's address."""
    bus = subprocess.Popen(["dbus-daemon", "--config-file=/usr/share/defaults/at-spi2/accessibility.conf",
                            "--nofork", "--print-address"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True)

    def end(proc):
        proc.kill()
        proc.wait()
    case.addCleanup(end, bus)
    address = bus.stdout.readline().strip()
    case.assertTrue(address, "the accessibility bus did not start")
    registry = subprocess.Popen(["/usr/libexec/at-spi2-registryd"],
                                env={**os.environ, "AT_SPI_BUS_ADDRESS": address},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    case.addCleanup(end, registry)
    return address


def download_list(pid: int, address: str) -> list[str]:
    """The entries of the program's downloads list ("Downloads" menu), top to bottom, as the
    accessibility bus names them: a row reads "NAME, DETAIL"; separators read ""."""
    from tray_hosts import Gio, GLib
    LAST_SEEN.clear()
    try:
        a11y = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
    except GLib.Error as e:
        LAST_SEEN.append(f"no bus: {e.message}")
        return []

    def call(name, path, interface, method, args=None, reply=None):
        return a11y.call_sync(name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
                              Gio.DBusCallFlags.NONE, 2000, None).unpack()

    def name_of(node):
        return call(*node, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", ("org.a11y.atspi.Accessible", "Name")), "(v)")[0]

    def children(node):
        return call(*node, "org.a11y.atspi.Accessible", "GetChildren", None, "(a(so))")[0]

    def role(node):
        return call(*node, "org.a11y.atspi.Accessible", "GetRole", None, "(u)")[0]

    try:
        apps = children(("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"))
        LAST_SEEN.append(f"{len(apps)} applications")
    except GLib.Error as e:
        LAST_SEEN.append(f"no registry: {e.message}")
        a11y.close_sync(None)
        return []
    for app in apps:
        try:
            owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", GLib.Variant("(s)", (app[0],)), "(u)")[0]
            if owner != pid:
                LAST_SEEN.append(f"another application, pid {owner}")
                continue
            # Popup menus are windows of their own; the main window (a frame, with the web views'
            # trees behind it) is not looked into.
            tops = [(c, role(c)) for c in children(app)]
            LAST_SEEN.append(f"the program's windows: roles {[r for _, r in tops]}")
            stack = [c for c, r in tops if r == ATSPI_ROLE_WINDOW]
        except GLib.Error as e:
            LAST_SEEN.append(f"{app}: {e.message}")
            continue
        while stack:
            node = stack.pop()
            try:
                if role(node) == ATSPI_ROLE_MENU and name_of(node) == "Downloads":
                    entries = [name_of(c) for c in children(node)]
                    LAST_SEEN.append(f"the list: {entries}")
                    a11y.close_sync(None)
                    return entries
                stack.extend(children(node))
            except GLib.Error as e:
                LAST_SEEN.append(f"{node}: {e.message}")
                continue
    a11y.close_sync(None)
    return []


ACTIONS = ("Cancel", "Show in folder", "Open")


class DownloadProgress(DownloadCase):
    """The title bar's indicator of the downloads running and the list it opens."""

    def setUp(self) -> None:
        super().setUp()
        # An accessibility bus and registry of this case's own, named to the program in its
        # environment: the session's shared one outlives cases and their programs.
        self.a11y_address = private_accessibility_bus(self)
        self.session.extra_env["AT_SPI_BUS_ADDRESS"] = self.a11y_address

    def indicator(self, wid: int) -> tuple[int, int, int] | None:
        """The indicator's lit pixels in the bar's middle row, right of the title and left of the
        window buttons: (first x, last x, how many of them are the count's gold)."""
        r = content_rect(wid)
        shot = Screenshot()
        row = [(px, shot.pixel(px, r.y + BAR_HEIGHT // 2)) for px in range(r.x + r.width - 3 * 46 - 360, r.x + r.width - 3 * 46)]
        lit = [(px, c) for px, c in row if not close_to(c, BAR_COLOUR, 12)]
        if not lit:
            return None
        # The last group of glyphs: the indicator (the title ends further left).
        group = [lit[-1]]
        for px, c in reversed(lit[:-1]):
            if group[-1][0] - px > 14:
                break
            group.append((px, c))
        return group[-1][0], group[0][0], sum(1 for _, c in group if close_to(c, GOLD, 40))

    def badge(self, wid: int) -> bytes:
        """The pixels of the indicator's count badge and progress text."""
        first, last, _ = self.indicator(wid)
        r = content_rect(wid)
        shot = Screenshot()
        return bytes(v for py in range(r.y + 10, r.y + BAR_HEIGHT - 10) for px in range(first, last + 1)
                     for v in shot.pixel(px, py))

    def running_shown(self, wid: int) -> bool:
        found = self.indicator(wid)
        return found is not None and found[2] > 0

    def open_list(self, wid: int) -> list[str]:
        """Clicks the indicator once it stands still; the list's entries once it is open."""
        from test_titlebar import click_at, popups
        def settled():
            first = self.indicator(wid)
            return first is not None and first[:2] == (self.indicator(wid) or (0, 0))[:2] and first
        first, last, _ = wait_until(settled, 10, "the downloads indicator in the bar")
        before = popups()
        click_at((first + last) // 2, content_rect(wid).y + BAR_HEIGHT // 2)
        try:
            self.list_popup = wait_until(lambda: [p for p in popups() if p not in before], 5,
                                         "the downloads list to open")[0]
        except AssertionError:
            self.screenshot("list-not-open")
            raise
        try:
            return wait_until(lambda: download_list(self.program.pid, self.a11y_address), 10,
                              "the downloads list on the accessibility bus")
        except AssertionError as e:
            raise AssertionError(f"{e}; the last look found: {LAST_SEEN}") from None

    def wait_list_closed(self) -> None:
        from test_titlebar import popups
        try:
            wait_until(lambda: self.list_popup not in popups(), 5, "the list to close")
        except AssertionError:
            self.screenshot("list-not-closed")
            raise

    def list_when(self, wid: int, wanted, what: str) -> list[str]:
        """Opens the list until its entries satisfy `wanted`; it is left open."""
        def look():
            entries = self.open_list(wid)
            if wanted(entries):
                return entries
            self.close_list()
            time.sleep(0.3)
            return None
        return wait_until(look, 20, what)

    def choose(self, entries: list[str], action: int) -> None:
        """Picks the `action`-th action entry of the open list (rows are not entries one can pick)
        with the keyboard, as a user does."""
        x("xdotool", "key", "--delay", "80", *(["Down"] * (action + 1)), "Return")
        self.wait_list_closed()

    def close_list(self) -> None:
        x("xdotool", "key", "Escape")
        self.wait_list_closed()

    def row(self, entries: list[str], name: str) -> str:
        rows = [e for e in entries if e.startswith(name + ", ")]
        self.assertEqual(len(rows), 1, entries)
        return rows[0][len(name) + 2:]

    def test_a_slow_download_shows_its_progress_and_cancel_removes_it(self):
        self.start({"slow": download("slow.bin", "&size=2000000&mode=trickle")})
        wid = self.program.wait_window()
        self.assertIsNone(self.indicator(wid), "an indicator before any download")
        self.cue("slow")
        wait_until(lambda: self.running_shown(wid), 15, "the indicator with the count of running downloads")
        self.screenshot("indicator")
        shown = self.badge(wid)
        wait_until(lambda: self.badge(wid) != shown, 10, "the bar's progress to move on")
        entries = self.open_list(wid)
        self.assertEqual([e for e in entries if e in ACTIONS], ["Cancel"], entries)
        first = int(re.fullmatch(r"(\d+)% of 2\.0 MB", self.row(entries, "slow.bin")).group(1))
        self.assertLess(first, 100)
        # The open list follows the download.
        def percent() -> int:
            entries = download_list(self.program.pid, self.a11y_address)
            return int(re.fullmatch(r"(\d+)% of 2\.0 MB", self.row(entries, "slow.bin")).group(1))
        wait_until(lambda: percent() > first, 10, "the list's progress to move on")
        self.screenshot("list-running")
        staging = [e for e in self.folder_entries() if e.startswith(".kv-download-")]
        self.assertEqual(len(staging), 1, self.folder_entries())
        self.choose(entries, 0)  # Cancel
        wait_until(lambda: not self.folder_entries(), 10, "the partial file and its private folder to go")
        wait_until(lambda: not self.running_shown(wid), 10, "the count to leave the indicator")
        entries = self.open_list(wid)
        self.assertEqual(self.row(entries, "slow.bin"), "Cancelled")
        self.assertEqual([e for e in entries if e in ACTIONS], [], entries)
        self.close_list()
        time.sleep(1)
        self.assertEqual(notifications(), [])
        self.assertEqual(self.dialogs(), [])
        self.assertEqual(self.folder_entries(), set())
        self.assertFalse([l for l in self.session.log_lines() if "[WARN]" in l], self.session.log_lines())

    def test_a_finished_download_offers_show_in_folder_and_open(self):
        self.file_manager()
        apps = self.session.data / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        script = self.session.root / "record-open"
        # What the program saw of the shell's own engine switch: the hand-off keeps it out.
        script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{self.session.opened_path}'\n"
                          f"printf '%s\\n' \"${{WEBKIT_DISABLE_DMABUF_RENDERER-unset}}\" >> '{self.session.opened_switch_path}'\n")
        script.chmod(0o755)
        (apps / "kv-e2e-csv.desktop").write_text("[Desktop Entry]\nType=Application\nName=Sheet\nNoDisplay=true\n"
                                                 f"Exec={script} %f\nMimeType=text/csv;\n")
        (self.session.config / "mimeapps.list").write_text("[Default Applications]\ntext/csv=kv-e2e-csv.desktop\n")
        self.start({"report": download("report.csv", "&size=4096"),
                    "odd": download("odd.kvdat", "&size=4096&content=random")})
        wid = self.program.wait_window()
        self.cue("report")
        self.answer(self.wait_dialog(), "Escape")  # the saved-file dialog stays as it was
        entries = self.open_list(wid)
        self.screenshot("list-saved")
        self.assertEqual(self.row(entries, "report.csv"), "Saved")
        self.assertEqual([e for e in entries if e in ACTIONS], ["Show in folder", "Open"], entries)
        self.choose(entries, 0)
        wait_until(self.calls_to_file_manager, 10, "the file manager to be asked to show the file")
        self.assertEqual([(c["method"], [unquote(u) for u in c["args"][0]]) for c in self.calls_to_file_manager()],
                         [("ShowItems", [f"file://{self.downloads / 'report.csv'}"])])
        self.choose(self.open_list(wid), 1)
        wait_until(self.session.opened, 10, "the file handed to its program")
        self.assertEqual(self.session.opened(), [str(self.downloads / "report.csv")])
        self.assertEqual(self.session.opened_dmabuf_switch(), ["unset"])
        # A file nothing on this computer opens: said once, in a notification.
        self.cue("odd")
        self.answer(self.wait_dialog(), "Escape")
        entries = self.open_list(wid)
        self.assertEqual(self.row(entries, "odd.kvdat"), "Saved")
        self.choose(entries, 1)  # the newest first: odd.kvdat's Open
        wait_until(notifications, 10, "the notification that nothing opens the file")
        self.assertEqual(notifications(), [(PRODUCT, "No application on this computer opens odd.kvdat.")])
        self.assertEqual(self.session.opened(), [str(self.downloads / "report.csv")])
        self.assertEqual(len([l for l in self.session.log_lines() if "] could not open a download: " in l]), 1)

    def test_unknown_lengths_show_bytes_and_two_at_once_are_counted_together(self):
        self.start({"plain": download("plain.bin", "&size=2000000&mode=trickle"),
                    "unsized": download("unsized.bin", "&size=2000000&mode=trickle&length=none"),
                    "gzip": download("gzip.bin", "&size=2000000&mode=trickle&encoding=gzip&content=random")})
        wid = self.program.wait_window()
        self.cue("plain")
        wait_until(lambda: self.running_shown(wid), 15, "the indicator")
        self.cue("unsized")
        entries = self.list_when(wid, lambda e: e.count("Cancel") == 2, "both downloads in the list")
        self.screenshot("list-two")
        self.assertRegex(self.row(entries, "plain.bin"), r"^\d+% of 2\.0 MB$")
        self.assertRegex(self.row(entries, "unsized.bin"), r"^\d+(\.\d)? (bytes|kB|MB)$")
        self.close_list()
        two = self.badge(wid)
        self.choose(self.open_list(wid), 0)  # the newest one's Cancel: unsized.bin
        wait_until(lambda: self.running_shown(wid) and self.badge(wid) != two, 10, "the indicator to count one")
        # gzip's length counts the bytes on the wire, not the file's: bytes, never a percentage.
        self.cue("gzip")
        entries = self.list_when(wid, lambda e: any(a.startswith("gzip.bin, ") for a in e), "the gzip download in the list")
        self.assertRegex(self.row(entries, "gzip.bin"), r"^\d+(\.\d)? (bytes|kB|MB)$")
        self.assertEqual(self.row(entries, "unsized.bin"), "Cancelled")
        self.close_list()

    def test_a_failed_download_says_so_in_the_list_and_offers_nothing(self):
        self.start({"cut": download("cut.csv", "&size=200000&mode=short")})
        wid = self.program.wait_window()
        self.cue("cut")
        wait_until(failure_count, 20, "the failure notification")
        wait_until(lambda: self.indicator(wid) and not self.running_shown(wid), 10, "the indicator without a count")
        entries = self.open_list(wid)
        self.assertEqual(self.row(entries, "cut.csv"), "Failed")
        self.assertEqual([e for e in entries if e in ACTIONS], [], entries)
        self.close_list()
        self.assertEqual(notifications(), [(PRODUCT, failure_text("cut.csv"))])
        self.assertEqual(self.folder_entries(), set())

    def test_a_hostile_file_name_is_shown_cleaned_and_cut(self):
        name = "q4 \u202ereport\x01<b>" + "x" * 300 + ".csv"
        self.start({"hostile": download(name, "&size=2000000&mode=trickle")})
        wid = self.program.wait_window()
        self.cue("hostile")
        entries = self.open_list(wid)
        self.screenshot("list-hostile")
        rows = [e for e in entries if e.startswith("q4 ")]
        self.assertEqual(len(rows), 1, entries)
        shown = rows[0].rsplit(", ", 1)[0]
        # WebKit itself puts "_" for the override, the control character and the markup's brackets.
        self.assertTrue(shown.startswith("q4 _report__b_xxx"), shown)
        self.assertTrue(shown.endswith("\u2026"), shown)
        self.assertLessEqual(len(shown), 60)
        self.assertFalse([c for c in shown if unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp")], repr(shown))
        self.choose(entries, 0)
        wait_until(lambda: not self.folder_entries(), 10, "the cancelled download's folder to go")

    def test_a_reloaded_title_bar_shows_the_downloads_again(self):
        from test_console import holds, web_processes
        self.start({"slow": download("slow.bin", "&size=2000000&mode=trickle")})
        wid = self.program.wait_window()
        self.cue("slow")
        wait_until(lambda: self.running_shown(wid), 15, "the indicator")

        def bar_process():
            return next((p for p in web_processes(self.program.pid) if holds(p, b"Find in page")), None)
        first = wait_until(bar_process, 15, "the title bar's web process", 0.2)
        os.kill(first, signal.SIGKILL)
        self.wait_log("title bar web process ended; reloading", 10)
        wait_until(lambda: (p := bar_process()) not in (None, first) and p, 15, "the reloaded title bar", 0.2)
        try:
            wait_until(lambda: self.running_shown(wid), 10, "the indicator in the reloaded bar")
        finally:
            self.screenshot("reloaded-bar")
        self.choose(self.open_list(wid), 0)
        wait_until(lambda: not self.folder_entries(), 10, "the cancelled download's folder to go")
