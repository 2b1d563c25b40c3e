// A small polled layer over Native: Context and Socket, both IDisposable. No threads, no events
// of its own: the host calls Update() on every socket once per frame.
//
// Data is read without a copy through Socket.Data (a ReadOnlySpan<byte> over the library's own
// buffer, valid until the next Update, ClearData or Close of that socket), or copied with GetData.
// Span needs System.Memory's types and unsafe code (Unity: "Allow 'unsafe' code"; a .csproj:
// <AllowUnsafeBlocks>true</AllowUnsafeBlocks>; mcs: -unsafe). Where they are missing, compile with
// SARVIK_NO_SPAN: only the copying byte[] members remain, and no unsafe code is needed.
using System;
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

        public Socket OpenWs(string url)
        {
            return new Socket(this, Native.sarvik_open_ws(Live(), Library.Utf8z(url)));
        }

        public Socket ListenWs(string address)
        {
            return new Socket(this, Native.sarvik_listen_ws(Live(), Library.Utf8z(address)));
        }

        public Socket OpenTcp(string address)
        {
            return new Socket(this, Native.sarvik_open_tcp(Live(), Library.Utf8z(address)));
        }

        public Socket ListenTcp(string address)
        {
            return new Socket(this, Native.sarvik_listen_tcp(Live(), Library.Utf8z(address)));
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

        // A static HTTP server: virtual files, then files below directory when one is given.
        public Socket ServeHttp(string address, string directory = null)
        {
            if (directory == null)
                return new Socket(this, Native.sarvik_serve_http(Live(), Library.Utf8z(address)));
            return new Socket(this, Native.sarvik_serve_static_http(Live(), Library.Utf8z(address),
                Library.Utf8z(directory)));
        }

        public Socket ServeDynamicHttp(string address, bool keepAlive = true)
        {
            return new Socket(this, Native.sarvik_serve_dynamic_http(Live(), Library.Utf8z(address),
                keepAlive));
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
#endif

        // Closes the socket; its handle names nothing afterwards.
        public void Close()
        {
            IntPtr p = Context.Pointer;
            if (p != IntPtr.Zero) Native.sarvik_close(p, Handle);
        }

        public void Dispose()
        {
            Close();
        }
    }
}
