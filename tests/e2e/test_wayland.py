"""The real program on Wayland: weston with its X11 backend runs as a window of the suite's X
server, and kv-switch talks to it with GDK_BACKEND=wayland. What differs from X11 is the window
system, so these cases look at what the window system decides."""

from __future__ import annotations

import shutil
import subprocess
import unittest

from harness import ProgramTestCase, wait_until

SOCKET = "kv-wayland"


class Wayland(ProgramTestCase):
    standin_settings = {"health": "up"}

    def setUp(self) -> None:
        super().setUp()
        weston = shutil.which("weston")
        if weston is None:
            raise AssertionError("weston is missing (bash .ci/deps.sh installs it)")
        self.weston_log = self.session.root / "weston.log"
        env = self.session.env()
        env.pop("WAYLAND_DISPLAY", None)
        self.weston = subprocess.Popen(
            [weston, "--backend=x11-backend.so", f"--socket={SOCKET}", "--width=1600", "--height=1000",
             "--idle-time=0", f"--log={self.weston_log}"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
            start_new_session=True)
        wait_until(lambda: self.weston.poll() is not None or (self.session.runtime / SOCKET).exists(), 20,
                   "weston's socket")
        if self.weston.poll() is not None:
            raise AssertionError(f"weston ended with {self.weston.returncode}: {self.weston_text()}")
        self.session.extra_env.update(GDK_BACKEND="wayland", WAYLAND_DISPLAY=SOCKET)

    def tearDown(self) -> None:
        try:
            super().tearDown()
        finally:
            if self.weston.poll() is None:
                self.weston.terminate()
                try:
                    self.weston.wait(10)
                except subprocess.TimeoutExpired:
                    self.weston.kill()
                    self.weston.wait(5)

    def weston_text(self) -> str:
        try:
            return self.weston_log.read_text(errors="replace")[-3000:]
        except FileNotFoundError:
            return ""

    def log_has(self, line: str) -> bool:
        return any(l.endswith(line) for l in self.session.log_lines())

    def test_start_reaches_sign_in_and_always_on_top_is_said_unavailable_once(self):
        program = self.launch()
        wait_until(lambda: self.log_has("[INFO] page loaded: /desktop/login"), 40,
                   f"the sign-in page on Wayland. {program.describe()}\n--- weston ---\n{self.weston_text()}")
        said = [l for l in self.session.log_lines() if "always on top is unavailable" in l]
        self.assertEqual(len(said), 1, said)
        self.assertTrue(said[0].endswith("[INFO] always on top is unavailable: this window system does not let "
                                         "an application keep its window above others"), said[0])


if __name__ == "__main__":
    unittest.main()
