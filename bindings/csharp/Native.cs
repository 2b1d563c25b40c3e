// libsarvik's C interface as P/Invoke declarations: one entry per export, in the order of
// sarvik.h. Types at the boundary: the context is an opaque pointer (IntPtr), handles are ulong,
// statuses byte, flags a one-byte bool, sizes uint. Texts are passed as NUL-terminated UTF-8
// byte arrays (see Library.Utf8z), byte arguments as pointers with a length.
using System;
using System.Runtime.InteropServices;

namespace Sarvik
{
    public static class Native
    {
        // Resolved by the runtime as libsarvik.so on Linux (a Unity or Godot plug-in of that
        // name, LD_LIBRARY_PATH, or the system's library directories).
        public const string Lib = "sarvik";

        // void (*)(void *user, SarvikLogLevel level, const char *target, const char *message):
        // texts are NUL-terminated UTF-8, valid during the call. Keep the delegate alive (a
        // static field) for as long as the library may call it.
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void LogCallback(IntPtr user, byte level, IntPtr target, IntPtr message);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr sarvik_version();

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr sarvik_init();

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr sarvik_get_or_init_static();

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern void sarvik_shutdown(IntPtr ctx);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_invalid_handle();

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool sarvik_handle_is_valid(ulong handle);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_open_ws(IntPtr ctx, byte[] url);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_listen_ws(IntPtr ctx, byte[] address);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_open_tcp(IntPtr ctx, byte[] address);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_listen_tcp(IntPtr ctx, byte[] address);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_open_tcp_ex(IntPtr ctx, byte[] address, byte[] options);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_listen_tcp_ex(IntPtr ctx, byte[] address, byte[] options);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_simple_http_get(IntPtr ctx, byte[] url, byte[] headers,
            [MarshalAs(UnmanagedType.I1)] bool bodyOnly);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_simple_http_post(IntPtr ctx, byte[] url, byte[] headers,
            IntPtr body, uint bodyLen, [MarshalAs(UnmanagedType.I1)] bool bodyOnly);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_http_request(IntPtr ctx, byte[] method, byte[] url,
            byte[] headers, IntPtr body, uint bodyLen, byte[] options);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_serve_static_http(IntPtr ctx, byte[] address, byte[] directory);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_serve_http(IntPtr ctx, byte[] address);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_serve_static_http_ex(IntPtr ctx, byte[] address,
            byte[] directory, byte[] options);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_serve_http_ex(IntPtr ctx, byte[] address, byte[] options);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_serve_dynamic_http(IntPtr ctx, byte[] address,
            [MarshalAs(UnmanagedType.I1)] bool keepAlive);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_serve_dynamic_http_ex(IntPtr ctx, byte[] address,
            byte[] options);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern void sarvik_close(IntPtr ctx, ulong handle);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern void sarvik_close_all(IntPtr ctx);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern byte sarvik_status(IntPtr ctx, ulong handle);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern byte sarvik_update(IntPtr ctx, ulong handle);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern byte sarvik_update_blocking(IntPtr ctx, ulong handle);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern void sarvik_send(IntPtr ctx, ulong handle, byte[] text);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern void sarvik_send_binary(IntPtr ctx, ulong handle, IntPtr data, uint len);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool sarvik_try_send(IntPtr ctx, ulong handle, byte[] text);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool sarvik_try_send_binary(IntPtr ctx, ulong handle, IntPtr data, uint len);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern void sarvik_add_virtual_file(IntPtr ctx, ulong handle, byte[] name,
            IntPtr data, uint len);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern void sarvik_remove_virtual_file(IntPtr ctx, ulong handle, byte[] name);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern uint sarvik_get_data_size(IntPtr ctx, ulong handle);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern uint sarvik_get_data(IntPtr ctx, ulong handle, IntPtr dest, uint destSize);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr sarvik_unsafe_get_data_ptr(IntPtr ctx, ulong handle);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern void sarvik_clear_data(IntPtr ctx, ulong handle);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern byte sarvik_get_data_kind(IntPtr ctx, ulong handle);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern byte sarvik_get_error_kind(IntPtr ctx, ulong handle);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern uint sarvik_get_local_address(IntPtr ctx, ulong handle, IntPtr dest,
            uint destSize);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern ulong sarvik_get_connected_client_handle(IntPtr ctx, ulong handle);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern uint sarvik_get_nanoid(IntPtr dest, uint destSize);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern void sarvik_sleep_ms(uint ms);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern void sarvik_set_log_callback(LogCallback fn, IntPtr user);

        [DllImport(Lib, CallingConvention = CallingConvention.Cdecl)]
        public static extern void sarvik_set_log_filter(byte[] filter);
    }
}
