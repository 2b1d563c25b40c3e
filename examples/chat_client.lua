#!/usr/bin/env luajit
-- A terminal client for the chat of sarvik-demo, on the LuaJIT binding.
--
--   luajit chat_client.lua PAGE_URL NAME      e.g. luajit chat_client.lua http://127.0.0.1:47080/ alice
--
-- Like the browser page, it asks the demo's HTTP server for /config.js to learn the WebSocket
-- port, then joins the chat as NAME. Lines typed on stdin are sent; what the others say is
-- printed. It leaves when stdin ends. One plain poll loop: stdin, the sockets, a short sleep.
local bit = require "bit"
local ffi = require "ffi"
local sarvik = require "sarvik"

local FRAME_MS = 10
local S = sarvik.status

-- stdin without blocking the frame loop: poll(2) with no wait, then read(2).
ffi.cdef [[
struct chat_pollfd { int fd; short events; short revents; };
int poll(struct chat_pollfd *fds, unsigned long nfds, int timeout);
long read(int fd, void *buf, unsigned long count);
]]
local POLLIN, POLLHUP = 1, 16
local pfd = ffi.new("struct chat_pollfd[1]", { { 0, POLLIN, 0 } })
local chunk = ffi.new("char[4096]")
local typed = ""

-- The complete lines waiting on stdin; nil once stdin has ended.
local function read_lines()
  if ffi.C.poll(pfd, 1, 0) > 0 and bit.band(pfd[0].revents, POLLIN + POLLHUP) ~= 0 then
    local n = tonumber(ffi.C.read(0, chunk, 4096))
    if n <= 0 then return nil end
    typed = typed .. ffi.string(chunk, n)
  end
  local lines = {}
  while true do
    local line, rest = typed:match("^([^\n]*)\n(.*)$")
    if not line then return lines end
    lines[#lines + 1] = line
    typed = rest
  end
end

-- The demo's events are flat JSON objects of strings and numbers; this reads just that.
local function utf8_char(cp)
  if cp < 0x80 then return string.char(cp) end
  if cp < 0x800 then return string.char(0xC0 + bit.rshift(cp, 6), 0x80 + bit.band(cp, 0x3F)) end
  return string.char(0xE0 + bit.rshift(cp, 12), 0x80 + bit.band(bit.rshift(cp, 6), 0x3F),
                     0x80 + bit.band(cp, 0x3F))
end

local ESCAPES = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t" }

local function parse_flat_json(s)
  local obj, pos = {}, s:match("^%s*{()")
  if not pos then return nil end
  local function str()
    local out = {}
    pos = pos + 1 -- the opening quote
    while true do
      local c = s:sub(pos, pos)
      if c == "" then return nil end
      if c == '"' then pos = pos + 1; return table.concat(out) end
      if c == "\\" then
        local e = s:sub(pos + 1, pos + 1)
        if e == "u" then
          local cp = tonumber(s:sub(pos + 2, pos + 5), 16)
          if not cp then return nil end
          out[#out + 1] = utf8_char(cp)
          pos = pos + 6
        elseif ESCAPES[e] then
          out[#out + 1] = ESCAPES[e]
          pos = pos + 2
        else
          return nil
        end
      else
        out[#out + 1] = c
        pos = pos + 1
      end
    end
  end
  while true do
    pos = s:match("^%s*()", pos)
    if s:sub(pos, pos) == "}" then return obj end
    if s:sub(pos, pos) ~= '"' then return nil end
    local key = str()
    pos = key and s:match("^%s*:%s*()", pos)
    if not pos then return nil end
    local value
    if s:sub(pos, pos) == '"' then
      value = str()
    else
      local num, after = s:match("^(-?%d+%.?%d*)()", pos)
      value, pos = tonumber(num), after
    end
    if value == nil then return nil end
    obj[key] = value
    pos = s:match("^%s*,?()", pos)
  end
end

-- The peer's text without control characters, which could steer the terminal.
local function printable(s)
  return (tostring(s or ""):gsub("[%z\1-\31\127]", "?"))
end

local function describe(e)
  local name = printable(e.name)
  if e.kind == "welcome" then return ("* you are %s (%s online)"):format(name, e.count) end
  if e.kind == "join" then return ("* %s joined (%s online)"):format(name, e.count) end
  if e.kind == "leave" then return ("* %s left (%s online)"):format(name, e.count) end
  if e.kind == "rename" then return ("* %s is now %s"):format(printable(e.old), name) end
  if e.kind == "chat" then return ("<%s> %s"):format(name, printable(e.text)) end
end

-- GETs /config.js from the demo's HTTP server and reads the WebSocket port from it.
local function fetch_ws_port(ctx, page_url)
  local request = ctx:http_get(page_url:gsub("/*$", "") .. "/config.js", "", true)
  local body = ""
  while true do
    local st = request:update()
    if st == S.OPEN_HAS_DATA then
      body = request:data()
    elseif st == S.ERROR then
      io.stderr:write("chat_client: ", page_url, ": ", request:data(), "\n")
      return nil
    elseif sarvik.is_final(st) then
      break
    end
    sarvik.sleep_ms(FRAME_MS)
  end
  request:close()
  local port = tonumber(body:match("wsPort:%s*(%d+)"))
  if not port then io.stderr:write("chat_client: ", page_url, " has no chat configuration\n") end
  return port
end

local function main(page_url, name)
  if not page_url or not name then
    io.stderr:write("usage: luajit chat_client.lua PAGE_URL NAME\n")
    return 2
  end
  local ctx = sarvik.init()
  local port = fetch_ws_port(ctx, page_url)
  if not port then ctx:shutdown(); return 1 end
  local host = page_url:match("^%a+://(%[[^%]]+%])") or page_url:match("^%a+://([^/:]+)")
  local ws = ctx:open_ws(("ws://%s:%d/"):format(host, port))
  ws:send("/join " .. name) -- queued until connected
  local rc
  while rc == nil do
    local lines = read_lines()
    if not lines then
      ws:close()
      print("* bye")
      rc = 0
      break
    end
    for _, line in ipairs(lines) do
      if line:find("%S") and not line:find("\0", 1, true) then ws:send(line) end
    end
    for st, data in ws:pending() do
      if st == S.OPEN_HAS_DATA then
        local event = parse_flat_json(data)
        local shown = event and describe(event)
        if shown then print(shown); io.stdout:flush() end
      elseif st == S.ERROR then
        io.stderr:write("chat_client: ", data, "\n")
        rc = 1
      elseif sarvik.is_final(st) then
        io.stderr:write("chat_client: the server closed the chat\n")
        rc = 1
      end
    end
    sarvik.sleep_ms(FRAME_MS)
  end
  io.stdout:flush()
  ctx:shutdown()
  return rc
end

os.exit(main(...))
