"""The real program on a company network: the console reached through a proxy chosen by the
environment, by GNOME's manual settings or by a PAC file (GNOME's automatic mode), a proxy that
fails in every way it can, and a proxy that inspects TLS with a trusted or an untrusted
authority. The proxy is tools/standin/proxy.py; GNOME's settings are a dconf database compiled
into the case's own configuration folder."""

from __future__ import annotations

import base64
import json
import os
import re
import signal
import shutil
import subprocess
import tempfile
from pathlib import Path

import test_console
import test_downloads
from harness import CONSOLE_ORIGIN, STANDIN_DIR, ProgramTestCase, Session, standin_control, wait_until, windows_of, x

ROOT = Path(__file__).resolve().parents[2]
CONSOLE_PORT = int(CONSOLE_ORIGIN.rsplit(":", 1)[1])
PROXY_PORT = CONSOLE_PORT + 10
PROXY = f"127.0.0.1:{PROXY_PORT}"
PROXY_FAILED = "connection check: the proxy does not answer"
SIGN_IN_ASKED = "connection check: the proxy asks for a sign-in"
USER, PASSWORD = "operator", "Corr3ct-h0rse-battery"



def end_process(proc: subprocess.Popen) -> None:
    """Asks a helper process to end, and ends it when it does not within 10 s."""
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()

class Keyring:
    """The desktop's keyring (gnome-keyring, secrets only) for one session: its keyrings in the
    session's own data folder, unlocked with a password of its own, on the run's session bus."""

    def __init__(self, session: Session) -> None:
        self.env = session.env()
        self.out = open(session.root / "keyring.out", "w")
        self.proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                     stdin=subprocess.PIPE, stdout=self.out, stderr=subprocess.STDOUT, env=self.env)
        self.proc.stdin.write(b"keyring-unlock")
        self.proc.stdin.close()

        def owned() -> bool:
            out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                  "org.freedesktop.secrets"], capture_output=True, text=True, env=self.env)
            return "true" in out.stdout
        wait_until(owned, 20, "the keyring on the session bus")

    def lookup(self, **attributes: str) -> str | None:
        args = [a for item in attributes.items() for a in item]
        out = subprocess.run(["secret-tool", "lookup", *args], capture_output=True, text=True, env=self.env, timeout=20)
        return out.stdout if out.returncode == 0 else None

    def stop(self) -> None:
        end_process(self.proc)
        self.out.close()


class TestProxy:
    """tools/standin/proxy.py on PROXY_PORT, with its settings file and request log."""

    def __init__(self) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="kv-proxy-"))
        # The inspecting mode's certificate for the console host comes from an authority this
        # run trusts; the upstream connection is checked against the stand-in's own.
        shutil.copy(STANDIN_DIR / "console.pem", self.dir / "inspect.pem")
        shutil.copy(STANDIN_DIR / "console.key", self.dir / "inspect.key")
        shutil.copy(STANDIN_DIR / "ca.pem", self.dir / "upstream-ca.pem")
        self.set(mode="pass")
        self.out = open(self.dir / "proxy.out", "w")
        self.proc = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tools/standin/proxy.py"),
                                      "--port", str(PROXY_PORT), "--state-dir", str(self.dir)],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        wait_until(lambda: "proxy ready" in (self.dir / "proxy.out").read_text() or self.proc.poll() is not None,
                   30, "the test proxy to start")
        if self.proc.poll() is not None:
            raise AssertionError("the test proxy did not start: " + (self.dir / "proxy.out").read_text())

    def set(self, **settings) -> None:
        tmp = self.dir / "proxy.json.tmp"
        tmp.write_text(json.dumps(settings))
        os.replace(tmp, self.dir / "proxy.json")

    def requests(self) -> list[dict]:
        try:
            lines = (self.dir / "proxy-requests.jsonl").read_text().splitlines()
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in lines if line.strip()]

    def stop(self, artifacts: Path) -> None:
        end_process(self.proc)
        self.out.close()
        artifacts.mkdir(parents=True, exist_ok=True)
        for name in ("proxy-requests.jsonl", "proxy.out"):
            if (self.dir / name).is_file():
                shutil.copy(self.dir / name, artifacts / name)
        shutil.rmtree(self.dir, ignore_errors=True)


def gnome_settings(config: Path, keyfile: str) -> None:
    """Compiles `keyfile` (dconf's keyfile syntax) into the session's own dconf database."""
    source = Path(tempfile.mkdtemp(prefix="kv-dconf-"))
    try:
        (source / "proxy").write_text(keyfile)
        (config / "dconf").mkdir(parents=True, exist_ok=True)
        subprocess.run(["dconf", "compile", str(config / "dconf" / "user"), str(source)], check=True,
                       capture_output=True, timeout=30)
    finally:
        shutil.rmtree(source, ignore_errors=True)


class Proxies(ProgramTestCase):
    standin_settings = {"health": "up"}
    # The console suite's helpers, without its cases.
    console_requests = test_console.ConsolePolicies.console_requests
    requested = test_console.ConsolePolicies.requested
    fresh_session = test_console.ConsolePolicies.fresh_session
    console_area = test_console.ConsolePolicies.console_area
    assert_offline_state = test_console.ConsolePolicies.assert_offline_state

    def setUp(self) -> None:
        super().setUp()
        self.proxy = TestProxy()
        self.use_session()

    def tearDown(self) -> None:
        super().tearDown()
        self.proxy.stop(self.artifacts)
        if getattr(self, "keyring", None) is not None:
            self.keyring.stop()

    def use_session(self, desktop: str | None = None) -> None:
        """GNOME's settings count only with `desktop` "GNOME"; the run's environment sets no proxy."""
        self.session.extra_env["XDG_CURRENT_DESKTOP"] = desktop or ""
        self.session.extra_env["GSETTINGS_BACKEND"] = "dconf"

    def fresh_proxy_session(self, tag: str, desktop: str | None = None) -> None:
        self.fresh_session(tag)
        self.use_session(desktop)

    def through_environment(self) -> None:
        self.session.extra_env["https_proxy"] = f"http://{PROXY}"

    def tunnels(self, since: int = 0) -> list[dict]:
        return [r for r in self.proxy.requests()[since:] if r["method"] == "CONNECT"
                and r["target"] == f"localhost:{CONSOLE_PORT}"]

    def assert_reaches_sign_in_through_proxy(self, label: str) -> None:
        """The probe and the pages both tunnel through the proxy: the engine's tunnel requests
        carry its user agent, the HTTP client's carry none."""
        since = len(self.proxy.requests())
        program = self.launch()
        program.wait_window()
        self.wait_log("page loaded: /desktop/login", 40)
        agents = [r["user_agent"] for r in self.tunnels(since)]
        self.assertTrue([a for a in agents if a.startswith("Mozilla/")], f"{label}: the pages went another way: {agents}")
        self.assertIn("", agents, f"{label}: the probe went another way: {agents}")
        self.assertIsNotNone(self.log_index("connection check: site up"))
        program.terminate()

    # ---- the way out ----

    def test_the_desktop_proxy_settings_carry_the_probe_and_the_pages(self):
        settings = {
            "environment": (None, None),
            "gnome manual": ("GNOME", "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n"
                                      f"[system/proxy/https]\nhost='127.0.0.1'\nport={PROXY_PORT}\n"),
            "gnome automatic with a PAC file": (
                "GNOME", "[system/proxy]\nmode='auto'\nignore-hosts=@as []\n"
                         f"autoconfig-url='http://127.0.0.1:{PROXY_PORT}/proxy.pac'\n"),
        }
        (self.proxy.dir / "proxy.pac").write_text(
            "function FindProxyForURL(url, host) {\n"
            f"  if (host == 'localhost') return 'PROXY {PROXY}';\n"
            "  return 'DIRECT';\n}\n")
        for name, (desktop, keyfile) in settings.items():
            with self.subTest(settings=name):
                self.fresh_proxy_session(name.replace(" ", "-"), desktop)
                if keyfile is None:
                    self.through_environment()
                else:
                    gnome_settings(self.session.config, keyfile)
                before = len(self.proxy.requests())
                self.assert_reaches_sign_in_through_proxy(name)
                if "PAC" in name:
                    self.assertTrue([r for r in self.proxy.requests()[before:] if r["target"] == "/proxy.pac"],
                                    "the PAC file was never fetched")

    # ---- a hostile PAC file ----

    def test_a_pac_file_that_throws_loops_or_is_huge_holds_neither_the_shell_nor_the_screen(self):
        """Each ends in one verdict the connecting screen shows: one that throws or is too large
        for the PAC runner goes direct; one that never returns is given up at the probe's
        deadline and named as the proxy settings' failure. The window's main loop stays free."""
        huge = "// " + "x" * (32 * 1024 * 1024) + f"\nfunction FindProxyForURL(url, host) {{ return 'PROXY {PROXY}'; }}\n"
        cases = [
            ("throws", "function FindProxyForURL(url, host) { throw new Error('no way out'); }\n",
             "connection check: site up"),
            ("huge", huge, "connection check: site up"),
            # Last: the PAC runner, which serves the whole run's bus, never comes back from it;
            # the case ends that runner, so that the next lookup starts a fresh one.
            ("loops", "function FindProxyForURL(url, host) { for (;;) {} }\n", PROXY_FAILED),
        ]
        verdicts = ("connection check: site up", PROXY_FAILED, "connection check: site unreachable")
        for name, text, expected in cases:
            with self.subTest(pac=name):
                self.fresh_proxy_session(f"pac-{name}", "GNOME")
                (self.proxy.dir / "proxy.pac").write_text(text)
                # An address of its own: the PAC runner keeps the file of each address.
                gnome_settings(self.session.config,
                               "[system/proxy]\nmode='auto'\nignore-hosts=@as []\n"
                               f"autoconfig-url='http://127.0.0.1:{PROXY_PORT}/proxy.pac?{name}'\n")
                before = len(self.proxy.requests())
                mark = standin_control()["seq"]
                program = self.launch()
                wid = program.wait_window()
                seen = wait_until(lambda: [v for v in verdicts if self.log_index(v) is not None], 40,
                                  "a verdict of the probe")
                self.assertEqual(seen, [expected])
                self.assertTrue([r for r in self.proxy.requests()[before:] if r["target"] == "/proxy.pac"],
                                "the PAC file was never fetched")
                if expected == PROXY_FAILED:
                    self.addCleanup(self.end_pac_runner)
                    self.assert_offline_state(wid, f"pac-{name}")
                    self.assertEqual(self.requested("/api/v1/health", mark), [])
                else:
                    self.wait_log("page loaded: /desktop/login", 40)
                    self.assertEqual(self.tunnels(before), [], "went through the proxy")
                program.terminate()

    def end_pac_runner(self) -> None:
        """Ends the PAC runner the session bus started for this case's lookups."""
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                              "org.gtk.GLib.PACRunner"], capture_output=True, text=True, timeout=20)
        match = re.search(r"uint32 (\d+)", out.stdout)
        if match:
            pid = int(match.group(1))
            os.kill(pid, signal.SIGTERM)
            wait_until(lambda: not Path(f"/proc/{pid}").exists() or
                       Path(f"/proc/{pid}/stat").read_text().split()[2] == "Z", 20, "the PAC runner to end")

    # ---- a proxy that fails ----

    def test_a_failing_proxy_is_named_in_the_offline_state_and_recovery_follows(self):
        for mode in ("refuse", "502", "504", "garbage", "hang"):
            with self.subTest(mode=mode):
                self.fresh_proxy_session(mode)
                self.through_environment()
                self.proxy.set(mode=mode)
                mark = standin_control()["seq"]
                program = self.launch()
                wid = program.wait_window()
                self.wait_log(PROXY_FAILED, 30)
                self.assertIsNone(self.log_index("connection check: site unreachable"),
                                  "a proxy failure was taken for the site's")
                self.assertIsNone(self.log_index("connection check: site up"))
                self.assertEqual(self.requested("/api/v1/health", mark), [], "the probe reached the site directly")
                self.assert_offline_state(wid, f"proxy-{mode}")

                self.proxy.set(mode="pass")
                self.wait_log("page loaded: /desktop/login", 40)
                self.assertTrue(self.tunnels(), "recovered without the proxy")
                program.terminate()

    # ---- TLS inspection ----

    def test_an_inspecting_proxy_works_only_with_an_authority_the_system_trusts(self):
        with self.subTest(authority="trusted"):
            self.fresh_proxy_session("inspect-trusted")
            self.through_environment()
            self.proxy.set(mode="inspect")
            self.assert_reaches_sign_in_through_proxy("inspecting")
            seen = [r["request"] for r in self.proxy.requests() if r["method"] == "INSPECTED"]
            self.assertTrue([s for s in seen if s.startswith("GET /api/v1/health ")], seen)
            self.assertTrue([s for s in seen if s.startswith("GET /desktop/login")], seen)

        with self.subTest(authority="untrusted"):
            self.fresh_proxy_session("inspect-untrusted")
            self.through_environment()
            self.proxy.set(mode="inspect_untrusted")
            mark = standin_control()["seq"]
            since = len(self.proxy.requests())
            program = self.launch()
            wid = program.wait_window()
            self.wait_log("connection check: site unreachable", 30)
            self.assert_offline_state(wid, "inspect-untrusted")
            # Nothing went past the proxy, and nothing was accepted after the refusal.
            self.assertEqual(self.requested("/api/v1/health", mark), [])
            self.assertEqual(self.requested("/desktop/login", mark), [])
            self.assertEqual([r for r in self.proxy.requests()[since:] if r["method"] == "INSPECTED"], [])
            self.assertTrue(self.tunnels(since), "the untrusted proxy was never tried")
            self.assertIsNone(self.log_index("page loaded: /desktop/login"))
            program.terminate()

    # ---- a proxy that asks for a password ----

    def sign_in_dialog(self, program, count: int) -> int:
        """Waits for the `count`-th time the probe met the proxy's request for a sign-in, and for
        the dialog; its window."""
        wait_until(lambda: sum(1 for l in self.session.log_lines() if l.endswith("] " + SIGN_IN_ASKED)) >= count,
                   30, f"sign-in request {count}")

        def shown():
            if program.proc.poll() is not None:
                raise AssertionError(f"the program ended. {program.describe()}")
            return next(iter(windows_of(program.pid, "Proxy sign-in")), None)
        wid = wait_until(shown, 20, "the proxy sign-in dialog")
        x("xdotool", "windowactivate", "--sync", str(wid), check=False)
        return wid

    def type_keys(self, *steps: tuple[str, str]) -> None:
        for kind, what in steps:
            if kind == "type":
                x("xdotool", "type", "--delay", "20", what)
            else:
                x("xdotool", "key", "--clearmodifiers", what)

    def signed_in_tunnels(self, since: int) -> list[str]:
        return [r["user_agent"] for r in self.tunnels(since) if r["auth"] == "ok" and r["outcome"] == "tunnel"]

    def assert_no_password_in(self, program) -> None:
        for path in self.session.root.rglob("*"):
            if path.is_file() and "keyrings" not in path.parts:
                self.assertNotIn(PASSWORD.encode(), path.read_bytes(), f"the password is in {path}")
        cmdline = Path(f"/proc/{program.pid}/cmdline").read_bytes()
        self.assertNotIn(PASSWORD.encode(), cmdline)

    def test_a_proxy_password_is_asked_for_again_when_wrong_and_kept_in_the_keyring_when_asked(self):
        self.keyring = Keyring(self.session)
        self.through_environment()
        self.proxy.set(mode="pass", auth={"user": USER, "password": PASSWORD})
        program = self.launch()
        program.wait_window()

        wid = self.sign_in_dialog(program, 1)
        self.screenshot("sign-in-dialog")
        self.type_keys(("type", USER), ("key", "Tab"), ("type", "wrong-password"), ("key", "Return"))
        wait_until(lambda: not windows_of(program.pid, "Proxy sign-in") or
                   windows_of(program.pid, "Proxy sign-in") != [wid], 20, "the first dialog to close")

        # The proxy refused it: asked again, never retried with the same password.
        self.sign_in_dialog(program, 2)
        wrong = [r for r in self.proxy.requests() if r["auth"] == "wrong"]
        self.assertTrue(wrong, "the wrong password was never offered")
        since = len(self.proxy.requests())
        self.type_keys(("type", USER), ("key", "Tab"), ("type", PASSWORD), ("key", "Tab"), ("key", "space"),
                       ("key", "shift+Tab"), ("key", "Return"))
        self.wait_log("page loaded: /desktop/login", 40)
        agents = self.signed_in_tunnels(since)
        self.assertIn("", agents, f"the probe did not sign in: {agents}")
        self.assertTrue([a for a in agents if a.startswith("Mozilla/")], f"the pages did not sign in: {agents}")
        self.wait_log("proxy sign-in: the password is kept in the keyring", 20)
        self.assertEqual(self.keyring.lookup(proxy=PROXY), PASSWORD)
        self.assertEqual(len([r for r in self.proxy.requests() if r["auth"] == "wrong"]), len(wrong))
        self.assert_no_password_in(program)
        program.terminate()

        # The next start takes it from the keyring and asks nothing.
        since = len(self.proxy.requests())
        program = self.launch()
        program.wait_window()
        self.wait_log("page loaded: /desktop/login", 40, self.log_index("page loaded: /desktop/login"))
        self.assertEqual(windows_of(program.pid, "Proxy sign-in"), [])
        self.assertIn("", self.signed_in_tunnels(since))
        self.assert_no_password_in(program)
        program.terminate()
        self.assertFalse([l for l in self.session.log_lines() if PASSWORD in l])

    def test_a_declined_proxy_sign_in_ends_on_the_offline_state_naming_the_proxy(self):
        self.keyring = Keyring(self.session)
        self.through_environment()
        self.proxy.set(mode="pass", auth={"user": USER, "password": PASSWORD})
        mark = standin_control()["seq"]
        program = self.launch()
        wid = program.wait_window()
        self.sign_in_dialog(program, 1)
        self.type_keys(("key", "Escape"))
        self.wait_log("proxy sign-in: declined", 20)
        self.assert_offline_state(wid, "sign-in-declined")
        # The screen's own retry asks nothing more.
        self.sign_in_dialog_absent_after_retry(program)
        self.assertEqual(self.requested("/api/v1/health", mark), [])
        self.assertIsNone(self.log_index("page loaded: /desktop/login"))
        self.assertIsNone(self.keyring.lookup(proxy=PROXY))

        # The user's own "Try again" (the button has the focus) asks again.
        x("xdotool", "windowactivate", "--sync", str(wid), check=False)
        x("xdotool", "key", "Return")
        self.sign_in_dialog(program, 3)
        self.type_keys(("key", "Escape"))
        wait_until(lambda: sum(1 for l in self.session.log_lines() if l.endswith("] proxy sign-in: declined")) >= 2,
                   20, "the second decline")
        self.assert_offline_state(wid, "sign-in-declined-again")
        program.terminate()

    # ---- downloads ----

    def test_a_download_and_the_update_check_go_out_through_the_proxy_signed_in_as_the_pages(self):
        """The proxy inspects TLS, so its log shows the decrypted requests themselves: the file
        and the update manifest came the pages' way, through tunnels signed in with the password
        the user gave once."""
        self.keyring = Keyring(self.session)
        self.through_environment()
        # An updater that checks a second after start and every two seconds after (a key of this
        # case's own turns it on): a check that comes before the user has signed in to the proxy
        # fails on the proxy's 407, and one after it must go out with the sign-in.
        keys = Path(tempfile.mkdtemp(prefix="kv-e2e-keys-"))
        self.addCleanup(shutil.rmtree, keys, True)
        subprocess.run(["minisign", "-G", "-W", "-p", str(keys / "key.pub"), "-s", str(keys / "key.sec")],
                       check=True, capture_output=True, timeout=30)
        self.session.extra_env.update(KV_TEST_UPDATE_DELAY_MS="1000", KV_TEST_UPDATE_INTERVAL_MS="2000",
                                      KV_TEST_INSTALLER_KIND="deb",
                                      KV_TEST_UPDATER_PUBKEY=base64.b64encode((keys / "key.pub").read_bytes()).decode())
        self.proxy.set(mode="inspect", auth={"user": USER, "password": PASSWORD})
        standin_control(page_script=test_downloads.cue_script(
            {"file": test_downloads.download("proxied.csv", "&size=4096")}))
        program = self.launch()
        program.wait_window()
        self.sign_in_dialog(program, 1)
        self.type_keys(("type", USER), ("key", "Tab"), ("type", PASSWORD), ("key", "Return"))
        self.wait_log("page loaded: /dashboard/vizizo", 40)
        standin_control(cue="file")
        saved = self.session.home / "Downloads" / "proxied.csv"
        wait_until(lambda: saved.is_file() and saved.read_bytes() == test_downloads.file_body(4096), 30,
                   "the download to be saved")
        wait_until(lambda: [r for r in self.proxy.requests() if r["method"] == "INSPECTED"
                            and r["request"].startswith("GET /downloads/desktop/latest.json")], 30,
                   "the update check through the proxy")
        seen = [r["request"] for r in self.proxy.requests() if r["method"] == "INSPECTED"]
        self.assertTrue([s for s in seen if s.startswith("GET /files/download?name=proxied.csv")], seen)
        tunnels = [r for r in self.tunnels() if r["outcome"] == "tunnel"]
        self.assertTrue(tunnels)
        self.assertEqual({r["auth"] for r in tunnels}, {"ok"}, "a tunnel went out without the sign-in")
        self.assert_no_password_in(program)
        program.terminate()

    def test_an_update_check_the_proxy_refused_before_the_sign_in_is_made_again_once_signed_in(self):
        """The update checker's real interval is hours: the check the proxy refused with 407
        while its sign-in dialog was still open is made again as soon as the user has signed in."""
        self.keyring = Keyring(self.session)
        self.through_environment()
        keys = Path(tempfile.mkdtemp(prefix="kv-e2e-keys-"))
        self.addCleanup(shutil.rmtree, keys, True)
        subprocess.run(["minisign", "-G", "-W", "-p", str(keys / "key.pub"), "-s", str(keys / "key.sec")],
                       check=True, capture_output=True, timeout=30)
        # A second after start, then the shipped interval.
        self.session.extra_env.update(KV_TEST_UPDATE_DELAY_MS="1000", KV_TEST_INSTALLER_KIND="deb",
                                      KV_TEST_UPDATER_PUBKEY=base64.b64encode((keys / "key.pub").read_bytes()).decode())
        self.proxy.set(mode="inspect", auth={"user": USER, "password": PASSWORD})
        standin_control(update={"status": 204})
        program = self.launch()
        program.wait_window()
        self.sign_in_dialog(program, 1)

        def refused_check() -> int | None:
            return next((i for i, l in enumerate(self.session.log_lines())
                         if "update check failed: " in l and "asks for a sign-in" in l), None)
        wait_until(lambda: refused_check() is not None, 30, "the update check to meet the proxy's 407")
        manifest = [r for r in self.proxy.requests() if r["method"] == "INSPECTED"
                    and r["request"].startswith("GET /downloads/desktop/latest.json")]
        self.assertEqual(manifest, [], "the manifest was fetched before the user signed in")

        self.type_keys(("type", USER), ("key", "Tab"), ("type", PASSWORD), ("key", "Return"))
        self.wait_log("proxy sign-in: entered", 20)
        self.wait_log("update check: again after the proxy sign-in", 20)
        self.wait_log("up to date (0.1.1)", 30)
        wait_until(lambda: [r for r in self.proxy.requests() if r["method"] == "INSPECTED"
                            and r["request"].startswith("GET /downloads/desktop/latest.json")], 30,
                   "the update check through the proxy")
        self.assertEqual(self.logged("update check: again after the proxy sign-in"), 1)
        tunnels = [r for r in self.tunnels() if r["outcome"] == "tunnel"]
        self.assertEqual({r["auth"] for r in tunnels}, {"ok"}, "a tunnel went out without the sign-in")
        self.assert_no_password_in(program)
        program.terminate()

    def sign_in_dialog_absent_after_retry(self, program) -> None:
        wait_until(lambda: sum(1 for l in self.session.log_lines() if l.endswith("] " + SIGN_IN_ASKED)) >= 2,
                   30, "the screen's own retry")
        self.assertEqual(windows_of(program.pid, "Proxy sign-in"), [])
