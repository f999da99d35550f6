-- wrk script of bench/site/run: one machine-readable line at the end of a
-- run, with the rate and the latency percentiles wrk measured (microseconds).
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "wrk requests=%d rate=%.1f p50_us=%d p99_us=%d mean_us=%.1f failed=%d\n",
    summary.requests, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), latency.mean,
    e.connect + e.read + e.write + e.timeout + e.status))
end
