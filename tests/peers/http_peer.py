#!/usr/bin/python3
"""HTTP/1.1 test peer on 127.0.0.1.

Picks a free port itself and prints "READY <port>" once it listens; then one line per event
the tests wait for ("CLOSED /slow" when a client went away mid-response). Ends when its stdin
closes (the test is gone) or after a minute at most.

Usage: http_peer.py [--tls CERT KEY]

Routes:
  /hello               200 "hello" with content-type, two set-cookie values, a latin-1 value
  /status/N            status N, body "status N"
  /empty               200 with an empty body
  /echo                200; body: request line, the request's header lines as received, a blank
                       line, then the request body byte for byte
  /redirect/N          302 to /redirect/N-1; /redirect/0 answers 200 "done"
  /loop                302 to itself
  /to/CODE?URL         CODE with Location URL (percent-decoded)
  /slow                the head, then waits for the client to close (prints CLOSED /slow)
  /hang                no answer; waits for the client to close (prints CLOSED /hang)
  /partial             content-length 100, 10 bytes, then closes
  /big/N               200 with a body of N bytes "x"

Every method is routed the same way (HEAD answers without the body).
"""

import http.server
import os
import select
import socketserver
import ssl
import sys
import threading
import urllib.parse


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def __getattr__(self, name):
        # Any other method (PUT, PATCH, DELETE, HEAD, PURGE, ...) takes the same routes.
        if name.startswith("do_"):
            return self.route
        raise AttributeError(name)

    def answer(self, status, body=b"", headers=()):
        self.send_response_only(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def wait_for_close(self, what):
        self.wfile.flush()
        sock = self.connection
        readable, _, _ = select.select([sock], [], [], 30)
        if readable:
            try:
                data = sock.recv(1)
            except OSError:
                data = b""
            if not data:
                say("CLOSED " + what)
        self.close_connection = True

    def route(self):
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = path.strip("/").split("/")
        if path == "/hello":
            self.answer(200, b"hello", [("Content-Type", "text/plain"), ("Set-Cookie", "a=1"),
                                        ("X-Latin", "caf\u00e9"), ("Set-Cookie", "b=2")])
        elif parts[0] == "status" and len(parts) == 2:
            self.answer(int(parts[1]), ("status " + parts[1]).encode())
        elif path == "/empty":
            self.answer(200)
        elif path == "/echo":
            head = self.requestline + "\n"
            for name, value in self.headers.items():
                head += name + ": " + value + "\n"
            self.answer(200, head.encode("latin-1") + b"\n" + body)
        elif parts[0] == "redirect" and len(parts) == 2:
            n = int(parts[1])
            if n > 0:
                self.answer(302, headers=[("Location", "/redirect/%d" % (n - 1))])
            else:
                self.answer(200, b"done")
        elif parts[0] == "big" and len(parts) == 2:
            self.answer(200, b"x" * int(parts[1]))
        elif path == "/loop":
            self.answer(302, headers=[("Location", "/loop")])
        elif parts[0] == "to" and len(parts) == 2:
            self.answer(int(parts[1]), headers=[("Location", urllib.parse.unquote(query))])
        elif path == "/slow":
            self.send_response_only(200)
            self.send_header("Content-Length", "5")
            self.end_headers()
            say("HEAD /slow")
            self.wait_for_close("/slow")
        elif path == "/hang":
            say("WAITING /hang")
            self.wait_for_close("/hang")
        elif path == "/partial":
            self.send_response_only(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.close_connection = True
        else:
            self.answer(404, b"no such route")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)

    def end_when_stdin_closes():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=end_when_stdin_closes, daemon=True).start()
    threading.Timer(60, lambda: os._exit(0)).start()
    say("READY %d" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
