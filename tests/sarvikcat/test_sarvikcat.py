"""Every sarvikcat subcommand against a peer we did not write (Python websockets and
http.server, curl, raw sockets).

Run one case: SARVIK_SARVIKCAT=build/tools/sarvikcat/sarvikcat python3 test_sarvikcat.py \
    SarvikcatTest.test_ws
"""

import json
import os
import socket
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import hosts  # noqa: E402

COMMANDS = ["ws", "tcp", "listen-tcp", "listen-ws", "get", "post", "serve", "serve-dynamic"]


def sarvikcat(*args):
    return hosts.Program([os.environ["SARVIK_SARVIKCAT"], *args])


def has_line(text, start):
    return any(line.startswith(start) for line in text.splitlines())


class SarvikcatTest(unittest.TestCase):
    def run_to_end(self, prog, stdin=None, want=0):
        try:
            if stdin is not None:
                prog.write(stdin)
                prog.close_stdin()
            self.assertEqual(prog.finish(), want, prog.err.text)
        finally:
            prog.kill()
        return prog

    def test_help_and_usage(self):
        for command in COMMANDS:
            with self.subTest(command=command):
                prog = self.run_to_end(sarvikcat(command, "--help"))
                self.assertTrue(prog.out.text.startswith(f"usage: sarvikcat {command} "))
        prog = self.run_to_end(sarvikcat("--help"))
        for command in COMMANDS:
            self.assertIn(f"  {command} ", prog.out.text)
        full = "index=" + "x" * 4088  # fills the 4 KiB options text to its last byte
        for args in [[], ["bogus"], ["ws"], ["post", "http://127.0.0.1:1/"],
                     ["tcp", "127.0.0.1:1", "-n", "many"], ["get", "a", "b"],
                     ["get", "http://127.0.0.1:1/", "--option", full, "--body-only"],
                     ["serve-dynamic", "127.0.0.1:0", "--option", full, "--no-keep-alive"]]:
            with self.subTest(args=args):
                prog = self.run_to_end(sarvikcat(*args), want=2)
                self.assertIn("usage: sarvikcat", prog.err.text)

    def test_version(self):
        prog = self.run_to_end(sarvikcat("--version"))
        self.assertRegex(prog.out.text, r"^sarvikcat \d+\.\d+\.\d+\n$")

    def test_ws(self):
        for extra, sent in [([], ["one", "two"]), (["--binary"], [b"one", b"two"])]:
            with self.subTest(extra=extra):
                peer = hosts.WsPeer()
                try:
                    prog = self.run_to_end(sarvikcat("ws", peer.url, "-n", "2", *extra),
                                           stdin="one\ntwo\r\n")
                finally:
                    peer.close()
                self.assertEqual(peer.received, sent)
                self.assertEqual(prog.out.text, "echo:one\necho:two\n")
                self.assertIn("sarvikcat: connected to " + peer.url, prog.err.text)

    def test_ws_quits_after_stdin_ends(self):
        peer = hosts.WsPeer()
        try:
            prog = self.run_to_end(sarvikcat("ws", peer.url, "-q", "2000"), stdin="last line")
        finally:
            peer.close()
        self.assertEqual(peer.received, ["last line"])
        self.assertEqual(prog.out.text, "echo:last line\n")

    def test_ws_error(self):
        url = f"ws://127.0.0.1:{hosts.free_port()}/"
        prog = self.run_to_end(sarvikcat("ws", url), stdin="", want=1)
        self.assertTrue(has_line(prog.err.text, "sarvikcat: error: IO error: Connection refused"),
                        prog.err.text)

    def test_tcp(self):
        with socket.socket() as server:
            server.bind(("127.0.0.1", 0))
            server.listen()
            got = []

            def peer():
                conn, _ = server.accept()
                with conn:
                    data = b""
                    while not data.endswith(b"ping\n"):
                        chunk = conn.recv(100)
                        if not chunk:
                            break
                        data += chunk
                    got.append(data)
                    conn.sendall(b"pong\n")

            t = threading.Thread(target=peer)
            t.start()
            prog = self.run_to_end(sarvikcat("tcp", f"127.0.0.1:{server.getsockname()[1]}"),
                                   stdin="ping\n")
            t.join(hosts.WAIT)
        self.assertEqual(got, [b"ping\n"])
        self.assertEqual(prog.out.data, b"pong\n")
        self.assertIn("sarvikcat: closed by the peer", prog.err.text)

    def test_listen_tcp(self):
        port = hosts.free_port()
        prog = sarvikcat("listen-tcp", f"127.0.0.1:{port}", "-n", "1")
        try:
            prog.err.wait_for(f"sarvikcat: listening on 127.0.0.1:{port}")
            with socket.create_connection(("127.0.0.1", port), timeout=hosts.WAIT) as c:
                prog.err.wait_for("sarvikcat: client 1 connected from 127.0.0.1:")
                c.sendall(b"hello\n")
                prog.out.wait_for("hello\n")
                prog.write("reply\n")
                self.assertEqual(c.recv(100), b"reply\n")
            self.assertEqual(prog.finish(), 0)  # its one client has gone
        finally:
            prog.kill()
        self.assertEqual(prog.out.data, b"hello\n")
        self.assertIn("sarvikcat: client 1 left", prog.err.text)

    def test_listen_ws(self):
        port = hosts.free_port()
        prog = sarvikcat("listen-ws", f"127.0.0.1:{port}", "-n", "1")

        async def talk(ws):
            await ws.send("hi there")
            prog.out.wait_for("hi there\n")
            prog.write("back\n")
            return await ws.recv()

        try:
            prog.err.wait_for(f"sarvikcat: listening on 127.0.0.1:{port}")
            self.assertEqual(hosts.ws_talk(f"ws://127.0.0.1:{port}/", talk), "back")
            self.assertEqual(prog.finish(), 0)
        finally:
            prog.kill()
        self.assertEqual(prog.out.text, "hi there\n")
        self.assertTrue(has_line(prog.err.text, "sarvikcat: client 1 connected from 127.0.0.1:"))

    def test_get(self):
        peer = hosts.HttpPeer()
        try:
            url = peer.url + "/path?q=1"
            prog = self.run_to_end(sarvikcat("get", url, "-H", "x-a: 1", "-H", "X-B:2"))
            status, rest = prog.out.text.split("\n", 1)
            head, body = rest.split("\n\n", 1)
            self.assertEqual(status, "200 OK")
            self.assertIn("x-peer:python", head.split("\n"))
            seen = json.loads(body)
            self.assertEqual((seen["method"], seen["path"]), ("GET", "/path?q=1"))
            self.assertEqual((seen["headers"]["x-a"], seen["headers"]["x-b"]), ("1", "2"))

            prog = self.run_to_end(sarvikcat("get", url, "--body-only"))
            self.assertEqual(json.loads(prog.out.text)["path"], "/path?q=1")
        finally:
            peer.close()

    def test_post(self):
        peer = hosts.HttpPeer()
        try:
            with tempfile.NamedTemporaryFile("wb", suffix=".bin") as f:
                f.write(b"from a file\n")
                f.flush()
                cases = [  # (--data argument, stdin, body the server must see)
                    ("plain text", None, "plain text"),
                    ("@" + f.name, None, "from a file\n"),
                    ("@-", "from stdin", "from stdin"),
                ]
                for data, stdin, want in cases:
                    with self.subTest(data=data):
                        prog = self.run_to_end(
                            sarvikcat("post", peer.url + "/p", "--data", data, "--body-only",
                                      "-H", "content-type: text/plain"), stdin=stdin)
                        seen = json.loads(prog.out.text)
                        self.assertEqual((seen["method"], seen["body"]), ("POST", want))
                        self.assertEqual(seen["headers"]["content-type"], "text/plain")
        finally:
            peer.close()

    def test_get_error(self):
        prog = self.run_to_end(sarvikcat("get", "example.com"), want=1)
        self.assertTrue(has_line(prog.err.text, "sarvikcat: error: builder error"), prog.err.text)

    def test_serve(self):
        port = hosts.free_port()
        base = f"http://127.0.0.1:{port}"
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "a.txt"), "w") as f:
                f.write("file a\n")
            page = os.path.join(root, "page.html")
            with open(page, "w") as f:
                f.write("<p>virtual</p>\n")
            for args, answers in [
                ([root, "--add", "/v.html=" + page],
                 [("/a.txt", 200, b"file a\n"), ("/v.html", 200, b"<p>virtual</p>\n"),
                  ("/nope", 404, b"")]),
                (["--add", "/v.html=" + page],  # no directory: virtual files only
                 [("/v.html", 200, b"<p>virtual</p>\n"), ("/a.txt", 404, b"")]),
            ]:
                with self.subTest(args=args):
                    prog = sarvikcat("serve", f"127.0.0.1:{port}", *args)
                    try:
                        # Announced once it answers: the first request needs no retry.
                        prog.err.wait_for("sarvikcat: serving")
                        for path, status, body in answers:
                            code, out = hosts.curl("-w", "\n%{http_code}", base + path)
                            self.assertEqual(out.rsplit(b"\n", 1), [body, str(status).encode()])
                        self.assertEqual(prog.terminate(), 0)
                    finally:
                        prog.kill()

    def test_serve_port_in_use(self):
        # Another program holds the port and accepts but never answers: sarvikcat must report
        # the bind error and never claim to serve.
        for command, claim in [("serve", "serving"), ("serve-dynamic", "answering")]:
            with self.subTest(command=command), socket.socket() as holder:
                holder.bind(("127.0.0.1", 0))
                holder.listen()
                port = holder.getsockname()[1]
                prog = self.run_to_end(sarvikcat(command, f"127.0.0.1:{port}"), want=1)
                self.assertTrue(
                    has_line(prog.err.text, "sarvikcat: error: Address already in use (os error 98)"),
                    prog.err.text)
                self.assertNotIn(claim, prog.err.text)

    def test_port_zero_shows_the_port(self):
        # Each server on port 0 says which port it got, and answers there.
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "app.wasm"), "wb") as f:
                f.write(b"\0asm\1\0\0\0")
            for args, line in [(["serve", "127.0.0.1:0", root], "sarvikcat: serving "),
                               (["serve-dynamic", "127.0.0.1:0"], "sarvikcat: answering requests on "),
                               (["listen-tcp", "127.0.0.1:0"], "sarvikcat: listening on ")]:
                with self.subTest(args=args):
                    prog = sarvikcat(*args)
                    try:
                        prog.err.wait_for(line)
                        prog.err.wait_for("\n")
                        shown = [l for l in prog.err.text.splitlines() if l.startswith(line)][0]
                        self.assertRegex(shown, r"127\.0\.0\.1:(?!0\b)\d+")
                        port = int(shown.split("127.0.0.1:")[1].split("/")[0])
                        self.assertNotEqual(port, 0)
                        if args[0] == "listen-tcp":
                            with socket.create_connection(("127.0.0.1", port), timeout=hosts.WAIT):
                                prog.err.wait_for("client 1 connected")
                        else:
                            code, _ = hosts.curl(f"http://127.0.0.1:{port}/app.wasm")
                            self.assertEqual(code, 0)
                        self.assertEqual(prog.terminate(), 0)
                    finally:
                        prog.kill()

    def test_options(self):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "index.html"), "w") as f:
                f.write("<p>index</p>")
            prog = sarvikcat("serve", "127.0.0.1:0", root, "--option", "content_types=on",
                             "--option", "index=index.html")
            try:
                prog.err.wait_for("sarvikcat: serving ")
                prog.err.wait_for("/\n")
                port = int(prog.err.text.split("127.0.0.1:")[1].split("/")[0])
                code, out = hosts.curl("-i", f"http://127.0.0.1:{port}/")
                self.assertEqual(code, 0)
                self.assertIn(b"content-type: text/html; charset=utf-8\r\n", out)
                self.assertTrue(out.endswith(b"<p>index</p>"), out)
                self.assertEqual(prog.terminate(), 0)
            finally:
                prog.kill()
        # A request's time limit, through the library's options text.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen()
            url = "http://127.0.0.1:%d/" % silent.getsockname()[1]
            prog = self.run_to_end(sarvikcat("get", url, "--option", "timeout_ms=200"), want=1)
            self.assertIn("sarvikcat: error: Timed out", prog.err.text)
        # A bad option is the library's error.
        for args, text in [(["tcp", "127.0.0.1:1", "--option", "nodelay=yes"], "nodelay=yes"),
                           (["ws", "ws://127.0.0.1:1/", "--option", "header=Host: x"],
                            "header=Host")]:
            prog = self.run_to_end(sarvikcat(*args), want=1)
            self.assertIn("sarvikcat: error: Invalid option: " + text, prog.err.text)
        # A WebSocket client offering a subprotocol to a websockets server that takes it.
        peer = hosts.WsPeer(subprotocols=["chat"])
        try:
            prog = self.run_to_end(sarvikcat("ws", peer.url, "-n", "1", "--option", "protocol=chat"),
                                   stdin="hi\n")
        finally:
            peer.close()
        self.assertEqual(peer.subprotocol, "chat")
        self.assertEqual(prog.out.text, "echo:hi\n")

    def test_serve_dynamic(self):
        port = hosts.free_port()
        prog = sarvikcat("serve-dynamic", f"127.0.0.1:{port}", "-n", "2")
        try:
            # Announced once it answers: the first request needs no retry.
            prog.err.wait_for("sarvikcat: answering requests")
            base = f"http://127.0.0.1:{port}"
            code, out = hosts.curl("-H", "X-Test: 1", base + "/x?y=1")
            lines = out.decode().split("\n")
            self.assertEqual(lines[0], "GET /x?y=1")
            self.assertIn("x-test:1", lines)
            code, out = hosts.curl("-i", "--data-binary", "abc", base + "/form")
            head, body = out.decode().split("\r\n\r\n", 1)
            self.assertIn("content-type: text/plain; charset=utf-8", head.lower())
            self.assertTrue(body.startswith("POST /form\n"), body)
            self.assertTrue(body.endswith("\n\nabc"), body)
            self.assertEqual(prog.finish(), 0)
        finally:
            prog.kill()
        self.assertIn("GET /x?y=1\n", prog.out.text)
        self.assertIn("POST /form\n", prog.out.text)
        # sarvikcat's own readiness request is neither shown nor counted.
        self.assertNotIn("sarvikcat-probe", prog.out.text)
        self.assertTrue(has_line(prog.err.text, "sarvikcat: connection 1 from 127.0.0.1:"),
                        prog.err.text)
        self.assertEqual(prog.out.text.count("\nhost:"), 2, prog.out.text)


if __name__ == "__main__":
    unittest.main()
