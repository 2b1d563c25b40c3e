/*
 * libsarvik: polled, non-blocking networking behind a flat C interface.
 *
 * The host never runs asynchronous code. It creates a context, opens sockets (TCP, WebSocket,
 * one-shot HTTP requests, HTTP servers) and gets a 64-bit handle for each. It queues outgoing
 * messages with sarvik_send / sarvik_send_binary and, once per frame, calls sarvik_update on every
 * handle: the call returns the socket's status and exposes at most one received message, which the
 * host reads with sarvik_get_data (copy) or sarvik_unsafe_get_data_ptr (borrow) before the next
 * update of that handle. All network work of a context runs on one background reactor thread.
 *
 * Threads: all calls on one context must come from one thread at a time; the context has no lock.
 * sarvik_version, sarvik_invalid_handle, sarvik_handle_is_valid, sarvik_get_nanoid,
 * sarvik_sleep_ms, sarvik_set_log_callback and sarvik_set_log_filter touch no context and may be
 * called from any thread.
 *
 * Errors: nothing here returns an error code. A handle that names no socket is ignored (the call
 * returns 0, NULL or the invalid handle). A failure of a socket's connection arrives as the status
 * SARVIK_STATUS_ERROR with the error text in the socket's data slot. Everything else is only logged
 * on stderr; the filter comes from SARVIK_LOG (a level such as "debug", or comma-separated
 * "target=level" items, e.g. "warn,sarvik::context::wsfuncs=trace"; unset means errors only) and
 * colouring from SARVIK_LOG_STYLE ("auto", "always" or "never").
 *
 * Strings: text arguments are NUL-terminated and never NULL; invalid UTF-8 in them is replaced by
 * U+FFFD. Every text and byte argument is copied before the call returns. Byte arguments are not
 * read when their length is 0. Received data is copied into the caller's buffer, except for the
 * pointer returned by sarvik_unsafe_get_data_ptr.
 */
#ifndef SARVIK_H
#define SARVIK_H

#include <stdbool.h>
#include <stdint.h>

#if defined(SARVIK_BUILDING)
#define SARVIK_API __attribute__((visibility("default")))
#else
#define SARVIK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An opaque library context: one socket table and one reactor thread. */
typedef struct SarvikContext SarvikContext;

/*
 * A socket handle. Bits 0-31 hold the slot index in the context's socket table, bits 32-63 the
 * slot's version (odd for every handle the table gives out). The first socket of a fresh context
 * is 0x0000000100000001. A closed socket's handle never matches again until its slot's version
 * wraps (2^31 reuses), so stale handles are safe to pass: they are simply ignored.
 */
typedef uint64_t SarvikHandle;

/* The invalid handle (index 0xFFFFFFFF, version 1); never given out for a socket. */
#define SARVIK_INVALID_HANDLE ((SarvikHandle)0x1FFFFFFFFull)

/* Socket status, as returned by sarvik_status and the update calls. */
typedef uint8_t SarvikStatus;
enum {
  SARVIK_STATUS_INVALID_HANDLE = 0, /* the handle names no live socket */
  SARVIK_STATUS_ERROR = 1,          /* failed; the error text is in the data slot; final */
  SARVIK_STATUS_CLOSED = 2,         /* the connection ended or its task is gone; final */
  SARVIK_STATUS_OPENING = 3,        /* not yet connected or listening */
  SARVIK_STATUS_OPEN_IDLE = 4,      /* connected or listening, nothing received */
  SARVIK_STATUS_OPEN_HAS_DATA = 5,  /* a received payload waits in the data slot */
  SARVIK_STATUS_OPEN_NEW_CLIENT = 6 /* a listener accepted a client: see
                                       sarvik_get_connected_client_handle; its address
                                       text is in the data slot */
};

/* The library version text, "1.1.0". The pointer is static and the same on every call. */
SARVIK_API const char *sarvik_version(void);

/*
 * Creates a context and starts its reactor thread; waits only until that thread is running.
 * The host owns the context until it passes it to sarvik_shutdown. Contexts are independent.
 */
SARVIK_API SarvikContext *sarvik_init(void);

/*
 * The process-wide context, created on first use; every creation logs the warning
 * "INITIALIZING HACK STATIC CONTEXT" (shown when SARVIK_LOG admits warnings). Make the first call
 * from one thread before others use it. After sarvik_shutdown of this context the next call
 * creates a fresh one.
 */
SARVIK_API SarvikContext *sarvik_get_or_init_static(void);

/*
 * Closes every socket (each task is asked to close), stops the reactor thread and frees the
 * context. Returns after about 200 ms of grace for the tasks plus at most 200 ms of runtime
 * shutdown, however many sockets there are; waiting for room in full queues counts towards the
 * grace. The context pointer is invalid afterwards. Once every context is shut down, nothing of
 * the library runs any more and a host may unload it (dlclose); only a name lookup or file read
 * still blocked in the system after the 200 ms is left to end by itself, and the library then
 * stays loaded for the rest of the process.
 */
SARVIK_API void sarvik_shutdown(SarvikContext *ctx);

/* Returns SARVIK_INVALID_HANDLE. */
SARVIK_API SarvikHandle sarvik_invalid_handle(void);

/*
 * Despite its name, tests for the INVALID handle: true exactly when the index half is 0xFFFFFFFF
 * (so for SARVIK_INVALID_HANDLE), false for every handle the library gives out. Use it to check
 * the result of sarvik_get_connected_client_handle.
 */
SARVIK_API bool sarvik_handle_is_valid(SarvikHandle handle);

/*
 * The open, listen and serve calls below never fail and never wait: each returns the new socket's
 * handle at once with status SARVIK_STATUS_OPENING. A bad address or URL, or a failed connection,
 * arrives later as SARVIK_STATUS_ERROR with its text in the data slot. Addresses are "1.2.3.4:80",
 * "[::1]:80" or "host:port": an IPv6 address needs its brackets, the port is decimal (0-65535),
 * and a host name is resolved by the system resolver.
 */

/*
 * Opens a WebSocket client for a ws:// or wss:// URL (default ports 80 and 443). Status OPEN_IDLE
 * once the handshake is done; every received text or binary message arrives as one payload of at
 * most 64 MiB (a longer one ends the connection with an error), and sarvik_get_data_kind tells
 * which of the two it was. Pings are answered internally.
 * wss verifies the server's certificate chain and host name against the system trust store, or
 * the files named by SSL_CERT_FILE / SSL_CERT_DIR when set, as https does. The variables are read
 * for every connection; the files are read once per distinct value, off the reactor thread.
 * sarvik_close sends a close frame without a status code (sarvik_close_with sends one); how the
 * peer closed is told by sarvik_get_close_code.
 */
SARVIK_API SarvikHandle sarvik_open_ws(SarvikContext *ctx, const char *url);

/*
 * Listens for WebSocket clients on an address (plain TCP, no TLS). Each accepted client is
 * announced by OPEN_NEW_CLIENT on this handle before its handshake, and then lives under a
 * handle of its own: OPEN_IDLE, then its messages, or ERROR if the handshake fails. Text sent to
 * the listener is ignored; anything else, or sarvik_close, stops it without affecting its
 * clients.
 */
SARVIK_API SarvikHandle sarvik_listen_ws(SarvikContext *ctx, const char *address);

/*
 * Opens a raw TCP connection. Received bytes arrive in chunks of at most 65,536 bytes following
 * the reads, not the peer's writes; there is no framing.
 */
SARVIK_API SarvikHandle sarvik_open_tcp(SarvikContext *ctx, const char *address);

/* Listens for TCP clients; each accepted client is announced as for sarvik_listen_ws. */
SARVIK_API SarvikHandle sarvik_listen_tcp(SarvikContext *ctx, const char *address);

/*
 * Options texts. The _ex forms of the open, listen and serve calls take, after their usual
 * arguments, an options text: one "key=value" per line ('\n'; a trailing '\r' and blanks around
 * key and value are ignored), e.g. "connect_timeout_ms=5000\nnodelay=on". "" gives exactly the
 * plain call's behaviour. Each call takes the keys listed with it. An unknown key, a key the
 * call does not take, a key given twice (only the ones marked repeatable may be) or a bad value
 * opens nothing: the socket's first update gives SARVIK_STATUS_ERROR with "Invalid option: "
 * and the key (and its value, except for header values) in the data slot
 * (sarvik_get_error_kind: SARVIK_ERROR_URL).
 * Values: a time in milliseconds is a decimal number up to 2147483647, where 0 means no limit;
 * a switch is "on" or "off".
 * A time limit that runs out ends the socket with SARVIK_STATUS_ERROR and "Timed out"
 * (SARVIK_ERROR_TIMEOUT).
 *
 * TLS servers. sarvik_listen_ws_ex (wss), sarvik_serve_static_http_ex, sarvik_serve_http_ex and
 * sarvik_serve_dynamic_http_ex (https) take
 *   tls_cert=PATH       the server's certificate (PEM), followed in the same file by the
 *                       intermediate certificates a client needs to reach its CA
 *   tls_key=PATH        its private key (PEM, not encrypted)
 * together: one without the other gives "Invalid option: tls_cert without tls_key" (or the
 * reverse). Every connection then speaks TLS 1.2 or 1.3 only (ALPN http/1.1), with the cipher list
 * of the library's clients. The files are read when the listener starts, before it binds: a
 * missing or unreadable file, one that holds no certificate or key, an encrypted key or a key
 * that does not belong to the certificate gives the listening socket SARVIK_STATUS_ERROR with
 * "TLS error: " and OpenSSL's reason (SARVIK_ERROR_TLS), and nothing listens. A client that
 * fails its TLS handshake (plain HTTP to the TLS port, garbage, a certificate it refuses) ends
 * only its own connection. The handshake never holds up other connections; on the HTTP servers
 * it must be complete within header_timeout_ms (when set), and idle_timeout_ms covers it on
 * every TLS server. The static server sends files through TLS in 64 KiB pieces as the client
 * takes them (no sendfile). The library's wss and https clients reach these servers as any
 * others: with a certificate of a private CA, name it in SSL_CERT_FILE.
 */

/*
 * sarvik_open_tcp with options:
 *   connect_timeout_ms  the name resolved and the connection made within this time
 *   idle_timeout_ms     no byte either way for this long ends the connection. Data that waits
 *                       for the host to take it counts as activity: the time counts from the
 *                       later of the last byte and the host taking what waited
 *   nodelay=on          TCP_NODELAY: small writes go out at once instead of being batched
 */
SARVIK_API SarvikHandle sarvik_open_tcp_ex(SarvikContext *ctx, const char *address,
                                           const char *options);

/*
 * sarvik_listen_tcp with options, which apply to every accepted client:
 *   idle_timeout_ms, nodelay=on   as for sarvik_open_tcp_ex
 *   reuse_port=on       SO_REUSEPORT: other listeners that ask for it too (of any context of
 *                       this process, or of another process of the same user) may bind the same
 *                       address, and the system spreads new connections over all of them, so a
 *                       host can run one context per core on one port. A listener without it
 *                       still gets "Address already in use" on a taken address, and one with it
 *                       cannot join an address bound without it. Every listener below takes it
 */
SARVIK_API SarvikHandle sarvik_listen_tcp_ex(SarvikContext *ctx, const char *address,
                                             const char *options);

/*
 * sarvik_open_ws with options:
 *   connect_timeout_ms  the connection, TLS and the opening handshake within this time (a
 *                       server that accepts and never answers no longer keeps it OPENING)
 *   idle_timeout_ms     as for sarvik_open_tcp_ex; pings and pongs are bytes too
 *   nodelay=on          TCP_NODELAY
 *   header=NAME: VALUE  one more line of the handshake request, e.g. an Authorization or Cookie
 *                       header (repeatable). Host, Upgrade, Connection, Content-Length,
 *                       Transfer-Encoding and the Sec-WebSocket-* fields are the handshake's own
 *                       and are refused
 *   protocol=NAME       a subprotocol to offer, in order of preference (repeatable); the server
 *                       may choose one (sarvik_get_protocol) or none, and choosing one that was
 *                       not offered fails the handshake
 *   max_message_bytes   the longest message the server may send (default 64 MiB); a longer one
 *                       ends the connection with "Space limit exceeded: ..."
 *   compression=on      offer permessage-deflate (RFC 7692); when the server accepts it,
 *                       messages of 32 bytes or more go out compressed and compressed messages
 *                       are inflated before they reach the host, max_message_bytes counting the
 *                       inflated size. Off by default: nothing is offered.
 */
SARVIK_API SarvikHandle sarvik_open_ws_ex(SarvikContext *ctx, const char *url,
                                          const char *options);

/*
 * sarvik_listen_ws with options, which apply to every accepted client:
 *   idle_timeout_ms     as for sarvik_open_tcp_ex, the handshake included: a client that
 *                       connects and says nothing is dropped
 *   nodelay=on          TCP_NODELAY
 *   protocol=NAME       a subprotocol the server accepts (repeatable): of a client's offers the
 *                       first one accepted is chosen (sarvik_get_protocol on the client socket);
 *                       a client offering none of them is served without a subprotocol
 *   max_message_bytes   the longest message a client may send (default 64 MiB; inflated size
 *                       when compressed)
 *   compression=on      accept permessage-deflate from clients that offer it (browsers do), with
 *                       their context takeover and window parameters; as for sarvik_open_ws_ex.
 *                       Each compressing connection holds zlib's state, up to about 300 KiB.
 *   tls_cert, tls_key   wss: see "TLS servers" above. A client that fails its TLS handshake is
 *                       still announced (OPEN_NEW_CLIENT) and its socket gets SARVIK_STATUS_ERROR
 *                       with "TLS error: ...", as for a failed WebSocket handshake
 *   reuse_port=on       as for sarvik_listen_tcp_ex
 */
SARVIK_API SarvikHandle sarvik_listen_ws_ex(SarvikContext *ctx, const char *address,
                                            const char *options);

/*
 * One-shot HTTP GET (http or https). `headers` is a header block: lines "name: value" separated by
 * '\n' (may be empty). The response arrives as payloads in order: the status text (e.g. "200 OK"),
 * the header block, the body, then SARVIK_STATUS_CLOSED. With body_only, only the body arrives.
 */
SARVIK_API SarvikHandle sarvik_simple_http_get(SarvikContext *ctx, const char *url,
                                               const char *headers, bool body_only);

/* One-shot HTTP POST of `body` (`body_len` bytes, copied); the response arrives as for GET. */
SARVIK_API SarvikHandle sarvik_simple_http_post(SarvikContext *ctx, const char *url,
                                                const char *headers, const uint8_t *body,
                                                uint32_t body_len, bool body_only);

/*
 * One-shot HTTP request with any method (GET, POST, PUT, PATCH, DELETE, HEAD, or any other
 * token, sent as given) and options; otherwise as sarvik_simple_http_get / _post: the status
 * text, the header block and the body arrive as three payloads, then SARVIK_STATUS_CLOSED.
 * `body` (`body_len` bytes, copied) is sent for every method but GET and HEAD, which send one
 * only when body_len > 0. Redirects: 301 and 302 turn a POST into a GET without body, 303 every
 * method but HEAD; 307 and 308 repeat the request; other methods keep theirs. A method that is
 * not an HTTP token gives "builder error: invalid HTTP method". Options:
 *   body_only=on        only the body arrives (as the body_only flag of the simple calls)
 *   timeout_ms          the whole request (redirects and body included) within this time
 *   connect_timeout_ms  each connection (name lookup, TCP, TLS) made within this time; both
 *                       limits end the request with "Timed out" (SARVIK_ERROR_TIMEOUT)
 *   max_body_bytes      a response body longer than this ends the request with
 *                       "Space limit exceeded: response body longer than N bytes"
 *                       (SARVIK_ERROR_LIMIT); without it the body's size has no limit
 *   max_redirects       how many redirects are followed, 0-100 (default 10); one more gives
 *                       "error following redirect for url (...): too many redirects"
 */
SARVIK_API SarvikHandle sarvik_http_request(SarvikContext *ctx, const char *method,
                                            const char *url, const char *headers,
                                            const uint8_t *body, uint32_t body_len,
                                            const char *options);

/*
 * Static HTTP server on an address, answering from virtual files (sarvik_add_virtual_file) first
 * and then from files below `directory` (relative to the current directory, or absolute; "" is the
 * current directory); 404 otherwise. A request path with a ".." segment, or a link inside the
 * directory that leads outside it, is answered 404. The server sends nothing to the host while
 * it runs: its status stays OPENING, or becomes ERROR if the address cannot be bound.
 */
SARVIK_API SarvikHandle sarvik_serve_static_http(SarvikContext *ctx, const char *address,
                                                 const char *directory);

/* Static HTTP server that answers from virtual files only. */
SARVIK_API SarvikHandle sarvik_serve_http(SarvikContext *ctx, const char *address);

/*
 * sarvik_serve_static_http and sarvik_serve_http with options (all off by default):
 *   content_types=on    content-type by the file name's extension ("text/html; charset=utf-8",
 *                       "text/javascript; charset=utf-8", "application/wasm", "image/png", ...;
 *                       application/octet-stream for others), as browsers need for module
 *                       scripts and WebAssembly
 *   cache=on            etag and last-modified on every file answer, and 304 Not Modified to a
 *                       GET or HEAD whose If-None-Match names the tag or whose If-Modified-Since
 *                       is not before the last change (a virtual file changes when it is added)
 *   ranges=on           accept-ranges: bytes, and one byte range of a GET (Range: bytes=a-b,
 *                       a-, -n) answered 206 with content-range; a range past the end 416;
 *                       several ranges get the whole file (200). If-Range is honoured
 *   index=NAME          a path that ends in '/' serves NAME below it (virtual file first, then
 *                       the directory), e.g. index=index.html makes "/" serve "/index.html"
 *   idle_timeout_ms     a connection with no byte either way for this long is closed
 *   header_timeout_ms   each request head must be complete within this time from when the
 *                       server starts waiting for it (after connecting, or after the previous
 *                       answer); otherwise the connection is closed without an answer. Over
 *                       TLS the handshake, too, must be complete within this time
 *   tls_cert, tls_key   https: see "TLS servers" above
 *   reuse_port=on       as for sarvik_listen_tcp_ex; each server keeps its own virtual files
 * The server still sends nothing to the host; its local address (sarvik_get_local_address)
 * tells when it is listening.
 */
SARVIK_API SarvikHandle sarvik_serve_static_http_ex(SarvikContext *ctx, const char *address,
                                                    const char *directory, const char *options);
SARVIK_API SarvikHandle sarvik_serve_http_ex(SarvikContext *ctx, const char *address,
                                             const char *options);

/*
 * Dynamic HTTP server: each connection arrives as a client socket (OPEN_NEW_CLIENT). Per request
 * the client socket receives three payloads: the request line ("GET /a?b=1"), the header block
 * ("name:value\n" per header, names in lower case) and the body (possibly empty). The host answers
 * with three sends on that socket: the status as exactly three digits ("200"; anything else
 * gives 500), a header block and the body. Answers pair with requests by order alone. The client
 * socket becomes CLOSED when its connection ends. With keep_alive, connections persist by the
 * HTTP/1.1 rules; without it each connection carries one request.
 */
SARVIK_API SarvikHandle sarvik_serve_dynamic_http(SarvikContext *ctx, const char *address,
                                                  bool keep_alive);

/*
 * sarvik_serve_dynamic_http with options:
 *   keep_alive=on|off   as the keep_alive flag (default on)
 *   idle_timeout_ms     a connection with no byte either way for this long ends; its client
 *                       socket gets SARVIK_STATUS_ERROR "Timed out". A request waiting for the
 *                       host, to be taken or to be answered, counts as activity
 *   header_timeout_ms   as for sarvik_serve_static_http_ex; the client socket then becomes
 *                       SARVIK_STATUS_CLOSED
 *   tls_cert, tls_key   https: see "TLS servers" above. A connection is announced
 *                       (OPEN_NEW_CLIENT) only once its TLS handshake is complete; one that fails
 *                       it is closed without reaching the host
 *   reuse_port=on       as for sarvik_listen_tcp_ex
 */
SARVIK_API SarvikHandle sarvik_serve_dynamic_http_ex(SarvikContext *ctx, const char *address,
                                                     const char *options);

/*
 * Asks the socket's task to close and removes the handle at once; the handle is invalid
 * afterwards and its data slot is freed. If the socket's outgoing queue is full (100 messages not
 * yet taken, e.g. while still connecting), waits at most about 100 ms for room and then drops the
 * close request: removing the handle closes the queue, which the task also takes as a close.
 */
SARVIK_API void sarvik_close(SarvikContext *ctx, SarvikHandle handle);

/*
 * sarvik_close, sending a WebSocket close frame with `code` and `reason` (UTF-8, cut to 123
 * bytes at a character boundary) instead of one without a code. `code` must be one a WebSocket
 * endpoint may send: 1000-1003, 1007-1014, or 3000-4999 for the application's own; another is
 * logged as a warning and the close goes out without a code. For any other socket kind the same
 * as sarvik_close.
 */
SARVIK_API void sarvik_close_with(SarvikContext *ctx, SarvikHandle handle, uint16_t code,
                                  const char *reason);

/*
 * sarvik_close for every socket of the context; every handle given out becomes invalid. Waits
 * for room in full queues at most about 100 ms in all, not per socket.
 */
SARVIK_API void sarvik_close_all(SarvikContext *ctx);

/* The socket's stored status; takes no message. INVALID_HANDLE for a handle naming no socket. */
SARVIK_API SarvikStatus sarvik_status(SarvikContext *ctx, SarvikHandle handle);

/*
 * Takes at most one message of the socket without waiting and returns the new status. A payload
 * (OPEN_HAS_DATA, OPEN_NEW_CLIENT, ERROR) replaces the data slot; when nothing is waiting the data
 * slot is emptied and OPEN_IDLE is returned (OPENING while still opening). ERROR and CLOSED are
 * final: the error text stays in the slot, and the host releases the socket with sarvik_close.
 * Costs no system call when nothing is waiting.
 */
SARVIK_API SarvikStatus sarvik_update(SarvikContext *ctx, SarvikHandle handle);

/*
 * As sarvik_update, but waits without a time limit for the socket's next message or its end.
 * Returns at once for a socket that is already ERROR or CLOSED.
 */
SARVIK_API SarvikStatus sarvik_update_blocking(SarvikContext *ctx, SarvikHandle handle);

/*
 * Queues a text message (and sarvik_send_binary a byte message) for the socket without waiting.
 * Dropped silently when the handle names no socket, the socket has ended, or 100 messages already
 * wait for its task.
 */
SARVIK_API void sarvik_send(SarvikContext *ctx, SarvikHandle handle, const char *text);
SARVIK_API void sarvik_send_binary(SarvikContext *ctx, SarvikHandle handle, const uint8_t *data,
                                   uint32_t len);

/*
 * As sarvik_send / sarvik_send_binary, and tells whether the message was queued: false when it
 * was dropped (the handle names no socket, the socket has ended, or 100 messages already wait for
 * its task). True means the socket's task will take it, not that the peer has received it; what
 * each socket kind does with a message is as for sarvik_send. Keep a dropped message and offer it
 * again on a later frame.
 */
SARVIK_API bool sarvik_try_send(SarvikContext *ctx, SarvikHandle handle, const char *text);
SARVIK_API bool sarvik_try_send_binary(SarvikContext *ctx, SarvikHandle handle,
                                       const uint8_t *data, uint32_t len);

/*
 * Adds or replaces a virtual file of a static HTTP server, served for requests whose path (without
 * the query) is exactly `name`: "/index.html" is served at /index.html, while "index.html", with
 * no leading slash, is never served. Queued like sarvik_send.
 */
SARVIK_API void sarvik_add_virtual_file(SarvikContext *ctx, SarvikHandle handle, const char *name,
                                        const uint8_t *data, uint32_t len);

/* Removes a virtual file of a static HTTP server. Queued like sarvik_send. */
SARVIK_API void sarvik_remove_virtual_file(SarvikContext *ctx, SarvikHandle handle,
                                           const char *name);

/* Size in bytes of the data slot; 0 when empty, for a zero-length payload, or for no socket. */
SARVIK_API uint32_t sarvik_get_data_size(SarvikContext *ctx, SarvikHandle handle);

/*
 * Copies the data slot into dest if it fits in dest_size bytes, and returns the payload's size
 * either way: a result greater than dest_size means nothing was copied. No terminator is written
 * and the slot keeps its contents. 0 when the slot is empty or the handle names no socket.
 */
SARVIK_API uint32_t sarvik_get_data(SarvikContext *ctx, SarvikHandle handle, uint8_t *dest,
                                    uint32_t dest_size);

/*
 * Borrows the data slot's bytes (sarvik_get_data_size of them) without copying. NULL when the slot
 * is empty or the handle names no socket; not NULL for a zero-length payload. The pointer stays
 * valid until the next sarvik_update / sarvik_update_blocking, sarvik_clear_data or sarvik_close
 * of this handle, or sarvik_close_all / sarvik_shutdown of the context.
 */
SARVIK_API const uint8_t *sarvik_unsafe_get_data_ptr(SarvikContext *ctx, SarvikHandle handle);

/* Frees the data slot's contents; the stored status stays as it is. */
SARVIK_API void sarvik_clear_data(SarvikContext *ctx, SarvikHandle handle);

/* What the data slot holds, as sarvik_get_data_kind tells it. */
typedef uint8_t SarvikDataKind;
enum {
  SARVIK_DATA_NONE = 0,          /* the slot is empty (or the handle names no socket) */
  SARVIK_DATA_BINARY = 1,        /* received bytes: TCP reads, a WebSocket binary message, the
                                    HTTP client's status text, header block and body, a dynamic
                                    server's request body */
  SARVIK_DATA_TEXT = 2,          /* a received text, UTF-8: a WebSocket text message, a dynamic
                                    server's request line and header block */
  SARVIK_DATA_ERROR = 3,         /* the error text of a socket in SARVIK_STATUS_ERROR */
  SARVIK_DATA_CLIENT_ADDRESS = 4 /* the address text of the client a listener accepted */
};

/*
 * What the data slot holds now. It changes exactly when the slot does: each update that fills
 * the slot sets it, and whatever empties the slot (an update with nothing waiting,
 * sarvik_clear_data) makes it SARVIK_DATA_NONE. The slot's bytes are read as always, with
 * sarvik_get_data or sarvik_unsafe_get_data_ptr. SARVIK_DATA_NONE for a handle naming no socket.
 */
SARVIK_API SarvikDataKind sarvik_get_data_kind(SarvikContext *ctx, SarvikHandle handle);

/* The kind of failure of a socket in SARVIK_STATUS_ERROR, as sarvik_get_error_kind tells it. */
typedef uint8_t SarvikErrorKind;
enum {
  SARVIK_ERROR_NONE = 0,        /* the socket has not failed (or the handle names no socket) */
  SARVIK_ERROR_REFUSED = 1,     /* the peer refused the connection */
  SARVIK_ERROR_UNREACHABLE = 2, /* no route to the peer's network or host */
  SARVIK_ERROR_DNS = 3,         /* the host name could not be resolved */
  SARVIK_ERROR_TLS = 4,         /* the TLS handshake or the certificate check failed */
  SARVIK_ERROR_TIMEOUT = 5,     /* a time limit ran out ("Timed out", or the system's) */
  SARVIK_ERROR_PROTOCOL = 6,    /* the peer broke the protocol, or refused the WebSocket
                                   handshake ("HTTP error: 404 Not Found") */
  SARVIK_ERROR_LIMIT = 7,       /* a size limit was exceeded ("Space limit exceeded: ...") */
  SARVIK_ERROR_CLOSED = 8,      /* the peer reset or ended the connection before it was done */
  SARVIK_ERROR_URL = 9,         /* the URL, address or options text of the open call is bad */
  SARVIK_ERROR_IO = 10,         /* another operating-system failure, e.g. address in use */
  SARVIK_ERROR_OTHER = 11       /* anything else */
};

/*
 * The kind of failure that ended the socket, beside its error text (which stays in the data
 * slot): set by the update that returns SARVIK_STATUS_ERROR and kept until the socket is closed,
 * even after sarvik_clear_data. SARVIK_ERROR_NONE while the socket has not failed, and for a
 * handle naming no socket.
 */
SARVIK_API SarvikErrorKind sarvik_get_error_kind(SarvikContext *ctx, SarvikHandle handle);

/*
 * The socket's local address text, e.g. "127.0.0.1:54321" or "[::1]:54321": the address a TCP
 * listener or an HTTP server has bound (with the port the system picked for port 0), or the
 * local end of a TCP or WebSocket connection (client or accepted; a WebSocket listener
 * reports its bound address too) and of a dynamic HTTP server's client socket; an HTTP
 * request has none. Copied into dest as sarvik_get_data
 * copies: only if it fits in dest_size bytes, no terminator; returns its length either way
 * (so dest_size 0 asks for the length). Returns 0 until the socket is bound or connected, which
 * tells a host that an HTTP server (which sends nothing) is ready; also 0 for a socket that never
 * bound and for a handle naming no socket. It stays readable after the socket has ended.
 */
SARVIK_API uint32_t sarvik_get_local_address(SarvikContext *ctx, SarvikHandle handle,
                                             uint8_t *dest, uint32_t dest_size);

/*
 * How a WebSocket socket (client or accepted) ended, once its status is CLOSED or ERROR: the
 * peer's close code, 1005 when its close frame had no code, 1006 when the connection ended (or
 * never opened) without a close frame. 0 while the socket is open, for other socket kinds, and
 * for a handle naming no socket. A socket the host closed itself is gone and has no code.
 */
SARVIK_API uint16_t sarvik_get_close_code(SarvikContext *ctx, SarvikHandle handle);

/*
 * The reason text of the peer's close frame (UTF-8, at most 123 bytes, often empty), copied
 * as sarvik_get_data copies: returns its length, and copies only if it fits in dest_size.
 */
SARVIK_API uint32_t sarvik_get_close_reason(SarvikContext *ctx, SarvikHandle handle,
                                            uint8_t *dest, uint32_t dest_size);

/*
 * For a client socket of a WebSocket listener, once its handshake is through: its request line
 * and header block as text, the line as a dynamic HTTP server gives it ("GET /chat?room=1"), a
 * line feed, then the header block ("name:value\n" per header, names in lower case), e.g.
 * "GET /chat\nhost:127.0.0.1:9000\nupgrade:websocket\n...". Copied as sarvik_get_data copies;
 * 0 before the handshake and for other sockets. An accepted client is OPEN_IDLE before its
 * handshake, so check this (and sarvik_get_protocol) each frame until it is not 0: it is set
 * before the handshake's answer goes out, so before the client can send its first message.
 */
SARVIK_API uint32_t sarvik_get_request_head(SarvikContext *ctx, SarvikHandle handle,
                                            uint8_t *dest, uint32_t dest_size);

/*
 * The WebSocket subprotocol the opening handshake settled on (see the protocol option of
 * sarvik_open_ws_ex and sarvik_listen_ws_ex), copied as sarvik_get_data copies; 0 when none was.
 */
SARVIK_API uint32_t sarvik_get_protocol(SarvikContext *ctx, SarvikHandle handle, uint8_t *dest,
                                        uint32_t dest_size);

/*
 * For a listening socket, the handle of the client it accepted last (kept until the next
 * OPEN_NEW_CLIENT, even after that client is closed); SARVIK_INVALID_HANDLE otherwise.
 */
SARVIK_API SarvikHandle sarvik_get_connected_client_handle(SarvikContext *ctx,
                                                           SarvikHandle handle);

/*
 * Writes a fresh random 21-character identifier (alphabet A-Z a-z 0-9 '_' '-', from a ChaCha12
 * generator seeded from the OS for each call) into dest: min(21, dest_size) bytes, no terminator.
 * Returns the number of bytes written.
 */
SARVIK_API uint32_t sarvik_get_nanoid(char *dest, uint32_t dest_size);

/* Puts the calling thread to sleep for `ms` milliseconds. */
SARVIK_API void sarvik_sleep_ms(uint32_t ms);

/* ---- Logging into the host ---- */

/* The level of a log record. */
typedef uint8_t SarvikLogLevel;
enum {
  SARVIK_LOG_ERROR = 1,
  SARVIK_LOG_WARN = 2,
  SARVIK_LOG_INFO = 3,
  SARVIK_LOG_DEBUG = 4,
  SARVIK_LOG_TRACE = 5
};

/*
 * Receives one log record: its level, its target ("sarvik", "sarvik::context",
 * "sarvik::context::tcpfuncs", "sarvik::context::wsfuncs", "sarvik::context::httpfuncs") and its
 * message, both NUL-terminated UTF-8 and valid only during the call; `user` is the pointer given
 * to sarvik_set_log_callback.
 */
typedef void (*SarvikLogCallback)(void *user, SarvikLogLevel level, const char *target,
                                  const char *message);

/*
 * Sends every log record to `fn` instead of stderr, process-wide (all contexts); NULL sends them
 * to stderr again. Thread rules:
 *  - fn is called from whichever thread logs: the thread calling into the library, or a
 *    context's reactor thread. Calls never overlap (they are serialised), but successive calls
 *    may come from different threads.
 *  - fn must return quickly: while it runs, every other thread that logs waits, and a context's
 *    network work with it.
 *  - fn must not call any sarvik_ function (it would wait for itself). Queue the record and
 *    handle it in your own loop instead. Likewise, do not call into the library while holding a
 *    lock that fn takes: a record logged by that call would wait for the lock you hold.
 *  - When sarvik_set_log_callback returns, no call of the previous callback is still running and
 *    none follows, so its `user` may be freed then.
 * The filter (SARVIK_LOG, or sarvik_set_log_filter) still decides which records are made.
 * May be called from any thread, before or after sarvik_init; records exist only once the first
 * context of the process has started.
 */
SARVIK_API void sarvik_set_log_callback(SarvikLogCallback fn, void *user);

/*
 * Sets the log filter from code, in SARVIK_LOG's form ("debug", "warn,sarvik::context=trace",
 * "off"; "" means errors only), for every context of the process. Takes effect at once, and
 * replaces SARVIK_LOG when called before the first context starts. May be called from any thread.
 */
SARVIK_API void sarvik_set_log_filter(const char *filter);

#ifdef __cplusplus
}
#endif

#endif /* SARVIK_H */
