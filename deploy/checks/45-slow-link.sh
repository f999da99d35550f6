# 100 ms ± 20 ms of delay each way on one web host's link (vde2's wirefilter):
# the latency readers see before and during, and the share of the requests
# the balancers still send to that host (they prefer the host with fewer
# requests in hand).
layout_of[slow-link]=multi

# share HOST AGENT: HOST's share of AGENT's requests, in %.
share() {
  local mine=0 all=0 h n
  for h in "${web_hosts[@]}"; do
    n=$(count_agent "$h" "$2")
    all=$((all + n))
    [[ $h == "$1" ]] && mine=$n
  done
  ((all > 0)) && echo $((100 * mine / all)) || echo 0
}

check_slow_link() {
  local before during at whole
  # The spread of requests is counted in the web hosts' access logs.
  steady_load slow-before
  sleep 5
  load_stop slow-before
  before=$(load_figures slow-before)
  at=$(now)
  net_slow web1 100 20
  local rtt
  # A TCP connect takes one round trip.
  rtt=$(on lb1 curl -s -o /dev/null -w '%{time_connect}' --max-time 5 "telnet://${addr[web1]}:443" </dev/null |
    awk '{printf "%d", $1 * 1000}') || true
  steady_load slow-link
  sleep 8
  load_stop slow-link
  during=$(load_figures slow-link)
  net_fast web1
  whole=$(whole_again 30)
  event_report slow-link "$at" "$whole" slow-link "web1's link 100 ms ± 20 ms each way"
  (($(figure "$before" failed) == 0 && ev_failed == 0)) || die "requests failed: before $before; during $during"
  say "slow-link: round trip lb1 to web1 $rtt ms during; p50/p99 before $(figure "$before" p50_ms)/$(figure "$before" p99_ms) ms," \
    "during $(figure "$during" p50_ms)/$(figure "$during" p99_ms) ms; web1 served $(share web1 layout-slow-before)% of the requests before" \
    "and $(share web1 layout-slow-link)% during; 0 failed requests"
}
