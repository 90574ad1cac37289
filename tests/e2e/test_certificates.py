"""The real program against a console that asks for a client certificate: the certificate on the
user's card (a softhsm2 token found through p11-kit's configured modules, in the case's own
folders) presented by the probe and the pages alike after the card's PIN, a wrong PIN asked for
again and never retried on our own, and no certificate the console accepts ending on the offline
state. The stand-in's console port asks for certificates of its own authority while
"client_certificates" is "required"."""

from __future__ import annotations

import os
import shutil
import subprocess
import time
from pathlib import Path
from urllib.parse import quote

import test_console
from test_proxy import Keyring
from test_update import accessibility_apps, dialog_texts, fresh_accessibility_bus
from harness import (CONSOLE_ORIGIN, IDENTIFIER, active_window, STANDIN_DIR, ProgramTestCase, Session, standin_control,
                     standin_requests, wait_until, windows_of, x)

PIN = "4826"
SO_PIN = "87654321"
PIN_ASKED = "connection check: the certificate's card asks for its PIN"
NOT_HERE = "connection check: the console asks for a certificate this computer does not have"
PIN_DIALOG = "Card PIN"
CHOOSER = "Choose a certificate"
SEVERAL = "connection check: several certificates fit the console"


class Tokens:
    """softhsm2's tokens for one session, in its own folder; the session's program finds them
    through p11-kit's module for softhsm2."""

    def __init__(self, session: Session) -> None:
        self.dir = session.root / "tokens"
        self.dir.mkdir()
        conf = session.root / "softhsm2.conf"
        conf.write_text(f"directories.tokendir = {self.dir}\nobjectstore.backend = file\nlog.level = ERROR\n")
        session.extra_env["SOFTHSM2_CONF"] = str(conf)
        self.env = session.env()

    def run(self, *args: str, pin: str | None = None) -> None:
        env = dict(self.env)
        if pin is not None:
            env["GNUTLS_PIN"] = pin
        out = subprocess.run(list(args), capture_output=True, text=True, env=env, timeout=60)
        if out.returncode != 0:
            raise AssertionError(f"{args[0]} failed: {out.stdout}{out.stderr}")

    def card(self, label: str, *certificates: str, pin: str = PIN) -> None:
        """A token `label` holding the stand-in's client certificates `certificates` (client-NAME)
        with their keys."""
        self.run("softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", SO_PIN, "--pin", pin)
        for number, name in enumerate(certificates, 1):
            ident = f"{number:02x}"
            self.run("softhsm2-util", "--import", str(STANDIN_DIR / f"{name}.key"), "--token", label,
                     "--label", name, "--id", ident, "--pin", pin)
            self.run("p11tool", "--login", "--write", "--load-certificate", str(STANDIN_DIR / f"{name}.pem"),
                     "--label", name, "--id", ident, f"pkcs11:token={quote(label)}", pin=pin)


class ClientCertificates(ProgramTestCase):
    standin_settings = {"health": "up", "client_certificates": "required"}
    console_requests = test_console.ConsolePolicies.console_requests
    requested = test_console.ConsolePolicies.requested
    console_area = test_console.ConsolePolicies.console_area
    assert_offline_state = test_console.ConsolePolicies.assert_offline_state

    def setUp(self) -> None:
        super().setUp()
        self.tokens = Tokens(self.session)
        # The engine looks for kept credentials when a host asks for a certificate: a keyring of
        # the case's own answers, so that none is started on the run's bus and left running.
        self.keyring = Keyring(self.session)

    def tearDown(self) -> None:
        super().tearDown()
        self.keyring.stop()

    def pin_dialog(self, program, count: int) -> int:
        """Waits for the `count`-th time the probe met the card's request for its PIN, and for the
        dialog; its window."""
        wait_until(lambda: len(self.log_indices(PIN_ASKED)) >= count, 30, f"PIN request {count}")

        def shown():
            if program.proc.poll() is not None:
                raise AssertionError(f"the program ended. {program.describe()}")
            return next(iter(windows_of(program.pid, PIN_DIALOG)), None)
        wid = wait_until(shown, 20, "the PIN dialog")
        x("xdotool", "windowactivate", "--sync", str(wid), check=False)
        return wid

    def enter(self, text: str) -> None:
        x("xdotool", "type", "--delay", "20", text)
        x("xdotool", "key", "--clearmodifiers", "Return")

    def assert_no_pin_in(self, program) -> None:
        for path in self.session.root.rglob("*"):
            if path.is_file() and not {self.tokens.dir, self.tokens.dir.with_name("tokens-removed")} & set(path.parents):
                self.assertNotIn(f"{PIN}".encode(), path.read_bytes(), f"the PIN is in {path}")
        self.assertNotIn(PIN.encode(), Path(f"/proc/{program.pid}/cmdline").read_bytes())

    def test_the_card_s_certificate_signs_in_the_probe_and_the_pages_after_its_pin_and_three_wrong_ones(self):
        self.tokens.card("Operator card", "client-one")
        mark = self.requests_mark
        program = self.launch()
        program.wait_window()

        # Three wrong PINs: each typed one is tried once, and the card's refusal asks the user
        # again; nothing tries a PIN on its own meanwhile.
        for attempt in range(1, 4):
            wid = self.pin_dialog(program, attempt)
            if attempt == 1:
                self.screenshot("pin-dialog")
            self.assertEqual(self.logged("certificate PIN: entered"), attempt - 1)
            self.assertEqual(self.requested("/api/v1/health", mark), [], "reached the console without the PIN")
            self.enter(f"000{attempt}")
            wait_until(lambda: windows_of(program.pid, PIN_DIALOG) != [wid], 20, "the dialog to close")
        self.pin_dialog(program, 4)
        self.screenshot("pin-dialog-after-three-wrong")
        self.assertEqual(self.logged("certificate PIN: entered"), 3)
        self.enter(PIN)
        self.wait_log("page loaded: /desktop/login", 40)

        probe = self.requested("/api/v1/health", mark)
        pages = [r for r in self.requested("/desktop/login", mark) if r["headers"].get("User-Agent", "").startswith("Mozilla/")]
        self.assertTrue(probe and pages, f"probe {probe}, pages {pages}")
        self.assertEqual({r["client"] for r in probe + pages}, {"Operator One"})
        self.assertEqual(self.logged(PIN_ASKED), 4, "asked for the PIN more often than the user was asked")
        self.assertEqual(windows_of(program.pid, PIN_DIALOG), [])
        self.assert_no_pin_in(program)
        program.terminate()
        self.assertFalse([l for l in self.session.log_lines() if PIN in l])

    def chooser(self, program) -> int:
        def shown():
            if program.proc.poll() is not None:
                raise AssertionError(f"the program ended. {program.describe()}")
            return next(iter(windows_of(program.pid, CHOOSER)), None)
        wid = wait_until(shown, 30, "the certificate chooser")
        x("xdotool", "windowactivate", "--sync", str(wid), check=False)
        wait_until(lambda: active_window() == wid, 10, "the chooser to have the keyboard")
        return wid

    def test_of_several_fitting_certificates_the_user_chooses_once_and_the_choice_is_kept(self):
        # Two of the console's authority on one card, one of another authority that never counts.
        self.tokens.card("Operator card", "client-one", "client-two", "client-elsewhere")
        mark = self.requests_mark
        program = self.launch()
        program.wait_window()
        self.wait_log(SEVERAL, 30)
        self.chooser(program)
        self.screenshot("chooser")
        self.assertEqual(self.requested("/api/v1/health", mark), [])
        # Listed by name: the second entry ("Operator Two"), then "Sign in".
        x("xdotool", "key", "--clearmodifiers", "Down")
        x("xdotool", "key", "--clearmodifiers", "alt+s")
        self.wait_log("client certificate: chosen", 20)
        self.pin_dialog(program, 1)
        self.enter(PIN)
        self.wait_log("page loaded: /desktop/login", 40)
        seen = {r["client"] for r in self.requested("/api/v1/health", mark) + self.requested("/desktop/login", mark)}
        self.assertEqual(seen, {"Operator Two"})
        kept = (self.session.config / IDENTIFIER / "client-certificate").read_text()
        self.assertIn("id=%02", kept)  # client-two's on the card
        self.assertIn("type=cert", kept)
        program.terminate()

        # The next start presents the kept choice without asking which (both still fit).
        mark = standin_control()["seq"]
        after = len(self.session.log_lines()) - 1
        program = self.launch()
        program.wait_window()
        self.pin_dialog(program, 2)
        self.enter(PIN)
        self.wait_log("page loaded: /desktop/login", 40, after)
        self.assertIsNone(self.log_index(SEVERAL, after))
        self.assertEqual(windows_of(program.pid, CHOOSER), [])
        seen = {r["client"] for r in self.requested("/api/v1/health", mark) + self.requested("/desktop/login", mark)}
        self.assertEqual(seen, {"Operator Two"})
        program.terminate()

    def test_a_card_removed_while_its_pin_is_asked_ends_on_the_offline_state(self):
        self.tokens.card("Operator card", "client-one")
        mark = self.requests_mark
        program = self.launch()
        wid = program.wait_window()
        self.pin_dialog(program, 1)
        # The card leaves the reader (its token's folder goes away) before the PIN is entered.
        self.tokens.dir.rename(self.tokens.dir.with_name("tokens-removed"))
        self.tokens.dir.mkdir()
        self.enter(PIN)
        self.wait_log(NOT_HERE, 30)
        self.assert_offline_state(wid, "card-removed")
        self.assertEqual(self.requested("/api/v1/health", mark), [])
        self.assertEqual(windows_of(program.pid, PIN_DIALOG), [])
        self.assert_no_pin_in(program)
        program.terminate()

    def test_no_certificate_the_console_accepts_ends_on_the_offline_state(self):
        cards = {
            "no card": (),
            "a card from another authority": ("client-elsewhere",),
        }
        for name, certificates in cards.items():
            with self.subTest(cards=name):
                if certificates:
                    self.tokens.card("Elsewhere card", *certificates)
                mark = self.requests_mark
                after = len(self.session.log_lines()) - 1
                program = self.launch()
                wid = program.wait_window()
                self.wait_log(NOT_HERE, 30, after)
                self.assertIsNone(self.log_index("connection check: site unreachable", after))
                self.assert_offline_state(wid, f"certificate-missing-{name.replace(' ', '-')}")
                self.assertEqual(windows_of(program.pid, PIN_DIALOG), [], "asked for the PIN of a card that does not fit")
                self.assertEqual(self.requested("/api/v1/health", mark), [])
                self.assertIsNone(self.log_index("page loaded: /desktop/login"))
                program.terminate()

    def test_a_card_removed_after_the_pages_signed_in_ends_on_the_offline_state_at_the_next_load(self):
        """The engine keeps the connections it signed in with; only a new handshake meets the
        card's absence. The stand-in drops its connections and sessions, so the page's own
        requests and the next load must connect anew."""
        other = f"https://127.0.0.1:{int(CONSOLE_ORIGIN.rsplit(':', 1)[1]) + 1}"
        # The page asks the console every half second and tells the other site of each failure.
        standin_control(page_script=(
            "var kvPolls = 0, kvFailed = 0; setInterval(function () {"
            " fetch('/poll?n=' + (++kvPolls)).catch(function () {"
            f" fetch('{other}/__report?kind=poll&result=failed-' + (++kvFailed), {{mode: 'no-cors'}}); }});"
            " }, 500);"))
        self.tokens.card("Operator card", "client-one")
        program = self.launch()
        wid = program.wait_window()
        self.pin_dialog(program, 1)
        self.enter(PIN)
        self.wait_log("page loaded: /desktop/login", 40)
        wait_until(lambda: [r for r in self.console_requests() if r["path"] == "/poll"], 20, "the page's requests")

        self.tokens.dir.rename(self.tokens.dir.with_name("tokens-removed"))
        self.tokens.dir.mkdir()
        after = len(self.session.log_lines()) - 1
        mark = standin_control(drop_connections=True)["seq"]

        def failed_polls():
            return [r for r in standin_requests(mark) if r["site"] == "other" and r["path"] == "/__report"]
        wait_until(lambda: len(failed_polls()) >= 3, 30, "the page's requests to fail")
        # The page's own requests fail on their own: no dialog, no probe, nothing asked again.
        self.assertEqual(self.console_requests(mark), [], "a request reached the console without the card")
        self.assertEqual(windows_of(program.pid, PIN_DIALOG), [])
        self.assertIsNone(self.log_index(NOT_HERE, after))
        self.assertIsNone(self.log_index(PIN_ASKED, after))

        # The next load (the user's reload) fails for want of the certificate: the connecting
        # screen's probe finds no card, not the engine's bare error page.
        x("xdotool", "windowactivate", "--sync", str(wid), check=False)
        x("xdotool", "key", "--clearmodifiers", "ctrl+r")
        self.wait_log(NOT_HERE, 30, after)
        self.assert_offline_state(wid, "card-removed-after-sign-in")
        # The screen's own retry asks again and names the card that went.
        self.wait_log(NOT_HERE, 30, after, count=2)
        self.assert_offline_state(wid, "card-removed-after-sign-in-named")
        self.assertEqual(self.console_requests(mark), [])
        self.assertEqual(windows_of(program.pid, PIN_DIALOG), [])
        self.assert_no_pin_in(program)
        program.terminate()

        # The card back and the program started again: its PIN, and the pages sign in with it.
        shutil.rmtree(self.tokens.dir)
        self.tokens.dir.with_name("tokens-removed").rename(self.tokens.dir)
        mark = standin_control()["seq"]
        after = len(self.session.log_lines()) - 1
        program = self.launch()
        program.wait_window()
        self.wait_log(PIN_ASKED, 30, after)
        self.pin_dialog(program, self.logged(PIN_ASKED))
        self.enter(PIN)
        self.wait_log("page loaded: /desktop/login", 40, after)
        self.assertEqual({r["client"] for r in self.requested("/desktop/login", mark)}, {"Operator One"})


P12_PASSWORD = "p12-Pass-7391"
FILE_CHOOSER = "Choose a certificate file"
PASSWORD_DIALOG = "Certificate password"
PASSWORD_ASKED = "connection check: the certificate file asks for its password"
FILE_CHOSEN = "client certificate: a file chosen"
WRONG_PASSWORD = "The password entered last was wrong."
KEPT_REFUSED = "The password kept in the keyring does not open it."


def file_unusable(reason: str) -> str:
    return f"connection check: the certificate file cannot be used ({reason})"


class CertificateFiles(ProgramTestCase):
    """A PKCS#12 file the user chooses on the offline state, opened with its password (asked for
    until it fits, in the keyring only when the user asks), and certificate files that cannot be
    used. No card: the tokens have nothing the console accepts."""
    standin_settings = ClientCertificates.standin_settings
    console_requests = test_console.ConsolePolicies.console_requests
    requested = test_console.ConsolePolicies.requested
    console_area = test_console.ConsolePolicies.console_area
    assert_offline_state = test_console.ConsolePolicies.assert_offline_state

    def setUp(self) -> None:
        super().setUp()
        self.tokens = Tokens(self.session)
        self.keyring = Keyring(self.session)
        # The dialogs' texts are read on an accessibility bus of this case's own.
        fresh_accessibility_bus()

    def tearDown(self) -> None:
        super().tearDown()
        self.keyring.stop()

    def p12(self, name: str, certificate: str = "client-one", password: str = P12_PASSWORD) -> Path:
        """The stand-in's client certificate `certificate` and its key as a PKCS#12 file
        `name` in the case's own folder."""
        folder = self.session.root / "certificates"
        folder.mkdir(exist_ok=True)
        path = folder / name
        env = dict(self.tokens.env, KV_P12_PASSWORD=password)
        subprocess.run(["openssl", "pkcs12", "-export", "-in", str(STANDIN_DIR / f"{certificate}.pem"),
                        "-inkey", str(STANDIN_DIR / f"{certificate}.key"), "-passout", "env:KV_P12_PASSWORD",
                        "-out", str(path)], check=True, env=env, capture_output=True, timeout=60)
        return path

    @property
    def choice_file(self) -> Path:
        return self.session.config / IDENTIFIER / "client-certificate"

    def remember(self, path: Path) -> None:
        """What choosing `path` in an earlier run left in the choice file."""
        self.choice_file.parent.mkdir(parents=True, exist_ok=True)
        self.choice_file.write_text(path.as_uri() + "\n")

    def dialog(self, program, title: str) -> int:
        def shown():
            if program.proc.poll() is not None:
                raise AssertionError(f"the program ended. {program.describe()}")
            return next(iter(windows_of(program.pid, title)), None)
        wid = wait_until(shown, 30, f'the dialog "{title}"')
        x("xdotool", "windowactivate", "--sync", str(wid), check=False)
        wait_until(lambda: active_window() == wid, 10, f'"{title}" to have the keyboard')
        return wid

    def choose_file_on_the_offline_state(self, program, wid: int, path: Path) -> None:
        """The offline state's "Choose a certificate file" (after "Try again" in the keyboard's
        order), then the path typed into the file chooser's location."""
        x("xdotool", "windowactivate", "--sync", str(wid), check=False)
        wait_until(lambda: active_window() == wid, 10, "the main window to have the keyboard")
        x("xdotool", "key", "--clearmodifiers", "Tab")
        x("xdotool", "key", "--clearmodifiers", "Return")
        chooser = self.dialog(program, FILE_CHOOSER)
        self.screenshot("file-chooser")
        x("xdotool", "key", "--clearmodifiers", "ctrl+l")
        # The location entry takes what is typed only once it is shown.
        time.sleep(1)
        x("xdotool", "type", "--delay", "20", str(path))
        time.sleep(1)
        self.screenshot("file-chooser-typed")
        x("xdotool", "key", "--clearmodifiers", "Return")
        wait_until(lambda: windows_of(program.pid, FILE_CHOOSER) != [chooser], 20, "the file chooser to close")

    def password(self, program, count: int, text: str, remember: bool = False, after: int = -1,
                 says: tuple[str, ...] = (), not_says: tuple[str, ...] = ()) -> None:
        """Waits for the `count`-th password request after log index `after` and its dialog, whose
        question holds each of `says` and none of `not_says`; types `text` (ticking "Remember the
        password" too when `remember`)."""
        self.wait_log(PASSWORD_ASKED, 30, after, count)
        wid = self.dialog(program, PASSWORD_DIALOG)
        if count == 1:
            self.screenshot("password-dialog")
        if says or not_says:
            self.wait_question(program, says, not_says)
        x("xdotool", "type", "--delay", "20", text)
        if remember:
            # The check box takes the keyboard: "Unlock" by its own key.
            x("xdotool", "key", "--clearmodifiers", "alt+r")
            x("xdotool", "key", "--clearmodifiers", "alt+u")
        else:
            x("xdotool", "key", "--clearmodifiers", "Return")
        wait_until(lambda: windows_of(program.pid, PASSWORD_DIALOG) != [wid], 20, "the password dialog to close")

    def wait_question(self, program, says: tuple[str, ...], not_says: tuple[str, ...] = ()) -> str:
        """The password dialog's question holding each of `says` and none of `not_says`. The
        registry may still list an earlier dialog's question for a while, so the one asked for
        is waited for among all the program's texts; one that never comes fails the case with
        what was seen."""
        seen: list[str] = []

        def fits():
            seen[:] = [t for t in dialog_texts(program.pid) if "certificate file" in t]
            return next((t for t in seen if all(p in t for p in says) and not any(p in t for p in not_says)), None)
        try:
            return wait_until(fits, 30, "the password dialog's question on the accessibility bus")
        except AssertionError as e:
            raise AssertionError(f"{e}; asked for {says}, not {not_says}; seen {seen}; the registry lists "
                                 f"{accessibility_apps()}, the program is {program.pid}") from None

    def assert_signed_in_with_the_file(self, mark: int, after: int = -1) -> None:
        self.wait_log("page loaded: /desktop/login", 40, after)
        probe = self.requested("/api/v1/health", mark)
        pages = [r for r in self.requested("/desktop/login", mark) if r["headers"].get("User-Agent", "").startswith("Mozilla/")]
        self.assertTrue(probe and pages, f"probe {probe}, pages {pages}")
        self.assertEqual({r["client"] for r in probe + pages}, {"Operator One"})

    def assert_no_password_in(self, program) -> None:
        for path in self.session.root.rglob("*"):
            if path.is_file():
                self.assertNotIn(P12_PASSWORD.encode(), path.read_bytes(), f"the password is in {path}")
        self.assertNotIn(P12_PASSWORD.encode(), Path(f"/proc/{program.pid}/cmdline").read_bytes())
        self.assertFalse([l for l in self.session.log_lines() if P12_PASSWORD in l])

    def test_a_chosen_file_signs_in_after_a_wrong_password_and_its_password_is_kept_only_when_asked(self):
        path = self.p12("operator one.p12")
        mark = self.requests_mark
        program = self.launch()
        wid = program.wait_window()
        self.wait_log(NOT_HERE, 30)
        self.assert_offline_state(wid, "certificate-missing")
        self.choose_file_on_the_offline_state(program, wid, path)
        self.wait_log(FILE_CHOSEN, 20)
        self.assertEqual(self.choice_file.read_text(), path.as_uri() + "\n")

        # A wrong password is asked again; the right one signs the probe and the pages in.
        self.password(program, 1, "wrong-password", says=("“operator one.p12”",), not_says=(WRONG_PASSWORD,))
        self.password(program, 2, P12_PASSWORD, says=(WRONG_PASSWORD,))
        self.assert_signed_in_with_the_file(mark)
        self.assertEqual(self.logged(PASSWORD_ASKED), 2)
        self.assertEqual(windows_of(program.pid, PASSWORD_DIALOG), [])
        self.assertIsNone(self.keyring.lookup(path=str(path)), "kept in the keyring unasked")
        self.assert_no_password_in(program)
        program.terminate()

        # The next start opens the same file, asking its password once more (it was not kept);
        # the user asks to remember it this time.
        for remember in (True, False):
            mark = standin_control()["seq"]
            after = len(self.session.log_lines()) - 1
            program = self.launch()
            program.wait_window()
            if remember:
                self.password(program, 1, P12_PASSWORD, remember=True, after=after)
            self.assert_signed_in_with_the_file(mark, after)
            self.assertEqual(windows_of(program.pid, FILE_CHOOSER), [])
            self.assertIsNone(self.log_index(NOT_HERE, after))
            if remember:
                self.wait_log("certificate file: the password is kept in the keyring", 20, after)
                self.assertEqual(self.keyring.lookup(path=str(path)), P12_PASSWORD)
            else:
                self.assertEqual(self.log_indices(PASSWORD_ASKED, after), [], "asked although kept in the keyring")
                self.assertEqual(windows_of(program.pid, PASSWORD_DIALOG), [])
            self.assert_no_password_in(program)
            program.terminate()

    def test_a_remembered_file_that_cannot_be_used_ends_on_the_offline_state_without_a_dialog(self):
        """Each kind of file the choice file may come to name, in a new run: a clear reason in the
        log, the offline state with its way to choose another file, no dialog, no hang."""
        good = self.p12("good.p12")
        folder = good.parent

        def garbage(path: Path) -> None:
            path.write_bytes(bytes((i * 73 + 11) % 256 for i in range(4096)))

        def fifo(path: Path) -> None:
            os.mkfifo(path)

        def huge(path: Path) -> None:
            with open(path, "wb") as f:
                f.truncate(50 * 1024 * 1024)

        def link(path: Path) -> None:
            path.symlink_to(good)

        cases = {
            "garbage": (garbage, "invalid"),
            "a FIFO": (fifo, "refused"),
            "a 50 MiB file": (huge, "large"),
            "a link to a good file": (link, "refused"),
            "a file that is gone": (lambda path: None, "missing"),
            "a folder": (lambda path: path.mkdir(), "refused"),
        }
        for name, (make, reason) in cases.items():
            with self.subTest(file=name):
                path = folder / (name.replace(" ", "-") + ".p12")
                make(path)
                self.remember(path)
                mark = self.requests_mark = standin_control()["seq"]
                after = len(self.session.log_lines()) - 1
                program = self.launch()
                try:
                    wid = program.wait_window()
                    self.wait_log(file_unusable(reason), 30, after)
                    self.assert_offline_state(wid, f"file-{name.replace(' ', '-')}")
                    for title in (PASSWORD_DIALOG, FILE_CHOOSER, PIN_DIALOG):
                        self.assertEqual(windows_of(program.pid, title), [], f"{title} opened")
                    self.assertEqual(self.requested("/api/v1/health", mark), [])
                    self.assertIsNone(self.log_index("page loaded: /desktop/login", after))
                    self.assertEqual(self.choice_file.read_text(), path.as_uri() + "\n", "the choice was dropped")
                    # The main loop answers: the screen's own retry comes round and is judged again.
                    self.wait_log(file_unusable(reason), 30, after, count=2)
                finally:
                    # A case that failed must not leave its instance to take over the next one's.
                    try:
                        program.terminate()
                    except AssertionError:
                        program.kill_group()

    def test_a_file_of_another_authority_is_not_presented_after_its_password(self):
        path = self.p12("elsewhere.p12", "client-elsewhere")
        self.remember(path)
        mark = self.requests_mark
        program = self.launch()
        wid = program.wait_window()
        self.password(program, 1, P12_PASSWORD)
        self.wait_log(file_unusable("unaccepted"), 30)
        self.assert_offline_state(wid, "file-of-another-authority")
        self.assertEqual(self.logged(PASSWORD_ASKED), 1, "asked for the password again")
        self.assertEqual(self.requested("/api/v1/health", mark), [])
        self.assertNotIn("Operator Elsewhere", {r.get("client") for r in standin_requests(mark)})
        self.assertIsNone(self.log_index("page loaded: /desktop/login"))
        self.assert_no_password_in(program)
        program.terminate()

    def test_a_kept_password_that_no_longer_fits_and_a_declined_one_ask_again_only_when_the_user_does(self):
        path = self.p12("operator.p12")
        self.remember(path)
        # What the keyring kept for the file before it was exported again with a new password.
        subprocess.run(["secret-tool", "store", "--label=old", "xdg:schema", "org.kestrava.Zozavo.CertificateFilePassword",
                        "path", str(path)], input="an-old-password", text=True, check=True, env=self.keyring.env, timeout=20)
        mark = self.requests_mark
        program = self.launch()
        wid = program.wait_window()
        self.wait_log(PASSWORD_ASKED, 30)
        dialog = self.dialog(program, PASSWORD_DIALOG)
        self.screenshot("password-dialog-kept-one-refused")
        self.wait_question(program, (KEPT_REFUSED,))
        # Declined: the offline state, and its own retries ask no more.
        x("xdotool", "key", "--clearmodifiers", "Escape")
        wait_until(lambda: windows_of(program.pid, PASSWORD_DIALOG) != [dialog], 20, "the password dialog to close")
        self.wait_log("certificate file password: declined", 20)
        self.assert_offline_state(wid, "password-declined")
        declined = self.log_index("certificate file password: declined")
        self.wait_log(PASSWORD_ASKED, 30, declined)  # the screen's own retry
        self.assertEqual(windows_of(program.pid, PASSWORD_DIALOG), [], "the screen's own retry asked")
        # "Try again" (it has the keyboard) asks again.
        x("xdotool", "windowactivate", "--sync", str(wid), check=False)
        wait_until(lambda: active_window() == wid, 10, "the main window to have the keyboard")
        x("xdotool", "key", "--clearmodifiers", "Return")
        after = len(self.session.log_lines()) - 1
        self.password(program, 1, P12_PASSWORD, after=after, not_says=(KEPT_REFUSED, WRONG_PASSWORD))
        self.assert_signed_in_with_the_file(mark)
        self.assert_no_password_in(program)
        program.terminate()

    def test_the_chooser_of_several_certificates_offers_a_file_instead(self):
        self.tokens.card("Operator card", "client-one", "client-two")
        path = self.p12("harness.pfx", "client-harness")
        mark = self.requests_mark
        program = self.launch()
        program.wait_window()
        self.wait_log(SEVERAL, 30)
        chooser = self.dialog(program, CHOOSER)
        # The file entry, then "Sign in": the file chooser follows.
        x("xdotool", "key", "--clearmodifiers", "alt+f")
        self.screenshot("chooser-with-a-file")
        x("xdotool", "key", "--clearmodifiers", "alt+s")
        wait_until(lambda: windows_of(program.pid, CHOOSER) != [chooser], 20, "the chooser to close")
        file_chooser = self.dialog(program, FILE_CHOOSER)
        x("xdotool", "key", "--clearmodifiers", "ctrl+l")
        time.sleep(1)
        x("xdotool", "type", "--delay", "20", str(path))
        time.sleep(1)
        x("xdotool", "key", "--clearmodifiers", "Return")
        wait_until(lambda: windows_of(program.pid, FILE_CHOOSER) != [file_chooser], 20, "the file chooser to close")
        self.wait_log("client certificate: chosen", 20)
        self.password(program, 1, P12_PASSWORD)
        self.wait_log("page loaded: /desktop/login", 40)
        seen = {r["client"] for r in self.requested("/api/v1/health", mark) + self.requested("/desktop/login", mark)}
        self.assertEqual(seen, {"e2e harness"})
        self.assertEqual(self.choice_file.read_text(), path.as_uri() + "\n")
        self.assertEqual(windows_of(program.pid, PIN_DIALOG), [], "asked for the card's PIN")
        program.terminate()
