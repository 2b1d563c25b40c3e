// The C# binding, one scenario per run, driven by test_csharp.py, which compiles this file with
// the binding (with and without SARVIK_NO_SPAN), starts the peers and checks what they saw. A
// failed check throws: mono then exits non-zero.
//
//   mono BindingTest.exe SCENARIO [ARGS...]
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Text;
using Sarvik;

static class BindingTest
{
    const double WaitSeconds = 10; // as the Python helpers

    static void Check(bool cond, string what)
    {
        if (!cond) throw new Exception("check failed: " + what);
    }

    static void Say(string line)
    {
        Console.Out.WriteLine(line);
        Console.Out.Flush();
    }

    static string Hex(byte[] data)
    {
        var sb = new StringBuilder();
        foreach (byte b in data) sb.Append(b.ToString("x2"));
        return sb.ToString();
    }

    // The bytes of a text whose characters are all below 256, one byte each.
    static byte[] Bytes(string text)
    {
        var bytes = new byte[text.Length];
        for (int i = 0; i < text.Length; i++) bytes[i] = (byte)text[i];
        return bytes;
    }

    // The received payload: borrowed through the span where there is one, copied otherwise.
    static byte[] Payload(Socket s)
    {
#if SARVIK_NO_SPAN
        return s.GetData();
#else
        ReadOnlySpan<byte> data = s.Data;
        Check(data.Length == s.DataSize, "span length");
        return data.ToArray();
#endif
    }

    static void Echo(Socket s, byte[] prefix)
    {
#if SARVIK_NO_SPAN
        byte[] data = s.GetData();
        byte[] reply = new byte[prefix.Length + data.Length];
        Buffer.BlockCopy(prefix, 0, reply, 0, prefix.Length);
        Buffer.BlockCopy(data, 0, reply, prefix.Length, data.Length);
        s.SendBinary(reply);
#else
        // Straight from the slot's bytes: the library copies them before SendBinary returns.
        ReadOnlySpan<byte> data = s.Data;
        byte[] reply = new byte[prefix.Length + data.Length];
        prefix.CopyTo(reply, 0);
        data.CopyTo(new Span<byte>(reply, prefix.Length, data.Length));
        s.SendBinary(new ReadOnlySpan<byte>(reply));
#endif
    }

    // The frame loop: every socket updated once per frame until done() or the deadline. React
    // sees each update's status; a socket is not updated again after a final status.
    static void Pump(List<Socket> sockets, Func<bool> done, string what, Action<Socket, Status> react)
    {
        var clock = Stopwatch.StartNew();
        var ended = new HashSet<Socket>();
        while (!done())
        {
            Check(clock.Elapsed.TotalSeconds < WaitSeconds, "timed out waiting for " + what);
            foreach (Socket s in sockets.ToArray())
            {
                if (ended.Contains(s)) continue;
                for (int n = 0; n < 32; n++)
                {
                    Status st = s.Update();
                    react(s, st);
                    if (Library.IsFinal(st)) ended.Add(s);
                    if (st != Status.OpenHasData && st != Status.OpenNewClient) break;
                }
            }
            Library.SleepMs(1);
        }
    }

    static void Module()
    {
        Check(Library.Version == "1.1.0", "version");
        string id = Library.Nanoid();
        Check(id.Length == 21, "nanoid " + id);
        Check(Library.InvalidHandle == Native.sarvik_invalid_handle(), "invalid handle");
        Check(Native.sarvik_handle_is_valid(Library.InvalidHandle), "sarvik_handle_is_valid keeps its meaning");
        Check(Library.IsInvalidHandle(Library.InvalidHandle), "helper on the invalid handle");

        using (var ctx = new Context())
        {
            Socket tcp = ctx.OpenTcp("127.0.0.1:1");
            Check(tcp.Handle == 0x100000001UL, "first handle above 32 bits: " + tcp);
            Check(!Library.IsInvalidHandle(tcp.Handle), "helper on a real handle");
            Check(ctx.Wrap(tcp.Handle).Equals(tcp), "wrapped handle equals");
            Check(ctx.Wrap(0xFFFFFFFF00000001UL).Update() == Status.InvalidHandle, "big stale handle");
            bool refused = false;
            try { tcp.Send("a\0b"); } catch (ArgumentException) { refused = true; }
            Check(refused, "a text with a zero is refused");

            Status last = Status.Opening;
            Pump(new List<Socket> { tcp }, () => Library.IsFinal(last), "refused", (s, st) => last = st);
            Check(last == Status.Error, "refused: " + last);
            Check(tcp.GetText() == "Connection refused (os error 111)", "error text " + tcp.GetText());
            byte[] small = new byte[4], exact = new byte[tcp.DataSize];
            Check(tcp.CopyData(small) == exact.Length && small[0] == 0, "too small: nothing copied");
            Check(tcp.CopyData(exact) == exact.Length && Encoding.UTF8.GetString(exact) == tcp.GetText(), "copy");
#if !SARVIK_NO_SPAN
            Span<byte> span = new byte[64];
            Check(tcp.CopyData(span) == exact.Length && span[0] == (byte)'C', "copy to a span");
            Check(tcp.Data.Length == exact.Length && tcp.Data[0] == (byte)'C', "borrowed span");
#endif
            tcp.ClearData();
            Check(tcp.DataSize == 0 && tcp.Status == Status.Error, "clear");
            tcp.Dispose();
            Check(tcp.Status == Status.InvalidHandle && tcp.GetData().Length == 0, "disposed socket");
            tcp.Send("dropped");
            tcp.Dispose();

            Socket listener = ctx.ListenTcp("127.0.0.1:0");
            Check(listener.AcceptedClient() == null, "no client accepted yet");
            ctx.Dispose();
            ctx.Dispose();
            Check(ctx.IsDisposed && listener.Update() == Status.InvalidHandle, "after dispose");
            Check(listener.AcceptedClient() == null, "no client after dispose");
            listener.Send("dropped");
            bool threw = false;
            try { ctx.OpenTcp("127.0.0.1:1"); } catch (ObjectDisposedException) { threw = true; }
            Check(threw, "opening on a disposed context");
        }
        Context pw = Context.ProcessWide;
        Check(Context.ProcessWide == pw, "the same process-wide context");
        Check(pw.OpenTcp("127.0.0.1:1").Status == Status.Opening, "a socket on it");
        pw.Dispose();
        Context fresh = Context.ProcessWide;
        Check(fresh != pw && !fresh.IsDisposed, "a fresh process-wide context");
        Check(fresh.OpenTcp("127.0.0.1:1").Status == Status.Opening, "a socket on the fresh one");
        fresh.Dispose();
        Say("module ok");
    }

    static void WsClient(string url)
    {
        using (var ctx = new Context())
        using (Socket ws = ctx.OpenWs(url))
        {
            ws.Send("hello");
            ws.Send("h\u00e9llo");
            ws.SendBinary(new byte[] { 0, 1, 2 });
            ws.SendBinary(new byte[0]);
            string big = new StringBuilder().Insert(0, "0123456789abcdef", 16384).ToString(); // 256 KiB
            ws.SendBinary(Encoding.ASCII.GetBytes(big));
            var got = new List<byte[]>();
            bool connected = false;
            Pump(new List<Socket> { ws }, () => got.Count == 5, "five echoes", (s, st) =>
            {
                if (st == Status.OpenIdle) connected = true;
                if (st == Status.OpenHasData) got.Add(Payload(s));
                Check(!Library.IsFinal(st), "ended early: " + s.GetText());
            });
            Check(connected, "connected");
            Check(Encoding.ASCII.GetString(got[4]) == "echo:" + big, "the big echo");
            for (int i = 0; i < 4; i++) Say("got " + Hex(got[i]));
        }
    }

    static void WsServer(string port)
    {
        using (var ctx = new Context())
        {
            Socket listener = ctx.ListenWs("127.0.0.1:" + port);
            var sockets = new List<Socket> { listener };
            var received = new Dictionary<ulong, int>(); // by handle
            int ended = 0;
            bool listening = false;
            Pump(sockets, () => ended > 0 && ended == sockets.Count - 1, "the clients' ends", (s, st) =>
            {
                if (s.Equals(listener))
                {
                    if (st == Status.OpenIdle && !listening)
                    {
                        listening = true;
                        Say("LISTENING");
                    }
                    else if (st == Status.OpenNewClient)
                    {
                        Socket client = listener.AcceptedClient();
                        Check(client != null && s.GetText().StartsWith("127.0.0.1:"), "accepted");
                        received[client.Handle] = 0;
                        sockets.Add(client);
                    }
                }
                else if (st == Status.OpenHasData)
                {
                    received[s.Handle]++;
                    Echo(s, Encoding.ASCII.GetBytes("re:"));
                }
                else if (Library.IsFinal(st))
                {
                    ended++;
                    Say("END " + st + " " + received[s.Handle]);
                }
            });
        }
    }

    static void TcpClient(string port)
    {
        using (var ctx = new Context())
        using (Socket tcp = ctx.OpenTcp("127.0.0.1:" + port))
        {
            tcp.Send("ping");
            var all = new List<byte>();
            int max = 0;
            Status end = Status.Opening;
            Pump(new List<Socket> { tcp }, () => Library.IsFinal(end), "the server's close", (s, st) =>
            {
                if (st == Status.OpenHasData)
                {
                    byte[] chunk = Payload(s);
                    all.AddRange(chunk);
                    max = Math.Max(max, chunk.Length);
                }
                else if (Library.IsFinal(st)) end = st;
            });
            for (int i = 0; i < 200000; i++) Check(all[i] == (byte)(i % 251), "byte " + i);
            Check(Encoding.ASCII.GetString(all.GetRange(200000, all.Count - 200000).ToArray()) == "pong", "pong");
            Say("bytes " + all.Count + " max " + max + " end " + end);
        }
    }

    static void Http(string baseUrl)
    {
        using (var ctx = new Context())
        {
            Socket get = ctx.HttpGet(baseUrl + "/things?x=1", "x-custom: yes");
            Socket post = ctx.HttpPost(baseUrl + "/post", Bytes("\0body\xff"),
                "content-type: application/x-a", true);
            var lines = new List<string>();
            int ends = 0;
            Pump(new List<Socket> { get, post }, () => ends == 2, "two answers", (s, st) =>
            {
                if (st == Status.OpenHasData) lines.Add((s.Equals(get) ? "get " : "post ") + Hex(Payload(s)));
                else if (Library.IsFinal(st))
                {
                    Check(st == Status.Closed, "answer ended with " + st + ": " + s.GetText());
                    ends++;
                }
            });
            foreach (string l in lines) Say(l);
        }
    }

    static void Dynamic(string port)
    {
        using (var ctx = new Context())
        {
            Socket server = ctx.ServeDynamicHttp("127.0.0.1:" + port, false);
            var sockets = new List<Socket> { server };
            var requests = new Dictionary<Socket, List<byte[]>>(); // Socket works as a key
            bool done = false;
            Say("SERVING");
            Pump(sockets, () => done, "one answered connection", (s, st) =>
            {
                if (s.Equals(server))
                {
                    if (st == Status.OpenNewClient)
                    {
                        Socket client = server.AcceptedClient();
                        requests[client] = new List<byte[]>();
                        sockets.Add(client);
                    }
                }
                else if (st == Status.OpenHasData)
                {
                    List<byte[]> r = requests[s];
                    r.Add(Payload(s));
                    if (r.Count == 3)
                    {
                        s.Send("201");
                        s.Send("content-type:text/plain\nx-line:" + Encoding.UTF8.GetString(r[0]));
                        Echo(s, Encoding.ASCII.GetBytes("got "));
                    }
                }
                else if (Library.IsFinal(st) && requests[s].Count == 3)
                {
                    done = true; // the test's readiness probe sent no request and does not count
                }
            });
        }
    }

    static void Static(string port, string dir)
    {
        using (var ctx = new Context())
        using (Socket server = ctx.ServeHttp("127.0.0.1:" + port, dir))
        {
            server.AddVirtualFile("/v.bin", Bytes("\0virtual\xff"));
            server.AddVirtualFile("/gone", new byte[] { 1 });
            server.RemoveVirtualFile("/gone");
            Say("SERVING");
            Console.In.ReadLine(); // the static server answers by itself; stay until told to stop
            Check(server.Update() == Status.Opening, "a running static server reports nothing");
        }
    }

    // Updates sock until its status is final; returns it.
    static Status UntilFinal(Socket sock, string what)
    {
        Status last = Status.Opening;
        Pump(new List<Socket> { sock }, () => Library.IsFinal(last), what, (s, st) => last = st);
        return last;
    }

    static bool Throws<E>(Action a) where E : Exception
    {
        try { a(); } catch (E) { return true; }
        return false;
    }

    // The options texts, TrySend, error kinds, the log callback and every getter on stale
    // handles. `holder` is a port that accepts and never answers, so a WebSocket client there
    // stays Opening.
    static void Extensions(string holder)
    {
        string text = new Options().Set("connect_timeout_ms", 5000).Set("nodelay", true)
            .Set("keep_alive", false).Header("Authorization", "Bearer x").Protocol("a").Protocol("b");
        Check(text == "connect_timeout_ms=5000\nnodelay=on\nkeep_alive=off\nheader=Authorization: Bearer x\n"
              + "protocol=a\nprotocol=b", "options text " + text);
        Check(new Options().ToString() == "", "empty options");
        Check(Throws<ArgumentException>(() => new Options().Set("index", "a\nnodelay=on")), "line break");
        Check(Throws<ArgumentException>(() => new Options().Set("a=b", 1)), "key with =");
        Check(Throws<ArgumentException>(() => new Options().Set("", true)), "empty key");

        var records = new List<string>();
        int mainThread = System.Threading.Thread.CurrentThread.ManagedThreadId;
        bool otherThread = false;
        Library.SetLogFilter("info");
        Library.SetLogCallback((level, target, message) =>
        {
            lock (records)
            {
                records.Add(level + " " + target + " " + message);
                if (System.Threading.Thread.CurrentThread.ManagedThreadId != mainThread) otherThread = true;
            }
        });
        using (var ctx = new Context())
        {
            Socket ws = ctx.OpenWs("ws://127.0.0.1:" + holder + "/", new Options().Set("connect_timeout_ms", 0));
            int queued = 0;
            for (int i = 0; i < 101; i++)
                if (i % 2 == 0 ? ws.TrySend("m" + i) : ws.TrySendBinary(new byte[] { 1 })) queued++;
            Check(queued == 100, "queued " + queued);
            Check(!ws.TrySend("x") && !ws.TrySendBinary(new byte[0]) && ws.Status == Status.Opening, "the 102nd");
#if !SARVIK_NO_SPAN
            Check(!ws.TrySendBinary(new ReadOnlySpan<byte>(new byte[] { 1, 2 })), "a span when full");
#endif

            Socket refused = ctx.OpenTcp("127.0.0.1:1", new Options().Set("nodelay", true));
            Socket bad = ctx.ListenWs("127.0.0.1:0", new Options().Protocol("chat").Set("max_message_bytes", "lots"));
            Check(UntilFinal(refused, "refused") == Status.Error, "refused");
            Check(refused.ErrorKind == ErrorKind.Refused && refused.DataKind == DataKind.Error,
                  "refused kinds " + refused.ErrorKind + " " + refused.DataKind);
            Check(UntilFinal(bad, "bad option") == Status.Error, "bad option");
            Check(bad.GetText() == "Invalid option: max_message_bytes=lots", "bad option text " + bad.GetText());
            Check(bad.ErrorKind == ErrorKind.Url && bad.LocalAddress == null, "bad option kind");
            refused.ClearData();
            Check(refused.DataKind == DataKind.None && refused.ErrorKind == ErrorKind.Refused, "after ClearData");

            // Each options form is the one called: its bad value is the socket's error; a good
            // text opens.
            var refusals = new List<KeyValuePair<Socket, string>>
            {
                new KeyValuePair<Socket, string>(ctx.ServeHttp("127.0.0.1:0", null, "cache=yes"), "Invalid option: cache=yes"),
                new KeyValuePair<Socket, string>(ctx.ServeHttp("127.0.0.1:0", ".", "ranges=2"), "Invalid option: ranges=2"),
                new KeyValuePair<Socket, string>(ctx.ServeDynamicHttp("127.0.0.1:0", new Options().Set("keep_alive", "maybe")),
                    "Invalid option: keep_alive=maybe"),
                new KeyValuePair<Socket, string>(ctx.ListenTcp("127.0.0.1:0", "nodelay=yes"), "Invalid option: nodelay=yes"),
                new KeyValuePair<Socket, string>(ctx.HttpRequest("GET", "http://127.0.0.1:1/", options: "max_redirects=101"),
                    "Invalid option: max_redirects=101"),
                new KeyValuePair<Socket, string>(ctx.HttpRequest("BAD METHOD", "http://127.0.0.1:1/"),
                    "builder error: invalid HTTP method"),
            };
            foreach (var r in refusals)
                Check(UntilFinal(r.Key, r.Value) == Status.Error && r.Key.GetText() == r.Value,
                      "refused: " + r.Value + " got " + r.Key.GetText());
            Socket dynamic = ctx.ServeDynamicHttp("127.0.0.1:0", new Options().Set("keep_alive", false).Set("idle_timeout_ms", 1000));
            Pump(new List<Socket> { dynamic }, () => dynamic.LocalAddress != null, "the dynamic server", (s, st) => { });
            Check(dynamic.Status == Status.Opening, "dynamic server with options");

            ws.Close();
            refused.Close();
            foreach (Socket s in new[] { ws, refused, ctx.Wrap(Library.InvalidHandle), ctx.Wrap(0xFFFFFFFF00000001UL) })
            {
                Check(s.DataKind == DataKind.None && s.ErrorKind == ErrorKind.None, "kinds of a stale handle");
                Check(s.LocalAddress == null && s.LocalPort == 0 && s.Protocol == null && s.RequestHead == null
                      && s.RequestTarget == null && s.RequestHeader("host") == null, "facts of a stale handle");
                Check(s.CloseCode == 0 && s.CloseReason == "", "close facts of a stale handle");
                Check(!s.TrySend("x") && !s.TrySendBinary(new byte[] { 1 }), "TrySend on a stale handle");
                s.Close(1000, "bye");
            }
            ctx.Dispose();
            Check(bad.ErrorKind == ErrorKind.None && !bad.TrySend("x") && bad.LocalAddress == null, "after dispose");
            bad.Close(4000, "x");
        }
        Library.SetLogCallback(null);
        Library.SetLogFilter("");
        int count;
        lock (records)
        {
            count = records.Count;
            Check(records.Contains("Error sarvik::context Socket error: Connection refused (os error 111)"),
                  "the refused connection's record: " + string.Join(" | ", records.ToArray()));
            Check(records.Contains("Info sarvik::context Runtime starting"), "the reactor's start");
            Check(otherThread, "records from the reactor thread");
        }
        using (new Context()) { }
        lock (records) Check(records.Count == count, "nothing after the callback was removed");
        Say("extensions ok");
    }

    // A client with handshake headers and subprotocols against a websockets server that sends a
    // text and a binary message and then closes with a code.
    static void WsClientExt(string url)
    {
        using (var ctx = new Context())
        using (Socket ws = ctx.OpenWs(url, new Options().Header("Authorization", "Bearer t0k")
                   .Protocol("game.v2").Protocol("chat").Set("nodelay", true)))
        {
            Status last = Status.Opening;
            Pump(new List<Socket> { ws }, () => Library.IsFinal(last), "the peer's close", (s, st) =>
            {
                last = st;
                if (st != Status.OpenHasData) return;
                DataKind kind = s.DataKind;
                Say("got " + Hex(Payload(s)) + " " + kind);
                if (kind == DataKind.Binary) s.Send("done");
            });
            Check(ws.LocalAddress.StartsWith("127.0.0.1:") && ws.LocalPort > 0, "local address " + ws.LocalAddress);
            Say("end " + last + " " + ws.CloseCode + " " + ws.CloseReason + " " + ws.Protocol);
        }
    }

    // A listener on port 0 that says its port, shows its client's request and closes it with a
    // code.
    static void WsListenerExt()
    {
        using (var ctx = new Context())
        {
            Socket listener = ctx.ListenWs("127.0.0.1:0", new Options().Protocol("chat"));
            var sockets = new List<Socket> { listener };
            bool said = false, done = false;
            Pump(sockets, () => done, "the client's message", (s, st) =>
            {
                if (s.Equals(listener))
                {
                    if (st == Status.OpenIdle && !said)
                    {
                        said = true;
                        Say("PORT " + listener.LocalPort);
                    }
                    else if (st == Status.OpenNewClient) sockets.Add(listener.AcceptedClient());
                }
                else if (st == Status.OpenHasData)
                {
                    Say("request " + s.RequestTarget + " " + s.RequestHeader("X-Token") + " " + s.Protocol
                        + " " + s.RequestHead.Split('\n')[0]);
                    Say("got " + s.GetText() + " " + s.DataKind);
                    s.Close(4002, "kicked");
                    done = true;
                }
            });
        }
    }

    // sarvik_http_request: a PUT with a body, and a body over its limit.
    static void HttpRequestScenario(string baseUrl)
    {
        using (var ctx = new Context())
        {
            Socket put = ctx.HttpRequest("PUT", baseUrl + "/scores/7", "content-type: application/json",
                Encoding.UTF8.GetBytes("{\"score\":42}"), new Options().Set("body_only", true).Set("timeout_ms", 10000));
            Socket limited = ctx.HttpRequest("GET", baseUrl + "/big", options: new Options().Set("max_body_bytes", 10));
            byte[] body = null;
            Status last = Status.Opening;
            Pump(new List<Socket> { put }, () => Library.IsFinal(last), "the PUT", (s, st) =>
            {
                last = st;
                if (st == Status.OpenHasData) body = Payload(s);
            });
            Check(last == Status.Closed, "PUT answered: " + put.GetText());
            Say("put " + Hex(body));
            Check(UntilFinal(limited, "the limit") == Status.Error, "limited");
            Say("limited " + limited.GetText() + " " + limited.ErrorKind);
        }
    }

    // A static server on port 0 with content types and an index file; says its port.
    static void StaticExt(string dir)
    {
        using (var ctx = new Context())
        using (Socket server = ctx.ServeHttp("127.0.0.1:0", dir,
                   new Options().Set("content_types", true).Set("index", "index.html")))
        {
            Pump(new List<Socket> { server }, () => server.LocalPort != 0, "the server's port", (s, st) => { });
            Say("PORT " + server.LocalPort);
            Console.In.ReadLine();
        }
    }

    static int Main(string[] args)
    {
        switch (args[0])
        {
            case "module": Module(); break;
            case "ws_client": WsClient(args[1]); break;
            case "ws_server": WsServer(args[1]); break;
            case "tcp_client": TcpClient(args[1]); break;
            case "http": Http(args[1]); break;
            case "dynamic": Dynamic(args[1]); break;
            case "static": Static(args[1], args[2]); break;
            case "extensions": Extensions(args[1]); break;
            case "ws_client_ext": WsClientExt(args[1]); break;
            case "ws_listener_ext": WsListenerExt(); break;
            case "http_request": HttpRequestScenario(args[1]); break;
            case "static_ext": StaticExt(args[1]); break;
            default: throw new Exception("no scenario " + args[0]);
        }
        return 0;
    }
}
