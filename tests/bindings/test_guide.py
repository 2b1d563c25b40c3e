"""The binding examples printed in docs/guide.md, taken from the guide verbatim and run, as the
install test does with its C example: each must echo through its own server and client."""

import os
import re
import shutil
import subprocess

import pytest

from conftest import ROOT, env, hosts

GUIDE = os.path.join(ROOT, "docs", "guide.md")


def examples():
    """name -> source of every fenced block that follows a guide-example marker."""
    with open(GUIDE) as f:
        text = f.read()
    found = re.findall(r"<!-- guide-example: (\S+) -->\n```\w+\n(.*?)\n```\n", text, flags=re.S)
    return {name: source + "\n" for name, source in found}


def run(args, extra_env):
    e = dict(os.environ)
    e.update(extra_env)
    e["SARVIK_LOG"] = "off"
    prog = hosts.Program(args, env=e)
    try:
        code = prog.finish(timeout=hosts.WAIT * 2)
    finally:
        prog.kill()
    return code, prog.out.text, prog.err.text


def build(name, source, tmp_path):
    """The command that runs the example, after whatever compiling it needs."""
    path = tmp_path / name
    path.write_text(source)
    if name.endswith(".py"):
        return ["/usr/bin/python3", str(path)], {
            "PYTHONPATH": os.path.join(ROOT, "bindings", "python"), "PYTHONDONTWRITEBYTECODE": "1"}
    if name.endswith(".lua"):
        return [shutil.which("luajit") or "luajit", str(path)], {
            "LUA_PATH": os.path.join(ROOT, "bindings", "lua", "?.lua")}
    if name.endswith(".cs"):
        exe = str(tmp_path / "example.exe")
        r = subprocess.run(["mcs", "-unsafe", "-warnaserror", "-nologo", "-out:" + exe, str(path),
                            os.path.join(ROOT, "bindings", "csharp", "Native.cs"),
                            os.path.join(ROOT, "bindings", "csharp", "Sarvik.cs")],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        return ["mono", exe], {"LD_LIBRARY_PATH": os.path.dirname(env("SARVIK_LIBRARY"))}
    raise AssertionError(f"no way to run {name}")


def test_guide_has_an_example_per_binding():
    assert {"echo_host.py", "echo_host.lua", "EchoHost.cs", "ext_host.py", "ext_host.lua",
            "ExtHost.cs"} <= set(examples())


@pytest.mark.parametrize("name", ["echo_host.py", "echo_host.lua", "EchoHost.cs"])
def test_guide_example_runs(name, tmp_path):
    args, extra_env = build(name, examples()[name], tmp_path)
    address = f"127.0.0.1:{hosts.free_port()}"
    code, out, err = run(args + [address], extra_env)
    assert code == 0, out + err
    lines = out.splitlines()
    assert lines[0].startswith("server: client from: 127.0.0.1:"), out
    assert lines[1:] == ["server got: hello", "client got: hello"], out


@pytest.mark.parametrize("name", ["echo_host.py", "echo_host.lua", "EchoHost.cs"])
def test_guide_example_reports_a_failed_listen(name, tmp_path):
    args, extra_env = build(name, examples()[name], tmp_path)
    code, out, err = run(args + ["127.0.0.1:no-port"], extra_env)
    assert code == 1
    assert "listen failed: invalid port value" in out + err


@pytest.mark.parametrize("name", ["ext_host.py", "ext_host.lua", "ExtHost.cs"])
def test_guide_extensions_example_runs(name, tmp_path):
    args, extra_env = build(name, examples()[name], tmp_path)
    code, out, err = run(args, extra_env)
    assert code == 0, out + err
    lines = out.splitlines()
    assert lines[0].startswith("listening on 127.0.0.1:"), out
    assert int(lines[0].rsplit(":", 1)[1]) > 0, out  # the real port, not the 0 asked for
    assert lines[1:] == ["server: GET /chat?room=1 protocol chat token abc",
                         "client got text: hello", "client closed: 4001 bye"], out
