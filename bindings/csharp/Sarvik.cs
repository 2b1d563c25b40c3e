// A small polled layer over Native: Context and Socket, both IDisposable. No threads, no events
// of its own: the host calls Update() on every socket once per frame.
//
// Data is read without a copy through Socket.Data (a ReadOnlySpan<byte> over the library's own
// buffer, valid until the next Update, ClearData or Close of that socket), or copied with GetData.
// Span needs System.Memory's types and unsafe code (Unity: "Allow 'unsafe' code"; a .csproj:
// <AllowUnsafeBlocks>true</AllowUnsafeBlocks>; mcs: -unsafe). Where they are missing, compile with
// SARVIK_NO_SPAN: only the copying byte[] members remain, and no unsafe code is needed.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Runtime.InteropServices;
using System.Text;

namespace Sarvik
{
    public enum Status : byte
    {
        InvalidHandle = 0, // the handle names no socket
        Error = 1,         // failed; the error text is in the data slot; final
        Closed = 2,        // the connection ended; final
        Opening = 3,       // not yet connected or listening
        OpenIdle = 4,      // connected or listening, nothing received
        OpenHasData = 5,   // a received payload is in the data slot
        OpenNewClient = 6, // a listener accepted a client: see Socket.AcceptedClient
    }

    // What the data slot holds (Socket.DataKind).
    public enum DataKind : byte
    {
        None = 0,          // the slot is empty
        Binary = 1,        // received bytes: TCP, a WebSocket binary message, HTTP client payloads
        Text = 2,          // a WebSocket text message, a dynamic server's request line and header block
        Error = 3,         // the error text of a failed socket
        ClientAddress = 4, // the address of the client a listener accepted
    }

    // Why a socket failed, beside its error text (Socket.ErrorKind).
    public enum ErrorKind : byte
    {
        None = 0, Refused = 1, Unreachable = 2, Dns = 3, Tls = 4, Timeout = 5, Protocol = 6,
        Limit = 7, Closed = 8, Url = 9, Io = 10, Other = 11,
    }

    public enum LogLevel : byte
    {
        Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5,
    }

    // The options text of the _ex calls, built a key at a time:
    //   new Options().Set("connect_timeout_ms", 5000).Set("nodelay", true).Header("Cookie", "a=b")
    // Booleans become "on"/"off"; Add appends another line of a repeatable key (header,
    // protocol). Which keys a call takes is the library's to say: a bad one arrives as Error
    // "Invalid option: ..." on the socket. An Options converts to its text wherever a string
    // options argument is taken.
    public sealed class Options
    {
        private readonly List<string> lines = new List<string>();

        public Options Set(string key, string value)
        {
            CheckKey(key);
            if (value == null) throw new ArgumentNullException("value");
            // A line break would start another option line, a zero end the text early.
            if (value.IndexOfAny(new[] { '\r', '\n', '\0' }) >= 0)
                throw new ArgumentException("option " + key + ": the value holds a line break or a zero");
            lines.Add(key + "=" + value);
            return this;
        }

        public Options Set(string key, long value)
        {
            return Set(key, value.ToString(CultureInfo.InvariantCulture));
        }

        public Options Set(string key, bool value)
        {
            return Set(key, value ? "on" : "off");
        }

        // Another line of a repeatable key.
        public Options Add(string key, string value)
        {
            return Set(key, value);
        }

        // A WebSocket client's handshake header.
        public Options Header(string name, string value)
        {
            return Set("header", name + ": " + value);
        }

        // A WebSocket subprotocol: offered by a client, accepted by a listener.
        public Options Protocol(string name)
        {
            return Set("protocol", name);
        }

        private static void CheckKey(string key)
        {
            if (string.IsNullOrEmpty(key) || key.IndexOfAny(new[] { '=', '\r', '\n', '\0' }) >= 0)
                throw new ArgumentException("bad option key: " + key);
        }

        public override string ToString()
        {
            return string.Join("\n", lines.ToArray());
        }

        public static implicit operator string(Options options)
        {
            return options == null ? "" : options.ToString();
        }
    }

    public static class Library
    {
        // SARVIK_INVALID_HANDLE of sarvik.h, a macro that no FFI can see.
        public const ulong InvalidHandle = 0x1FFFFFFFFUL;

        public static string Version
        {
            get { return FromUtf8z(Native.sarvik_version()); }
        }

        // True exactly for the invalid handle. The C function sarvik_handle_is_valid answers this
        // same question despite its name; this helper says what it means.
        public static bool IsInvalidHandle(ulong handle)
        {
            return Native.sarvik_handle_is_valid(handle);
        }

        public static bool IsFinal(Status status)
        {
            return status == Status.Error || status == Status.Closed || status == Status.InvalidHandle;
        }

        public static string Nanoid()
        {
            byte[] buf = new byte[21];
            GCHandle pin = GCHandle.Alloc(buf, GCHandleType.Pinned);
            try
            {
                uint n = Native.sarvik_get_nanoid(pin.AddrOfPinnedObject(), (uint)buf.Length);
                return Encoding.ASCII.GetString(buf, 0, (int)n);
            }
            finally
            {
                pin.Free();
            }
        }

        public static void SleepMs(uint ms)
        {
            Native.sarvik_sleep_ms(ms);
        }

        // The installed log function and the delegate the library calls; both live in static
        // fields for as long as they are installed, so the collector never takes them.
        private static Action<LogLevel, string, string> logAction;
        private static Native.LogCallback logDelegate;
        private static readonly object logLock = new object();

        // Sends the library's log records to fn(level, target, message) instead of stderr, for
        // every context of the process; null sends them to stderr again. fn runs on whichever
        // thread logs: the thread calling into the library, or a context's reactor thread.
        // Calls never overlap; while one runs, every other thread that logs waits, so return
        // quickly, and call nothing of this library from fn: queue the record and handle it in
        // the frame loop. When this returns, the previous fn is not running and is never called
        // again. An exception thrown by fn is dropped: it must not unwind into the library.
        public static void SetLogCallback(Action<LogLevel, string, string> fn)
        {
            lock (logLock)
            {
                Native.LogCallback d = fn == null ? null : new Native.LogCallback(OnLog);
                Native.LogCallback previous = logDelegate;
                if (fn != null) logAction = fn;
                Native.sarvik_set_log_callback(d, IntPtr.Zero);
                logDelegate = d;
                if (fn == null) logAction = null;
                // The library may call the previous delegate until the call above returns.
                GC.KeepAlive(previous);
            }
        }

        private static void OnLog(IntPtr user, byte level, IntPtr target, IntPtr message)
        {
            Action<LogLevel, string, string> fn = logAction;
            if (fn == null) return;
            try
            {
                fn((LogLevel)level, FromUtf8z(target), FromUtf8z(message));
            }
            catch (Exception)
            {
            }
        }

        // Sets the log filter from code, in SARVIK_LOG's form ("debug",
        // "warn,sarvik::context=trace", "off"; "" means errors only), for every context.
        public static void SetLogFilter(string filter)
        {
            Native.sarvik_set_log_filter(Utf8z(filter));
        }

        // A text argument: UTF-8 with its terminating zero. A text holding a zero would be cut
        // short by the C side, so it is refused.
        public static byte[] Utf8z(string text)
        {
            if (text == null) throw new ArgumentNullException("text");
            if (text.IndexOf('\0') >= 0)
                throw new ArgumentException("text contains a zero character; send it as bytes");
            int n = Encoding.UTF8.GetByteCount(text);
            byte[] bytes = new byte[n + 1];
            Encoding.UTF8.GetBytes(text, 0, text.Length, bytes, 0);
            return bytes;
        }

        internal static string FromUtf8z(IntPtr p)
        {
            if (p == IntPtr.Zero) return null;
            int n = 0;
            while (Marshal.ReadByte(p, n) != 0) n++;
            byte[] bytes = new byte[n];
            Marshal.Copy(p, bytes, 0, n);
            return Encoding.UTF8.GetString(bytes);
        }

        // Runs f with a pointer to data's bytes (Zero for an empty array: the C side does not read
        // a pointer whose length is 0). The library copies them before returning.
        internal static void WithBytes(byte[] data, Action<IntPtr, uint> f)
        {
            if (data == null) throw new ArgumentNullException("data");
            if (data.Length == 0)
            {
                f(IntPtr.Zero, 0);
                return;
            }
            GCHandle pin = GCHandle.Alloc(data, GCHandleType.Pinned);
            try
            {
                f(pin.AddrOfPinnedObject(), (uint)data.Length);
            }
            finally
            {
                pin.Free();
            }
        }
    }

    // A context: a socket table and its reactor thread. All calls on one context and its sockets
    // must come from one thread at a time. Dispose shuts it down (about 200-400 ms); its sockets
    // then behave as stale handles (status InvalidHandle, sends dropped).
    public sealed class Context : IDisposable
    {
        private IntPtr ptr;

        private static Context processWide;

        public Context()
        {
            ptr = Native.sarvik_init();
        }

        private Context(IntPtr p)
        {
            ptr = p;
        }

        // The process-wide context (sarvik_get_or_init_static), created on first use. The same
        // object until it is disposed; the next use then makes a fresh one. Make the first use
        // from one thread before others use it.
        public static Context ProcessWide
        {
            get
            {
                if (processWide == null || processWide.IsDisposed)
                    processWide = new Context(Native.sarvik_get_or_init_static());
                return processWide;
            }
        }

        public bool IsDisposed
        {
            get { return ptr == IntPtr.Zero; }
        }

        // The raw SarvikContext pointer, for calls through Native; Zero once disposed.
        public IntPtr Pointer
        {
            get { return ptr; }
        }

        private IntPtr Live()
        {
            if (ptr == IntPtr.Zero) throw new ObjectDisposedException("Sarvik.Context");
            return ptr;
        }

        // Opens with the plain call when options is null or "", with its _ex form otherwise.
        private Socket Open(string target, string options, Func<IntPtr, byte[], ulong> plain,
                            Func<IntPtr, byte[], byte[], ulong> withOptions)
        {
            IntPtr p = Live();
            byte[] t = Library.Utf8z(target);
            if (string.IsNullOrEmpty(options)) return new Socket(this, plain(p, t));
            return new Socket(this, withOptions(p, t, Library.Utf8z(options)));
        }

        // Each open, listen and serve call takes an options text (a string or an Options); null
        // or "" is the plain call.
        public Socket OpenWs(string url, string options = null)
        {
            return Open(url, options, Native.sarvik_open_ws, Native.sarvik_open_ws_ex);
        }

        public Socket ListenWs(string address, string options = null)
        {
            return Open(address, options, Native.sarvik_listen_ws, Native.sarvik_listen_ws_ex);
        }

        public Socket OpenTcp(string address, string options = null)
        {
            return Open(address, options, Native.sarvik_open_tcp, Native.sarvik_open_tcp_ex);
        }

        public Socket ListenTcp(string address, string options = null)
        {
            return Open(address, options, Native.sarvik_listen_tcp, Native.sarvik_listen_tcp_ex);
        }

        public Socket HttpGet(string url, string headers = "", bool bodyOnly = false)
        {
            return new Socket(this, Native.sarvik_simple_http_get(Live(), Library.Utf8z(url),
                Library.Utf8z(headers), bodyOnly));
        }

        public Socket HttpPost(string url, byte[] body, string headers = "", bool bodyOnly = false)
        {
            IntPtr ctx = Live();
            ulong h = 0;
            Library.WithBytes(body, (p, n) =>
                h = Native.sarvik_simple_http_post(ctx, Library.Utf8z(url), Library.Utf8z(headers),
                    p, n, bodyOnly));
            return new Socket(this, h);
        }

        // A one-shot request with any method (sarvik_http_request); the answer arrives as for
        // HttpGet. body may be null; options: body_only, timeout_ms, max_body_bytes,
        // max_redirects.
        public Socket HttpRequest(string method, string url, string headers = "", byte[] body = null,
                                  string options = null)
        {
            IntPtr ctx = Live();
            byte[] m = Library.Utf8z(method), u = Library.Utf8z(url), h8 = Library.Utf8z(headers ?? "");
            byte[] o = Library.Utf8z(options ?? "");
            ulong h = 0;
            Library.WithBytes(body ?? new byte[0], (p, n) =>
                h = Native.sarvik_http_request(ctx, m, u, h8, p, n, o));
            return new Socket(this, h);
        }

        // A static HTTP server: virtual files, then files below directory when one is given.
        // Options: content_types, cache, ranges, index, idle_timeout_ms, header_timeout_ms. It
        // sends the host nothing: Socket.LocalAddress tells when it listens.
        public Socket ServeHttp(string address, string directory = null, string options = null)
        {
            IntPtr p = Live();
            byte[] a = Library.Utf8z(address);
            bool plain = string.IsNullOrEmpty(options);
            if (directory == null)
                return new Socket(this, plain ? Native.sarvik_serve_http(p, a)
                                              : Native.sarvik_serve_http_ex(p, a, Library.Utf8z(options)));
            byte[] d = Library.Utf8z(directory);
            return new Socket(this, plain ? Native.sarvik_serve_static_http(p, a, d)
                                          : Native.sarvik_serve_static_http_ex(p, a, d, Library.Utf8z(options)));
        }

        public Socket ServeDynamicHttp(string address, bool keepAlive = true)
        {
            return new Socket(this, Native.sarvik_serve_dynamic_http(Live(), Library.Utf8z(address),
                keepAlive));
        }

        // A dynamic HTTP server with options: keep_alive (default on), idle_timeout_ms,
        // header_timeout_ms.
        public Socket ServeDynamicHttp(string address, string options)
        {
            return Open(address, options, (p, a) => Native.sarvik_serve_dynamic_http(p, a, true),
                        Native.sarvik_serve_dynamic_http_ex);
        }

        // Wraps a raw handle of this context.
        public Socket Wrap(ulong handle)
        {
            return new Socket(this, handle);
        }

        public void CloseAll()
        {
            if (ptr != IntPtr.Zero) Native.sarvik_close_all(ptr);
        }

        public void Dispose()
        {
            if (ptr == IntPtr.Zero) return;
            IntPtr p = ptr;
            ptr = IntPtr.Zero;
            Native.sarvik_shutdown(p);
        }
    }

    // One socket, named by its 64-bit handle. Every call stays safe after Close or after the
    // context is disposed: a handle that names no socket is ignored.
    public sealed class Socket : IDisposable, IEquatable<Socket>
    {
        public readonly Context Context;
        public readonly ulong Handle;

        internal Socket(Context context, ulong handle)
        {
            Context = context;
            Handle = handle;
        }

        public bool Equals(Socket other)
        {
            return other != null && other.Context == Context && other.Handle == Handle;
        }

        public override bool Equals(object other)
        {
            return Equals(other as Socket);
        }

        public override int GetHashCode()
        {
            return Handle.GetHashCode();
        }

        public override string ToString()
        {
            return "Sarvik.Socket 0x" + Handle.ToString("x16");
        }

        // The stored status; takes no message.
        public Status Status
        {
            get
            {
                IntPtr p = Context.Pointer;
                return p == IntPtr.Zero ? Status.InvalidHandle : (Status)Native.sarvik_status(p, Handle);
            }
        }

        // Takes at most one message without waiting and returns the new status.
        public Status Update()
        {
            IntPtr p = Context.Pointer;
            return p == IntPtr.Zero ? Status.InvalidHandle : (Status)Native.sarvik_update(p, Handle);
        }

        // As Update, but waits without a time limit for the next message or the end.
        public Status UpdateBlocking()
        {
            IntPtr p = Context.Pointer;
            return p == IntPtr.Zero ? Status.InvalidHandle
                                    : (Status)Native.sarvik_update_blocking(p, Handle);
        }

        public int DataSize
        {
            get
            {
                IntPtr p = Context.Pointer;
                return p == IntPtr.Zero ? 0 : (int)Native.sarvik_get_data_size(p, Handle);
            }
        }

        // A copy of the data slot (empty when the slot is). Not meaningful after an Update that
        // returned Closed: the slot still holds the last payload then.
        public byte[] GetData()
        {
            IntPtr p = Context.Pointer;
            if (p == IntPtr.Zero) return new byte[0];
            IntPtr data = Native.sarvik_unsafe_get_data_ptr(p, Handle);
            if (data == IntPtr.Zero) return new byte[0];
            byte[] copy = new byte[Native.sarvik_get_data_size(p, Handle)];
            Marshal.Copy(data, copy, 0, copy.Length);
            return copy;
        }

        // The data slot decoded as UTF-8.
        public string GetText()
        {
            return Encoding.UTF8.GetString(GetData());
        }

        // Copies the slot into dest if it fits and returns the payload's size either way: more
        // than dest.Length means nothing was copied.
        public int CopyData(byte[] dest)
        {
            IntPtr p = Context.Pointer;
            if (p == IntPtr.Zero) return 0;
            if (dest.Length == 0) return (int)Native.sarvik_get_data(p, Handle, IntPtr.Zero, 0);
            GCHandle pin = GCHandle.Alloc(dest, GCHandleType.Pinned);
            try
            {
                return (int)Native.sarvik_get_data(p, Handle, pin.AddrOfPinnedObject(), (uint)dest.Length);
            }
            finally
            {
                pin.Free();
            }
        }

        public void ClearData()
        {
            IntPtr p = Context.Pointer;
            if (p != IntPtr.Zero) Native.sarvik_clear_data(p, Handle);
        }

        // What the data slot holds now: Text or Binary for a WebSocket message, and so on.
        public DataKind DataKind
        {
            get
            {
                IntPtr p = Context.Pointer;
                return p == IntPtr.Zero ? DataKind.None : (DataKind)Native.sarvik_get_data_kind(p, Handle);
            }
        }

        // Why the socket failed, once an Update returned Error; None before.
        public ErrorKind ErrorKind
        {
            get
            {
                IntPtr p = Context.Pointer;
                return p == IntPtr.Zero ? ErrorKind.None : (ErrorKind)Native.sarvik_get_error_kind(p, Handle);
            }
        }

        private delegate uint FactGetter(IntPtr ctx, ulong handle, IntPtr dest, uint destSize);

        // A text the library copies as sarvik_get_data does: asked for its length, then copied;
        // asked again if the reactor stated a longer one in between. Null when there is none.
        private string Fact(FactGetter get)
        {
            IntPtr p = Context.Pointer;
            if (p == IntPtr.Zero) return null;
            uint size = get(p, Handle, IntPtr.Zero, 0);
            while (size > 0)
            {
                byte[] buf = new byte[size];
                GCHandle pin = GCHandle.Alloc(buf, GCHandleType.Pinned);
                uint n;
                try
                {
                    n = get(p, Handle, pin.AddrOfPinnedObject(), size);
                }
                finally
                {
                    pin.Free();
                }
                if (n <= size) return Encoding.UTF8.GetString(buf, 0, (int)n);
                size = n;
            }
            return null;
        }

        // The bound address of a listener or server (the real port for port 0), or the local
        // end of a connection, e.g. "127.0.0.1:54321"; null until bound or connected.
        public string LocalAddress
        {
            get { return Fact(Native.sarvik_get_local_address); }
        }

        // The port of LocalAddress, or 0 while there is none.
        public int LocalPort
        {
            get
            {
                string a = LocalAddress;
                return a == null ? 0 : int.Parse(a.Substring(a.LastIndexOf(':') + 1), CultureInfo.InvariantCulture);
            }
        }

        // How a WebSocket socket ended, once Closed or Error: the peer's close code, 1005 for a
        // close frame without one, 1006 for none at all; 0 while open and for other kinds.
        public ushort CloseCode
        {
            get
            {
                IntPtr p = Context.Pointer;
                return p == IntPtr.Zero ? (ushort)0 : Native.sarvik_get_close_code(p, Handle);
            }
        }

        // The reason text of the peer's close frame ("" when it gave none).
        public string CloseReason
        {
            get { return Fact(Native.sarvik_get_close_reason) ?? ""; }
        }

        // For a WebSocket listener's client, once its handshake is through: its request line
        // and header block ("GET /chat\nhost:...\n"); null before and for other sockets.
        public string RequestHead
        {
            get { return Fact(Native.sarvik_get_request_head); }
        }

        // The target of RequestHead's request line ("/chat?room=7"), or null.
        public string RequestTarget
        {
            get
            {
                string head = RequestHead;
                if (head == null) return null;
                int nl = head.IndexOf('\n');
                string line = nl < 0 ? head : head.Substring(0, nl);
                int sp = line.IndexOf(' ');
                return sp < 0 ? "" : line.Substring(sp + 1);
            }
        }

        // The first value of a request header (any case of the name), or null.
        public string RequestHeader(string name)
        {
            string head = RequestHead;
            if (head == null) return null;
            string want = name.ToLowerInvariant() + ":";
            string[] lines = head.Split('\n');
            for (int i = 1; i < lines.Length; i++)
                if (lines[i].StartsWith(want, StringComparison.Ordinal)) return lines[i].Substring(want.Length);
            return null;
        }

        // The WebSocket subprotocol the handshake settled on, or null.
        public string Protocol
        {
            get { return Fact(Native.sarvik_get_protocol); }
        }

        // Queues a text message; dropped silently when 100 messages wait or the socket ended.
        public void Send(string text)
        {
            byte[] bytes = Library.Utf8z(text);
            IntPtr p = Context.Pointer;
            if (p != IntPtr.Zero) Native.sarvik_send(p, Handle, bytes);
        }

        // Queues a binary message.
        public void SendBinary(byte[] data)
        {
            IntPtr p = Context.Pointer;
            if (p == IntPtr.Zero) return;
            ulong h = Handle;
            Library.WithBytes(data, (d, n) => Native.sarvik_send_binary(p, h, d, n));
        }

        // As Send, and tells whether the message was queued: false when it was dropped (100
        // messages already wait, the socket has ended, or the handle names no socket). Keep a
        // refused message and offer it again on a later frame.
        public bool TrySend(string text)
        {
            byte[] bytes = Library.Utf8z(text);
            IntPtr p = Context.Pointer;
            return p != IntPtr.Zero && Native.sarvik_try_send(p, Handle, bytes);
        }

        public bool TrySendBinary(byte[] data)
        {
            IntPtr p = Context.Pointer;
            if (p == IntPtr.Zero)
            {
                if (data == null) throw new ArgumentNullException("data");
                return false;
            }
            ulong h = Handle;
            bool queued = false;
            Library.WithBytes(data, (d, n) => queued = Native.sarvik_try_send_binary(p, h, d, n));
            return queued;
        }

        // For a static HTTP server: serve data at the exact path name (e.g. "/index.html").
        public void AddVirtualFile(string name, byte[] data)
        {
            byte[] n8 = Library.Utf8z(name);
            IntPtr p = Context.Pointer;
            if (p == IntPtr.Zero) return;
            ulong h = Handle;
            Library.WithBytes(data, (d, n) => Native.sarvik_add_virtual_file(p, h, n8, d, n));
        }

        public void RemoveVirtualFile(string name)
        {
            byte[] n8 = Library.Utf8z(name);
            IntPtr p = Context.Pointer;
            if (p != IntPtr.Zero) Native.sarvik_remove_virtual_file(p, Handle, n8);
        }

        // For a listener: the client it accepted last, or null.
        public Socket AcceptedClient()
        {
            IntPtr p = Context.Pointer;
            if (p == IntPtr.Zero) return null;
            ulong client = Native.sarvik_get_connected_client_handle(p, Handle);
            return Library.IsInvalidHandle(client) ? null : new Socket(Context, client);
        }

#if !SARVIK_NO_SPAN
        // The data slot's own bytes, no copy. Valid until the next Update, UpdateBlocking,
        // ClearData or Close of this socket, or the context's CloseAll or Dispose: copy what
        // must outlive the frame.
        public unsafe ReadOnlySpan<byte> Data
        {
            get
            {
                IntPtr p = Context.Pointer;
                if (p == IntPtr.Zero) return ReadOnlySpan<byte>.Empty;
                IntPtr data = Native.sarvik_unsafe_get_data_ptr(p, Handle);
                if (data == IntPtr.Zero) return ReadOnlySpan<byte>.Empty;
                return new ReadOnlySpan<byte>((void*)data, (int)Native.sarvik_get_data_size(p, Handle));
            }
        }

        // Copies the slot into dest if it fits; returns the payload's size either way.
        public unsafe int CopyData(Span<byte> dest)
        {
            IntPtr p = Context.Pointer;
            if (p == IntPtr.Zero) return 0;
            fixed (byte* d = &MemoryMarshal.GetReference(dest))
                return (int)Native.sarvik_get_data(p, Handle, (IntPtr)d, (uint)dest.Length);
        }

        // Queues a binary message straight from a span (stack, slice or array), no copy here.
        public unsafe void SendBinary(ReadOnlySpan<byte> data)
        {
            IntPtr p = Context.Pointer;
            if (p == IntPtr.Zero) return;
            fixed (byte* d = &MemoryMarshal.GetReference(data))
                Native.sarvik_send_binary(p, Handle, (IntPtr)d, (uint)data.Length);
        }

        public unsafe bool TrySendBinary(ReadOnlySpan<byte> data)
        {
            IntPtr p = Context.Pointer;
            if (p == IntPtr.Zero) return false;
            fixed (byte* d = &MemoryMarshal.GetReference(data))
                return Native.sarvik_try_send_binary(p, Handle, (IntPtr)d, (uint)data.Length);
        }
#endif

        // Closes the socket; its handle names nothing afterwards.
        public void Close()
        {
            IntPtr p = Context.Pointer;
            if (p != IntPtr.Zero) Native.sarvik_close(p, Handle);
        }

        // Close, with a WebSocket close frame that carries code and reason (sarvik_close_with;
        // the reason cut to 123 bytes). A code a WebSocket endpoint may not send is logged and
        // left out; other socket kinds just close.
        public void Close(ushort code, string reason = "")
        {
            byte[] r = Library.Utf8z(reason ?? "");
            IntPtr p = Context.Pointer;
            if (p != IntPtr.Zero) Native.sarvik_close_with(p, Handle, code, r);
        }

        public void Dispose()
        {
            Close();
        }
    }
}
