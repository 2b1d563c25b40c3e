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

Options of the `_ex` calls are keyword arguments (``ctx.open_ws(url, protocols=["chat"],
connect_timeout_ms=5000, nodelay=True)``), rendered into the library's options text by
`options_text`.

The raw functions, with their C types declared, are `sarvik.library()` (see `sarvik._native`).
"""

from __future__ import annotations

import atexit
import ctypes
import enum
import threading
from typing import (Any, Callable, Iterable, Iterator, List, Mapping, NamedTuple, Optional,
                    Tuple, Union)

from ._native import BytesLike, EXPORTS, LIBRARY_ENV, LogCallback, library, text as _text

__all__ = [
    "Context", "DataKind", "ErrorKind", "Event", "EXPORTS", "INVALID_HANDLE", "Kind",
    "LIBRARY_ENV", "LogLevel", "Request", "Socket", "Status", "is_invalid_handle", "library",
    "nanoid", "options_text", "set_log_callback", "set_log_filter", "sleep_ms", "version",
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


class DataKind(enum.IntEnum):
    """What the data slot holds, as `Socket.data_kind` (and `Event.kind`) tell it."""

    NONE = 0  #: the slot is empty
    BINARY = 1  #: received bytes: TCP, a WebSocket binary message, HTTP client payloads
    TEXT = 2  #: a WebSocket text message, a dynamic server's request line and header block
    ERROR = 3  #: the error text of a failed socket
    CLIENT_ADDRESS = 4  #: the address of the client a listener accepted


class ErrorKind(enum.IntEnum):
    """Why a socket failed, beside its error text (`Socket.error_kind`)."""

    NONE = 0  #: the socket has not failed
    REFUSED = 1
    UNREACHABLE = 2
    DNS = 3
    TLS = 4
    TIMEOUT = 5  #: a time limit ran out ("Timed out")
    PROTOCOL = 6
    LIMIT = 7  #: "Space limit exceeded: ..."
    CLOSED = 8  #: the peer ended the connection before it was done
    URL = 9  #: a bad URL, address or options text
    IO = 10
    OTHER = 11


class LogLevel(enum.IntEnum):
    """The level of a log record given to the `set_log_callback` function."""

    ERROR = 1
    WARN = 2
    INFO = 3
    DEBUG = 4
    TRACE = 5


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


OptionValue = Union[None, bool, int, str, Iterable[Union[bool, int, str]]]


def _option_line(key: str, value: Union[bool, int, str]) -> str:
    if isinstance(value, bool):
        rendered = "on" if value else "off"
    elif isinstance(value, int):
        rendered = str(value)
    elif isinstance(value, str):
        rendered = value
    else:
        raise TypeError(f"option {key}: {type(value).__name__} is not a bool, int or str")
    # A line break would start another option line, a zero byte end the text early.
    if any(c in rendered for c in "\r\n\0"):
        raise ValueError(f"option {key}: the value holds a line break or a zero byte")
    return f"{key}={rendered}"


def options_text(options: Union[None, str, Mapping[str, OptionValue]] = None,
                 **keys: OptionValue) -> str:
    """The options text of the `_ex` calls: one "key=value" line per option.

    `options` is a ready text (passed on as it is) or a mapping; `keys` add to it. True and
    False become "on" and "off", ints their decimal digits; a list or tuple gives one line per
    item (the repeatable keys `header` and `protocol`); None leaves the key out. Which keys a
    call takes, and whether a value is good, is the library's to say: a bad one arrives as
    ERROR "Invalid option: ..." on the socket."""
    lines: List[str] = []
    items: List[Tuple[str, OptionValue]] = []
    if isinstance(options, str):
        if options:
            lines.append(options)
    elif options is not None:
        items.extend(options.items())
    items.extend(keys.items())
    for key, value in items:
        if not isinstance(key, str) or not key or any(c in key for c in "=\r\n\0"):
            raise ValueError(f"bad option key {key!r}")
        if value is None:
            continue
        if isinstance(value, (list, tuple)):
            lines.extend(_option_line(key, v) for v in value)
        else:
            lines.append(_option_line(key, value))  # type: ignore[arg-type]
    return "\n".join(lines)


Headers = Union[None, str, Mapping[str, str], Iterable[Union[str, Tuple[str, str]]]]


def _header_lines(headers: Headers) -> List[str]:
    """"Name: value" lines of a header mapping, a list of lines or pairs, or a header block."""
    if headers is None:
        return []
    if isinstance(headers, str):
        return [line for line in headers.split("\n") if line]
    pairs = headers.items() if isinstance(headers, Mapping) else headers
    lines = []
    for item in pairs:
        line = item if isinstance(item, str) else f"{item[0]}: {item[1]}"
        if any(c in line for c in "\r\n\0"):
            raise ValueError(f"header {line!r} holds a line break or a zero byte")
        lines.append(line)
    return lines


def _size(data: BytesLike) -> int:
    # A memoryview's len() counts items, not bytes (an array of 32-bit ints has 4 per item).
    return data.nbytes if isinstance(data, memoryview) else len(data)


class Event(NamedTuple):
    """One thing that happened on a socket, as `Socket.pending()` reports it.

    `data` is a copy of the payload (received bytes, the error text for ERROR, the client's
    address for OPEN_NEW_CLIENT) and stays valid for ever; it is empty for the other statuses.
    `client` is the accepted client for OPEN_NEW_CLIENT. `kind` is what the payload was: for
    a WebSocket message, TEXT or BINARY as the peer sent it."""

    status: Status
    data: bytes = b""
    client: Optional["Socket"] = None
    kind: DataKind = DataKind.NONE

    @property
    def text(self) -> str:
        return self.data.decode("utf-8", "replace")

    @property
    def is_text(self) -> bool:
        """True for a text payload (a WebSocket text message, a dynamic request's head)."""
        return self.kind is DataKind.TEXT


class Request(NamedTuple):
    """A WebSocket listener client's opening request (`Socket.request`)."""

    method: str  #: "GET"
    target: str  #: the path and query the client asked for, e.g. "/chat?room=7"
    headers: List[Tuple[str, str]]  #: (name, value) in order, names in lower case

    def header(self, name: str) -> Optional[str]:
        """The first value of a header (any case of the name), or None."""
        name = name.lower()
        return next((v for n, v in self.headers if n == name), None)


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

    def _open_with(self, kind: Kind, fn: str, options: str, *args: object) -> "Socket":
        # No options: the plain call, which an empty options text would equal anyway.
        if options:
            return self._open(kind, fn + "_ex", *args, options)
        return self._open(kind, fn, *args)

    def open_ws(self, url: str, options: Union[None, str, Mapping[str, OptionValue]] = None, *,
                headers: Headers = None, protocols: Optional[Iterable[str]] = None,
                **keys: OptionValue) -> "Socket":
        """A WebSocket client for a ws:// or wss:// URL.

        `headers` go into the handshake request (a mapping, "Name: value" lines or pairs),
        `protocols` are the subprotocols offered in order of preference (the one chosen is
        `Socket.protocol`); the other keys are sarvik_open_ws_ex's: connect_timeout_ms,
        idle_timeout_ms, nodelay, max_message_bytes."""
        text = options_text(options, header=_header_lines(headers) or None,
                            protocol=list(protocols) if protocols else None, **keys)
        return self._open_with(Kind.WS_CLIENT, "sarvik_open_ws", text, url)

    def listen_ws(self, address: str, options: Union[None, str, Mapping[str, OptionValue]] = None,
                  *, protocols: Optional[Iterable[str]] = None,
                  **keys: OptionValue) -> "Socket":
        """A WebSocket listener on "host:port". `protocols` are the subprotocols it accepts;
        the other keys (idle_timeout_ms, nodelay, max_message_bytes) apply to every client."""
        text = options_text(options, protocol=list(protocols) if protocols else None, **keys)
        return self._open_with(Kind.WS_LISTENER, "sarvik_listen_ws", text, address)

    def open_tcp(self, address: str, options: Union[None, str, Mapping[str, OptionValue]] = None,
                 **keys: OptionValue) -> "Socket":
        """A raw TCP connection to "host:port"; keys connect_timeout_ms, idle_timeout_ms,
        nodelay."""
        return self._open_with(Kind.TCP_CLIENT, "sarvik_open_tcp", options_text(options, **keys),
                               address)

    def listen_tcp(self, address: str,
                   options: Union[None, str, Mapping[str, OptionValue]] = None,
                   **keys: OptionValue) -> "Socket":
        """A TCP listener on "host:port"; keys idle_timeout_ms and nodelay, for every client."""
        return self._open_with(Kind.TCP_LISTENER, "sarvik_listen_tcp",
                               options_text(options, **keys), address)

    def http_get(self, url: str, headers: str = "", body_only: bool = False) -> "Socket":
        """A one-shot GET: payloads status text, header block, body (or only the body)."""
        return self._open(Kind.HTTP_REQUEST, "sarvik_simple_http_get", url, headers, body_only)

    def http_post(self, url: str, body: BytesLike, headers: str = "",
                  body_only: bool = False) -> "Socket":
        """A one-shot POST of body; the answer arrives as for `http_get`."""
        return self._open(Kind.HTTP_REQUEST, "sarvik_simple_http_post", url, headers, body,
                          _size(body), body_only)

    def http_request(self, method: str, url: str, body: BytesLike = b"",
                     headers: Headers = None,
                     options: Union[None, str, Mapping[str, OptionValue]] = None,
                     **keys: OptionValue) -> "Socket":
        """A one-shot request with any method (sarvik_http_request); the answer arrives as
        for `http_get`. `headers` is a header block, a mapping or a list of lines or pairs;
        the keys are body_only, timeout_ms, max_body_bytes and max_redirects."""
        block = "\n".join(_header_lines(headers))
        return self._open(Kind.HTTP_REQUEST, "sarvik_http_request", method, url, block, body,
                          _size(body), options_text(options, **keys))

    def serve_http(self, address: str, directory: Optional[str] = None,
                   options: Union[None, str, Mapping[str, OptionValue]] = None,
                   **keys: OptionValue) -> "Socket":
        """A static HTTP server: virtual files, then files below directory when given. Keys:
        content_types, cache, ranges, index, idle_timeout_ms, header_timeout_ms. It sends the
        host nothing: `Socket.local_address` tells when it listens."""
        text = options_text(options, **keys)
        if directory is None:
            return self._open_with(Kind.STATIC_SERVER, "sarvik_serve_http", text, address)
        return self._open_with(Kind.STATIC_SERVER, "sarvik_serve_static_http", text, address,
                               directory)

    def serve_dynamic_http(self, address: str, keep_alive: Optional[bool] = None,
                           options: Union[None, str, Mapping[str, OptionValue]] = None,
                           **keys: OptionValue) -> "Socket":
        """A dynamic HTTP server whose requests the host answers on per-connection sockets.
        keep_alive is on unless False; keys: idle_timeout_ms, header_timeout_ms."""
        text = options_text(options, **keys)
        if not text:
            return self._open(Kind.DYNAMIC_SERVER, "sarvik_serve_dynamic_http", address,
                              keep_alive is not False)
        text = options_text(text, keep_alive=keep_alive)
        return self._open(Kind.DYNAMIC_SERVER, "sarvik_serve_dynamic_http_ex", address, text)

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

    @property
    def data_kind(self) -> DataKind:
        """What the data slot holds now: TEXT or BINARY for a WebSocket message, and so on."""
        ctx = self._ctx()
        return DataKind(self.context._lib.sarvik_get_data_kind(ctx, self.handle)) if ctx else \
            DataKind.NONE

    @property
    def error_kind(self) -> ErrorKind:
        """Why the socket failed, once an update returned ERROR; NONE before."""
        ctx = self._ctx()
        return ErrorKind(self.context._lib.sarvik_get_error_kind(ctx, self.handle)) if ctx else \
            ErrorKind.NONE

    def _fact(self, fn: str) -> bytes:
        ctx = self._ctx()
        if not ctx:
            return b""
        get = getattr(self.context._lib, fn)
        size = get(ctx, self.handle, bytearray(), 0)
        # The reactor may state a fact between the two calls: ask again with the new length.
        while size:
            buf = bytearray(size)
            n = get(ctx, self.handle, buf, size)
            if n <= size:
                return bytes(buf[:n])
            size = n
        return b""

    @property
    def local_address(self) -> Optional[str]:
        """The bound address of a listener or server (the real port for port 0), or the local
        end of a connection, e.g. "127.0.0.1:54321"; None until bound or connected."""
        return self._fact("sarvik_get_local_address").decode() or None

    @property
    def local_port(self) -> Optional[int]:
        """The port of `local_address`, or None."""
        address = self.local_address
        return int(address.rsplit(":", 1)[1]) if address else None

    @property
    def close_code(self) -> int:
        """How a WebSocket socket ended, once CLOSED or ERROR: the peer's close code, 1005 for
        a close frame without one, 1006 for none at all; 0 while open and for other kinds."""
        ctx = self._ctx()
        return int(self.context._lib.sarvik_get_close_code(ctx, self.handle)) if ctx else 0

    @property
    def close_reason(self) -> str:
        """The reason text of the peer's close frame ("" when it gave none)."""
        return self._fact("sarvik_get_close_reason").decode("utf-8", "replace")

    @property
    def request_head(self) -> str:
        """For a WebSocket listener's client, once its handshake is through: its request line
        and header block ("GET /chat\\nhost:...\\n..."); "" before and for other sockets."""
        return self._fact("sarvik_get_request_head").decode("utf-8", "replace")

    @property
    def request(self) -> Optional[Request]:
        """`request_head` taken apart, or None while there is none."""
        head = self.request_head
        if not head:
            return None
        line, _, block = head.partition("\n")
        method, _, target = line.partition(" ")
        headers = []
        for field in block.split("\n"):
            if field:
                name, _, value = field.partition(":")
                headers.append((name, value))
        return Request(method, target, headers)

    @property
    def protocol(self) -> Optional[str]:
        """The WebSocket subprotocol the handshake settled on, or None."""
        return self._fact("sarvik_get_protocol").decode("utf-8", "replace") or None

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

    def try_send(self, message: Union[str, BytesLike]) -> bool:
        """As `send`, and tells whether the message was queued: False when it was dropped (100
        messages already wait, the socket has ended, or the handle names no socket). Keep a
        refused message and offer it again on a later frame."""
        if isinstance(message, str):
            return self.try_send_text(message)
        return self.try_send_binary(message)

    def try_send_text(self, text: str) -> bool:
        data = _text(text)
        ctx = self._ctx()
        return bool(ctx and self.context._lib.sarvik_try_send(ctx, self.handle, data))

    def try_send_binary(self, data: BytesLike) -> bool:
        ctx = self._ctx()
        return bool(ctx and self.context._lib.sarvik_try_send_binary(ctx, self.handle, data,
                                                                      _size(data)))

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
                yield Event(st, self.data, None, self.data_kind)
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

    def close(self, code: Optional[int] = None, reason: str = "") -> None:
        """Closes the socket; its handle names nothing afterwards. With a code, a WebSocket
        socket's close frame carries it and the reason (sarvik_close_with; cut to 123 bytes);
        a code a WebSocket endpoint may not send is logged and left out."""
        if code is not None and not 0 <= code <= 0xFFFF:
            raise ValueError(f"close code {code} is not a 16-bit number")
        why = _text(reason)
        ctx = self._ctx()
        if not ctx:
            return
        if code is None:
            self.context._lib.sarvik_close(ctx, self.handle)
        else:
            self.context._lib.sarvik_close_with(ctx, self.handle, code, why)

    def __enter__(self) -> "Socket":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()



# The library calls the installed log function through this ctypes object, which must live for
# as long as it is installed.
_log_lock = threading.Lock()
_log_function: Optional[Any] = None
_log_atexit = False


def set_log_callback(fn: Optional[Callable[[LogLevel, str, str], None]]) -> None:
    """Sends the library's log records to fn(level, target, message) instead of stderr, for
    every context of the process; None sends them to stderr again.

    fn runs on whichever thread logs: the thread calling into the library, or a context's
    reactor thread (ctypes takes the GIL for it). Calls never overlap; while one runs, every
    other thread that logs waits, so return quickly, and call no function of this module from
    fn: append to a list or a queue.SimpleQueue and handle the records in the frame loop. When
    this returns, the previous function is not running and is never called again. The
    function is removed at interpreter exit, before Python stops being able to run it."""
    global _log_function, _log_atexit
    c_fn: Any = LogCallback(0)  # NULL: back to stderr
    if fn is not None:
        call = fn

        def trampoline(user: Any, level: int, target: bytes, message: bytes) -> None:
            lvl = LogLevel(level) if LogLevel.ERROR <= level <= LogLevel.TRACE else level
            call(lvl, target.decode("utf-8", "replace"),  # type: ignore[arg-type]
                 message.decode("utf-8", "replace"))
        c_fn = LogCallback(trampoline)
    with _log_lock:
        library().sarvik_set_log_callback(c_fn, None)
        # The library no longer calls the previous one: it may go now.
        _log_function = c_fn if fn is not None else None
        if fn is not None and not _log_atexit:
            atexit.register(set_log_callback, None)
            _log_atexit = True


def set_log_filter(text: str) -> None:
    """Sets the log filter from code, in SARVIK_LOG's form ("debug",
    "warn,sarvik::context=trace", "off"; "" means errors only), for every context."""
    library().sarvik_set_log_filter(_text(text))
