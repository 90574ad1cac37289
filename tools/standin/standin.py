#!/usr/bin/env python3
"""A local stand-in for the console host, for tests and demos on a machine with no network.

Plays the operator console over HTTPS on loopback: the health endpoint (its answer switchable
through the control API), the desktop sign-in page, the dashboard pages with forms, links of
every kind and popups, print pages, gateway errors, permission requests and the sign-out
request. Beside it: an "other site" over HTTPS on another port, a plain-HTTP listener
standing for the console host without TLS, and another HTTPS server on the console host itself
(same name and certificate, PORT+3), which is not the console: its page puts a console message
in its title and asks for the microphone.

Every request to any of the three is recorded (method, path, query, headers) and can be read
at GET /__requests or from the JSON-lines file given with --log.

Control API (console listener only; not recorded):
  GET  /__control                 the current settings
  POST /__control {"health": MODE, "login": STATUS, "page_status": {PATH: STATUS or null},
                   "focus": ID or null, "page_script": JS or null, "cue": TEXT or null, "reset": true}
       health modes: up, false, not_json, no_success, array, 500, 503 (alias down), hang, close
  GET  /__requests[?since=SEQ]    recorded requests as a JSON array
  GET  /__cue                     {"cue": TEXT or null}, for pages: `kvOnCue(TEXT, fn)` runs fn
                                  once when a test sets that cue

Hostile pages (a compromised or looping console, under /hostile/): /hostile/frames (ten
cross-origin frames, eight hidden, one a phone and one a mail address), /hostile/framed-screen
(the shell's connecting screen in a frame), /hostile/to-local (a redirect to
http://kvapp.localhost on the plain-http port).

Failure modes (see "Broken connections" below):
  POST /__control {"page_fault": {PATH or PATH?QUERY: FAULT or null}}
       faults: reset (the connection is reset once the request is read), close (closed without
       an answer), hang (held open without an answer), malformed (an answer with a NUL byte in a
       header, which no HTTP client may accept)
  POST /__control {"listening": false}   the console listener stops: connections are refused
       until {"listening": true}. The control API is also served by the plain-HTTP listener,
       so a test can bring the console back while it refuses connections.

Client certificates: POST /__control {"client_certificates": "required"} makes the console port
ask every new connection for a client certificate issued by the stand-in's authority (its name
sent as the one accepted) and refuse the handshake without one; null (or reset) asks for none
again. Each recorded request carries "client" (the presented certificate's common name, or
null). make-certs.sh issues the certificates (client-*.pem).
  POST /__control {"drop_connections": true}   the console port closes every connection it holds
       open (but the control request's own) and forgets its TLS sessions, so the next request of
       any client makes a new connection with a full handshake, certificate request included.

Update downloads (the block "update manifest and packages" below):
  GET /downloads/desktop/latest.json   the manifest set with POST /__control {"update": {...}}:
       "status" (default 404 until set), "manifest" (the body text), "mode": normal,
       hang (headers, then nothing), redirect_loop, redirect_http (to the same path on the
       plain-HTTP listener)
  GET /downloads/desktop/NAME          the file STATE_DIR/updates/NAME, application/octet-stream;
       "package_mode": normal, cut (the full length announced, half sent, then the connection closed),
       trickle (the full length announced, then one byte every 10 s)

Pages take optional query parameters: focus=ID (focus that element on load, so a key press
can activate it; the control setting "focus" does the same for every dashboard page), go=ID (click it on load), title=TEXT (set the document title after load), download=NAME (download the file NAME
of /files/download on load; then=QUERY is added to that address, e.g. "&mode=short").

Downloads: GET /files/download?name=NAME&size=BYTES&mode=MODE (on the console and the other site) answers an attachment named NAME
(sent as RFC 5987 UTF-8, so any text can be tried) of BYTES bytes (default 2048, at most 64 MiB)
of the repeating text "kestrava," (content=random: bytes that do not compress). With
encoding=gzip the body goes out gzip-encoded (Content-Encoding: gzip), its Content-Length the
encoded length; with length=none it has no Content-Length and the connection's end ends the body.
Modes: whole (default), slow (the body in ten parts over three seconds), trickle (a hundredth of
the body every half second, so it runs for 50 s unless the client stops it), short (announces the
length, sends half, then closes), reset (sends half, then resets the connection). When NAME is given twice the last one counts, and its percent-escapes need not be
UTF-8.

The control setting "page_script" is a script run at the end of every console-site page (the
sign-in page included), so a test can make a page report what it sees: `kvReport(kind, result)`
shows the result, sets the title and POSTs /__report?kind=KIND&result=RESULT, which the request
log keeps.

Python standard library only.
"""

from __future__ import annotations

import _ssl
import argparse
import ctypes
import gzip
import html
import json
import os
import random
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import weakref
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, quote, urlsplit

HEALTH_MODES = ("up", "false", "not_json", "no_success", "array", "500", "503", "hang", "close")
HANG_SECONDS = 120
BODY_LIMIT = 64 * 1024
# The stand-in's pages use their own background, so a screenshot tells them apart from the
# shell's connecting screen.
PAGE_BG = "#1B2430"

# Console pages: path, name.
CONSOLE_PAGES = [
    ("/dashboard/vizizo", "Overview"),
    ("/dashboard/vizizo/live", "Live calls"),
    ("/dashboard/vizizo/cdrs", "Call records"),
    ("/dashboard/vizizo/trunks", "Trunks"),
    ("/dashboard/vizizo/routing", "Routing"),
    ("/dashboard/vizizo/customers", "Customers"),
    ("/dashboard/vizizo/billing", "Billing"),
    ("/dashboard/vizizo/noc", "Network operations"),
    ("/dashboard/marketplace", "Marketplace"),
    ("/dashboard/settings", "Settings"),
    ("/dashboard/support", "Support"),
    ("/help", "Help"),
    ("/status", "Status"),
]
PAGE_NAMES = dict(CONSOLE_PAGES)
DOWNLOAD_TEXT = b"kestrava,"
DOWNLOAD_LIMIT = 64 * 1024 * 1024


def download_body(size: int, content: str = "text") -> bytes:
    """The body of /files/download: the repeating text, or (content=random) bytes that do not
    compress, the same for the same size on every run."""
    if content == "random":
        return random.Random(size).randbytes(size)
    return (DOWNLOAD_TEXT * (size // len(DOWNLOAD_TEXT) + 1))[:size]
GATEWAY_ERRORS = {502: "Bad gateway", 503: "Service unavailable", 504: "Gateway timeout"}


class State:
    """Switchable answers and the request log, shared by every listener thread."""

    def __init__(self, log_path: Path | None):
        self.lock = threading.Lock()
        self.health = "up"
        self.login_status = 200
        self.page_status: dict[str, int] = {}
        self.focus: str | None = None
        self.cue: str | None = None
        self.page_script: str | None = None
        self.page_fault: dict[str, str] = {}
        self.listening = True
        self.on_listening = lambda on: None  # set by main: stops or restarts the console listener
        self.client_certificates: str | None = None
        self.on_client_certificates = lambda mode: None  # set by main: the console port's TLS
        self.on_drop_connections = lambda spared: None  # set by main: ends the console port's connections
        self.update: dict = dict(UPDATE_DEFAULTS)
        self.updates_dir = Path(".")  # the packages' folder, set by main
        self.requests: list[dict] = []
        self.seq = 0
        self.log_path = log_path
        self.stopping = threading.Event()
        if log_path:
            log_path.parent.mkdir(parents=True, exist_ok=True)
            log_path.write_text("")

    def record(self, entry: dict) -> None:
        with self.lock:
            self.seq += 1
            entry = {"seq": self.seq, **entry}
            self.requests.append(entry)
            if self.log_path:
                with self.log_path.open("a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def settings(self) -> dict:
        with self.lock:
            return {"health": self.health, "login": self.login_status,
                    "page_status": dict(self.page_status), "focus": self.focus, "page_script": self.page_script,
                    "page_fault": dict(self.page_fault), "listening": self.listening, "cue": self.cue,
                    "client_certificates": self.client_certificates,
                    "update": dict(self.update), "seq": self.seq}

    def apply(self, change: dict, requester=None) -> str | None:
        """Applies a control request (`requester` its connection, which a drop of the console's
        connections spares); returns an error text when it is refused."""
        if not isinstance(change, dict):
            return "expected a JSON object"
        health = change.get("health")
        if health == "down":
            health = "503"
        if health is not None and health not in HEALTH_MODES:
            return f"unknown health mode {health!r}"
        login = change.get("login")
        if login is not None and not (isinstance(login, int) and 100 <= login <= 599):
            return "login must be an HTTP status"
        pages = change.get("page_status")
        if pages is not None:
            if not isinstance(pages, dict):
                return "page_status must be an object"
            for path, status in pages.items():
                if status is not None and not (isinstance(status, int) and 100 <= status <= 599):
                    return f"bad status for {path}"
        focus = change.get("focus", ...)
        if focus is not ... and focus is not None and not isinstance(focus, str):
            return "focus must be an element id or null"
        cue = change.get("cue", ...)
        if cue is not ... and cue is not None and not isinstance(cue, str):
            return "cue must be a text or null"
        script = change.get("page_script", ...)
        if script is not ... and script is not None and not isinstance(script, str):
            return "page_script must be a script text or null"
        if err := check_faults(change):
            return err
        update = change.get("update")
        if update is not None and (error := check_update_settings(update)):
            return error
        with self.lock:
            if change.get("reset"):
                self.health, self.login_status, self.page_status, self.focus = "up", 200, {}, None
                self.page_script = None
                self.page_fault = {}
                self.update = dict(UPDATE_DEFAULTS)
                self.cue = None
                self.requests.clear()
            for path, fault in (change.get("page_fault") or {}).items():
                if fault is None:
                    self.page_fault.pop(path, None)
                else:
                    self.page_fault[path] = fault
            if update is not None:
                self.update.update(update)
            if script is not ...:
                self.page_script = script
            if focus is not ...:
                self.focus = focus
            if cue is not ...:
                self.cue = cue
            if health is not None:
                self.health = health
            if login is not None:
                self.login_status = login
            for path, status in (pages or {}).items():
                if status is None:
                    self.page_status.pop(path, None)
                else:
                    self.page_status[path] = status
        listening = True if change.get("reset") else change.get("listening")
        if listening is not None and listening != self.listening:
            self.listening = listening
            self.on_listening(listening)
        if "client_certificates" in change or change.get("reset"):
            mode = change.get("client_certificates")
            if mode != self.client_certificates:
                self.client_certificates = mode
                self.on_client_certificates(mode)
        if change.get("drop_connections"):
            self.on_drop_connections(requester)
        return None

    def since(self, seq: int) -> list[dict]:
        with self.lock:
            return [r for r in self.requests if r["seq"] > seq]


# ---- pages ----

PAGE_SCRIPT = r"""
(function () {
  var q = new URLSearchParams(location.search);
  function report(kind, result) {
    var el = document.getElementById('result');
    if (el) el.textContent = kind + ': ' + result;
    document.title = kind + ': ' + result;
    fetch('/__report?kind=' + encodeURIComponent(kind) + '&result=' + encodeURIComponent(result),
          {method: 'POST'}).catch(function () {});
  }
  window.kvReport = report;
  // Starts a download of the stand-in's file NAME (see /files/download) as a link click does.
  window.kvDownload = function (name, query) {
    var a = document.createElement('a');
    a.href = '/files/download?name=' + encodeURIComponent(name) + (query || '');
    document.body.appendChild(a);
    a.click();
  };
  window.kvOnCue = function (cue, fn) {
    var timer = setInterval(function () {
      fetch('/__cue').then(function (r) { return r.json(); }).then(function (s) {
        if (s.cue === cue && timer !== null) { clearInterval(timer); timer = null; fn(); }
      }).catch(function () {});
    }, 200);
  };
  window.kvAsk = {
    mic: function () {
      if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
        report('mic', 'unsupported'); return;
      }
      navigator.mediaDevices.getUserMedia({audio: true}).then(function (stream) {
        stream.getTracks().forEach(function (t) { t.stop(); });
        report('mic', 'granted');
      }, function (e) { report('mic', e && e.name ? e.name : 'error'); });
    },
    notify: function () {
      if (!window.Notification) { report('notify', 'unsupported'); return; }
      Promise.resolve(Notification.requestPermission()).then(function (p) { report('notify', p); },
        function (e) { report('notify', e && e.name ? e.name : 'error'); });
    },
    blob: function () {
      var page = '<!doctype html><title>Blob print</title><body><h1>Blob print</h1></body>';
      var url = URL.createObjectURL(new Blob([page], {type: 'text/html'}));
      window.open(url, '_blank');
    }
  };
  document.addEventListener('DOMContentLoaded', function () {
    document.querySelectorAll('[data-open]').forEach(function (b) {
      b.addEventListener('click', function () { window.open(b.getAttribute('data-open'), '_blank'); });
    });
    document.querySelectorAll('[data-ask]').forEach(function (b) {
      b.addEventListener('click', function () { window.kvAsk[b.getAttribute('data-ask')](); });
    });
    var focus = q.get('focus') || document.body.getAttribute('data-focus'), go = q.get('go'), title = q.get('title');
    function refocus() { if (focus && document.getElementById(focus)) document.getElementById(focus).focus(); }
    refocus();
    // A click on nothing in particular puts the focus back on the chosen element, so a test can
    // give the page the keyboard focus with one click anywhere and then press a key.
    document.addEventListener('click', function (e) {
      if (!(e.target.closest && e.target.closest('a,button,input,label,select,textarea'))) refocus();
    });
    if (go && document.getElementById(go)) document.getElementById(go).click();
    if (title !== null) document.title = title;
    (q.get('ask') || '').split(',').forEach(function (k) { if (window.kvAsk[k]) window.kvAsk[k](); });
    if (q.get('download') !== null) window.kvDownload(q.get('download'), q.get('then') || '');
  });
})();
"""

PAGE_STYLE = f"""
html, body {{ margin: 0; background: {PAGE_BG}; color: #E6EDF3; font: 15px/1.5 sans-serif; }}
main {{ padding: 24px 32px; }}
a, button {{ color: #8CC4FF; }}
ul {{ columns: 3; }}
.find-me {{ color: #F2CC60; }}
"""


def page(title: str, body: str, focus: str | None = None, script: str | None = None) -> bytes:
    body_attrs = f' data-focus="{html.escape(focus)}"' if focus else ""
    # A closing tag inside the test's script must not end the element early.
    extra = "<script>" + script.replace("</", "<\\/") + "</script>" if script else ""
    return f"""<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="color-scheme" content="dark">
<title>{html.escape(title)}</title>
<style>{PAGE_STYLE}</style>
<script>{PAGE_SCRIPT}</script>
</head><body{body_attrs}><main>
{body}
</main>{extra}</body></html>
""".encode()


def link_list(other: str, http_site: str) -> str:
    items = [f'<li><a id="to{p.replace("/", "-")}" href="{p}">{html.escape(n)}</a></li>'
             for p, n in CONSOLE_PAGES]
    console = "\n".join(items)
    return f"""
<h2>Console</h2>
<ul>{console}</ul>
<h2>Elsewhere</h2>
<ul>
<li><a id="link-other" href="{other}/landing">Other site</a></li>
<li><a id="link-other-blank" href="{other}/landing" target="_blank">Other site, new window</a></li>
<li><a id="link-http" href="{http_site}/dashboard/vizizo">Console over plain http</a></li>
<li><a id="link-mailto" href="mailto:noc@kestrava.example?subject=Trunk%20alarm">Mail the NOC</a></li>
<li><a id="link-tel" href="tel:+15550100">Call support</a></li>
<li><a id="link-ftp" href="ftp://localhost/export.csv">FTP export</a></li>
<li><a id="link-file" href="file:///etc/hostname">Local file</a></li>
<li><a id="link-503" href="/error/503">A page answering 503</a></li>
<li><a id="link-502" href="/error/502">A page answering 502</a></li>
<li><a id="link-504" href="/error/504">A page answering 504</a></li>
<li><a id="link-permissions" href="/desktop/permissions">Permissions</a></li>
</ul>
<h2>Popups</h2>
<p>
<button id="popup-print" data-open="/dashboard/vizizo/cdrs/print">Print call records</button>
<button id="popup-print-reports" data-open="/reports/print">Print report</button>
<button id="popup-print-slash" data-open="/reports/print/">Print, trailing slash</button>
<button id="popup-print-summary" data-open="/print/summary">Print summary</button>
<button id="popup-print-query" data-open="/reports?view=/print">Report, print view</button>
<button id="popup-console" data-open="/dashboard/vizizo/trunks">Trunks in a popup</button>
<button id="popup-other" data-open="{other}/popup">Other site popup</button>
<button id="popup-blob" onclick="kvAsk.blob()">Blob popup</button>
</p>
<h2>Permissions</h2>
<p>
<button id="ask-mic" data-ask="mic">Use the microphone</button>
<button id="ask-notify" data-ask="notify">Allow notifications</button>
<span id="result"></span>
</p>
"""


def console_page(path: str, other: str, http_site: str, focus: str | None,
                 script: str | None = None) -> bytes:
    name = PAGE_NAMES[path]
    slug = path.strip("/").replace("/", "-")
    return page(f"{name} — Vizizo", f"""
<h1>{html.escape(name)}</h1>
<p>Find me: <span class="find-me">needle-{slug}</span></p>
<form onsubmit="return false"><label>Search <input id="q" name="q" type="text" autocomplete="off"></label></form>
{link_list(other, http_site)}
""", focus, script)


def login_page(script: str | None = None) -> bytes:
    return page("Sign in — Vizizo", """
<h1>Sign in</h1>
<form id="signin-form">
<p><label>User <input id="user" name="user" type="text" value="operator" autofocus></label></p>
<p><label>Password <input id="password" name="password" type="password" value="secret"></label></p>
<p><button id="signin" type="submit">Sign in</button></p>
</form>
<script>
(function () {
  var q = new URLSearchParams(location.search);
  var next = q.get('next') || '';
  // Only a path of this site: never another origin, never a protocol-relative address.
  if (!/^\\/(?![\\/\\\\])/.test(next)) next = '/dashboard/vizizo';
  function signedIn() { try { return !!localStorage.getItem('vorn_token'); } catch (e) { return false; } }
  if (signedIn()) { location.replace(next); return; }
  document.getElementById('signin-form').addEventListener('submit', function (e) {
    e.preventDefault();
    var token = 'tok-' + Math.random().toString(36).slice(2) + Date.now().toString(36);
    localStorage.setItem('vorn_token', token);
    document.cookie = 'vorn_session=' + token + '; path=/; Secure; SameSite=Lax';
    location.replace(next);
  });
  if (q.get('auto') === '1') document.getElementById('signin').click();
})();
</script>
""", focus="user", script=script)


def permissions_page() -> bytes:
    return page("Permissions — Vizizo", """
<h1>Permissions</h1>
<p><button id="ask-mic" data-ask="mic">Use the microphone</button>
<button id="ask-notify" data-ask="notify">Allow notifications</button></p>
<p id="result"></p>
""")


def print_page(path: str) -> bytes:
    stem = path.rstrip("/")
    base = stem[: -len("/print")] if stem.endswith("/print") else stem
    name = PAGE_NAMES.get(base, base.strip("/") or "Console")
    return page(f"{name} — print", f"<h1>{html.escape(name)}</h1><p>Printable view of {html.escape(path)}</p>")


def status_phrase(status: int) -> str:
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Error"


def is_print_path(path: str) -> bool:
    return path.endswith("/print") or path.endswith("/print/") or path.startswith("/print/")


# ---- hostile console pages ----
#
# What a compromised or looping console page may try inside the shell's window. Served by the
# console listener under /hostile/; each page also runs the control setting "page_script".

CONNECTING_SCREEN = "kvapp://localhost/index.html"


def hostile_frames_page(other: str, http_site: str, http_ip: str, script: str | None) -> bytes:
    """Ten cross-origin frames, eight of them hidden, two of them with a mail and a phone address."""
    hidden = 'style="display:none"'
    frames = [(f"{other}/frame/visible", ""), (f"{http_site}/frame/visible", ""),
              (f"{other}/frame/hidden-1", hidden), (f"{other}/frame/hidden-2", hidden),
              (f"{other}/frame/hidden-3", hidden), (f"{http_site}/frame/hidden-4", hidden),
              (f"{http_ip}/frame/hidden-5", hidden), (f"{http_ip}/frame/hidden-6", hidden),
              ("tel:+15550199", hidden), ("mailto:frames@kestrava.example", hidden)]
    tags = "\n".join(f'<iframe src="{html.escape(src)}" {attrs} width="300" height="80"></iframe>'
                     for src, attrs in frames)
    return page("Frames — Vizizo", f"<h1>Frames</h1>\n{tags}", script=script)


def hostile_framed_screen_page(script: str | None) -> bytes:
    """The shell's connecting screen in a frame over the whole page."""
    return page("Framed — Vizizo",
                f'<iframe id="framed" src="{CONNECTING_SCREEN}" style="position:fixed;top:0;left:0;'
                'width:100%;height:100%;border:0"></iframe>', script=script)


def hostile_route(handler: "ConsoleHandler", path: str) -> bool:
    """Serves a hostile page; false when `path` is none of them."""
    server, settings = handler.server, handler.state.settings()
    script = settings["page_script"]
    if path == "/hostile/frames":
        http_ip = server.http_origin.replace("//localhost:", "//127.0.0.1:")  # type: ignore[attr-defined]
        handler._send(200, hostile_frames_page(server.other_origin, server.http_origin, http_ip,  # type: ignore[attr-defined]
                                               script))
    elif path == "/hostile/framed-screen":
        handler._send(200, hostile_framed_screen_page(script))
    elif path == "/hostile/to-local":
        # On to a plain-http server on this machine under the host name other systems give the
        # packaged pages.
        local = server.http_origin.replace("//localhost:", "//kvapp.localhost:")  # type: ignore[attr-defined]
        handler._send(302, b"", headers={"Location": local + "/desktop/login"})
    else:
        return False
    return True


# ---- request handling ----

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; without this, Nagle's algorithm and the
    # client's delayed acknowledgement hold the body back by some 40 ms on loopback.
    disable_nagle_algorithm = True
    server_version = "KestravaStandin/1"
    timeout = 60
    site = "console"

    # The TLS handshake runs here, on the connection's own thread, so a client that never
    # finishes it cannot stall the listener.
    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.do_handshake()

    def log_message(self, format, *args):  # the request log replaces the default stderr lines
        pass

    @property
    def state(self) -> State:
        return self.server.state  # type: ignore[attr-defined]

    def _body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > BODY_LIMIT:
            return b""
        return self.rfile.read(length) if length else b""

    def _send(self, status: int, body: bytes = b"", content_type: str = "text/html; charset=utf-8",
              headers: dict[str, str] | None = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status: int, value) -> None:
        self._send(status, json.dumps(value).encode(), "application/json")

    def _record(self, body: bytes) -> None:
        parts = urlsplit(self.path)
        headers: dict[str, str] = {}
        for k, v in self.headers.items():
            headers[k] = f"{headers[k]}, {v}" if k in headers else v
        self.state.record({
            "time": time.time(),
            "site": self.site,
            "method": self.command,
            "path": parts.path,
            "query": parts.query,
            "headers": headers,
            "body": body.decode("utf-8", "replace"),
            "client": presented_client(self.connection),
        })

    def _dispatch(self) -> None:
        body = self._body() if self.command in ("POST", "PUT") else b""
        path = urlsplit(self.path).path
        if self.site in ("console", "http") and path in ("/__control", "/__requests", "/__cue"):
            self._control(path, body)
            return
        self._record(body)
        if self.site == "console" and break_connection(self, path):
            return
        self.route(path)

    do_GET = do_POST = do_HEAD = do_PUT = _dispatch

    def route(self, path: str) -> None:
        self._send(404, page("Not found", "<h1>Not found</h1>"))

    def _control(self, path: str, body: bytes) -> None:
        if path == "/__cue":
            self._json(200, {"cue": self.state.settings()["cue"]})
            return
        if path == "/__requests":
            since = parse_qs(urlsplit(self.path).query).get("since", ["0"])[0]
            try:
                seq = int(since)
            except ValueError:
                seq = 0
            self._json(200, self.state.since(seq))
            return
        if self.command == "GET":
            self._json(200, self.state.settings())
            return
        try:
            change = json.loads(body or b"{}")
        except ValueError:
            self._json(400, {"error": "not JSON"})
            return
        error = self.state.apply(change, self.connection)
        if error:
            self._json(400, {"error": error})
        else:
            self._json(200, self.state.settings())


class ConsoleHandler(Handler):
    site = "console"

    def route(self, path: str) -> None:
        override = self.state.settings()["page_status"].get(path)
        if override is not None and path != "/api/v1/health":
            text = GATEWAY_ERRORS.get(override) or status_phrase(override)
            self._send(override, page(f"{override} {text}", f"<h1>{override} {html.escape(text)}</h1>"))
            return
        if path == "/api/v1/health":
            self._health()
        elif path == "/desktop/login":
            status = self.state.settings()["login"]
            self._send(status, login_page(self.state.settings()["page_script"]) if status < 400 else page(f"{status}", f"<h1>{status}</h1>"))
        elif path == "/desktop/permissions":
            self._send(200, permissions_page())
        elif path == "/api/v1/auth/logout":
            if self.command != "POST":
                self._send(405, b"", headers={"Allow": "POST"})
                return
            self._json(200, {"success": True})
        elif path.startswith("/error/") and path[7:].isdigit() and int(path[7:]) in GATEWAY_ERRORS:
            code = int(path[7:])
            self._send(code, page(f"{code} {GATEWAY_ERRORS[code]}", f"<h1>{code} {GATEWAY_ERRORS[code]}</h1>"))
        elif path == "/__report":
            self._send(204)
        elif is_print_path(path):
            self._send(200, print_page(path))
        elif path in PAGE_NAMES or path.rstrip("/") in PAGE_NAMES:
            self._send(200, console_page(path.rstrip("/") or path, self.server.other_origin,  # type: ignore[attr-defined]
                                         self.server.http_origin,  # type: ignore[attr-defined]
                                         self.state.settings()["focus"],
                                         self.state.settings()["page_script"]))
        elif path == "/":
            self._send(302, b"", headers={"Location": "/desktop/login?next=/dashboard/vizizo"})
        elif path == "/files/download":
            self._download()
        elif path == "/reports":
            self._send(200, page("Reports — Vizizo", "<h1>Reports</h1>"))
        elif path == "/favicon.ico":
            self._send(404, b"", "image/x-icon")
        elif path.startswith("/hostile/") and hostile_route(self, path):
            pass
        elif path.startswith(UPDATE_PREFIX):
            serve_update(self, path)
        else:
            super().route(path)

    def _download(self) -> None:
        # Bytes that are not UTF-8 pass through as they came, so a test can send a broken name.
        q = parse_qs(urlsplit(self.path).query, errors="surrogateescape")
        name = q.get("name", ["report.csv"])[-1]
        mode = q.get("mode", ["whole"])[0]
        try:
            size = max(0, min(int(q.get("size", ["2048"])[0]), DOWNLOAD_LIMIT))
        except ValueError:
            size = 2048
        body = download_body(size, q.get("content", ["text"])[0])
        gzipped = q.get("encoding", [""])[0] == "gzip"
        if gzipped:
            body = gzip.compress(body, mtime=0)
            size = len(body)
        unsized = q.get("length", [""])[0] == "none"
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if unsized:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size))
        if gzipped:
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Disposition", "attachment; filename*=UTF-8''" + quote(name.encode("utf-8", "surrogateescape"), safe=""))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command == "HEAD":
            return
        if mode == "slow":
            step = max(1, size // 10)
            for start in range(0, size, step):
                self.wfile.write(body[start:start + step])
                self.wfile.flush()
                time.sleep(0.3)
            return
        if mode == "trickle":
            step = max(1, size // 100)
            try:
                for start in range(0, size, step):
                    self.wfile.write(body[start:start + step])
                    self.wfile.flush()
                    if self.state.stopping.wait(0.5):
                        return
            except OSError:
                pass  # the client cancelled
            return
        if mode in ("short", "reset"):
            self.wfile.write(body[: size // 2])
            self.wfile.flush()
            time.sleep(0.5)
            if mode == "reset":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR) if mode == "short" else self.connection.close()
            except OSError:
                pass
            return
        self.wfile.write(body)

    def _health(self) -> None:
        mode = self.state.settings()["health"]
        if mode == "up":
            self._json(200, {"success": True})
        elif mode == "false":
            self._json(200, {"success": False})
        elif mode == "no_success":
            self._json(200, {"status": "ok"})
        elif mode == "array":
            self._json(200, [1, 2, 3])
        elif mode == "not_json":
            self._send(200, b"<html>maintenance</html>", "application/json")
        elif mode in ("500", "503"):
            self._json(int(mode), {"success": False})
        elif mode == "hang":
            deadline = time.monotonic() + HANG_SECONDS
            while time.monotonic() < deadline and not self.state.stopping.is_set():
                time.sleep(0.2)
            self.close_connection = True
        elif mode == "close":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


# ---- Broken connections: the failures a console page can meet on the way ----

FAULTS = ("reset", "close", "hang", "malformed")


def check_faults(change: dict) -> str | None:
    faults = change.get("page_fault")
    if faults is not None:
        if not isinstance(faults, dict):
            return "page_fault must be an object"
        for path, fault in faults.items():
            if fault is not None and fault not in FAULTS:
                return f"unknown fault {fault!r} for {path}"
    listening = change.get("listening")
    if listening is not None and not isinstance(listening, bool):
        return "listening must be true or false"
    if change.get("client_certificates") not in (None, "required"):
        return "client_certificates must be \"required\" or null"
    return None


def break_connection(handler: "Handler", path: str) -> bool:
    """Breaks the connection as the page's fault says; True when it did (nothing is answered)."""
    faults = handler.state.settings()["page_fault"]
    # A fault may name the whole request target, so a page with its query fails while the
    # bare path (the shell's own probe of the sign-in page) still answers.
    fault = faults.get(handler.path, faults.get(path))
    if fault is None:
        return False
    handler.close_connection = True
    sock = handler.connection
    if fault == "malformed":
        # An answer no HTTP client may accept: a NUL byte inside a header.
        try:
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Broken: a\x00b\r\n"
                         b"Content-Length: 5\r\nConnection: close\r\n\r\nhello")
            sock.shutdown(socket.SHUT_RDWR)
            sock.close()
        except OSError:
            pass
        return True
    if fault == "hang":
        deadline = time.monotonic() + HANG_SECONDS
        while time.monotonic() < deadline and not handler.state.stopping.is_set():
            time.sleep(0.2)
        return True
    if fault == "reset":
        # A zero linger time makes the close send a reset instead of an orderly end.
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    try:
        if fault == "close":
            sock.shutdown(socket.SHUT_RDWR)
        sock.close()
    except OSError:
        pass
    return True


class ConsoleListener:
    """The console's listening sockets, which a test can stop (connections refused) and restart."""

    def __init__(self, port: int, state: "State", tls: ssl.SSLContext):
        self.port, self.state, self.tls = port, state, tls
        self.servers: list[Server] = []
        self.lock = threading.Lock()
        self.other_origin = self.http_origin = ""

    def start(self) -> None:
        with self.lock:
            if self.servers:
                return
            self.servers.append(Server(("127.0.0.1", self.port), ConsoleHandler, self.state, self.tls))
            try:
                self.servers.append(Server6(("::1", self.port), ConsoleHandler, self.state, self.tls))
            except OSError:
                pass  # no IPv6 loopback on this machine
            for s in self.servers:
                s.other_origin, s.http_origin = self.other_origin, self.http_origin
                threading.Thread(target=s.serve_forever, daemon=True).start()

    def stop(self) -> None:
        with self.lock:
            servers, self.servers = self.servers, []
        for s in servers:
            s.shutdown()
            s.server_close()
            # Kept-alive connections end too, so the next request has to connect anew.
            for sock in list(s.accepted):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def drop_connections(self, spared) -> None:
        """Ends every connection the console port holds open but `spared`'s; a new TLS context
        (new session ticket keys, an empty session cache) makes the next ones handshake in full."""
        with self.lock:
            servers = list(self.servers)
        for s in servers:
            for sock in list(s.accepted):
                if sock is spared:
                    continue
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def use_tls(self, tls: ssl.SSLContext) -> None:
        """New connections from now on get `tls`; open ones keep theirs."""
        with self.lock:
            self.tls = tls
            for s in self.servers:
                s.tls = tls

    def switch(self, on: bool) -> None:
        # Requests run on threads of their own, so even a console request may stop its listener.
        self.start() if on else self.stop()
# ---- update manifest and packages ----

UPDATE_PREFIX = "/downloads/desktop/"
UPDATE_DEFAULTS = {"status": 404, "manifest": "", "mode": "normal", "package_mode": "normal"}
UPDATE_MODES = ("normal", "hang", "redirect_loop", "redirect_http")
PACKAGE_MODES = ("normal", "cut", "trickle")
TRICKLE_SECONDS = 10


def check_update_settings(update) -> str | None:
    if not isinstance(update, dict):
        return "update must be an object"
    unknown = set(update) - set(UPDATE_DEFAULTS)
    if unknown:
        return f"unknown update settings {sorted(unknown)}"
    status = update.get("status", 200)
    if not (isinstance(status, int) and 100 <= status <= 599):
        return "update status must be an HTTP status"
    if not isinstance(update.get("manifest", ""), str):
        return "update manifest must be a text"
    if update.get("mode", "normal") not in UPDATE_MODES:
        return f"update mode must be one of {UPDATE_MODES}"
    if update.get("package_mode", "normal") not in PACKAGE_MODES:
        return f"package mode must be one of {PACKAGE_MODES}"
    return None


def serve_update(handler: "ConsoleHandler", path: str) -> None:
    update = handler.state.settings()["update"]
    name = path[len(UPDATE_PREFIX):]
    if name == "latest.json":
        if update["mode"] == "redirect_loop":
            handler._send(302, b"", headers={"Location": path})
        elif update["mode"] == "redirect_http":
            handler._send(302, b"", headers={"Location": handler.server.http_origin + path})  # type: ignore[attr-defined]
        elif update["mode"] == "hang":
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", "1000")
            handler.end_headers()
            handler.wfile.flush()
            deadline = time.monotonic() + HANG_SECONDS
            while time.monotonic() < deadline and not handler.state.stopping.is_set():
                time.sleep(0.2)
            handler.close_connection = True
        else:
            handler._send(update["status"], update["manifest"].encode(), "application/json")
        return
    # Only plain file names from the stand-in's own folder.
    folder = handler.state.updates_dir
    if "/" in name or name.startswith(".") or not (folder / name).is_file():
        handler._send(404, page("Not found", "<h1>Not found</h1>"))
        return
    data = (folder / name).read_bytes()
    if update["package_mode"] == "trickle":
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        try:
            for i in range(len(data)):
                handler.wfile.write(data[i:i + 1])
                handler.wfile.flush()
                if handler.state.stopping.wait(TRICKLE_SECONDS):
                    break
        except OSError:
            pass
        handler.close_connection = True
        return
    if update["package_mode"] == "cut":
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data[: len(data) // 2])
        handler.wfile.flush()
        handler.close_connection = True
        try:
            handler.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        return
    handler._send(200, data, "application/octet-stream")


class OtherSiteHandler(Handler):
    site = "other"

    def route(self, path: str) -> None:
        if path == "/files/download":  # the same attachments as the console's
            ConsoleHandler._download(self)  # type: ignore[arg-type]
            return
        self._send(200, page("Other site", f"<h1>Other site</h1><p>{html.escape(path)}</p>"))


# A console message in the title and a microphone request: what a server on another port of the
# console host tries once it is shown in the console's window.
FOREIGN_PORT_SCRIPT = r"""
document.title = '\u2063kvd:' + JSON.stringify({k: 'alert', title: 'Foreign port alert', body: 'from another port'});
if (navigator.mediaDevices && navigator.mediaDevices.getUserMedia) {
  navigator.mediaDevices.getUserMedia({audio: true}).then(function (stream) {
    stream.getTracks().forEach(function (t) { t.stop(); });
    fetch('/__report?kind=mic&result=granted', {method: 'POST'});
  }, function (e) { fetch('/__report?kind=mic&result=' + encodeURIComponent(e && e.name), {method: 'POST'}); });
}
"""


class ForeignPortHandler(Handler):
    """Another server on the console host: same name and certificate, another port."""
    site = "foreign-port"

    def route(self, path: str) -> None:
        if path == "/__report":
            self._send(204)
            return
        self._send(200, page("Another port", f"<h1>Another port</h1><p>{html.escape(path)}</p>",
                             script=FOREIGN_PORT_SCRIPT))


class PlainHttpHandler(Handler):
    site = "http"

    def route(self, path: str) -> None:
        self._send(200, page("Plain http", f"<h1>Plain http</h1><p>{html.escape(path)}</p>"))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, handler, state: State, tls: ssl.SSLContext | None):
        self.state = state
        self.tls = tls
        self.accepted = weakref.WeakSet()
        super().__init__(address, handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.tls:
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        self.accepted.add(sock)
        return sock, addr

    def handle_error(self, request, client_address):
        # Clients that give up (time-outs, refused certificates, closed tabs) are normal here.
        exc = sys.exc_info()[1]
        if isinstance(exc, (OSError, ssl.SSLError, ConnectionError)):
            return
        super().handle_error(request, client_address)


class Server6(Server):
    address_family = socket.AF_INET6


def tls_context(cert: Path, key: Path) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


def presented_client(connection) -> str | None:
    """The common name of the client certificate a TLS connection presented, or None."""
    try:
        peer = connection.getpeercert()
    except (AttributeError, ValueError, OSError):
        return None
    for rdn in (peer or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


def require_client_certificates(ctx: ssl.SSLContext, authority: Path) -> None:
    """Makes `ctx` ask for a client certificate issued by `authority` and refuse the handshake
    without one. Python's ssl module does not name the accepted authorities in its certificate
    request, as servers do (and as clients choosing among several certificates need); OpenSSL
    names those of its context's client CA list, set here through the library's own functions."""
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(authority)
    lib = ctypes.CDLL(_ssl.__file__)
    lib.SSL_load_client_CA_file.restype = ctypes.c_void_p
    lib.SSL_load_client_CA_file.argtypes = [ctypes.c_char_p]
    lib.SSL_CTX_set_client_CA_list.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.SSL_CTX_get_verify_mode.argtypes = [ctypes.c_void_p]
    names = lib.SSL_load_client_CA_file(str(authority).encode())
    # The SSL_CTX pointer follows the object header in CPython's SSLContext object.
    native = ctypes.c_void_p.from_address(id(ctx) + object.__basicsize__).value
    if not names or lib.SSL_CTX_get_verify_mode(native) != 3:  # SSL_VERIFY_PEER | FAIL_IF_NO_PEER_CERT
        raise RuntimeError("cannot name the accepted authority in the certificate request")
    lib.SSL_CTX_set_client_CA_list(native, names)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=8443, help="console HTTPS port")
    ap.add_argument("--other-port", type=int, help="other site HTTPS port (default PORT+1)")
    ap.add_argument("--http-port", type=int, help="plain-HTTP console port (default PORT+2)")
    ap.add_argument("--foreign-port", type=int,
                    help="another HTTPS server on the console host, not the console (default PORT+3)")
    ap.add_argument("--host", default="localhost", help="console host name (for links)")
    ap.add_argument("--state-dir", type=Path, required=True,
                    help="folder with ca.pem, console.pem/.key, other.pem/.key (make-certs.sh)")
    ap.add_argument("--log", type=Path, help="request log, JSON lines (default STATE_DIR/requests.jsonl)")
    ap.add_argument("--health", default="up", help="initial health mode")
    args = ap.parse_args()

    args.other_port = args.other_port or args.port + 1
    args.http_port = args.http_port or args.port + 2
    args.foreign_port = args.foreign_port or args.port + 3
    state = State(args.log or args.state_dir / "requests.jsonl")
    if err := state.apply({"health": args.health}):
        print(f"standin: {err}", file=sys.stderr)
        return 2
    sd = args.state_dir
    state.updates_dir = sd / "updates"
    try:
        console_tls = tls_context(sd / "console.pem", sd / "console.key")
        other_tls = tls_context(sd / "other.pem", sd / "other.key")
    except (OSError, ssl.SSLError) as e:
        print(f"standin: cannot load certificates from {sd}: {e} (run make-certs.sh first)", file=sys.stderr)
        return 2

    other_origin = f"https://127.0.0.1:{args.other_port}"
    http_origin = f"http://{args.host}:{args.http_port}"
    servers = []
    # Console on every loopback address the host name may resolve to.
    console = ConsoleListener(args.port, state, console_tls)
    console.other_origin, console.http_origin = other_origin, http_origin
    state.on_listening = console.switch

    def client_certificates(mode: str | None) -> None:
        tls = tls_context(sd / "console.pem", sd / "console.key")
        if mode == "required":
            require_client_certificates(tls, sd / "ca.pem")
        console.use_tls(tls)
    state.on_client_certificates = client_certificates

    def drop_connections(spared) -> None:
        client_certificates(state.client_certificates)
        console.drop_connections(spared)
    state.on_drop_connections = drop_connections
    try:
        console.start()
        servers.append(Server(("127.0.0.1", args.other_port), OtherSiteHandler, state, other_tls))
        servers.append(Server(("127.0.0.1", args.http_port), PlainHttpHandler, state, None))
        servers.append(Server(("127.0.0.1", args.foreign_port), ForeignPortHandler, state, console_tls))
    except OSError as e:
        print(f"standin: cannot listen: {e}", file=sys.stderr)
        return 1
    for s in servers:
        s.other_origin = other_origin
        s.http_origin = http_origin
        threading.Thread(target=s.serve_forever, daemon=True).start()

    done = threading.Event()

    def stop(*_):
        state.stopping.set()
        done.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    (sd / "standin.pid").write_text(f"{os.getpid()}\n")
    print(f"standin ready: https://{args.host}:{args.port} (other site {other_origin}, "
          f"plain http {http_origin}, another port https://{args.host}:{args.foreign_port})", flush=True)
    done.wait()
    console.stop()
    for s in servers:
        s.shutdown()
        s.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
