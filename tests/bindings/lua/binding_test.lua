-- The LuaJIT binding, one scenario per run, driven by test_lua.py, which starts the peers and
-- checks what they saw. A failed check raises an error: luajit then exits non-zero.
--
--   luajit binding_test.lua SCENARIO [ARGS...]
local ffi = require "ffi"
local sarvik = require "sarvik"
local S = sarvik.status

ffi.cdef [[
struct test_timespec { long tv_sec; long tv_nsec; };
int clock_gettime(int clock, struct test_timespec *ts);
]]
local ts = ffi.new("struct test_timespec")
local function now()
  ffi.C.clock_gettime(1, ts) -- CLOCK_MONOTONIC
  return tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) * 1e-9
end

local WAIT = 10 -- seconds, as the Python helpers

local function hex(s)
  return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

local function say(...)
  io.stdout:write(table.concat({ ... }, " "), "\n")
  io.stdout:flush()
end

local function check(cond, ...)
  if not cond then error(table.concat({ "check failed:", ... }, " "), 2) end
end

-- The frame loop: every socket's pending events, once per frame, until done() or the deadline.
local function pump(sockets, done, what, on_event)
  local deadline = now() + WAIT
  while not done() do
    check(now() < deadline, "timed out waiting for", what)
    for _, sock in ipairs(sockets) do
      for st, data, client, kind in sock:pending() do
        if on_event then on_event(sock, st, data, client, kind) end
      end
    end
    sarvik.sleep_ms(1)
  end
end

local scenarios = {}

function scenarios.module()
  check(sarvik.version() == "1.1.0", "version")
  local id = sarvik.nanoid()
  check(#id == 21 and id:match("^[%w_%-]+$"), "nanoid", id)

  -- The invalid handle, a macro in C, and the validity function's C meaning.
  check(sarvik.INVALID_HANDLE == 8589934591, "invalid handle", tostring(sarvik.INVALID_HANDLE))
  check(sarvik.C.sarvik_handle_is_valid(sarvik.C.sarvik_invalid_handle()) == true,
        "sarvik_handle_is_valid keeps its meaning")
  check(sarvik.is_invalid_handle(sarvik.INVALID_HANDLE) == true, "helper on the invalid handle")

  -- Keys: a number while exact, a fixed hex text beyond 2^53; both ways round.
  local cases = {
    { ffi.cast("uint64_t", 1), 1 },
    { 0x100000001ULL, 4294967297 },
    { 0x1FFFFFFFFFFFFFULL, 9007199254740991 },  -- 2^53 - 1: the last exact number
    { 0x20000000000000ULL, "0x0020000000000000" }, -- 2^53
    { 0xFFFFFFFF00000001ULL, "0xffffffff00000001" },
    { 0xFFFFFFFFFFFFFFFFULL, "0xffffffffffffffff" },
  }
  for _, case in ipairs(cases) do
    local h, key = case[1], case[2]
    check(sarvik.to_key(h) == key, "to_key", tostring(h), tostring(sarvik.to_key(h)))
    check(ffi.cast("uint64_t", sarvik.from_key(key)) == h, "from_key", tostring(key))
    -- Two boxes of one value are two table keys; their keys are one.
    local t = { [sarvik.to_key(ffi.cast("uint64_t", h))] = true }
    check(t[sarvik.to_key(ffi.new("uint64_t", h))], "key lookup", tostring(key))
  end
  local boxes = { [ffi.new("uint64_t", 5)] = true }
  check(boxes[ffi.new("uint64_t", 5)] == nil, "boxed cdata keys compare by identity")
  for _, bad in ipairs({ "0x12", "0xzz00000000000001", "4294967297" }) do
    check(not pcall(sarvik.from_key, bad), "bad key accepted", bad)
  end

  local ctx = sarvik.init()
  local tcp = ctx:open_tcp("127.0.0.1:1")
  check(tcp.handle == 4294967297, "first handle", tostring(tcp.handle)) -- above 32 bits
  check(sarvik.C.sarvik_handle_is_valid(sarvik.from_key(tcp.handle)) == false, "real handle")
  check(not sarvik.is_invalid_handle(tcp.handle), "helper on a real handle")
  check(ctx:socket(tcp.handle):status() == S.OPENING, "wrapped key names the socket")
  -- A key beyond 2^53 reaches the library whole: a stale handle, ignored.
  check(ctx:socket("0xffffffff00000001"):update() == S.INVALID_HANDLE, "big stale handle")
  check(ctx:socket(sarvik.INVALID_HANDLE):update() == S.INVALID_HANDLE, "invalid handle")

  -- Texts with a zero byte would be cut short: refused, before anything is queued.
  check(not pcall(tcp.send, tcp, "a\0b"), "text with a zero byte")
  check(not pcall(ctx.open_ws, ctx, "ws://x/\0"), "URL with a zero byte")
  check(not pcall(tcp.send, tcp, 42), "a number as text")

  local st, text
  pump({ tcp }, function() return st end, "refused", function(_, s, d) st, text = s, d end)
  check(st == S.ERROR and text == "Connection refused (os error 111)", "refused", tostring(text))
  check(tcp:data() == text and tcp:data_size() == #text, "slot holds the error")
  check(tcp:pending()() == nil, "the final status is reported once")
  tcp:clear_data()
  check(tcp:data() == "" and tcp:status() == S.ERROR, "clear_data")
  tcp:close()
  check(tcp:status() == S.INVALID_HANDLE and tcp:data() == "", "closed handle ignored")
  tcp:send("dropped")
  tcp:close()

  local listener = ctx:listen_tcp("127.0.0.1:0")
  check(listener:client() == nil, "no client accepted yet")
  ctx:shutdown()
  ctx:shutdown()
  check(listener:update() == S.INVALID_HANDLE and listener:client() == nil, "after shutdown")
  listener:send("dropped")
  listener:close()
  check(not pcall(ctx.open_tcp, ctx, "127.0.0.1:1"), "opening on a shut-down context")
  -- The process-wide context: one object until shut down, then a fresh one.
  local pw = sarvik.process_wide()
  check(sarvik.process_wide() == pw, "the same process-wide context")
  check(pw:open_tcp("127.0.0.1:1").handle == 4294967297, "a socket on it")
  pw:shutdown()
  local fresh = sarvik.process_wide()
  check(fresh ~= pw and fresh.ptr ~= nil, "a fresh process-wide context")
  check(fresh:open_tcp("127.0.0.1:1"):status() == S.OPENING, "a socket on the fresh one")
  fresh:shutdown()
  say("module ok")
end

function scenarios.ws_client(url)
  local ctx = sarvik.init()
  local ws = ctx:open_ws(url)
  local big = string.rep("0123456789abcdef", 16384) -- 256 KiB
  ws:send("hello")
  ws:send("h\xc3\xa9llo")
  ws:send_binary("\0\1\2")
  ws:send_binary("")
  ws:send_binary(big)
  local got, first = {}, nil
  pump({ ws }, function() return #got == 5 end, "five echoes", function(_, st, data)
    first = first or st
    if st == S.OPEN_HAS_DATA then got[#got + 1] = data end
    check(not sarvik.is_final(st), "ended early:", tostring(data))
  end)
  check(first == S.OPEN_IDLE, "the connected event comes first")
  check(got[5] == "echo:" .. big, "the big echo")
  for i = 1, 4 do say("got", hex(got[i])) end
  ctx:shutdown()
end

function scenarios.ws_server(port)
  local ctx = sarvik.init()
  local listener = ctx:listen_ws("127.0.0.1:" .. port)
  local sockets, clients, ended = { listener }, {}, 0
  local listening = false
  pump(sockets, function() return ended > 0 and ended == #sockets - 1 end, "the clients' ends",
    function(sock, st, data, client)
      if sock == listener then
        if st == S.OPEN_IDLE then
          listening = true
          say("LISTENING")
        elseif st == S.OPEN_NEW_CLIENT then
          check(client.kind == "accepted ws client" and data:match("^127%.0%.0%.1:%d+$"), "accepted")
          clients[client.handle] = {}
          sockets[#sockets + 1] = client
          -- The listener's last client, fetched again, is the same key.
          check(clients[listener:client().handle], "handle key lookup")
        end
      elseif st == S.OPEN_HAS_DATA then
        local seen = clients[sock.handle]
        seen[#seen + 1] = data
        sock:send_binary("re:" .. data)
      elseif sarvik.is_final(st) then
        ended = ended + 1
        say("END", sarvik.status_name[st], #clients[sock.handle])
      end
    end)
  check(listening, "listening reported")
  ctx:shutdown()
end

function scenarios.tcp_client(port)
  local ctx = sarvik.init()
  local tcp = ctx:open_tcp("127.0.0.1:" .. port)
  tcp:send("ping")
  local chunks, max, final = {}, 0, nil
  pump({ tcp }, function() return final end, "the server's close", function(_, st, data)
    if st == S.OPEN_HAS_DATA then
      chunks[#chunks + 1] = data
      if #data > max then max = #data end
    elseif sarvik.is_final(st) then
      final = st
      check(data == "", "no stale payload with the end")
    end
  end)
  local all = table.concat(chunks)
  say("bytes", #all, "max", max, "end", sarvik.status_name[final])
  local expected = {}
  for i = 0, 199999 do expected[#expected + 1] = string.char(i % 251) end
  check(all == table.concat(expected) .. "pong", "the stream's bytes")
  ctx:shutdown()
end

function scenarios.tcp_server(port, count)
  count = tonumber(count)
  local ctx = sarvik.init()
  local listener = ctx:listen_tcp("127.0.0.1:" .. port)
  local sockets, by_key, ended = { listener }, {}, 0
  pump(sockets, function() return ended == count end, "the clients' ends",
    function(sock, st, _, client)
      if sock == listener then
        if st == S.OPEN_IDLE then say("LISTENING") end
        if st == S.OPEN_NEW_CLIENT then
          by_key[client.handle] = client
          sockets[#sockets + 1] = client
        end
      elseif st == S.OPEN_HAS_DATA then
        by_key[sock.handle]:send(sock:data():upper())
      elseif sarvik.is_final(st) then
        ended = ended + 1
      end
    end)
  say("served", ended)
  ctx:shutdown()
end

function scenarios.http(base)
  local ctx = sarvik.init()
  local get = ctx:http_get(base .. "/things?x=1", "x-custom: yes")
  local post = ctx:http_post(base .. "/post", "\0body\255", "content-type: application/x-a", true)
  local sockets, payloads, ends = { get, post }, { [get] = {}, [post] = {} }, 0
  pump(sockets, function() return ends == 2 end, "two answers", function(sock, st, data)
    if st == S.OPEN_HAS_DATA then
      table.insert(payloads[sock], data)
    elseif sarvik.is_final(st) then
      check(st == S.CLOSED, "answer ended with", sarvik.status_name[st], data)
      ends = ends + 1
    end
  end)
  for _, p in ipairs(payloads[get]) do say("get", hex(p)) end
  for _, p in ipairs(payloads[post]) do say("post", hex(p)) end
  ctx:shutdown()
end

function scenarios.dynamic(port)
  local ctx = sarvik.init()
  local server = ctx:serve_dynamic_http("127.0.0.1:" .. port, false)
  local sockets, requests, done = { server }, {}, false
  say("SERVING")
  pump(sockets, function() return done end, "one answered connection",
    function(sock, st, data, client)
      if sock == server then
        if st == S.OPEN_NEW_CLIENT then
          requests[client.handle] = {}
          sockets[#sockets + 1] = client
        end
      elseif st == S.OPEN_HAS_DATA then
        local r = requests[sock.handle]
        r[#r + 1] = data
        if #r == 3 then
          sock:send("201")
          sock:send("content-type:text/plain\nx-line:" .. r[1])
          sock:send_binary("got " .. r[3])
        end
      elseif sarvik.is_final(st) and #requests[sock.handle] == 3 then
        done = true -- connections without a request (the test's readiness probe) do not count
      end
    end)
  ctx:shutdown()
end

function scenarios.static(port, dir)
  local ctx = sarvik.init()
  local server = ctx:serve_http("127.0.0.1:" .. port, dir)
  server:add_virtual_file("/v.bin", "\0virtual\255")
  server:add_virtual_file("/gone", "x")
  server:remove_virtual_file("/gone")
  say("SERVING")
  io.read("*l") -- the static server answers by itself; stay until the test says stop
  check(server:update() == S.OPENING, "a running static server reports nothing")
  ctx:shutdown()
end

-- Polls sock until its stored status is final; returns it.
local function until_final(sock, what)
  local final
  pump({ sock }, function() return final end, what, function(_, st)
    if sarvik.is_final(st) then final = st end
  end)
  return final
end

-- The options texts, try_send, error kinds and every getter on stale handles. `holder` is a
-- port that accepts and never answers, so a WebSocket client there stays OPENING.
function scenarios.extensions(holder)
  local cases = {
    { nil, "" },
    { "nodelay=on", "nodelay=on" },
    { { nodelay = true, keep_alive = false }, "keep_alive=off\nnodelay=on" },
    { { connect_timeout_ms = 5000, index = "index.html" }, "connect_timeout_ms=5000\nindex=index.html" },
    { { protocol = { "b", "a" }, max_message_bytes = 2 ^ 40 },
      "max_message_bytes=1099511627776\nprotocol=b\nprotocol=a" },
  }
  for _, case in ipairs(cases) do
    local got = sarvik.options(case[1])
    check(got == case[2], "options", tostring(case[2]), got)
  end
  for _, bad in ipairs({ { index = "a\nnodelay=on" }, { timeout_ms = 1.5 }, { timeout_ms = -1 },
                         { [""] = "x" }, { ["a=b"] = "x" }, { cache = print }, 7 }) do
    check(not pcall(sarvik.options, bad), "bad options accepted")
  end
  check(not pcall(sarvik.options, { protocol = { {} } }), "a table as an option value")

  local ctx = sarvik.init()
  local ws = ctx:open_ws("ws://127.0.0.1:" .. holder .. "/", { connect_timeout_ms = 0 })
  local queued = 0
  for i = 1, 101 do
    local ok = (i % 2 == 0) and ws:try_send("m" .. i) or ws:try_send_binary("b")
    if ok then queued = queued + 1 end
  end
  check(queued == 100, "queued", queued)
  check(ws:try_send("x") == false and ws:status() == S.OPENING, "the 102nd")

  local refused = ctx:open_tcp("127.0.0.1:1", { connect_timeout_ms = 5000, nodelay = true })
  local bad = ctx:listen_ws("127.0.0.1:0", { protocols = { "chat" }, max_message_bytes = "lots" })
  check(until_final(refused, "refused") == S.ERROR, "refused")
  check(refused:error_kind() == sarvik.error_kind.REFUSED, "refused kind",
        tostring(sarvik.error_kind_name[refused:error_kind()]))
  check(refused:data_kind() == sarvik.data_kind.ERROR, "error text in the slot")
  check(until_final(bad, "bad option") == S.ERROR, "bad option")
  check(bad:data() == "Invalid option: max_message_bytes=lots", "bad option text", bad:data())
  check(bad:error_kind() == sarvik.error_kind.URL and bad:local_address() == nil, "bad option kind")
  refused:clear_data()
  check(refused:data_kind() == sarvik.data_kind.NONE and
        refused:error_kind() == sarvik.error_kind.REFUSED, "kinds after clear_data")

  -- Each options form is the one called: its bad value is the socket's error; a good text opens.
  local refusals = {
    { ctx:serve_http("127.0.0.1:0", nil, { cache = "yes" }), "Invalid option: cache=yes" },
    { ctx:serve_http("127.0.0.1:0", ".", "ranges=2"), "Invalid option: ranges=2" },
    { ctx:serve_dynamic_http("127.0.0.1:0", false, { header_timeout_ms = "soon" }),
      "Invalid option: header_timeout_ms=soon" },
    { ctx:listen_tcp("127.0.0.1:0", { nodelay = "yes" }), "Invalid option: nodelay=yes" },
    { ctx:http_request("GET", "http://127.0.0.1:1/", { max_redirects = 101 }),
      "Invalid option: max_redirects=101" },
    { ctx:http_request("BAD METHOD", "http://127.0.0.1:1/"), "builder error: invalid HTTP method" },
  }
  for _, case in ipairs(refusals) do
    check(until_final(case[1], case[2]) == S.ERROR and case[1]:data() == case[2], "refused",
          case[2], case[1]:data())
  end
  local dynamic = ctx:serve_dynamic_http("127.0.0.1:0", false, { idle_timeout_ms = 1000 })
  pump({ dynamic }, function() return dynamic:local_address() ~= nil end, "the dynamic server")
  check(dynamic:status() == S.OPENING, "dynamic server with options and keep_alive")

  ws:close()
  refused:close()
  for _, sock in ipairs({ ws, refused, ctx:socket(sarvik.INVALID_HANDLE),
                          ctx:socket("0xffffffff00000001") }) do
    check(sock:data_kind() == sarvik.data_kind.NONE and sock:error_kind() == sarvik.error_kind.NONE,
          "kinds of a stale handle")
    check(sock:local_address() == nil and sock:protocol() == nil and sock:request() == nil,
          "facts of a stale handle")
    check(sock:close_code() == 0 and sock:close_reason() == "" and sock:request_head() == "",
          "close facts of a stale handle")
    check(sock:try_send("x") == false and sock:try_send_binary("") == false, "try_send stale")
    sock:close(1000, "bye")
  end
  check(not pcall(ws.close, ws, 70000), "close code beyond 16 bits")
  check(not pcall(ws.close, ws, 1000, "a\0b"), "reason with a zero byte")
  ctx:shutdown()
  check(bad:error_kind() == sarvik.error_kind.NONE and bad:try_send("x") == false,
        "after shutdown")
  sarvik.set_log_filter("off")
  sarvik.set_log_filter("")
  say("extensions ok")
end

-- A client with handshake headers and subprotocols against a websockets server that sends a
-- text and a binary message and then closes with a code.
function scenarios.ws_client_ext(url)
  local ctx = sarvik.init()
  local ws = ctx:open_ws(url, { headers = { Authorization = "Bearer t0k" },
                                protocols = { "game.v2", "chat" }, nodelay = true,
                                connect_timeout_ms = 5000 })
  local final
  pump({ ws }, function() return final end, "the peer's close", function(_, st, data, _, kind)
    if st == S.OPEN_HAS_DATA then
      say("got", hex(data), kind == sarvik.data_kind.TEXT and "text" or "binary")
      if kind == sarvik.data_kind.BINARY then ws:send("done") end
    elseif sarvik.is_final(st) then
      final = st
    end
  end)
  local address, port = ws:local_address()
  check(address:match("^127%.0%.0%.1:%d+$") and port > 0, "local address", tostring(address))
  say("end", sarvik.status_name[final], ws:close_code(), ws:close_reason(), ws:protocol())
  ctx:shutdown()
end

-- A listener on port 0 that says its port, shows its client's request and closes it with a code.
function scenarios.ws_listener_ext()
  local ctx = sarvik.init()
  local listener = ctx:listen_ws("127.0.0.1:0", { protocols = { "chat" } })
  local sockets, client, done = { listener }, nil, false
  local said = false
  pump(sockets, function() return done end, "the client's goodbye", function(sock, st, data, c, kind)
    if sock == listener then
      if st == S.OPEN_IDLE and not said then
        local _, port = listener:local_address()
        said = true
        say("PORT", port)
      elseif st == S.OPEN_NEW_CLIENT then
        client = c
        sockets[#sockets + 1] = c
      end
    elseif st == S.OPEN_HAS_DATA then
      local r = sock:request()
      say("request", r.method, r.target, r.headers["x-token"], sock:protocol())
      say("got", data, kind == sarvik.data_kind.TEXT and "text" or "binary")
      sock:close(4002, "kicked")
      done = true
    end
  end)
  check(client:request() == nil, "a closed client has no request any more")
  ctx:shutdown()
end

-- sarvik_http_request: a PUT with a body and a header table, and a body over its limit.
function scenarios.http_request(base)
  local ctx = sarvik.init()
  local put = ctx:http_request("PUT", base .. "/scores/7", {
    headers = { ["content-type"] = "application/json" }, body = '{"score":42}', body_only = true,
    timeout_ms = 10000 })
  local limited = ctx:http_request("GET", base .. "/big", { max_body_bytes = 10 })
  local body
  pump({ put }, function() return sarvik.is_final(put:status()) end, "the PUT", function(_, st, data)
    if st == S.OPEN_HAS_DATA then body = data end
  end)
  check(put:status() == S.CLOSED, "PUT answered")
  say("put", hex(body))
  check(until_final(limited, "the limit") == S.ERROR, "limited")
  say("limited", limited:data(), sarvik.error_kind_name[limited:error_kind()])
  ctx:shutdown()
end

-- A static server on port 0 with content types and an index file; says its port.
function scenarios.static_ext(dir)
  local ctx = sarvik.init()
  local server = ctx:serve_http("127.0.0.1:0", dir, { content_types = true, index = "index.html" })
  local port
  pump({ server }, function()
    port = select(2, server:local_address())
    return port ~= nil
  end, "the server's port")
  say("PORT", port)
  io.read("*l")
  ctx:shutdown()
end

local name = ...
local scenario = scenarios[name]
if not scenario then error("no scenario " .. tostring(name)) end
scenario(select(2, ...))
