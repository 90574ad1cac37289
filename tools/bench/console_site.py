"""The console site the benchmark measures against: a local HTTPS server with a realistic
sign-in page (HTML, a style sheet and a script of tens of KB together), the health endpoint the
shell probes, a static overview page and a chain of same-origin pages, each page reporting its
load event with a beacon. Every request and beacon is time-stamped on the benchmark's own
monotonic clock, so spawn and arrival are read from one clock.

The mode, set before each run, decides what the sign-in page does after its load:
  start  nothing (the start-up figures);
  idle   goes on to the overview page once, which then stays still (no focused field);
  nav    after 3 s walks through NAV pages /console/nav/1 .. /console/nav/NAV, each moving on
         from its load event; the last one reports "done";
  grow   goes on to /console/grow, whose first load holds more and more memory, COUNT MB a
         second (up to 6 GB), reporting "growing" as it starts; a later load of it (the page
         reloaded after its renderer was ended) reports "regrown" and holds nothing;
  busy   goes on to /console/busy: a wallboard of 200 rows, every row's figures changed ten
         times a second;
  shift  walks through COUNT pages /console/shift/1 .. /console/shift/COUNT, paced by the site to
         end SHIFT seconds after the first (each page waits the time the site gives it); every
         fourth page raises a console alert through its title and reports it ("alert N");
         the last one reports "done";
  alerts goes on to /console/alerts, which asks /api/alerts every second, as live pages poll;
         the site makes alert k due COUNT * k seconds after the page's first request, and the
         page raises it (as a console alert, through its title) when a poll finds it.
"""

from __future__ import annotations

import html
import json
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

# The sign-in button's colour: nothing else on any of the three screens has it, so the first
# frame that shows it is the frame with the button.
BUTTON = (0xC2, 0x18, 0x5B)

LANGUAGES = ["en", "de", "fr", "es", "it", "nl", "pl", "pt", "sv", "cs", "da", "fi"]
MESSAGES = [
    "signin.title", "signin.user", "signin.password", "signin.remember", "signin.submit",
    "signin.forgot", "signin.sso", "signin.help", "signin.caps", "signin.empty_user",
    "signin.empty_password", "signin.short_password", "signin.locked", "signin.expired",
    "signin.network", "signin.maintenance", "signin.mfa", "signin.mfa_code", "signin.mfa_resend",
    "signin.mfa_invalid", "signin.region", "signin.language", "signin.privacy", "signin.terms",
    "signin.status", "signin.version", "signin.cookies", "signin.cookies_accept",
    "signin.cookies_reject", "signin.session", "nav.overview", "nav.live", "nav.cdrs",
    "nav.trunks", "nav.routing", "nav.customers", "nav.network", "nav.billing", "nav.reports",
    "nav.settings", "nav.signout", "table.empty", "table.loading", "table.next", "table.prev",
]


def _style_sheet() -> str:
    base = """
:root{--bg:#0E1116;--panel:#161B22;--line:#2A313C;--text:#E6EDF3;--muted:#8B949E;
--accent:#C2185B;--accent-2:#A3154D;--ok:#3FB950;--warn:#D29922;--bad:#F85149;
--radius:8px;--shadow:0 8px 24px rgba(0,0,0,.35);--font:system-ui,-apple-system,"Segoe UI",Roboto,
"Helvetica Neue",Arial,sans-serif}
*,*::before,*::after{box-sizing:border-box}
html,body{margin:0;min-height:100%;background:var(--bg);color:var(--text);font:14px/1.5 var(--font)}
a{color:#8CC4FF;text-decoration:none}a:hover{text-decoration:underline}
.shell{min-height:100vh;display:grid;grid-template-rows:auto 1fr auto}
.top{display:flex;align-items:center;gap:12px;padding:14px 24px;border-bottom:1px solid var(--line)}
.top .brand{font-weight:600;letter-spacing:.01em}.top .grow{flex:1}
.top select{background:var(--panel);color:var(--text);border:1px solid var(--line);border-radius:6px;padding:4px 8px}
.center{display:grid;place-items:center;padding:24px}
.card{width:360px;background:var(--panel);border:1px solid var(--line);border-radius:var(--radius);
box-shadow:var(--shadow);padding:28px}
.card h1{margin:0 0 4px;font-size:20px;font-weight:600}.card p.lead{margin:0 0 20px;color:var(--muted)}
.field{display:flex;flex-direction:column;gap:6px;margin-bottom:14px}
.field label{font-size:13px;color:var(--muted)}
.field input{height:38px;padding:0 12px;border-radius:6px;border:1px solid var(--line);background:#0D1117;
color:var(--text);font:inherit;outline:none;transition:border-color .15s,box-shadow .15s}
.field input:focus{border-color:#388BFD;box-shadow:0 0 0 3px rgba(56,139,253,.25)}
.field .hint{font-size:12px;color:var(--muted);min-height:1.2em}.field.invalid input{border-color:var(--bad)}
.field.invalid .hint{color:var(--bad)}
.row{display:flex;align-items:center;justify-content:space-between;margin:6px 0 18px;font-size:13px}
.check{display:flex;align-items:center;gap:8px;color:var(--muted)}
#signin{display:block;width:100%;height:44px;border:0;border-radius:6px;background:rgb(194,24,91);color:#fff;
font:600 15px var(--font);cursor:pointer}
#signin:disabled{opacity:.6;cursor:progress}
.meter{height:4px;border-radius:2px;background:var(--line);overflow:hidden;margin-top:6px}
.meter>i{display:block;height:100%;width:0;background:var(--ok);transition:width .2s}
.alt{margin-top:18px;text-align:center;color:var(--muted);font-size:13px}
.notice{margin:0 0 16px;padding:10px 12px;border-radius:6px;border:1px solid var(--line);font-size:13px}
.notice.warn{border-color:var(--warn);color:var(--warn)}.notice.bad{border-color:var(--bad);color:var(--bad)}
.foot{display:flex;gap:18px;justify-content:center;padding:16px;color:var(--muted);font-size:12px;
border-top:1px solid var(--line)}
.banner{position:fixed;left:16px;right:16px;bottom:16px;display:none;gap:12px;align-items:center;
padding:12px 16px;background:var(--panel);border:1px solid var(--line);border-radius:var(--radius)}
.banner.show{display:flex}
.layout{display:grid;grid-template-columns:220px 1fr;min-height:100vh}
.side{border-right:1px solid var(--line);padding:16px 0}.side a{display:block;padding:8px 20px;color:var(--text)}
.side a.active{background:#1F242C;border-left:3px solid var(--accent)}
.main{padding:20px 28px}.tiles{display:grid;grid-template-columns:repeat(4,1fr);gap:14px;margin-bottom:20px}
.tile{background:var(--panel);border:1px solid var(--line);border-radius:var(--radius);padding:14px}
.tile b{display:block;font-size:22px}.tile span{color:var(--muted);font-size:12px}
table{width:100%;border-collapse:collapse;font-size:13px}th,td{padding:7px 10px;border-bottom:1px solid var(--line);
text-align:left;white-space:nowrap}th{color:var(--muted);font-weight:500}tr:hover td{background:#1A1F27}
.tag{display:inline-block;padding:0 8px;border-radius:10px;font-size:12px;border:1px solid var(--line)}
.tag.ok{color:var(--ok);border-color:var(--ok)}.tag.warn{color:var(--warn);border-color:var(--warn)}
.tag.bad{color:var(--bad);border-color:var(--bad)}
@media (max-width:900px){.tiles{grid-template-columns:repeat(2,1fr)}.layout{grid-template-columns:1fr}}
@media (prefers-reduced-motion:reduce){*{transition:none!important;animation:none!important}}
"""
    # A design system's utility classes, as the console's own style sheet carries them.
    utilities = []
    scale = [0, 2, 4, 6, 8, 12, 16, 20, 24, 32, 40, 48]
    for i, v in enumerate(scale):
        for p, prop in (("m", "margin"), ("p", "padding")):
            utilities.append(f".{p}-{i}{{{prop}:{v}px}}.{p}t-{i}{{{prop}-top:{v}px}}"
                             f".{p}b-{i}{{{prop}-bottom:{v}px}}.{p}x-{i}{{{prop}-left:{v}px;{prop}-right:{v}px}}"
                             f".{p}y-{i}{{{prop}-top:{v}px;{prop}-bottom:{v}px}}")
    for i in range(1, 13):
        utilities.append(f".col-{i}{{grid-column:span {i}}}.w-{i}{{width:{i * 100 / 12:.4f}%}}"
                         f".order-{i}{{order:{i}}}.z-{i}{{z-index:{i * 10}}}")
    for name, rgb in (("gray", (139, 148, 158)), ("blue", (56, 139, 253)), ("green", (63, 185, 80)),
                      ("amber", (210, 153, 34)), ("red", (248, 81, 73)), ("violet", (163, 113, 247))):
        for step in range(1, 10):
            a = step / 10
            utilities.append(f".text-{name}-{step}{{color:rgba({rgb[0]},{rgb[1]},{rgb[2]},{a:.1f})}}"
                             f".bg-{name}-{step}{{background-color:rgba({rgb[0]},{rgb[1]},{rgb[2]},{a:.1f})}}"
                             f".border-{name}-{step}{{border-color:rgba({rgb[0]},{rgb[1]},{rgb[2]},{a:.1f})}}")
    for w in (400, 500, 600, 700):
        utilities.append(f".fw-{w}{{font-weight:{w}}}")
    for s in (11, 12, 13, 14, 15, 16, 18, 20, 24, 28, 32):
        utilities.append(f".fs-{s}{{font-size:{s}px;line-height:{round(s * 1.45)}px}}")
    return base + "\n".join(utilities) + "\n"


def _messages() -> dict:
    out = {}
    for lang in LANGUAGES:
        out[lang] = {key: f"{key.split('.')[1].replace('_', ' ').capitalize()} ({lang})" for key in MESSAGES}
    return out


def _script() -> str:
    messages = json.dumps(_messages(), separators=(",", ":"))
    return """(function () {
'use strict';
var MESSAGES = """ + messages + """;
var body = document.body;
var mode = body.getAttribute('data-mode') || 'start';
var count = parseInt(body.getAttribute('data-count') || '0', 10);

function beacon(what) {
  var url = '/__beacon?what=' + encodeURIComponent(what);
  if (navigator.sendBeacon && navigator.sendBeacon(url, '')) return;
  fetch(url, { method: 'POST', keepalive: true, body: '' });
}

// A small event bus, as the console's front end has one.
var bus = (function () {
  var handlers = {};
  return {
    on: function (name, fn) { (handlers[name] = handlers[name] || []).push(fn); },
    emit: function (name, value) { (handlers[name] || []).forEach(function (fn) { fn(value); }); }
  };
})();

function language() {
  var stored = null;
  try { stored = localStorage.getItem('vorn_lang'); } catch (e) { stored = null; }
  var wanted = (stored || navigator.language || 'en').slice(0, 2).toLowerCase();
  return MESSAGES[wanted] ? wanted : 'en';
}
var lang = language();
function t(key) { return (MESSAGES[lang] && MESSAGES[lang][key]) || key; }

function translate(root) {
  var nodes = root.querySelectorAll('[data-t]');
  for (var i = 0; i < nodes.length; i++) {
    var key = nodes[i].getAttribute('data-t');
    if (nodes[i].getAttribute('data-t-keep') !== null) continue;
    nodes[i].setAttribute('aria-label', t(key));
  }
}

function strength(text) {
  var score = 0;
  if (text.length >= 8) score++;
  if (text.length >= 12) score++;
  if (/[A-Z]/.test(text) && /[a-z]/.test(text)) score++;
  if (/[0-9]/.test(text)) score++;
  if (/[^A-Za-z0-9]/.test(text)) score++;
  return Math.min(score, 4);
}

function validate(form) {
  var ok = true;
  var fields = form.querySelectorAll('.field');
  for (var i = 0; i < fields.length; i++) {
    var input = fields[i].querySelector('input');
    var hint = fields[i].querySelector('.hint');
    var message = '';
    if (input.required && !input.value) message = t(input.type === 'password' ? 'signin.empty_password' : 'signin.empty_user');
    else if (input.type === 'password' && input.value.length < 4) message = t('signin.short_password');
    fields[i].classList.toggle('invalid', !!message);
    if (hint) hint.textContent = message;
    if (message) ok = false;
  }
  return ok;
}

var queue = [];
function track(name, detail) {
  queue.push({ name: name, detail: detail || null, at: Math.round(performance.now()) });
  if (queue.length > 50) queue.shift();
}

function signIn(form) {
  var next = new URLSearchParams(location.search).get('next') || '/dashboard/vizizo';
  if (!/^\\/(?![\\/\\\\])/.test(next)) next = '/dashboard/vizizo';
  var button = document.getElementById('signin');
  button.disabled = true;
  track('signin.submit');
  try { localStorage.setItem('vorn_token', 'tok-' + Date.now().toString(36)); } catch (e) { /* private mode */ }
  location.replace(next);
}

function wireForm() {
  var form = document.getElementById('signin-form');
  if (!form) return;
  var password = document.getElementById('password');
  var meter = document.querySelector('.meter > i');
  password.addEventListener('input', function () {
    meter.style.width = (strength(password.value) * 25) + '%';
  });
  password.addEventListener('keyup', function (e) {
    var caps = e.getModifierState && e.getModifierState('CapsLock');
    document.getElementById('caps').hidden = !caps;
  });
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    if (validate(form)) signIn(form);
  });
  var select = document.getElementById('lang');
  if (select) {
    select.value = lang;
    select.addEventListener('change', function () {
      try { localStorage.setItem('vorn_lang', select.value); } catch (e) { /* ignored */ }
      lang = select.value;
      translate(document);
      bus.emit('lang', lang);
    });
  }
  var banner = document.getElementById('cookies');
  var seen = false;
  try { seen = localStorage.getItem('vorn_cookies') === '1'; } catch (e) { seen = true; }
  if (!seen && banner) banner.classList.add('show');
  document.getElementById('cookies-ok').addEventListener('click', function () {
    try { localStorage.setItem('vorn_cookies', '1'); } catch (e) { /* ignored */ }
    banner.classList.remove('show');
  });
}

function wireTable() {
  var rows = document.querySelectorAll('tbody tr');
  for (var i = 0; i < rows.length; i++) {
    rows[i].addEventListener('click', function () { track('row', this.getAttribute('data-id')); });
  }
}

translate(document);
wireForm();
wireTable();
bus.on('lang', function (value) { track('lang', value); });

window.addEventListener('load', function () {
  var page = body.getAttribute('data-page');
  track('load', page);
  if (page === 'signin') {
    beacon('signin');
    if (mode === 'idle') location.assign('/console/overview');
    else if (mode === 'grow') location.assign('/console/grow');
    else if (mode === 'busy') location.assign('/console/busy');
    else if (mode === 'alerts') location.assign('/console/alerts');
    else if (mode === 'shift') location.assign('/console/shift/1');
    else if (mode === 'nav') setTimeout(function () { location.assign('/console/nav/1'); }, 3000);
  } else if (page === 'overview') {
    beacon('overview');
  } else if (page === 'shift') {
    var k = parseInt(body.getAttribute('data-n'), 10);
    if (k % 4 === 0) {
      document.title = '\\u2063kvd:' + JSON.stringify({k: 'alert', title: 'Trunk down', body: 'alert ' + (k / 4)});
      beacon('alert ' + (k / 4));
    }
    if (k < count) {
      setTimeout(function () { location.assign('/console/shift/' + (k + 1)); },
                 parseInt(body.getAttribute('data-wait'), 10));
    } else beacon('done');
  } else if (page === 'nav') {
    var n = parseInt(body.getAttribute('data-n'), 10);
    if (n < count) location.assign('/console/nav/' + (n + 1));
    else beacon('done');
  }
});
})();
"""


STYLE = _style_sheet().encode()
SCRIPT = _script().encode()

LOGO = ('<svg viewBox="0 0 512 512" width="28" height="28" aria-hidden="true">'
        '<circle cx="192.5" cy="256" r="85" fill="none" stroke="#8CC4FF" stroke-width="31"/>'
        '<circle cx="319.5" cy="256" r="85" fill="none" stroke="#8CC4FF" stroke-width="31"/></svg>')


def _head(title: str) -> str:
    return (f'<!doctype html><html lang="en"><head><meta charset="utf-8">'
            f'<meta name="viewport" content="width=device-width,initial-scale=1">'
            f'<meta name="color-scheme" content="dark"><title>{html.escape(title)}</title>'
            f'<link rel="stylesheet" href="/assets/console.css">'
            f'<script src="/assets/console.js" defer></script></head>')


def signin_page(mode: str, count: int) -> bytes:
    options = "".join(f'<option value="{l}">{l.upper()}</option>' for l in LANGUAGES)
    regions = "".join(f'<option>{r}</option>' for r in
                      ("Europe (Frankfurt)", "Europe (Dublin)", "Nordics (Stockholm)", "UK (London)",
                       "US East (Virginia)", "US West (Oregon)", "Asia Pacific (Singapore)"))
    legal = "".join(f"<p class='fs-11 text-gray-6'>{html.escape(p)}</p>" for p in (
        "Access to this console is restricted to authorised operators of the switching service. "
        "Every session is recorded, including the source address, the time of access and each "
        "change to routing, trunks, customers and billing. Unauthorised use is prohibited and "
        "may be prosecuted.",
        "Sessions end after thirty minutes without activity. Signing in on a shared machine? "
        "Leave 'Keep me signed in' unchecked and sign out when you are done.",
        "Status of the service and planned maintenance windows are announced on the status page "
        "and by e-mail to the contacts on file for each customer account.") * 6)
    body = f"""<body data-page="signin" data-mode="{mode}" data-count="{count}"><div class="shell">
<header class="top">{LOGO}<span class="brand" data-t="signin.title">Vizizo operator console</span>
<span class="grow"></span><label class="fs-12 text-gray-7" for="region" data-t="signin.region">Region</label>
<select id="region">{regions}</select>
<select id="lang" aria-label="Language">{options}</select></header>
<main class="center"><div class="card">
<h1 data-t="signin.title">Sign in</h1><p class="lead">Use your operator account.</p>
<div class="notice warn" id="maintenance" hidden>Planned maintenance tonight 01:00–02:00 UTC.</div>
<form id="signin-form" novalidate>
<div class="field"><label for="user" data-t="signin.user">User</label>
<input id="user" name="user" type="text" autocomplete="username" required autofocus>
<span class="hint"></span></div>
<div class="field"><label for="password" data-t="signin.password">Password</label>
<input id="password" name="password" type="password" autocomplete="current-password" required>
<div class="meter"><i></i></div><span class="hint"></span>
<span id="caps" class="fs-12 text-amber-9" hidden data-t="signin.caps">Caps Lock is on</span></div>
<div class="row"><label class="check"><input type="checkbox" id="remember">
<span data-t="signin.remember">Keep me signed in</span></label>
<a href="/desktop/forgot" data-t="signin.forgot">Forgot password?</a></div>
<button id="signin" type="submit" data-t="signin.submit">Sign in</button>
</form>
<div class="alt"><a href="/desktop/sso" data-t="signin.sso">Sign in with your company account</a></div>
</div></main>
<footer class="foot"><a href="/privacy" data-t="signin.privacy">Privacy</a>
<a href="/terms" data-t="signin.terms">Terms</a><a href="/status" data-t="signin.status">Service status</a>
<span data-t="signin.version">Console 26.12</span></footer>
<section class="legal p-8" hidden>{legal}</section>
</div>
<div class="banner" id="cookies"><span class="grow fs-13">This console keeps a session cookie and your
language choice on this device.</span><button id="cookies-ok" class="px-6 py-2">OK</button></div>
</body></html>"""
    return (_head("Sign in — Vizizo") + body).encode()


def _dashboard(page: str, title: str, extra: str) -> bytes:
    nav = "".join(f'<a href="/console/{k}"{" class=active" if i == 0 else ""} data-t="nav.{k}">{k.capitalize()}</a>'
                  for i, k in enumerate(("overview", "live", "cdrs", "trunks", "routing", "customers",
                                         "network", "billing", "reports", "settings")))
    tiles = "".join(f'<div class="tile"><b>{v}</b><span>{html.escape(n)}</span></div>' for n, v in (
        ("Live calls", "1 284"), ("Trunks up", "46 / 48"), ("Answer seizure ratio", "57.3 %"),
        ("Post-dial delay", "1.9 s")))
    states = (("ok", "up"), ("ok", "up"), ("warn", "degraded"), ("ok", "up"), ("bad", "down"))
    rows = "".join(
        f'<tr data-id="t{i}"><td>TRK-{1000 + i}</td><td>Carrier {chr(65 + i % 26)}{i // 26}</td>'
        f'<td>{["Frankfurt", "Dublin", "London", "Stockholm", "Madrid"][i % 5]}</td>'
        f'<td>{(i * 37) % 240}</td><td>{(i * 13) % 100}.{i % 10} %</td>'
        f'<td><span class="tag {states[i % 5][0]}">{states[i % 5][1]}</span></td></tr>'
        for i in range(120))
    body = f"""<body data-page="{page}" {extra}><div class="layout">
<nav class="side">{LOGO}{nav}</nav><main class="main"><h1 class="fs-20 fw-600 m-0 mb-6">{html.escape(title)}</h1>
<div class="tiles">{tiles}</div>
<table><thead><tr><th>Trunk</th><th>Carrier</th><th>Site</th><th>Channels</th><th>Utilisation</th>
<th>State</th></tr></thead><tbody>{rows}</tbody></table></main></div></body></html>"""
    return (_head(f"{title} — Vizizo") + body).encode()


def overview_page() -> bytes:
    return _dashboard("overview", "Overview", "")


def nav_page(n: int, count: int) -> bytes:
    return _dashboard("nav", f"Trunks, page {n}", f'data-n="{n}" data-count="{count}"')


def grow_page(rate_mb: int, first: bool) -> bytes:
    """Holds RATE MB more every second (touched, so resident), up to 6 GB; or, loaded again,
    nothing."""
    if not first:
        script = "fetch('/__beacon?what=regrown', {method: 'POST'});"
    else:
        script = f"""
var rate = {rate_mb} * 1024 * 1024, cap = 6 * 1024 * 1024 * 1024, held = [], total = 0;
var start = performance.now();
fetch('/__beacon?what=growing', {{method: 'POST'}});
(function grow() {{
  var due = Math.min(cap, rate * (performance.now() - start) / 1000);
  while (total + 4 * 1024 * 1024 <= due) {{
    var a = new Uint8Array(4 * 1024 * 1024); a.fill(1); held.push(a); total += a.length;
  }}
  if (total + 4 * 1024 * 1024 <= cap) setTimeout(grow, 20);
}})();"""
    return (f'<!doctype html><html><head><meta charset="utf-8"><title>Growing</title></head>'
            f'<body data-page="grow"><p>Holding memory.</p><script>{script}</script></body></html>').encode()


def busy_page() -> bytes:
    """A live-calls wallboard: 200 rows whose figures all change ten times a second."""
    rows = "".join(f"<tr><td>TRK-{i:04d}</td><td>Carrier {i % 17}</td><td class=n>0</td><td class=n>0</td>"
                   f"<td class=n>0.0 %</td><td>up</td></tr>" for i in range(200))
    script = """
var cells = document.querySelectorAll('td.n'), tick = 0;
fetch('/__beacon?what=busy', {method: 'POST'});
setInterval(function () {
  tick++;
  for (var i = 0; i < cells.length; i += 3) {
    var calls = (tick * 7 + i * 13) % 480;
    cells[i].textContent = calls;
    cells[i + 1].textContent = (calls * 3) % 97;
    cells[i + 2].textContent = (calls / 4.8).toFixed(1) + ' %';
  }
}, 100);"""
    body = (f'<body data-page="busy"><table><thead><tr><th>Trunk</th><th>Carrier</th><th>Calls</th>'
            f'<th>Waiting</th><th>Utilisation</th><th>State</th></tr></thead><tbody>{rows}</tbody></table>'
            f'<script>{script}</script></body></html>')
    return (_head("Live calls — Vizizo") + body).encode()


def alerts_page() -> bytes:
    """Polls /api/alerts every second and raises each new alert through the page's title."""
    script = """
var shown = 0;
setInterval(function () {
  fetch('/api/alerts', {cache: 'no-store'}).then(function (r) { return r.json(); }).then(function (a) {
    if (a.n > shown) {
      shown = a.n;
      document.title = '\\u2063kvd:' + JSON.stringify({k: 'alert', title: 'Trunk down', body: 'alert ' + a.n});
    }
  });
}, 1000);"""
    return (_head("Alerts — Vizizo") + f'<body data-page="alerts"><p>Live alerts.</p><script>{script}</script>'
            '</body></html>').encode()


class Site:
    """The server and what it saw."""

    def __init__(self, state_dir: Path, port: int) -> None:
        self.lock = threading.Lock()
        self.events: list[tuple[float, str, str, str]] = []  # (monotonic time, method, path, query)
        self.mode = "start"
        self.count = 300
        self.alerts_start: float | None = None
        self.shift_start: float | None = None
        self.shift_last = 0
        self.shift_seconds = 3600.0
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(state_dir / "console.pem", state_dir / "console.key")
        self.servers = []
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            try:
                self.servers.append(_Server((address, port), family, ctx, self))
            except OSError:
                if family == socket.AF_INET:
                    raise
        for server in self.servers:
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def reset(self, mode: str, count: int = 300) -> None:
        with self.lock:
            self.events.clear()
            self.mode, self.count = mode, count
            self.alerts_start = None
            self.shift_start, self.shift_last = None, 0

    def record(self, method: str, path: str, query: str) -> None:
        at = time.monotonic()
        with self.lock:
            self.events.append((at, method, path, query))

    def first(self, path: str, query: str | None = None, method: str | None = None) -> float | None:
        with self.lock:
            for at, m, p, q in self.events:
                if p == path and (query is None or q == query) and (method is None or m == method):
                    return at
        return None

    def beacons(self, prefix: str) -> list[tuple[float, str]]:
        with self.lock:
            return [(at, p) for at, m, p, _ in self.events if m == "BEACON" and p.startswith(prefix)]

    def stop(self) -> None:
        for server in self.servers:
            server.shutdown()
            server.server_close()


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, family, tls: ssl.SSLContext, site: Site):
        self.address_family = family
        self.tls = tls
        self.site = site
        super().__init__(address, _Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # clients that go away mid-request are normal here


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def _send(self, status: int, body: bytes, content_type: str = "text/html; charset=utf-8",
              cache: str = "no-store") -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", cache)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _dispatch(self) -> None:
        site: Site = self.server.site  # type: ignore[attr-defined]
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(min(length, 1 << 16))
        path = parts.path
        if path == "/__beacon":
            site.record("BEACON", parse_qs(parts.query).get("what", [""])[0], "")
            self._send(204, b"")
            return
        site.record(self.command, path, parts.query)
        if path == "/api/v1/health":
            self._send(200, b'{"success":true}', "application/json")
        elif path == "/desktop/login":
            self._send(200, signin_page(site.mode, site.count))
        elif path == "/assets/console.css":
            self._send(200, STYLE, "text/css", "max-age=3600")
        elif path == "/assets/console.js":
            self._send(200, SCRIPT, "text/javascript", "max-age=3600")
        elif path == "/console/overview":
            self._send(200, overview_page())
        elif path == "/console/grow":
            with site.lock:
                first = sum(1 for _, _, p, _ in site.events if p == "/console/grow") == 1
            self._send(200, grow_page(site.count, first))
        elif path == "/console/alerts":
            with site.lock:
                if site.alerts_start is None:
                    site.alerts_start = time.monotonic()
            self._send(200, alerts_page())
        elif path == "/api/alerts":
            with site.lock:
                start = site.alerts_start
            n = int((time.monotonic() - start) // site.count) if start is not None and site.count else 0
            self._send(200, json.dumps({"n": n}).encode(), "application/json")
        elif path.startswith("/console/shift/") and path[15:].isdigit():
            n = int(path[15:])
            with site.lock:
                if n == 1 or site.shift_start is None:
                    site.shift_start = time.monotonic()
                site.shift_last = max(site.shift_last, n)
                start = site.shift_start
            wait = max(0, int((start + n * site.shift_seconds / site.count - time.monotonic()) * 1000))
            self._send(200, _dashboard("shift", f"Trunks, page {n}",
                                       f'data-n="{n}" data-count="{site.count}" data-wait="{wait}"'))
        elif path == "/console/busy":
            self._send(200, busy_page())
        elif path.startswith("/console/nav/") and path[13:].isdigit():
            self._send(200, nav_page(int(path[13:]), site.count))
        else:
            self._send(404, b"", "text/plain")

    do_GET = do_POST = do_HEAD = _dispatch
