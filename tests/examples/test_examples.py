"""The example hosts in examples/, each run to completion against a peer we did not write.

Run one case: SARVIK_EXAMPLES_DIR=build/examples python3 test_examples.py ExampleTest.test_ws_client
"""

import json
import os
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import hosts  # noqa: E402


def example(name, *args):
    return hosts.Program([hosts.binary("SARVIK_EXAMPLES_DIR", name), *args])


class ExampleTest(unittest.TestCase):
    def test_tcp_echo_server(self):
        port = hosts.free_port()
        prog = example("tcp_echo_server", f"127.0.0.1:{port}", "--count", "1")
        try:
            prog.out.wait_for(f"listening on 127.0.0.1:{port}")
            # More than one 64 KiB read's worth, so the echo spans several received chunks.
            payload = bytes(range(256)) * 400
            with socket.create_connection(("127.0.0.1", port), timeout=hosts.WAIT) as s:
                s.sendall(payload)
                echoed = b""
                while len(echoed) < len(payload):
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, "connection closed early")
                    echoed += chunk
            self.assertEqual(echoed, payload)
            self.assertEqual(prog.finish(), 0)
            self.assertIn("client from 127.0.0.1:", prog.out.text)
            self.assertIn("client gone", prog.out.text)
        finally:
            prog.kill()

    def test_tcp_echo_server_port_in_use(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            prog = example("tcp_echo_server", f"127.0.0.1:{port}")
            try:
                self.assertEqual(prog.finish(), 1)
            finally:
                prog.kill()
        self.assertIn("listen failed: Address already in use (os error 98)", prog.err.text)

    def test_ws_client(self):
        peer = hosts.WsPeer()
        prog = example("ws_client", peer.url, "hello", "h\u00e9llo", "")
        try:
            self.assertEqual(prog.finish(), 0, prog.err.text)
        finally:
            prog.kill()
            peer.close()
        self.assertEqual(prog.out.text, "echo:hello\necho:h\u00e9llo\necho:\n")
        self.assertEqual(peer.received, ["hello", "h\u00e9llo", ""])
        self.assertIn("connected to " + peer.url, prog.err.text)

    def test_ws_client_errors(self):
        cases = [  # (URL, beginning of the error text)
            (f"ws://127.0.0.1:{hosts.free_port()}/", "error: IO error: Connection refused"),
            ("/no/scheme", "error: relative URL without a base"),
        ]
        for url, expected in cases:
            with self.subTest(url=url):
                prog = example("ws_client", url, "never sent")
                try:
                    self.assertEqual(prog.finish(), 1)
                finally:
                    prog.kill()
                # The library's own log (errors only, by default) shares stderr.
                self.assertTrue(any(line.startswith(expected)
                                    for line in prog.err.text.splitlines()), prog.err.text)
                self.assertEqual(prog.out.text, "")

    def test_http_get(self):
        peer = hosts.HttpPeer()
        try:
            prog = example("http_get", peer.url + "/things?x=1", "x-custom: yes", "accept: text/x")
            try:
                self.assertEqual(prog.finish(), 0, prog.err.text)
            finally:
                prog.kill()
            status, rest = prog.out.text.split("\n", 1)
            head, body = rest.split("\n\n", 1)
            self.assertEqual(status, "200 OK")
            self.assertIn("content-type:application/json", head.split("\n"))
            self.assertIn("x-peer:python", head.split("\n"))
            seen = json.loads(body)
            self.assertEqual((seen["method"], seen["path"]), ("GET", "/things?x=1"))
            self.assertEqual(seen["headers"]["x-custom"], "yes")
            self.assertEqual(seen["headers"]["accept"], "text/x")

            # An error status is an answer like any other.
            prog = example("http_get", peer.url + "/status/404")
            try:
                self.assertEqual(prog.finish(), 0, prog.err.text)
            finally:
                prog.kill()
            self.assertTrue(prog.out.text.startswith("404 Not Found\n"), prog.out.text)
        finally:
            peer.close()

    def test_http_get_bad_url(self):
        prog = example("http_get", "example.com")
        try:
            self.assertEqual(prog.finish(), 1)
        finally:
            prog.kill()
        self.assertTrue(any(line.startswith("request failed: builder error")
                            for line in prog.err.text.splitlines()), prog.err.text)

    def test_static_server(self):
        port = hosts.free_port()
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "sub"))
            for name, text in [("a.txt", "file a\n"), ("sub/b.txt", "file b\n"),
                               ("hello.txt", "from disk\n")]:
                with open(os.path.join(root, name), "w") as f:
                    f.write(text)
            prog = example("static_server", f"127.0.0.1:{port}", root, "--seconds", "60")
            try:
                prog.out.wait_for("serving")
                hosts.wait_port(port)
                base = f"http://127.0.0.1:{port}"
                for path, want in [("/a.txt", b"file a\n"), ("/sub/b.txt", b"file b\n"),
                                   ("/hello.txt", b"Hello from memory\n")]:
                    with self.subTest(path=path):
                        self.assertEqual(hosts.curl(base + path), (0, want))
                for path in ["/missing", "/../a.txt", "/sub"]:
                    with self.subTest(path=path):
                        code = hosts.curl("--path-as-is", "-o", "/dev/null", "-w", "%{http_code}",
                                          base + path)
                        self.assertEqual(code, (0, b"404"))
                self.assertEqual(prog.terminate(), 0)
            finally:
                prog.kill()

    def test_json_server(self):
        port = hosts.free_port()
        prog = example("json_server", f"127.0.0.1:{port}", "--count", "2")
        try:
            hosts.wait_port(port)
            base = f"http://127.0.0.1:{port}"
            code, out = hosts.curl("-i", base + "/items?page=2")
            self.assertEqual(code, 0)
            head, body = out.decode().split("\r\n\r\n", 1)
            self.assertTrue(head.startswith("HTTP/1.1 200 OK"), head)
            self.assertIn("content-type: application/json", head.lower())
            self.assertEqual(json.loads(body),
                             {"method": "GET", "target": "/items?page=2", "body_bytes": 0})
            code, out = hosts.curl("-d", "abc", base + '/p"q')
            self.assertEqual(json.loads(out),
                             {"method": "POST", "target": '/p"q', "body_bytes": 3})
            self.assertEqual(prog.finish(), 0)  # two answers given: it exits by itself
        finally:
            prog.kill()


if __name__ == "__main__":
    unittest.main()
