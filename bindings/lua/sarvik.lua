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

M.status = {
  INVALID_HANDLE = C.SARVIK_STATUS_INVALID_HANDLE,
  ERROR = C.SARVIK_STATUS_ERROR,
  CLOSED = C.SARVIK_STATUS_CLOSED,
  OPENING = C.SARVIK_STATUS_OPENING,
  OPEN_IDLE = C.SARVIK_STATUS_OPEN_IDLE,
  OPEN_HAS_DATA = C.SARVIK_STATUS_OPEN_HAS_DATA,
  OPEN_NEW_CLIENT = C.SARVIK_STATUS_OPEN_NEW_CLIENT,
}
M.status_name = {}
for name, value in pairs(M.status) do M.status_name[value] = name end
local S = M.status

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

function Context:open_ws(url)
  return new_socket(self, C.sarvik_open_ws(self:_p(), text_arg(url, "url")), "ws client")
end

function Context:listen_ws(address)
  return new_socket(self, C.sarvik_listen_ws(self:_p(), text_arg(address, "address")), "ws listener")
end

function Context:open_tcp(address)
  return new_socket(self, C.sarvik_open_tcp(self:_p(), text_arg(address, "address")), "tcp client")
end

function Context:listen_tcp(address)
  return new_socket(self, C.sarvik_listen_tcp(self:_p(), text_arg(address, "address")), "tcp listener")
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

--- A static HTTP server: virtual files, then files below directory when one is given.
function Context:serve_http(address, directory)
  local h
  if directory == nil then
    h = C.sarvik_serve_http(self:_p(), text_arg(address, "address"))
  else
    h = C.sarvik_serve_static_http(self:_p(), text_arg(address, "address"),
                                   text_arg(directory, "directory"))
  end
  return new_socket(self, h, "static http server")
end

function Context:serve_dynamic_http(address, keep_alive)
  return new_socket(self, C.sarvik_serve_dynamic_http(self:_p(), text_arg(address, "address"),
    keep_alive ~= false), "dynamic http server")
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

function Socket:status()
  local p = live(self)
  return p and C.sarvik_status(p, self._h) or S.INVALID_HANDLE
end

--- Takes at most one message without waiting and returns the new status.
function Socket:update()
  local p = live(self)
  local st = p and C.sarvik_update(p, self._h) or S.INVALID_HANDLE
  self._last = st
  return st
end

--- As update, but waits without a time limit for the next message or the end.
function Socket:update_blocking()
  local p = live(self)
  local st = p and C.sarvik_update_blocking(p, self._h) or S.INVALID_HANDLE
  self._last = st
  return st
end

function Socket:data_size()
  local p = live(self)
  return p and C.sarvik_get_data_size(p, self._h) or 0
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
  local p = live(self)
  if p then C.sarvik_clear_data(p, self._h) end
end

--- Queues a text message (sarvik_send); dropped silently when 100 wait or the socket ended.
function Socket:send(text)
  text_arg(text, "text")
  local p = live(self)
  if p then C.sarvik_send(p, self._h, text) end
end

--- Queues a binary message of the bytes of a Lua string.
function Socket:send_binary(bytes)
  local ptr, n = bytes_arg(bytes)
  local p = live(self)
  if p then C.sarvik_send_binary(p, self._h, ptr, n) end
end

function Socket:add_virtual_file(name, bytes)
  text_arg(name, "name")
  local ptr, n = bytes_arg(bytes)
  local p = live(self)
  if p then C.sarvik_add_virtual_file(p, self._h, name, ptr, n) end
end

function Socket:remove_virtual_file(name)
  text_arg(name, "name")
  local p = live(self)
  if p then C.sarvik_remove_virtual_file(p, self._h, name) end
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
--- and yields status, data, client for each payload (OPEN_HAS_DATA), each accepted client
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
        return st, self:data()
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

function Socket:close()
  local p = live(self)
  if p then C.sarvik_close(p, self._h) end
end

return M
