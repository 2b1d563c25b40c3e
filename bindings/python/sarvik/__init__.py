"""libsarvik for Python: polled, non-blocking TCP, WebSocket and HTTP through ctypes.

A thin layer over the C interface: no threads and no event loop of its own. The host makes a
`Context`, opens sockets on it and, once per frame, updates every socket::

    with sarvik.Context() as ctx:
        ws = ctx.open_ws("ws://127.0.0.1:9000/")
        ws.send("hello")                       # queued until connected
        while running:
            for event in ws.pending():         # what arrived since the last frame
                if event.status is sarvik.Status.OPEN_HAS_DATA:
                    print(event.data)
                elif event.status.final:
                    running = False
            sarvik.sleep_ms(16)

The raw functions, with their C types declared, are `sarvik.library()` (see `sarvik._native`).
"""

from __future__ import annotations

import ctypes
import enum
from typing import Iterator, NamedTuple, Optional, Union

from ._native import BytesLike, EXPORTS, LIBRARY_ENV, library, text as _text

__all__ = [
    "Context", "Event", "EXPORTS", "INVALID_HANDLE", "Kind", "LIBRARY_ENV", "Socket", "Status",
    "is_invalid_handle", "library", "nanoid", "sleep_ms", "version",
]

INVALID_HANDLE = 0x1FFFFFFFF
"""The handle that names no socket (SARVIK_INVALID_HANDLE in C, a macro no FFI can see)."""


class Status(enum.IntEnum):
    """A socket's status, as `Socket.update()` returns it."""

    INVALID_HANDLE = 0  #: the handle names no socket (closed, or from a shut-down context)
    ERROR = 1  #: failed; the error text is in the data slot; final
    CLOSED = 2  #: the connection ended; final
    OPENING = 3  #: not yet connected or listening
    OPEN_IDLE = 4  #: connected or listening, nothing received
    OPEN_HAS_DATA = 5  #: a received payload is in the data slot
    OPEN_NEW_CLIENT = 6  #: a listener accepted a client

    @property
    def final(self) -> bool:
        """True for the statuses a socket never leaves: ERROR, CLOSED and INVALID_HANDLE."""
        return self in (Status.ERROR, Status.CLOSED, Status.INVALID_HANDLE)


class Kind(enum.Enum):
    """What opened a socket; accepted clients take the kind of their listener's clients."""

    TCP_CLIENT = "tcp client"
    TCP_LISTENER = "tcp listener"
    TCP_ACCEPTED = "accepted tcp client"
    WS_CLIENT = "websocket client"
    WS_LISTENER = "websocket listener"
    WS_ACCEPTED = "accepted websocket client"
    HTTP_REQUEST = "http request"
    STATIC_SERVER = "static http server"
    DYNAMIC_SERVER = "dynamic http server"
    DYNAMIC_CLIENT = "dynamic http client connection"
    UNKNOWN = "unknown"


_ACCEPTED = {
    Kind.TCP_LISTENER: Kind.TCP_ACCEPTED,
    Kind.WS_LISTENER: Kind.WS_ACCEPTED,
    Kind.DYNAMIC_SERVER: Kind.DYNAMIC_CLIENT,
}


def version() -> str:
    """The library's version text."""
    text: bytes = library().sarvik_version()
    return text.decode()


def nanoid() -> str:
    """A fresh random 21-character identifier."""
    buf = bytearray(21)
    n = library().sarvik_get_nanoid(buf, len(buf))
    return buf[:n].decode("ascii")


def sleep_ms(ms: int) -> None:
    """Puts the calling thread to sleep (the GIL is released meanwhile)."""
    library().sarvik_sleep_ms(ms)


def is_invalid_handle(handle: int) -> bool:
    """True exactly for the invalid handle. The C function sarvik_handle_is_valid answers this
    same question despite its name; this helper says what it means."""
    return bool(library().sarvik_handle_is_valid(handle))


def _size(data: BytesLike) -> int:
    # A memoryview's len() counts items, not bytes (an array of 32-bit ints has 4 per item).
    return data.nbytes if isinstance(data, memoryview) else len(data)


class Event(NamedTuple):
    """One thing that happened on a socket, as `Socket.pending()` reports it.

    `data` is a copy of the payload (received bytes, the error text for ERROR, the client's
    address for OPEN_NEW_CLIENT) and stays valid for ever; it is empty for the other statuses.
    `client` is the accepted client for OPEN_NEW_CLIENT."""

    status: Status
    data: bytes = b""
    client: Optional["Socket"] = None

    @property
    def text(self) -> str:
        return self.data.decode("utf-8", "replace")


class Context:
    """A libsarvik context: a socket table and its reactor thread.

    Use it as a context manager, or call `shutdown()`. All calls on one context, its sockets
    included, must come from one thread at a time. After `shutdown()` its sockets behave as
    stale handles (status INVALID_HANDLE, sends dropped) and opening raises RuntimeError."""

    def __init__(self) -> None:
        self._lib = library()
        self._ptr: Optional[ctypes._Pointer] = self._lib.sarvik_init()  # type: ignore[type-arg]

    @classmethod
    def process_wide(cls) -> "Context":
        """The process-wide context (sarvik_get_or_init_static), created on first use. Every
        call returns the same object until it is shut down; the next call then makes a fresh
        one. Make the first call from one thread before others use it."""
        global _process_wide
        if _process_wide is None or _process_wide.closed:
            ctx = cls.__new__(cls)
            ctx._lib = library()
            ctx._ptr = ctx._lib.sarvik_get_or_init_static()
            _process_wide = ctx
        return _process_wide

    @property
    def closed(self) -> bool:
        return self._ptr is None

    @property
    def pointer(self) -> "ctypes._Pointer":  # type: ignore[type-arg]
        """The raw SarvikContext pointer, for calls through `library()`."""
        if self._ptr is None:
            raise RuntimeError("the context is shut down")
        return self._ptr

    def _open(self, kind: Kind, fn: str, *args: object) -> "Socket":
        # Texts are checked here so that a bad one raises ValueError or TypeError itself,
        # not wrapped in ctypes.ArgumentError.
        args = tuple(_text(a) if isinstance(a, str) else a for a in args)
        return Socket(self, getattr(self._lib, fn)(self.pointer, *args), kind)

    def open_ws(self, url: str) -> "Socket":
        """A WebSocket client for a ws:// or wss:// URL."""
        return self._open(Kind.WS_CLIENT, "sarvik_open_ws", url)

    def listen_ws(self, address: str) -> "Socket":
        """A WebSocket listener on "host:port"."""
        return self._open(Kind.WS_LISTENER, "sarvik_listen_ws", address)

    def open_tcp(self, address: str) -> "Socket":
        """A raw TCP connection to "host:port"."""
        return self._open(Kind.TCP_CLIENT, "sarvik_open_tcp", address)

    def listen_tcp(self, address: str) -> "Socket":
        """A TCP listener on "host:port"."""
        return self._open(Kind.TCP_LISTENER, "sarvik_listen_tcp", address)

    def http_get(self, url: str, headers: str = "", body_only: bool = False) -> "Socket":
        """A one-shot GET: payloads status text, header block, body (or only the body)."""
        return self._open(Kind.HTTP_REQUEST, "sarvik_simple_http_get", url, headers, body_only)

    def http_post(self, url: str, body: BytesLike, headers: str = "",
                  body_only: bool = False) -> "Socket":
        """A one-shot POST of body; the answer arrives as for `http_get`."""
        return self._open(Kind.HTTP_REQUEST, "sarvik_simple_http_post", url, headers, body,
                          _size(body), body_only)

    def serve_http(self, address: str, directory: Optional[str] = None) -> "Socket":
        """A static HTTP server: virtual files, then files below directory when given."""
        if directory is None:
            return self._open(Kind.STATIC_SERVER, "sarvik_serve_http", address)
        return self._open(Kind.STATIC_SERVER, "sarvik_serve_static_http", address, directory)

    def serve_dynamic_http(self, address: str, keep_alive: bool = True) -> "Socket":
        """A dynamic HTTP server whose requests the host answers on per-connection sockets."""
        return self._open(Kind.DYNAMIC_SERVER, "sarvik_serve_dynamic_http", address, keep_alive)

    def socket(self, handle: int, kind: Kind = Kind.UNKNOWN) -> "Socket":
        """Wraps a raw handle of this context."""
        return Socket(self, handle, kind)

    def close_all(self) -> None:
        """Closes every socket of the context."""
        if self._ptr is not None:
            self._lib.sarvik_close_all(self._ptr)

    def shutdown(self) -> None:
        """Closes everything, stops the reactor thread (about 200-400 ms) and frees the context.
        Calling it again does nothing."""
        if self._ptr is not None:
            ptr, self._ptr = self._ptr, None
            self._lib.sarvik_shutdown(ptr)

    def __enter__(self) -> "Context":
        return self

    def __exit__(self, *exc: object) -> None:
        self.shutdown()


_process_wide: Optional[Context] = None


class Socket:
    """One socket of a context, named by its 64-bit handle.

    `update()` takes at most one received message into the data slot and returns the status;
    `data` copies the slot out. `pending()` does the per-frame updating for a host that wants
    events. A closed socket's handle is simply ignored afterwards: every call stays safe."""

    __slots__ = ("context", "handle", "kind", "_last", "_final_seen")

    def __init__(self, context: Context, handle: int, kind: Kind = Kind.UNKNOWN) -> None:
        self.context = context
        self.handle = handle
        self.kind = kind
        self._last = Status.OPENING
        self._final_seen = False

    def __repr__(self) -> str:
        return f"<sarvik.Socket {self.kind.value} {self.handle:#018x}>"

    def __eq__(self, other: object) -> bool:
        return (isinstance(other, Socket) and other.context is self.context
                and other.handle == self.handle)

    def __hash__(self) -> int:
        return hash(self.handle)

    def _ctx(self) -> "Optional[ctypes._Pointer]":  # type: ignore[type-arg]
        return self.context._ptr

    @property
    def status(self) -> Status:
        """The stored status; takes no message."""
        ctx = self._ctx()
        return Status(self.context._lib.sarvik_status(ctx, self.handle)) if ctx else \
            Status.INVALID_HANDLE

    def update(self) -> Status:
        """Takes at most one message without waiting and returns the new status."""
        ctx = self._ctx()
        st = Status(self.context._lib.sarvik_update(ctx, self.handle)) if ctx else \
            Status.INVALID_HANDLE
        self._last = st
        return st

    def update_blocking(self) -> Status:
        """As `update()`, but waits (without a time limit) for the next message or the end.
        The GIL is released while it waits."""
        ctx = self._ctx()
        st = Status(self.context._lib.sarvik_update_blocking(ctx, self.handle)) if ctx else \
            Status.INVALID_HANDLE
        self._last = st
        return st

    @property
    def data_size(self) -> int:
        ctx = self._ctx()
        return int(self.context._lib.sarvik_get_data_size(ctx, self.handle)) if ctx else 0

    @property
    def data(self) -> bytes:
        """A copy of the data slot (b"" when empty). Do not read it after an update returned
        CLOSED: the slot still holds the last payload then."""
        ctx = self._ctx()
        if not ctx:
            return b""
        lib = self.context._lib
        # The pointer is valid until the next update, clear or close of this handle; it is
        # copied out at once and never kept.
        ptr = lib.sarvik_unsafe_get_data_ptr(ctx, self.handle)
        if not ptr:
            return b""
        return ctypes.string_at(ptr, lib.sarvik_get_data_size(ctx, self.handle))

    @property
    def text(self) -> str:
        """The data slot decoded as UTF-8 (invalid bytes replaced)."""
        return self.data.decode("utf-8", "replace")

    def read_into(self, buffer: bytearray) -> int:
        """Copies the slot into buffer if it fits; returns the payload's size either way (more
        than len(buffer) means nothing was copied)."""
        ctx = self._ctx()
        if not ctx:
            return 0
        return int(self.context._lib.sarvik_get_data(ctx, self.handle, buffer, len(buffer)))

    def clear_data(self) -> None:
        ctx = self._ctx()
        if ctx:
            self.context._lib.sarvik_clear_data(ctx, self.handle)

    def send(self, message: Union[str, BytesLike]) -> None:
        """Queues a text message (str) or a binary message (bytes-like). Dropped silently when
        100 messages already wait or the socket has ended. A str may not hold a zero byte."""
        if isinstance(message, str):
            self.send_text(message)
        else:
            self.send_binary(message)

    def send_text(self, text: str) -> None:
        data = _text(text)
        ctx = self._ctx()
        if ctx:
            self.context._lib.sarvik_send(ctx, self.handle, data)

    def send_binary(self, data: BytesLike) -> None:
        ctx = self._ctx()
        if ctx:
            self.context._lib.sarvik_send_binary(ctx, self.handle, data, _size(data))

    def add_virtual_file(self, name: str, data: BytesLike) -> None:
        """For a static HTTP server: serve data at the exact path name (e.g. "/index.html")."""
        key = _text(name)
        ctx = self._ctx()
        if ctx:
            self.context._lib.sarvik_add_virtual_file(ctx, self.handle, key, data, _size(data))

    def remove_virtual_file(self, name: str) -> None:
        key = _text(name)
        ctx = self._ctx()
        if ctx:
            self.context._lib.sarvik_remove_virtual_file(ctx, self.handle, key)

    def client(self) -> Optional["Socket"]:
        """For a listener: the client it accepted last, or None."""
        ctx = self._ctx()
        if not ctx:
            return None
        h = self.context._lib.sarvik_get_connected_client_handle(ctx, self.handle)
        if h == INVALID_HANDLE:
            return None
        accepted = Socket(self.context, h, _ACCEPTED.get(self.kind, Kind.UNKNOWN))
        accepted._last = Status.OPEN_IDLE  # accepted clients start open: no "connected" event
        return accepted

    def pending(self, limit: int = 32) -> Iterator[Event]:
        """Updates the socket up to limit times and yields what happened, for one frame.

        Yields one Event per payload (OPEN_HAS_DATA) and per accepted client
        (OPEN_NEW_CLIENT, with `client` set), an OPEN_IDLE event when the socket has just
        connected or started listening, and a final status (ERROR with its text, CLOSED,
        INVALID_HANDLE) once; stops when nothing more is waiting."""
        if self._final_seen:
            return
        for _ in range(limit):
            before = self._last
            st = self.update()
            if st is Status.OPEN_HAS_DATA:
                yield Event(st, self.data)
            elif st is Status.OPEN_NEW_CLIENT:
                yield Event(st, self.data, self.client())
            elif st is Status.OPEN_IDLE:
                if before is Status.OPENING:
                    yield Event(st)
                    continue
                return
            elif st is Status.OPENING:
                return
            else:
                self._final_seen = True
                yield Event(st, self.data if st is Status.ERROR else b"")
                return

    def close(self) -> None:
        """Closes the socket; its handle names nothing afterwards."""
        ctx = self._ctx()
        if ctx:
            self.context._lib.sarvik_close(ctx, self.handle)

    def __enter__(self) -> "Socket":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

