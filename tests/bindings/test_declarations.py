"""Every binding covers every export, with the C types of sarvik.h.

The reference is the generated sarvik_ffi.h (itself compiled against sarvik.h by the build) and
the library's dynamic symbol table. A new export that a binding lacks, or declares with another
type, fails here."""

import ctypes
import os
import re
import shutil
import subprocess


from conftest import ROOT, env, hosts, sarvik

from sarvik import _native


def declarations():
    """name -> (result type, [parameter types]) from sarvik_ffi.h, in file order."""
    with open(env("SARVIK_FFI_HEADER")) as f:
        text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
    decls = {}
    for m in re.finditer(r"^(.*?)\b(sarvik_\w+)\((.*)\);$", text, flags=re.M):
        result, name, params = m.group(1).strip(), m.group(2), m.group(3)
        types = [] if params == "void" else [
            re.sub(r"\s*\b\w+$", "", p.strip()).replace(" *", " *") for p in params.split(",")]
        decls[name] = (normal(result), [normal(t) for t in types])
    return decls


def normal(c_type):
    return re.sub(r"\s+", " ", c_type.replace("*", " *")).replace("* ", "*").strip()


def test_declaration_file_is_plain_c():
    path = env("SARVIK_FFI_HEADER")
    with open(path) as f:
        text = f.read()
    assert "#" not in text and "extern" not in text and "SARVIK_API" not in text
    assert len(declarations()) >= 31
    # Accepted by a C compiler with nothing but the fixed-width types and bool in front.
    r = subprocess.run(["cc", "-std=c11", "-Wall", "-Werror", "-fsyntax-only", "-include",
                        "stdint.h", "-include", "stdbool.h", "-x", "c", path],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


def test_library_exports_what_is_declared():
    r = subprocess.run(["nm", "-D", "--defined-only", env("SARVIK_LIBRARY")], capture_output=True,
                       text=True, check=True)
    exported = {line.split()[-1] for line in r.stdout.splitlines() if line.strip()}
    assert exported == set(declarations())


PY_ARGS = {
    "SarvikContext *": _native.ContextArg,
    "SarvikHandle": ctypes.c_uint64,
    "SarvikStatus": ctypes.c_uint8,
    "bool": ctypes.c_bool,
    "uint32_t": ctypes.c_uint32,
    "const char *": _native.TextArg,
    "const uint8_t *": _native.BytesArg,
    "uint8_t *": _native.BufferArg,
    "char *": _native.BufferArg,
    "SarvikDataKind": ctypes.c_uint8,
    "SarvikErrorKind": ctypes.c_uint8,
    "SarvikLogLevel": ctypes.c_uint8,
    "SarvikLogCallback": _native.LogCallback,
    "void *": ctypes.c_void_p,
}
PY_RESULTS = dict(PY_ARGS, **{
    "void": None,
    "SarvikContext *": _native.ContextPtr,
    "const char *": ctypes.c_char_p,
    "const uint8_t *": ctypes.c_void_p,
})


def test_python_table_matches():
    decls = declarations()
    assert list(_native.EXPORTS) == list(decls)
    for name, (result, params) in decls.items():
        restype, argtypes = _native.EXPORTS[name]
        assert restype is PY_RESULTS[result], name
        assert list(argtypes) == [PY_ARGS[p] for p in params], name
    # And the loaded library carries exactly these types.
    lib = sarvik.library()
    for name, (restype, argtypes) in _native.EXPORTS.items():
        fn = getattr(lib, name)
        assert (fn.restype, tuple(fn.argtypes)) == (restype, tuple(argtypes)), name


CS_TYPES = {
    "SarvikContext *": "IntPtr",
    "SarvikHandle": "ulong",
    "SarvikStatus": "byte",
    "bool": "bool",
    "uint32_t": "uint",
    "const uint8_t *": "IntPtr",
    "uint8_t *": "IntPtr",
    "char *": "IntPtr",
    "void": "void",
    "SarvikDataKind": "byte",
    "SarvikErrorKind": "byte",
    "SarvikLogLevel": "byte",
    "SarvikLogCallback": "LogCallback",
    "void *": "IntPtr",
}
CS_ARGS = dict(CS_TYPES, **{"const char *": "byte[]"})
CS_RESULTS = dict(CS_TYPES, **{"const char *": "IntPtr"})


def csharp_table():
    with open(os.path.join(ROOT, "bindings", "csharp", "Native.cs")) as f:
        text = f.read()
    entries = {}
    pattern = (r"\[DllImport\(Lib, CallingConvention = CallingConvention\.Cdecl\)\]\s*"
               r"(\[return: MarshalAs\(UnmanagedType\.I1\)\]\s*)?"
               r"public static extern (\S+) (sarvik_\w+)\(([^)]*(?:\)[^;)]*)*)\);")
    for m in re.finditer(pattern, text):
        params = []
        for p in filter(None, (p.strip() for p in re.split(r",(?![^\[]*\])", m.group(4)))):
            marshal_i1 = p.startswith("[MarshalAs(UnmanagedType.I1)]")
            p = p.replace("[MarshalAs(UnmanagedType.I1)]", "").strip()
            params.append((p.rsplit(" ", 1)[0], marshal_i1))
        entries[m.group(3)] = (m.group(2), bool(m.group(1)), params)
    return text, entries


def test_csharp_table_matches():
    text, entries = csharp_table()
    decls = declarations()
    assert text.count("static extern") == len(entries), "an entry the parser missed"
    assert list(entries) == list(decls)
    for name, (result, params) in decls.items():
        cs_result, ret_i1, cs_params = entries[name]
        assert cs_result == CS_RESULTS[result], name
        # A C bool is one byte; without MarshalAs(I1) .NET marshals bool as a 4-byte BOOL.
        assert ret_i1 == (result == "bool"), name
        assert [t for t, _ in cs_params] == [CS_ARGS[p] for p in params], name
        assert [i1 for _, i1 in cs_params] == [p == "bool" for p in params], name


def test_lua_module_resolves_every_declaration():
    luajit = shutil.which("luajit")
    assert luajit, "luajit is a test dependency (scripts/install-deps)"
    script = ("local s = require 'sarvik'\n"
              "local n = 0\n"
              "local text = io.open(os.getenv('SARVIK_FFI_HEADER')):read('*a'):gsub('/%*.-%*/', '')\n"
              "for name in text:gmatch('(sarvik_[%w_]+)%(') do\n"
              "  assert(pcall(function() return s.C[name] end), name); n = n + 1\n"
              "end\n"
              "print(n)\n")
    r = subprocess.run([luajit, "-e", script], capture_output=True, text=True, timeout=hosts.WAIT,
                       env=dict(os.environ, LUA_PATH=os.path.join(ROOT, "bindings", "lua", "?.lua")))
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) == len(declarations())


def test_python_package_is_typed():
    mypy = shutil.which("mypy")
    assert mypy, "mypy is a test dependency (scripts/install-deps)"
    assert os.path.exists(os.path.join(ROOT, "bindings", "python", "sarvik", "py.typed"))
    r = subprocess.run([mypy, "--strict", "--no-incremental", "--cache-dir", os.devnull,
                        os.path.join(ROOT, "bindings", "python", "sarvik"),
                        os.path.join(ROOT, "examples", "chat_client.py")],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
