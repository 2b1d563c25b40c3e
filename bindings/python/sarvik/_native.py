"""The C interface through ctypes: every export's result and argument types, declared once.

`library()` loads libsarvik with these types set, looking in this order:

1. the file named by the environment variable SARVIK_LIBRARY;
2. the library directory recorded by ``cmake --install`` when it installed this package;
3. the system loader (``libsarvik.so.1`` through LD_LIBRARY_PATH, the ld.so cache, /usr/lib).

Calls through an undeclared ctypes function would pass and return C ints: a pointer or a 64-bit
handle cut to 32 bits is the classic crash, which is why nothing here is left to the default.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Any, Dict, Optional, Tuple, Union

from . import _paths

LIBRARY_ENV = "SARVIK_LIBRARY"
SONAME = "libsarvik.so.1"


class ContextStruct(ctypes.Structure):
    """The opaque SarvikContext; only pointers to it cross the interface."""


ContextPtr = ctypes.POINTER(ContextStruct)


class ContextArg:
    """A `SarvikContext *` argument: a pointer from sarvik_init, never NULL. ctypes would pass
    None as NULL, which the library does not check (the crash of a NULL context)."""

    @classmethod
    def from_param(cls, value: Any) -> Any:
        if not isinstance(value, ContextPtr):
            raise TypeError(f"context must be a SarvikContext pointer, not {type(value).__name__}")
        if not value:
            raise ValueError("context pointer is NULL")
        return value

BytesLike = Union[bytes, bytearray, memoryview]


class TextArg:
    """A `const char *` text argument: str (sent as UTF-8) or bytes. The C side reads up to the
    first zero byte, so a text holding one is refused instead of being cut short silently."""

    @classmethod
    def from_param(cls, value: Union[str, bytes]) -> bytes:
        return text(value)


def text(value: Union[str, bytes]) -> bytes:
    """A text argument's bytes; ValueError for a zero byte, TypeError for a non-text."""
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogatepass")
    elif not isinstance(value, bytes):
        raise TypeError(f"text argument must be str or bytes, not {type(value).__name__}")
    if b"\0" in value:
        raise ValueError("text argument contains a zero byte; send it as bytes instead")
    return value


class BytesArg:
    """A `const uint8_t *` byte argument: bytes, bytearray or memoryview. The library copies the
    bytes before the call returns, so pointing into the caller's object is safe."""

    @classmethod
    def from_param(cls, value: BytesLike) -> Any:
        if isinstance(value, bytes):
            return ctypes.c_char_p(value)
        if isinstance(value, bytearray):
            return (ctypes.c_char * len(value)).from_buffer(value) if value else None
        if isinstance(value, memoryview):
            return ctypes.c_char_p(value.tobytes())
        raise TypeError(f"byte argument must be bytes-like, not {type(value).__name__}")


class BufferArg:
    """A `uint8_t *` or `char *` destination: a writable bytearray or ctypes array."""

    @classmethod
    def from_param(cls, value: Any) -> Any:
        if isinstance(value, bytearray):
            return (ctypes.c_char * len(value)).from_buffer(value) if value else None
        if isinstance(value, ctypes.Array):
            return value
        raise TypeError(f"destination must be a bytearray, not {type(value).__name__}")


_Handle = ctypes.c_uint64
_Status = ctypes.c_uint8
_u32 = ctypes.c_uint32
_bool = ctypes.c_bool
_u8 = ctypes.c_uint8

# void (*)(void *user, SarvikLogLevel level, const char *target, const char *message). Keep a
# reference to the wrapped Python function for as long as the library may call it.
LogCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, _u8, ctypes.c_char_p, ctypes.c_char_p)

# Every export: name -> (result type, argument types), in the order of sarvik.h. A new export is
# one line here; the bindings' tests compare this table with the generated declaration file.
EXPORTS: Dict[str, Tuple[Any, Tuple[Any, ...]]] = {
    "sarvik_version": (ctypes.c_char_p, ()),
    "sarvik_init": (ContextPtr, ()),
    "sarvik_get_or_init_static": (ContextPtr, ()),
    "sarvik_shutdown": (None, (ContextArg,)),
    "sarvik_invalid_handle": (_Handle, ()),
    "sarvik_handle_is_valid": (_bool, (_Handle,)),
    "sarvik_open_ws": (_Handle, (ContextArg, TextArg)),
    "sarvik_listen_ws": (_Handle, (ContextArg, TextArg)),
    "sarvik_open_tcp": (_Handle, (ContextArg, TextArg)),
    "sarvik_listen_tcp": (_Handle, (ContextArg, TextArg)),
    "sarvik_open_tcp_ex": (_Handle, (ContextArg, TextArg, TextArg)),
    "sarvik_listen_tcp_ex": (_Handle, (ContextArg, TextArg, TextArg)),
    "sarvik_simple_http_get": (_Handle, (ContextArg, TextArg, TextArg, _bool)),
    "sarvik_simple_http_post": (_Handle, (ContextArg, TextArg, TextArg, BytesArg, _u32, _bool)),
    "sarvik_http_request": (_Handle, (ContextArg, TextArg, TextArg, TextArg, BytesArg, _u32,
                                      TextArg)),
    "sarvik_serve_static_http": (_Handle, (ContextArg, TextArg, TextArg)),
    "sarvik_serve_http": (_Handle, (ContextArg, TextArg)),
    "sarvik_serve_static_http_ex": (_Handle, (ContextArg, TextArg, TextArg, TextArg)),
    "sarvik_serve_http_ex": (_Handle, (ContextArg, TextArg, TextArg)),
    "sarvik_serve_dynamic_http": (_Handle, (ContextArg, TextArg, _bool)),
    "sarvik_serve_dynamic_http_ex": (_Handle, (ContextArg, TextArg, TextArg)),
    "sarvik_close": (None, (ContextArg, _Handle)),
    "sarvik_close_all": (None, (ContextArg,)),
    "sarvik_status": (_Status, (ContextArg, _Handle)),
    "sarvik_update": (_Status, (ContextArg, _Handle)),
    "sarvik_update_blocking": (_Status, (ContextArg, _Handle)),
    "sarvik_send": (None, (ContextArg, _Handle, TextArg)),
    "sarvik_send_binary": (None, (ContextArg, _Handle, BytesArg, _u32)),
    "sarvik_try_send": (_bool, (ContextArg, _Handle, TextArg)),
    "sarvik_try_send_binary": (_bool, (ContextArg, _Handle, BytesArg, _u32)),
    "sarvik_add_virtual_file": (None, (ContextArg, _Handle, TextArg, BytesArg, _u32)),
    "sarvik_remove_virtual_file": (None, (ContextArg, _Handle, TextArg)),
    "sarvik_get_data_size": (_u32, (ContextArg, _Handle)),
    "sarvik_get_data": (_u32, (ContextArg, _Handle, BufferArg, _u32)),
    "sarvik_unsafe_get_data_ptr": (ctypes.c_void_p, (ContextArg, _Handle)),
    "sarvik_clear_data": (None, (ContextArg, _Handle)),
    "sarvik_get_data_kind": (_u8, (ContextArg, _Handle)),
    "sarvik_get_error_kind": (_u8, (ContextArg, _Handle)),
    "sarvik_get_local_address": (_u32, (ContextArg, _Handle, BufferArg, _u32)),
    "sarvik_get_connected_client_handle": (_Handle, (ContextArg, _Handle)),
    "sarvik_get_nanoid": (_u32, (BufferArg, _u32)),
    "sarvik_sleep_ms": (None, (_u32,)),
    "sarvik_set_log_callback": (None, (LogCallback, ctypes.c_void_p)),
    "sarvik_set_log_filter": (None, (TextArg,)),
}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    """Sets the result and argument types of every export on a loaded library."""
    for name, (restype, argtypes) in EXPORTS.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            raise OSError(f"{lib._name} has no {name}: it is older than this binding") from None
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def load(path: str) -> ctypes.CDLL:
    """Loads the library at path (or a bare soname, through the system loader), types set."""
    return declare(ctypes.CDLL(path))


def library() -> ctypes.CDLL:
    """The process's libsarvik, loaded on first use (see the module text for where from)."""
    global _library
    with _lock:
        if _library is None:
            env = os.environ.get(LIBRARY_ENV)
            installed = os.path.join(_paths.LIBRARY_DIR, SONAME) if _paths.LIBRARY_DIR else ""
            if env:
                path = env  # named explicitly: no fallback to another copy
            elif installed and os.path.exists(installed):
                path = installed
            else:
                path = SONAME
            try:
                _library = load(path)
            except OSError as e:
                raise OSError(f"cannot load libsarvik from {path} ({e}); set {LIBRARY_ENV} "
                              "to the library's path") from None
        return _library
