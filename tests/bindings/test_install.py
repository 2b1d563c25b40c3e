"""Installing the bindings: `cmake --install` into a scratch prefix, where the Python package and
the Lua module find the library and the declarations by themselves, and `pip install` of
bindings/python into a fresh virtual environment."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT, build_dir, env

# The variables a binding could be pointed with; an installed one must do without them.
POINTERS = ("SARVIK_LIBRARY", "SARVIK_FFI_HEADER", "LD_LIBRARY_PATH", "PYTHONPATH", "LUA_PATH")


def clean_env(**extra):
    e = {k: v for k, v in os.environ.items() if k not in POINTERS}
    e.update(extra)
    return e


def run(args, **kw):
    r = subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)
    assert r.returncode == 0, f"{args}: {r.stdout}{r.stderr}"
    return r.stdout


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    p = tmp_path_factory.mktemp("prefix")
    run(["cmake", "--install", build_dir(), "--prefix", str(p)])
    return p


def libdir(prefix):
    [lib] = prefix.glob("**/libsarvik.so.1")
    return lib.parent


def test_declarations_installed_beside_the_header(prefix):
    inc = prefix / "include"
    assert (inc / "sarvik.h").exists()
    with open(env("SARVIK_FFI_HEADER")) as built:
        assert (inc / "sarvik_ffi.h").read_text() == built.read()


def test_installed_python_package_finds_the_library(prefix, tmp_path):
    pkg = prefix / "lib" / "python3" / "dist-packages"
    assert (pkg / "sarvik" / "py.typed").exists()
    out = run([sys.executable, "-c",
               "import sarvik, sarvik._native as n; print(sarvik.version()); print(n.library()._name)"],
              env=clean_env(PYTHONPATH=str(pkg), PYTHONDONTWRITEBYTECODE="1"), cwd=tmp_path)
    assert out.splitlines() == ["1.1.0", str(libdir(prefix) / "libsarvik.so.1")]


def test_installed_lua_module_finds_library_and_declarations(prefix, tmp_path):
    module = prefix / "share" / "lua" / "5.1" / "sarvik.lua"
    luajit = shutil.which("luajit")
    assert luajit, "luajit is a test dependency (scripts/install-deps)"
    out = run([luajit, "-e", "local s = require 'sarvik'; print(s.version(), s.nanoid():len())"],
              env=clean_env(LUA_PATH=str(module.parent / "?.lua")), cwd=tmp_path)
    assert out.split() == ["1.1.0", "21"]
    text = module.read_text()
    assert f'library = "{libdir(prefix)}/libsarvik.so.1"' in text
    assert f'declarations = "{prefix}/include/sarvik_ffi.h"' in text


def test_installed_csharp_sources_compile(prefix, tmp_path):
    sources = sorted((prefix / "share" / "sarvik" / "csharp").glob("*.cs"))
    assert [s.name for s in sources] == ["Native.cs", "Sarvik.cs"]
    run(["mcs", "-warnaserror", "-nologo", "-unsafe", "-target:library",
         "-out:" + str(tmp_path / "Sarvik.dll"), *map(str, sources)])


def test_pip_install(tmp_path):
    # A copy, so that the build leaves nothing in the source tree; no network: the build
    # backend is Debian's setuptools, seen through the system site packages.
    src = tmp_path / "src"
    shutil.copytree(os.path.join(ROOT, "bindings", "python"), src,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
    run([str(venv / "bin" / "pip"), "install", "--quiet", "--no-build-isolation", "--no-index",
         "--no-deps", str(src)], env=clean_env(PIP_DISABLE_PIP_VERSION_CHECK="1"), cwd=tmp_path)
    show = run([str(venv / "bin" / "pip"), "show", "-f", "sarvik"], cwd=tmp_path)
    assert "Version: 1.1.0" in show and "sarvik/py.typed" in show
    out = run([str(venv / "bin" / "python"), "-c",
               "import sarvik; print(sarvik.__file__); print(sarvik.version())"],
              env=clean_env(SARVIK_LIBRARY=env("SARVIK_LIBRARY"), PYTHONDONTWRITEBYTECODE="1"),
              cwd=tmp_path)
    where, version = out.splitlines()
    assert where.startswith(str(venv)) and version == "1.1.0"
