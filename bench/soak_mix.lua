-- wrk script of the soak's steady load: each connection cycles through a
-- mix of requests (the 1 KiB page; its revalidation as a browser sends it,
-- with tag and date, and by date alone, both 304; by tag alone, which the
-- agent answers in full; the CGI program; the listing), checks each reply's
-- status, and paces
-- itself to a target rate when SOAK_RATE (requests per second per
-- connection) is set; without it every connection goes as fast as it can.
-- wrk must run one thread per connection (-tN -cN), so that a thread's
-- replies come in the order of its requests.  At the end it prints one line
-- per kind: "soak-kind NAME SENT WRONG_STATUS NO_REPLY".
--
-- SOAK_ETAG and SOAK_LAST_MODIFIED carry the page's validators.

local ffi = require("ffi")
ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } soak_timespec;
  int clock_gettime(int clock, soak_timespec* t);
]]
local CLOCK_MONOTONIC = 1
local function now_s()
  local t = ffi.new("soak_timespec")
  ffi.C.clock_gettime(CLOCK_MONOTONIC, t)
  return tonumber(t.tv_sec) + tonumber(t.tv_nsec) / 1e9
end

local KINDS = {
  {name = "static", path = "/1k.html", headers = {}, status = 200},
  {name = "revalidate", path = "/1k.html",
   headers = {["If-None-Match"] = os.getenv("SOAK_ETAG"), ["If-Modified-Since"] = os.getenv("SOAK_LAST_MODIFIED")},
   status = 304},
  {name = "static", path = "/1k.html", headers = {}, status = 200},
  {name = "cgi", path = "/hello.cgi", headers = {}, status = 200},
  {name = "revalidate-date", path = "/1k.html",
   headers = {["If-Modified-Since"] = os.getenv("SOAK_LAST_MODIFIED")}, status = 304},
  {name = "listing", path = "/list/", headers = {}, status = 200},
  {name = "tag-alone", path = "/1k.html", headers = {["If-None-Match"] = os.getenv("SOAK_ETAG")}, status = 200},
}

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

local requests = {}
local next_kind = 1
local pending = nil
sent = {}
unexpected = {}
unanswered = {}
local rate = tonumber(os.getenv("SOAK_RATE") or "")
local started = nil
local count = 0
local answered = 0

function init(args)
  for i, kind in ipairs(KINDS) do
    local headers = {["Connection"] = "close"}
    for name, value in pairs(kind.headers) do headers[name] = value end
    requests[i] = wrk.format("GET", kind.path, headers)
    sent[kind.name] = 0
    unexpected[kind.name] = 0
    unanswered[kind.name] = 0
  end
end

function request()
  if pending ~= nil then
    if answered == 0 then
      -- wrk asks one thread for a request it never sends before the first
      -- connection is up.
      sent[pending.name] = sent[pending.name] - 1
    else
      -- The previous request's reply never came: its connection broke.
      unanswered[pending.name] = unanswered[pending.name] + 1
    end
  end
  pending = KINDS[next_kind]
  next_kind = next_kind % #KINDS + 1
  sent[pending.name] = sent[pending.name] + 1
  return requests[(next_kind - 2) % #KINDS + 1]
end

function response(status, headers, body)
  answered = answered + 1
  if pending ~= nil and status ~= pending.status then
    unexpected[pending.name] = unexpected[pending.name] + 1
  end
  pending = nil
end

-- Milliseconds to wait before the next request: what keeps this
-- connection's requests on the schedule of `rate` per second.
function delay()
  if rate == nil then return 0 end
  local now = now_s()
  if started == nil then started = now end
  count = count + 1
  local ahead = started + count / rate - now
  if ahead <= 0 then return 0 end
  return math.floor(ahead * 1000)
end

function done(summary, latency, requests_done)
  local totals = {}
  local order = {}
  for _, thread in ipairs(threads) do
    local thread_sent = thread:get("sent")
    local thread_unexpected = thread:get("unexpected")
    local thread_unanswered = thread:get("unanswered")
    for name, value in pairs(thread_sent) do
      if totals[name] == nil then
        totals[name] = {0, 0, 0}
        table.insert(order, name)
      end
      totals[name][1] = totals[name][1] + value
      totals[name][2] = totals[name][2] + thread_unexpected[name]
      totals[name][3] = totals[name][3] + thread_unanswered[name]
    end
  end
  for _, name in ipairs(order) do
    io.write(string.format("soak-kind %s %d %d %d\n", name, totals[name][1], totals[name][2], totals[name][3]))
  end
end
