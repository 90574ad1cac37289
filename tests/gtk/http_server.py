#!/usr/bin/env python3
"""Local HTTP and HTTPS server for the HTTP client tests.

Prints "<http port> <https port>" on one line once both listen, then serves until stdin closes.
The HTTPS side uses a freshly made self-signed certificate that no trust store knows.
Paths: /ok (200, body "hello"), /unavailable (503), /close (closes without answering),
/hang (reads the request, never answers), /trickle (headers, then one byte every 200 ms),
/big (a body of 2 MiB with its length), /big-chunked (the same without a length),
/stall (headers and ten bytes of a longer body, then nothing), /accept (200, the Accept header as body).
"""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time


def answer(conn, status, reason, body=b"", extra=b""):
    conn.sendall(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n%s\r\n"
                 % (status, reason, len(body), extra) + body)


def serve(conn):
    try:
        request = b""
        while b"\r\n\r\n" not in request:
            data = conn.recv(4096)
            if not data:
                return
            request += data
        path = request.split(b" ", 2)[1].decode()
        if path == "/ok":
            answer(conn, 200, b"OK", b"hello", b"X-Agent: " + agent(request) + b"\r\n")
        elif path == "/agent":
            answer(conn, 200, b"OK", agent(request))
        elif path == "/unavailable":
            answer(conn, 503, b"Service Unavailable", b"down")
        elif path == "/close":
            pass
        elif path == "/hang":
            time.sleep(30)
        elif path == "/trickle":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n")
            for _ in range(1000):
                conn.sendall(b"x")
                time.sleep(0.2)
        elif path == "/stall":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + b"x" * 10)
            time.sleep(30)
        elif path == "/accept":
            accept = b""
            for line in request.split(b"\r\n"):
                if line.lower().startswith(b"accept:"):
                    accept = line.split(b":", 1)[1].strip()
            answer(conn, 200, b"OK", accept)
        elif path == "/big":
            answer(conn, 200, b"OK", b"x" * (2 << 20))
        elif path == "/big-chunked":
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
            for _ in range(32):
                conn.sendall(b"10000\r\n" + b"x" * 0x10000 + b"\r\n")
            conn.sendall(b"0\r\n\r\n")
        else:
            answer(conn, 404, b"Not Found")
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def agent(request):
    for line in request.split(b"\r\n"):
        if line.lower().startswith(b"user-agent:"):
            return line.split(b":", 1)[1].strip()
    return b""


def listen(wrap=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)

    def loop():
        while True:
            conn, _ = sock.accept()
            if wrap is not None:
                try:
                    conn = wrap.wrap_socket(conn, server_side=True)
                except (OSError, ssl.SSLError):
                    conn.close()
                    continue
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return sock.getsockname()[1]


def main():
    folder = tempfile.mkdtemp()
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    print(listen(), listen(tls), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
