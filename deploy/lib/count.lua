-- wrk script of the layout checks: counts the answers that were not 200, so
-- a throughput figure is never one of error pages. Prints one line:
--   layout: requests=N ok=N socket_errors=N rate=N
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) ok = 0 end
function response(status, headers, body)
  if status == 200 then ok = ok + 1 end
end
function done(summary, latency, requests)
  local good = 0
  for _, thread in ipairs(threads) do good = good + thread:get("ok") end
  local e = summary.errors
  io.write(string.format("layout: requests=%d ok=%d socket_errors=%d rate=%.1f\n",
    summary.requests, good, e.connect + e.read + e.write + e.timeout,
    summary.requests / (summary.duration / 1e6)))
end
