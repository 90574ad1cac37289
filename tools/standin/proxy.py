#!/usr/bin/env python3
"""A small HTTP proxy for tests: CONNECT tunnels, an optional Basic sign-in, failure modes and a
TLS-inspecting mode.

    proxy.py --port PORT --state-dir DIR [--map NAME=ADDRESS ...]

Its settings are the JSON file DIR/proxy.json, read again for every connection (and every tenth
of a second for "refuse"), so a test switches modes by rewriting it (write whole, then rename):

    {"mode": MODE, "auth": {"user": U, "password": P} or null, "realm": TEXT}

Modes:
  pass       tunnels CONNECT to its target (default)
  refuse     stops listening: connections are refused until another mode is set
  502, 504   answers CONNECT with that status
  hang       reads the request and never answers
  garbage    answers with bytes that are not HTTP, then closes
  inspect    answers CONNECT, then ends TLS itself with DIR/inspect.{pem,key} (a certificate for
             the target issued by an authority the test chose) and opens its own TLS connection
             to the target, verified against DIR/upstream-ca.pem; the decrypted request lines
             are logged
  inspect_untrusted
             as inspect, with a certificate from an authority of its own that nobody trusts
             (made at start with openssl in DIR/untrusted/)

With "auth" set, a request without the right Proxy-Authorization gets 407 with a Basic
challenge naming "realm" (default "Kestrava test proxy"), and the connection is closed.

GET /proxy.pac[?ANY] (an origin-form request to the proxy itself) answers the file DIR/proxy.pac as a
PAC file, in every mode but refuse.

--map NAME=ADDRESS makes CONNECT NAME:PORT go to ADDRESS:PORT: a host name only the proxy
resolves.

Every request is appended to DIR/proxy-requests.jsonl: method, target, user agent, the outcome
and how it signed in ("none", "ok", "wrong", "malformed"); never the credentials themselves.
The line "proxy ready" on standard output says it listens.

Python standard library only.
"""

from __future__ import annotations

import argparse
import base64
import json
import select
import socket
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

MODES = ("pass", "refuse", "502", "504", "hang", "garbage", "inspect", "inspect_untrusted")
HEAD_CAP = 64 * 1024


class Proxy:
    def __init__(self, port: int, state: Path, names: dict[str, str]) -> None:
        self.port = port
        self.state = state
        self.names = names
        self.log_lock = threading.Lock()
        self.log_path = state / "proxy-requests.jsonl"
        self.untrusted = make_untrusted_authority(state / "untrusted")

    def settings(self) -> dict:
        try:
            value = json.loads((self.state / "proxy.json").read_text())
        except (OSError, ValueError):
            value = {}
        if not isinstance(value, dict):
            value = {}
        if value.get("mode") not in MODES:
            value["mode"] = "pass"
        return value

    def log(self, entry: dict) -> None:
        entry["time"] = time.time()
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    def serve(self) -> None:
        listener = None
        announced = False
        while True:
            mode = self.settings()["mode"]
            if mode == "refuse":
                if listener is not None:
                    listener.close()
                    listener = None
                if not announced:
                    print("proxy ready", flush=True)
                    announced = True
                time.sleep(0.1)
                continue
            if listener is None:
                listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                listener.bind(("127.0.0.1", self.port))
                listener.listen(64)
                if not announced:
                    print("proxy ready", flush=True)
                    announced = True
            ready, _, _ = select.select([listener], [], [], 0.1)
            if not ready:
                continue
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn: socket.socket) -> None:
        try:
            self.exchange(conn)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def exchange(self, conn: socket.socket) -> None:
        head = read_head(conn)
        if head is None:
            return
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        method, target, _ = parts
        headers = {}
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if sep:
                headers[name.strip().lower()] = value.strip()
        # A query tells apart the addresses of one file (a PAC runner keeps each address's file).
        if method == "GET" and target.partition("?")[0] == "/proxy.pac":
            self.serve_pac(conn)
            return
        settings = self.settings()
        mode = settings["mode"]
        signed_in = sign_in_state(headers.get("proxy-authorization"), settings.get("auth"))
        entry = {"method": method, "target": target, "user_agent": headers.get("user-agent", ""),
                 "auth": signed_in, "mode": mode}

        if mode == "hang":
            self.log({**entry, "outcome": "held"})
            while conn.recv(4096):
                pass
            return
        if mode == "garbage":
            self.log({**entry, "outcome": "garbage"})
            conn.sendall(b"\x00\x17\xffnot http at all\x01\x02\r\n\r\n" * 4)
            return
        if settings.get("auth") and signed_in != "ok":
            self.log({**entry, "outcome": "407"})
            realm = str(settings.get("realm") or "Kestrava test proxy").replace('"', "")
            conn.sendall(("HTTP/1.1 407 Proxy Authentication Required\r\n"
                          f'Proxy-Authenticate: Basic realm="{realm}"\r\n'
                          "Content-Length: 0\r\nConnection: close\r\n\r\n").encode())
            return
        if mode in ("502", "504"):
            self.log({**entry, "outcome": mode})
            reason = "Bad Gateway" if mode == "502" else "Gateway Timeout"
            conn.sendall(f"HTTP/1.1 {mode} {reason}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
            return
        if method != "CONNECT":
            self.log({**entry, "outcome": "405"})
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return

        host, _, port = target.rpartition(":")
        host = host.strip("[]")
        address = self.names.get(host, host)
        try:
            upstream = socket.create_connection((address, int(port)), timeout=10)
        except (OSError, ValueError):
            self.log({**entry, "outcome": "502 upstream"})
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        upstream.settimeout(None)
        self.log({**entry, "outcome": "tunnel"})
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if mode == "pass":
            pipe(conn, upstream)
            return

        cert, key = ((self.state / "inspect.pem", self.state / "inspect.key") if mode == "inspect"
                     else self.untrusted)
        server_side = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_side.load_cert_chain(str(cert), str(key))
        client_side = ssl.create_default_context(cafile=str(self.state / "upstream-ca.pem"))
        try:
            inner = server_side.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.log({"method": "TLS", "target": target, "outcome": f"client refused: {error.__class__.__name__}"})
            upstream.close()
            return
        outer = client_side.wrap_socket(upstream, server_hostname=host)
        pipe(inner, outer, on_request=lambda line: self.log({"method": "INSPECTED", "target": target,
                                                             "request": line}))


    def serve_pac(self, conn: socket.socket) -> None:
        try:
            body = (self.state / "proxy.pac").read_bytes()
            status = "200 OK"
        except OSError:
            body, status = b"", "404 Not Found"
        self.log({"method": "GET", "target": "/proxy.pac", "outcome": status.split(" ")[0]})
        conn.sendall((f"HTTP/1.1 {status}\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                      f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body)


def sign_in_state(header: str | None, auth) -> str:
    if not header:
        return "none"
    scheme, _, value = header.partition(" ")
    if scheme.lower() != "basic":
        return "malformed"
    try:
        user, sep, password = base64.b64decode(value.strip(), validate=True).decode().partition(":")
    except (ValueError, UnicodeDecodeError):
        return "malformed"
    if not sep:
        return "malformed"
    if not isinstance(auth, dict):
        return "ok"
    return "ok" if (user, password) == (auth.get("user"), auth.get("password")) else "wrong"


def read_head(conn: socket.socket) -> bytes | None:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > HEAD_CAP:
            return None
    return data.split(b"\r\n\r\n", 1)[0]


def pipe(a: socket.socket, b: socket.socket, on_request=None) -> None:
    """Copies both ways until either side closes. With `on_request`, each request line read
    from `a` (decrypted, in the inspecting modes) is passed to it."""
    def copy(src, dst, watch):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if watch is not None:
                    first = data.split(b"\r\n", 1)[0]
                    if first.split(b" ")[0] in (b"GET", b"POST", b"HEAD", b"PUT", b"DELETE"):
                        watch(first.decode("latin-1")[:200])
                dst.sendall(data)
        except (OSError, ssl.SSLError):
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
    t = threading.Thread(target=copy, args=(b, a, None), daemon=True)
    t.start()
    copy(a, b, on_request)
    t.join()
    a.close()
    b.close()


def make_untrusted_authority(folder: Path) -> tuple[Path, Path]:
    """An authority nobody trusts and a certificate from it for localhost and 127.0.0.1."""
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / "leaf.pem", folder / "leaf.key"
    if cert.exists() and key.exists():
        return cert, key
    def run(*args: str) -> None:
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-sha256",
        "-subj", "/O=Kestrava test/CN=Untrusted inspecting proxy CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
        "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-subj", "/O=Kestrava test/CN=localhost",
        "-keyout", "leaf.key", "-out", "leaf.csr")
    (folder / "leaf.ext").write_text("basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                                     "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-sha256", "-extfile", "leaf.ext", "-out", "leaf.pem")
    (folder / "ca.key").unlink()
    return cert, key


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--state-dir", type=Path, required=True)
    ap.add_argument("--map", action="append", default=[], metavar="NAME=ADDRESS")
    args = ap.parse_args()
    names = {}
    for item in args.map:
        name, sep, address = item.partition("=")
        if not sep:
            ap.error(f"--map wants NAME=ADDRESS, not {item!r}")
        names[name] = address
    args.state_dir.mkdir(parents=True, exist_ok=True)
    proxy = Proxy(args.port, args.state_dir, names)
    try:
        proxy.serve()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
