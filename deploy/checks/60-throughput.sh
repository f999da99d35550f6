# Throughput of the home page through the balancer with one web host and
# with two, each site pinned to a CPU of its own and the micro-cache off (so
# that every page is the site's work): medians of three rounds,
# reported against the goal of 1.6 times on 8 or more CPUs. A throughput
# figure is a benchmark, not a pass or fail, on a machine that may be shared;
# the check fails only when requests fail.
layout_of[throughput]=multi

check_throughput() {
  local seconds=5 conns=64 round busy_before busy_after one two ratio goal out ones=() twos=()
  busy_before=$(busy_share)
  set_cache off
  # Enough connections that two sites are both kept busy: with too few, each
  # waits on its round trips and the figure measures latency, not capacity.
  for round in 1 2 3; do
    set_state web2 maint
    wait_for 10 state_is web2 MAINT || die "web2 does not leave the rotation"
    wrk_rate 1 "$conns" "$run/warm.out"
    wrk_rate "$seconds" "$conns" "$run/one$round.out"
    set_state web2 ready
    wait_for 10 state_is web2 UP || die "web2 does not come back"
    wrk_rate 1 "$conns" "$run/warm.out"
    wrk_rate "$seconds" "$conns" "$run/two$round.out"
  done
  set_cache on
  busy_after=$(busy_share)
  for out in one1 one2 one3 two1 two2 two3; do
    local line
    line=$(cat "$run/$out.out")
    [[ $(figure "$line" ok) == "$(figure "$line" requests)" && $(figure "$line" socket_errors) == 0 ]] ||
      die "requests failed during the throughput load ($line)"
    if [[ $out == one* ]]; then ones+=("$(figure "$line" rate)"); else twos+=("$(figure "$line" rate)"); fi
  done
  one=$(median "${ones[@]}")
  two=$(median "${twos[@]}")
  ratio=$(awk -v a="$one" -v b="$two" 'BEGIN { printf "%.2f", b / a }')
  if ((ncpu < 8)); then
    goal="the goal of 1.6 is for 8 or more CPUs"
  elif awk -v r="$ratio" 'BEGIN { exit !(r >= 1.6) }'; then
    goal="meets the goal of 1.6"
  else
    goal="BELOW the goal of 1.6"
  fi
  say "throughput: home page through the balancer, micro-cache off, wrk -t4 -c$conns ${seconds} s over HTTPS, medians of 3 rounds:" \
    "1 web host $one requests/s, 2 web hosts $two requests/s, ratio $ratio ($goal; $ncpu CPUs, $pinning;" \
    "other work on the machine: $busy_before% of its CPU time before the runs, $busy_after% after;" \
    "runs: 1 host ${ones[*]}; 2 hosts ${twos[*]})"
}
