"""The C# binding (bindings/csharp) compiled with Debian's mcs and run on mono, against peers we
did not write: Python websockets, http.server, curl and raw sockets. Built twice: with spans and
unsafe code, and with SARVIK_NO_SPAN, which needs neither. Each case runs one scenario of
csharp/BindingTest.cs; the peer side is checked in scenarios.py, shared with the LuaJIT suite."""

import os
import shutil
import subprocess

import pytest

from conftest import HERE, ROOT, env, hosts
from scenarios import ScenarioTests

SOURCES = [os.path.join(ROOT, "bindings", "csharp", "Native.cs"),
           os.path.join(ROOT, "bindings", "csharp", "Sarvik.cs"),
           os.path.join(HERE, "csharp", "BindingTest.cs")]
BUILDS = {"span": ["-unsafe"], "no-span": ["-define:SARVIK_NO_SPAN"]}


@pytest.fixture(scope="module", params=sorted(BUILDS))
def program(request, tmp_path_factory):
    mcs = shutil.which("mcs")
    assert mcs and shutil.which("mono"), "mono-mcs and mono-runtime are test dependencies"
    exe = str(tmp_path_factory.mktemp(request.param) / "BindingTest.exe")
    r = subprocess.run([mcs, "-warnaserror", "-nologo", *BUILDS[request.param], "-out:" + exe,
                        *SOURCES], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return exe


@pytest.fixture
def start(program):
    # DllImport("sarvik") finds libsarvik.so through the loader's path.
    lib_dir = os.path.dirname(env("SARVIK_LIBRARY"))
    return lambda *args: hosts.Program(["mono", program, *map(str, args)],
                                       env={"LD_LIBRARY_PATH": lib_dir})


class TestCsharpScenarios(ScenarioTests):
    CLOSED = "Closed"
    TEXT = "Text"
    BINARY = "Binary"
    LIMIT = "Limit"
    REQUEST_LINE = "request /room?id=7 abc chat GET /room?id=7"
    FINISH_WAIT = hosts.WAIT * 2  # mono's start and JIT on a loaded machine
