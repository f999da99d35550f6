-- wrk script of the one-host checks and bench/site: one line at the end of a
-- run with the rate and the latency wrk measured (microseconds); failed
-- counts socket errors and answers other than 2xx or 3xx.
--   latency: requests=N rate=N p50_us=N p99_us=N mean_us=N failed=N
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "latency: requests=%d rate=%.1f p50_us=%d p99_us=%d mean_us=%.1f failed=%d\n",
    summary.requests, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), latency.mean,
    e.connect + e.read + e.write + e.timeout + e.status))
end
