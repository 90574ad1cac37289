"""Hostile files and launches at start in the real program: settings files that are FIFOs,
links to /dev/zero or far too large, links planted where a save puts its temporary file, a
second launch with arguments too long for the hand-over, and an instance lock whose holder
does not answer."""

from __future__ import annotations

import fcntl
import json
import os
import re
import signal
import socket
import time
import unittest
from pathlib import Path

from harness import (IDENTIFIER, PRODUCT, SCREEN, STATE_FIELDS, ProgramTestCase, active_window,
                     content_rect, is_viewable, minimise, wait_until, x)

SETTINGS = [".window-state.json", "zoom"]


def state_entry(x_pos: int, y_pos: int) -> dict:
    return {"width": 1200, "height": 700, "x": x_pos, "y": y_pos, "prev_x": x_pos,
            "prev_y": y_pos, "maximized": False, "visible": True, "decorated": False,
            "fullscreen": False}


class HostileFiles(ProgramTestCase):
    # The site is down, so the console webview stays on the connecting screen.
    standin_settings = {"health": "503"}

    @property
    def folder(self) -> Path:
        folder = self.session.config / IDENTIFIER
        folder.mkdir(parents=True, exist_ok=True)
        return folder

    def victim(self) -> Path:
        path = self.session.root / "victim.txt"
        path.write_text("keep me\n")
        return path

    def start_and_end(self):
        """Starts the program, waits for its window and its start line, ends it with SIGTERM."""
        program = self.launch()
        wid = program.wait_window(timeout=30)
        wait_until(self.session.start_lines, 10, "the start line")
        self.assertEqual(program.terminate(), 0, program.describe())
        return program, wid

    def assert_state_file_written(self) -> dict:
        path = self.session.window_state_path
        self.assertFalse(path.is_symlink(), f"{path} is still a link")
        self.assertTrue(path.is_file(), f"no regular window-state file at {path}")
        data = json.loads(path.read_text())
        self.assertEqual(list(data), ["main"], data)
        self.assertEqual(list(data["main"]), STATE_FIELDS, data)
        return data["main"]

    def hostile_settings_file(self, name: str, plant) -> None:
        """A settings file that must not be read: the start goes on as without it."""
        plant(self.folder / name)
        self.start_and_end()
        if name == ".window-state.json":
            # The save at the exit replaced it with a regular file and wrote nothing through it.
            self.assert_state_file_written()

    def test_fifo_state_file(self):
        self.hostile_settings_file(".window-state.json", os.mkfifo)

    def test_fifo_zoom_file(self):
        self.hostile_settings_file("zoom", os.mkfifo)

    def test_state_file_linked_to_dev_zero(self):
        self.hostile_settings_file(".window-state.json", lambda p: p.symlink_to("/dev/zero"))
        self.assertTrue(Path("/dev/zero").is_char_device())

    def test_zoom_file_linked_to_dev_zero(self):
        self.hostile_settings_file("zoom", lambda p: p.symlink_to("/dev/zero"))

    def test_fifo_log_file_ends_the_start_with_a_message(self):
        log = self.session.log_path
        log.parent.mkdir(parents=True)
        os.mkfifo(log)
        program = self.launch()
        self.assertNotEqual(program.wait_exit(20), 0, program.describe())
        self.assertIn("not a regular file", program.output())
        # It did not stay behind holding the instance lock: the next launch is not handed over.
        log.unlink()
        again = self.launch()
        again.wait_window()
        wait_until(self.session.start_lines, 10, "the start line")

    def test_sigterm_at_any_moment_of_the_start_ends_the_program(self):
        # From before the toolkit is loaded to the setup step and the first page, while the
        # probe's worker may be loading GIO's modules: the program ends without a GLib error
        # (a module loaded during the exit once started GObject again, which aborted).
        for delay in (0.05, 0.3, 0.6, 1.0, 2.0):
            with self.subTest(delay=delay):
                program = self.launch()
                time.sleep(delay)
                program.proc.send_signal(signal.SIGTERM)
                code = program.wait_exit(15)
                self.assertIn(code, (0, -signal.SIGTERM), program.describe())
                output = program.output()
                self.assertNotIn("assertion failed", output, program.describe())
                self.assertNotIn("Bail out!", output, program.describe())
                glib = [line for line in self.session.log_lines()
                        if re.search(r"\]\[GLib[-\w]*\]\[(ERROR|WARN)\] ", line)]
                self.assertEqual(glib, [], program.describe())

    def test_huge_state_file_is_ignored_and_the_exit_is_quick(self):
        # 63 MB of well-formed entries; the one for the main window would move it to (100, 60).
        entries = {"main": state_entry(100, 60)}
        entries.update({f"w{i:07d}": state_entry(i % 500, 0) for i in range(300_000)})
        path = self.session.window_state_path
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(entries, indent=2))
        self.assertGreater(path.stat().st_size, 60_000_000)

        program = self.launch()
        wid = program.wait_window()
        wait_until(self.session.start_lines, 10, "the start line")
        # Not restored from the file: centred at the default size.
        r = wait_until(lambda: (lambda r: r if (r.width, r.height) == (1440, 900) else None)(content_rect(wid)),
                       15, f"a 1440x900 window (the file's entry is 1200x700 at 100,60): {content_rect(wid)}")
        self.assertAlmostEqual(r.x, (SCREEN[0] - 1440) // 2, delta=2, msg=f"not centred: {r}")
        self.assertEqual(program.terminate(), 0, program.describe())
        self.assertLess(path.stat().st_size, 4096)
        self.assert_state_file_written()

    def test_link_planted_at_the_temporary_name_is_not_followed(self):
        victim = self.victim()
        folder = self.folder
        program = self.launch()
        wid = program.wait_window()
        wait_until(self.session.start_lines, 10, "the start line")
        # The names a save could predict: the file's name with .tmp, and with .tmp-<pid>.
        planted = [folder / f"{name}{suffix}" for name in SETTINGS
                   for suffix in (".tmp", f".tmp-{program.pid}")]
        for link in planted:
            link.symlink_to(victim)

        zoom = folder / "zoom"
        x("xdotool", "windowactivate", "--sync", str(wid), check=False)
        x("xdotool", "key", "--delay", "60", "ctrl+equal")
        wait_until(lambda: zoom.is_file() and zoom.read_text() == "1.1", 10,
                   'the zoom file holding "1.1"')
        self.assertEqual(program.terminate(), 0, program.describe())
        self.assert_state_file_written()
        self.assertEqual(victim.read_text(), "keep me\n")
        for link in planted:
            self.assertTrue(link.is_symlink(), f"{link} was replaced")


class HandOver(ProgramTestCase):
    standin_settings = {"health": "503"}

    @property
    def lock_path(self) -> Path:
        return self.session.runtime / f"{IDENTIFIER}.lock"

    @property
    def socket_path(self) -> Path:
        return self.session.runtime / f"{IDENTIFIER}.sock"

    def test_long_arguments_are_cut_and_handed_over(self):
        first = self.launch()
        wid = first.wait_window()
        wait_until(self.session.start_lines, 10, "the start line")
        minimise(wid)

        # Nine arguments of the largest size the kernel passes: more than the hand-over carries.
        second = self.launch(*["a" * (128 * 1024 - 1)] * 9)
        self.assertEqual(second.wait_exit(20), 0, second.describe())
        self.assertIn(f"{PRODUCT}: the launch arguments were too long to hand over and were cut short",
                      second.output())
        wait_until(lambda: is_viewable(wid) and active_window() == wid, 10,
                   "the first window to come forward")
        self.assertEqual(len(self.session.start_lines()), 1, self.session.log_lines())
        self.assertEqual(first.proc.poll(), None)

    def held_lock_refuses_the_start(self, listening: socket.socket | None) -> None:
        with self.lock_path.open("a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            program = self.launch()
            code = program.wait_exit(30)
        self.assertNotEqual(code, 0, program.describe())
        self.assertIn(f"{PRODUCT} is already running", program.output())
        self.assertEqual(self.session.start_lines(), [])
        self.assertFalse(self.session.log_path.exists(), self.session.log_lines())
        self.assertFalse(self.session.window_state_path.exists())
        if listening is None:
            self.assertFalse(self.socket_path.exists())

    def test_the_socket_removed_under_a_running_instance_is_made_again(self):
        first = self.launch()
        wid = first.wait_window()
        wait_until(self.session.start_lines, 10, "the start line")
        for change in ("removed", "replaced"):
            if change == "removed":
                self.socket_path.unlink()
            else:
                other = self.session.runtime / "other"
                other.write_text("not a socket")
                os.replace(other, self.socket_path)
            wait_until(lambda: self.socket_path.is_socket(), 10, f"the socket made again after it was {change}")
            minimise(wid)
            second = self.launch()
            self.assertEqual(second.wait_exit(10), 0, second.describe())
            wait_until(lambda: is_viewable(wid), 10, "the first window to come forward")
        self.assertEqual(len(self.session.start_lines()), 1, self.session.log_lines())
        self.assertEqual(sum(l.endswith("] the single-instance socket was gone; listening again")
                             for l in self.session.log_lines()), 2)

    def test_lock_held_with_the_socket_gone(self):
        self.held_lock_refuses_the_start(None)

    def test_lock_held_by_an_instance_that_does_not_answer(self):
        # Listens but never accepts: a connection is queued and no answer ever comes.
        listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listening.bind(str(self.socket_path))
            listening.listen(8)
            self.held_lock_refuses_the_start(listening)
        finally:
            listening.close()


if __name__ == "__main__":
    unittest.main()
