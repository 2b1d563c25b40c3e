-- libsarvik for LuaJIT: polled, non-blocking TCP, WebSocket and HTTP through the FFI.
--
--   local sarvik = require "sarvik"
--   local ctx = sarvik.init()
--   local ws = ctx:open_ws("ws://127.0.0.1:9000/")
--   ws:send("hello")                            -- queued until connected
--   -- once per frame:
--   for status, data in ws:pending() do ... end
--   ctx:shutdown()
--
-- The C declarations are the generated file sarvik_ffi.h (plain declarations that ffi.cdef
-- takes), read from the file named by SARVIK_FFI_HEADER, else from beside this module, else from
-- where `cmake --install` put it. The library is the file named by SARVIK_LIBRARY, else the one
-- `cmake --install` put beside the header, else libsarvik.so.1 through the system loader.
--
-- Handles are 64-bit. A uint64_t cdata compares by value with == but not as a table key (two
-- boxes of the same value are two keys), so this module hands out handles as plain Lua values:
-- a number when it is below 2^53 (every handle whose slot was reused fewer than about a million
-- times), else a "0x" hex string of 16 digits. The same handle always gives the same value.
local ffi = require "ffi"

local M = {}

-- Filled in by `cmake --install`; empty in the source tree.
local INSTALLED = {}

local function file_exists(path)
  local f = io.open(path, "rb")
  if f then f:close() end
  return f ~= nil
end

local function module_dir()
  local source = debug.getinfo(1, "S").source
  return source:sub(1, 1) == "@" and source:match("^@(.*/)") or "./"
end

local function read_declarations()
  local tried = {}
  for _, path in ipairs({ os.getenv("SARVIK_FFI_HEADER") or false, module_dir() .. "sarvik_ffi.h",
                          INSTALLED.declarations or false }) do
    if path then
      local f = io.open(path, "rb")
      if f then
        local text = f:read("*a")
        f:close()
        return text
      end
      tried[#tried + 1] = path
    end
  end
  error("sarvik: cannot find sarvik_ffi.h (set SARVIK_FFI_HEADER); tried " .. table.concat(tried, ", "), 3)
end

local function load_library()
  local path = os.getenv("SARVIK_LIBRARY")
  if not path and INSTALLED.library and file_exists(INSTALLED.library) then
    path = INSTALLED.library
  end
  return ffi.load(path or "libsarvik.so.1")
end

ffi.cdef(read_declarations())
local C = load_library()

--- The loaded library: every export with the types of sarvik_ffi.h (C.sarvik_update(...)).
M.C = C

-- An enum of sarvik.h as a table from each name, without the common prefix, to its value.
local function enum(prefix, names)
  local values = {}
  for _, name in ipairs(names) do values[name] = C[prefix .. name] end
  return values
end

-- An enum table turned round: value to name.
local function names_of(values)
  local names = {}
  for name, value in pairs(values) do names[value] = name end
  return names
end

M.status = enum("SARVIK_STATUS_", { "INVALID_HANDLE", "ERROR", "CLOSED", "OPENING", "OPEN_IDLE",
                                    "OPEN_HAS_DATA", "OPEN_NEW_CLIENT" })
M.status_name = names_of(M.status)
local S = M.status

--- What the data slot holds (sock:data_kind(), and the kind returned by sock:pending()).
M.data_kind = enum("SARVIK_DATA_", { "NONE", "BINARY", "TEXT", "ERROR", "CLIENT_ADDRESS" })

--- Why a socket failed (sock:error_kind()).
M.error_kind = enum("SARVIK_ERROR_", { "NONE", "REFUSED", "UNREACHABLE", "DNS", "TLS", "TIMEOUT",
                                       "PROTOCOL", "LIMIT", "CLOSED", "URL", "IO", "OTHER" })
M.error_kind_name = names_of(M.error_kind)

-- A status the socket never leaves.
function M.is_final(status)
  return status == S.ERROR or status == S.CLOSED or status == S.INVALID_HANDLE
end

local TWO32 = 4294967296
local HI_EXACT = 2097152 -- 2^21: hi * 2^32 + lo stays below 2^53

--- A 64-bit handle (cdata or number) as the Lua value this module uses for it.
function M.to_key(h)
  if type(h) == "number" then return h end
  local hi = tonumber(h / 4294967296ULL)
  local lo = tonumber(h % 4294967296ULL)
  if hi < HI_EXACT then return hi * TWO32 + lo end
  return string.format("0x%08x%08x", hi, lo)
end

--- The handle value of a key, for passing to M.C functions.
function M.from_key(key)
  if type(key) == "number" then return key end
  local hi, lo = tonumber(key:sub(3, 10), 16), tonumber(key:sub(11, 18), 16)
  if #key ~= 18 or key:sub(1, 2) ~= "0x" or not hi or not lo then
    error("sarvik: not a handle: " .. tostring(key), 2)
  end
  return ffi.cast("uint64_t", hi) * 4294967296ULL + lo
end

--- The handle that names no socket (SARVIK_INVALID_HANDLE in C, a macro the FFI cannot see).
M.INVALID_HANDLE = M.to_key(C.sarvik_invalid_handle())

--- True exactly for the invalid handle. The C function sarvik_handle_is_valid answers this same
--- question despite its name; this helper says what it means.
function M.is_invalid_handle(key)
  return C.sarvik_handle_is_valid(M.from_key(key))
end

function M.version() return ffi.string(C.sarvik_version()) end

function M.nanoid()
  local buf = ffi.new("char[21]")
  return ffi.string(buf, C.sarvik_get_nanoid(buf, 21))
end

function M.sleep_ms(ms) C.sarvik_sleep_ms(ms) end

-- Texts cross as NUL-terminated C strings; one with a zero byte inside would be cut short.
local function text_arg(s, what)
  if type(s) ~= "string" then error("sarvik: " .. what .. " must be a string", 3) end
  if s:find("\0", 1, true) then
    error("sarvik: " .. what .. " contains a zero byte; use send_binary", 3)
  end
  return s
end

local function bytes_arg(s)
  if type(s) ~= "string" then error("sarvik: bytes must be a Lua string", 3) end
  return ffi.cast("const uint8_t *", s), #s
end

local function option_line(key, value)
  local t = type(value)
  if t == "boolean" then
    value = value and "on" or "off"
  elseif t == "number" then
    if value ~= math.floor(value) or value < 0 or value >= 2 ^ 53 then
      error("sarvik: option " .. key .. ": " .. tostring(value) .. " is not a whole number", 4)
    end
    value = string.format("%d", value)
  elseif t ~= "string" then
    error("sarvik: option " .. key .. ": a " .. t .. " is not a boolean, number or string", 4)
  end
  -- A line break would start another option line, a zero byte end the text early.
  if value:find("[\r\n%z]") then
    error("sarvik: option " .. key .. ": the value holds a line break or a zero byte", 4)
  end
  return key .. "=" .. value
end

--- The options text of the _ex calls from a table: { connect_timeout_ms = 5000, nodelay = true,
--- protocol = { "chat", "chat.v1" } } gives one "key=value" line per option (true and false
--- become "on" and "off"; an array gives one line per item, for the repeatable keys header and
--- protocol). Keys come out in sorted order, an array's items in their order. A string is
--- taken as a ready options text; nil gives "". Which keys a call takes is the library's to
--- say: a bad one arrives as ERROR "Invalid option: ..." on the socket.
function M.options(opts)
  if opts == nil then return "" end
  if type(opts) == "string" then return text_arg(opts, "options") end
  if type(opts) ~= "table" then error("sarvik: options must be a table or a string", 2) end
  local keys = {}
  for key in pairs(opts) do
    if type(key) ~= "string" or key == "" or key:find("[=\r\n%z]") then
      error("sarvik: bad option key " .. tostring(key), 2)
    end
    keys[#keys + 1] = key
  end
  table.sort(keys)
  local lines = {}
  for _, key in ipairs(keys) do
    local value = opts[key]
    if type(value) == "table" then
      for _, item in ipairs(value) do lines[#lines + 1] = option_line(key, item) end
    else
      lines[#lines + 1] = option_line(key, value)
    end
  end
  return table.concat(lines, "\n")
end

-- "Name: value" lines of a header table: an array of lines, or { Name = "value" } (sorted).
local function header_lines(headers)
  if headers == nil then return {} end
  if type(headers) == "string" then
    local lines = {}
    for line in headers:gmatch("[^\n]+") do lines[#lines + 1] = line end
    return lines
  end
  local lines = {}
  for _, line in ipairs(headers) do lines[#lines + 1] = line end
  local names = {}
  for name in pairs(headers) do
    if type(name) == "string" then names[#names + 1] = name end
  end
  table.sort(names)
  for _, name in ipairs(names) do lines[#lines + 1] = name .. ": " .. headers[name] end
  for _, line in ipairs(lines) do
    if type(line) ~= "string" or line:find("[\r\n%z]") then
      error("sarvik: header " .. tostring(line) .. " holds a line break or a zero byte", 3)
    end
  end
  return lines
end

-- The options table of a WebSocket call with its headers and protocols folded in, as text.
local function ws_options(opts)
  if type(opts) ~= "table" then return M.options(opts) end
  local copy = {}
  for k, v in pairs(opts) do copy[k] = v end
  if copy.headers ~= nil then
    local lines = header_lines(copy.headers)
    copy.headers = nil
    if type(copy.header) == "string" then copy.header = { copy.header } end
    for _, line in ipairs(copy.header or {}) do table.insert(lines, 1, line) end
    if #lines > 0 then copy.header = lines end
  end
  if copy.protocols ~= nil then
    copy.protocol, copy.protocols = copy.protocols, nil
  end
  return M.options(copy)
end

local Socket = {}
Socket.__index = Socket
M.Socket = Socket

local Context = {}
Context.__index = Context
M.Context = Context

local ACCEPTED = { ["tcp listener"] = "accepted tcp client", ["ws listener"] = "accepted ws client",
                   ["dynamic http server"] = "dynamic http client" }

local function new_socket(ctx, h, kind, last)
  return setmetatable({ context = ctx, handle = M.to_key(h), _h = h, kind = kind,
                        _last = last or S.OPENING }, Socket)
end

--- A new context (sarvik_init): a socket table and its reactor thread. All calls on a context and
--- its sockets must come from one thread at a time.
function M.init()
  return setmetatable({ ptr = C.sarvik_init() }, Context)
end

local process_wide

--- The process-wide context (sarvik_get_or_init_static), created on first use. Every call returns
--- the same object until it is shut down; the next call then makes a fresh one.
function M.process_wide()
  if process_wide == nil or process_wide.ptr == nil then
    process_wide = setmetatable({ ptr = C.sarvik_get_or_init_static() }, Context)
  end
  return process_wide
end

function Context:_p()
  if self.ptr == nil then error("sarvik: the context is shut down", 3) end
  return self.ptr
end

--- A WebSocket client. opts (optional): a table for sarvik_open_ws_ex, e.g. { headers =
--- { Authorization = "Bearer x" }, protocols = { "chat" }, connect_timeout_ms = 5000,
--- nodelay = true }, or a ready options text.
function Context:open_ws(url, opts)
  local p, u, o = self:_p(), text_arg(url, "url"), ws_options(opts)
  local h = o == "" and C.sarvik_open_ws(p, u) or C.sarvik_open_ws_ex(p, u, o)
  return new_socket(self, h, "ws client")
end

--- A WebSocket listener; opts: { protocols = { ... }, idle_timeout_ms = ..., nodelay = ...,
--- max_message_bytes = ... } for every accepted client.
function Context:listen_ws(address, opts)
  local p, a, o = self:_p(), text_arg(address, "address"), ws_options(opts)
  local h = o == "" and C.sarvik_listen_ws(p, a) or C.sarvik_listen_ws_ex(p, a, o)
  return new_socket(self, h, "ws listener")
end

--- A raw TCP connection; opts: connect_timeout_ms, idle_timeout_ms, nodelay.
function Context:open_tcp(address, opts)
  local p, a, o = self:_p(), text_arg(address, "address"), M.options(opts)
  local h = o == "" and C.sarvik_open_tcp(p, a) or C.sarvik_open_tcp_ex(p, a, o)
  return new_socket(self, h, "tcp client")
end

--- A TCP listener; opts: idle_timeout_ms, nodelay, for every accepted client.
function Context:listen_tcp(address, opts)
  local p, a, o = self:_p(), text_arg(address, "address"), M.options(opts)
  local h = o == "" and C.sarvik_listen_tcp(p, a) or C.sarvik_listen_tcp_ex(p, a, o)
  return new_socket(self, h, "tcp listener")
end

function Context:http_get(url, headers, body_only)
  return new_socket(self, C.sarvik_simple_http_get(self:_p(), text_arg(url, "url"),
    text_arg(headers or "", "headers"), body_only and true or false), "http request")
end

function Context:http_post(url, body, headers, body_only)
  local p, n = bytes_arg(body)
  return new_socket(self, C.sarvik_simple_http_post(self:_p(), text_arg(url, "url"),
    text_arg(headers or "", "headers"), p, n, body_only and true or false), "http request")
end

--- A one-shot request with any method (sarvik_http_request). req (optional): { headers = a
--- header block, an array of "Name: value" lines or { Name = "value" }, body = a string,
--- body_only = true, timeout_ms = ..., max_body_bytes = ..., max_redirects = ... }. The answer
--- arrives as for http_get.
function Context:http_request(method, url, req)
  req = req or {}
  local opts = {}
  for k, v in pairs(req) do
    if k ~= "headers" and k ~= "body" then opts[k] = v end
  end
  local headers = table.concat(header_lines(req.headers), "\n")
  local p, n = bytes_arg(req.body or "")
  return new_socket(self, C.sarvik_http_request(self:_p(), text_arg(method, "method"),
    text_arg(url, "url"), headers, p, n, M.options(opts)), "http request")
end

--- A static HTTP server: virtual files, then files below directory when one is given (nil for
--- none). opts: content_types, cache, ranges, index, idle_timeout_ms, header_timeout_ms. It
--- sends the host nothing: sock:local_address() tells when it listens.
function Context:serve_http(address, directory, opts)
  local p, a, o = self:_p(), text_arg(address, "address"), M.options(opts)
  local h
  if directory == nil then
    h = o == "" and C.sarvik_serve_http(p, a) or C.sarvik_serve_http_ex(p, a, o)
  else
    local d = text_arg(directory, "directory")
    h = o == "" and C.sarvik_serve_static_http(p, a, d) or C.sarvik_serve_static_http_ex(p, a, d, o)
  end
  return new_socket(self, h, "static http server")
end

--- A dynamic HTTP server; keep_alive is on unless false. opts: idle_timeout_ms,
--- header_timeout_ms.
function Context:serve_dynamic_http(address, keep_alive, opts)
  local p, a = self:_p(), text_arg(address, "address")
  local h
  if opts == nil or opts == "" then
    h = C.sarvik_serve_dynamic_http(p, a, keep_alive ~= false)
  else
    local o = M.options(opts)
    if keep_alive ~= nil then o = o .. "\nkeep_alive=" .. (keep_alive and "on" or "off") end
    h = C.sarvik_serve_dynamic_http_ex(p, a, o)
  end
  return new_socket(self, h, "dynamic http server")
end

--- Wraps a handle (a key from M.to_key) of this context.
function Context:socket(key, kind)
  return new_socket(self, M.from_key(key), kind or "unknown")
end

function Context:close_all()
  if self.ptr ~= nil then C.sarvik_close_all(self.ptr) end
end

--- Closes everything, stops the reactor thread (about 200-400 ms) and frees the context. Its
--- sockets then behave as stale handles; calling it again does nothing.
function Context:shutdown()
  if self.ptr ~= nil then
    local p = self.ptr
    self.ptr = nil
    C.sarvik_shutdown(p)
  end
end

-- Every socket call goes through here: after shutdown the context pointer is gone and the socket
-- answers as a stale handle does.
local function live(sock)
  return sock.context.ptr
end

-- get(context, handle, ...) for this socket, or `stale` once the context is gone.
local function ask(sock, get, stale, ...)
  local p = live(sock)
  if not p then return stale end
  return get(p, sock._h, ...)
end

-- A text the library copies as sarvik_get_data does: asked for its length, then copied; asked
-- again if the reactor stated a longer one in between.
local function fact(sock, get)
  local p = live(sock)
  if not p then return "" end
  local size = get(p, sock._h, nil, 0)
  while size > 0 do
    local buf = ffi.new("uint8_t[?]", size)
    local n = get(p, sock._h, buf, size)
    if n <= size then return ffi.string(buf, n) end
    size = n
  end
  return ""
end

--- The socket's methods that take no argument and are one call of the library each, by name:
--- the C function and what a socket answers once its context has shut down.
local QUESTIONS = {
  --- status(): the status now, without taking a message.
  status = { C.sarvik_status, S.INVALID_HANDLE },
  --- data_size(): the number of bytes in the data slot.
  data_size = { C.sarvik_get_data_size, 0 },
  --- data_kind(): what the data slot holds now (a value of sarvik.data_kind): TEXT or BINARY for
  --- a WebSocket message, and so on.
  data_kind = { C.sarvik_get_data_kind, M.data_kind.NONE },
  --- error_kind(): why the socket failed (a value of sarvik.error_kind), once an update returned
  --- ERROR.
  error_kind = { C.sarvik_get_error_kind, M.error_kind.NONE },
  --- close_code(): how a WebSocket socket ended, once CLOSED or ERROR: the peer's close code
  --- (1005: its close frame had none, 1006: no close frame); 0 while open and for other kinds.
  close_code = { C.sarvik_get_close_code, 0 },
}
for name, q in pairs(QUESTIONS) do
  local get, stale = q[1], q[2]
  Socket[name] = function(self) return ask(self, get, stale) end
end

--- The socket's texts that are one call of the library each, by name: the C function. A text
--- the socket does not have is "", and so is every text once the context has shut down.
local TEXTS = {
  --- close_reason(): the reason of the peer's close frame, beside close_code().
  close_reason = C.sarvik_get_close_reason,
  --- request_head(): for a WebSocket listener's client, once its handshake is through: its
  --- request line and header block as text ("GET /chat\nhost:...\n"); "" before and for other
  --- sockets.
  request_head = C.sarvik_get_request_head,
}
for name, get in pairs(TEXTS) do
  Socket[name] = function(self) return fact(self, get) end
end

--- update() takes at most one message without waiting and returns the new status;
--- update_blocking() waits without a time limit for the next message or the end. The status is
--- kept for pending(), which tells the connected event from a later idle one by it.
local UPDATES = { update = C.sarvik_update, update_blocking = C.sarvik_update_blocking }
for name, update in pairs(UPDATES) do
  Socket[name] = function(self)
    local st = ask(self, update, S.INVALID_HANDLE)
    self._last = st
    return st
  end
end

--- A copy of the data slot as a Lua string ("" when empty). The slot's own pointer lives only
--- until the next update of this handle, so it is copied at once. Not meaningful after an update
--- returned CLOSED: the slot still holds the last payload then.
function Socket:data()
  local p = live(self)
  if not p then return "" end
  local ptr = C.sarvik_unsafe_get_data_ptr(p, self._h)
  if ptr == nil then return "" end
  return ffi.string(ptr, C.sarvik_get_data_size(p, self._h))
end

function Socket:clear_data()
  ask(self, C.sarvik_clear_data)
end

--- The bound address of a listener or server (the real port for port 0) or the local end of a
--- connection, e.g. "127.0.0.1:54321", and its port; nil until bound or connected.
function Socket:local_address()
  local a = fact(self, C.sarvik_get_local_address)
  if a == "" then return nil end
  return a, tonumber(a:match(":(%d+)$"))
end

--- request_head taken apart: method, target ("/chat?room=7") and a table of headers by lower-case
--- name (the first value of each); nil while there is none.
function Socket:request()
  local head = self:request_head()
  if head == "" then return nil end
  local line, block = head:match("^([^\n]*)\n?(.*)$")
  local method, target = line:match("^(%S+) (.*)$")
  local headers = {}
  for name, value in block:gmatch("([^:\n]+):([^\n]*)") do
    if headers[name] == nil then headers[name] = value end
  end
  return { method = method, target = target, headers = headers }
end

--- The WebSocket subprotocol the handshake settled on, or nil.
function Socket:protocol()
  local name = fact(self, C.sarvik_get_protocol)
  return name ~= "" and name or nil
end

--- Queues a text message (sarvik_send); dropped silently when 100 wait or the socket ended.
function Socket:send(text)
  ask(self, C.sarvik_send, nil, text_arg(text, "text"))
end

--- Queues a binary message of the bytes of a Lua string.
function Socket:send_binary(bytes)
  ask(self, C.sarvik_send_binary, nil, bytes_arg(bytes))
end

--- As send, and tells whether the text was queued: false when it was dropped (100 messages
--- already wait, the socket has ended, or the handle names no socket). Keep a refused message
--- and offer it again on a later frame.
function Socket:try_send(text)
  return ask(self, C.sarvik_try_send, false, text_arg(text, "text"))
end

--- As send_binary, telling whether the bytes were queued.
function Socket:try_send_binary(bytes)
  return ask(self, C.sarvik_try_send_binary, false, bytes_arg(bytes))
end

function Socket:add_virtual_file(name, bytes)
  text_arg(name, "name")
  ask(self, C.sarvik_add_virtual_file, nil, name, bytes_arg(bytes))
end

function Socket:remove_virtual_file(name)
  ask(self, C.sarvik_remove_virtual_file, nil, text_arg(name, "name"))
end

--- For a listener: the client it accepted last, or nil.
function Socket:client()
  local p = live(self)
  if not p then return nil end
  local h = C.sarvik_get_connected_client_handle(p, self._h)
  if C.sarvik_handle_is_valid(h) then return nil end -- true means: the invalid handle
  return new_socket(self.context, h, ACCEPTED[self.kind] or "unknown", S.OPEN_IDLE)
end

--- An iterator over what happened since the last frame: updates up to limit (default 32) times
--- and yields status, data, client, kind for each payload (OPEN_HAS_DATA, with kind a
--- sarvik.data_kind value telling a WebSocket text message from a binary one), each accepted client
--- (OPEN_NEW_CLIENT), the OPEN_IDLE that follows OPENING (connected or listening), and a final
--- status once (ERROR with its text, CLOSED, INVALID_HANDLE); ends when nothing is waiting.
function Socket:pending(limit)
  limit = limit or 32
  local n, done = 0, self._final_seen
  return function()
    while not done and n < limit do
      n = n + 1
      local before = self._last
      local st = self:update()
      if st == S.OPEN_HAS_DATA then
        return st, self:data(), nil, C.sarvik_get_data_kind(live(self), self._h)
      elseif st == S.OPEN_NEW_CLIENT then
        return st, self:data(), self:client()
      elseif st == S.OPEN_IDLE then
        if before == S.OPENING then return st, "" end
        done = true
      elseif st == S.OPENING then
        done = true
      else
        done, self._final_seen = true, true
        return st, st == S.ERROR and self:data() or ""
      end
    end
    return nil
  end
end

--- Closes the socket; its handle names nothing afterwards. With a code, a WebSocket socket's
--- close frame carries it and the reason (sarvik_close_with; the reason cut to 123 bytes); a
--- code a WebSocket endpoint may not send is logged and left out.
function Socket:close(code, reason)
  if code ~= nil and (type(code) ~= "number" or code < 0 or code > 65535 or code % 1 ~= 0) then
    error("sarvik: close code must be a number from 0 to 65535", 2)
  end
  if reason ~= nil then text_arg(reason, "reason") end
  local p = live(self)
  if not p then return end
  if code == nil then
    C.sarvik_close(p, self._h)
  else
    C.sarvik_close_with(p, self._h, code, reason or "")
  end
end

--- Sets the log filter from code, in SARVIK_LOG's form ("debug", "warn,sarvik::context=trace",
--- "off"; "" means errors only), for every context of the process.
---
--- There is no log callback for LuaJIT: the library calls it from its reactor threads too,
--- and LuaJIT cannot run a Lua function on a thread other than its own.
function M.set_log_filter(filter)
  C.sarvik_set_log_filter(text_arg(filter, "filter"))
end

return M
