# What the micro-cache gives: pages/s of the home page through the shared
# address with the cache and without it (each site pinned to a CPU of its
# own), and the queries per second that reach the database hosts
# meanwhile, which with the cache follow the number of pages and web hosts
# (about one render per page, host and second), not the number of readers.
# The ratio is a benchmark figure, reported against the goal of 10 (for 8
# or more CPUs) like the throughput check's: every host of the layout shares
# this machine's CPUs with each other and with whatever else runs on it, and
# the balancer's TLS on both sides is most of a cached page's cost. The bound
# on the database's work is checked everywhere.
layout_of[micro-cache]=multi

# The statements the site's role has run on all database hosts, counted
# as each ends (pg_stat_database would show them up to seconds late).
db_queries() {
  local h n=0
  for h in "${db_hosts[@]}"; do
    n=$((n + $(sql "$h" postgres -At -c "select coalesce(sum(calls), 0) from pg_stat_statements s
      join pg_roles r on r.oid = s.userid where r.rolname = 'dalmorin'")))
  done
  echo "$n"
}

# measure NAME CONNECTIONS THREADS: wrk for 5 s; sets rate and tps
# (the database's queries per second).
measure() {
  local before after line
  wrk_rate 1 "$2" "$run/warm.out" / "$3"
  before=$(db_queries)
  wrk_rate 5 "$2" "$run/$1.out" / "$3"
  after=$(db_queries)
  line=$(cat "$run/$1.out")
  [[ $(figure "$line" ok) == "$(figure "$line" requests)" && $(figure "$line" socket_errors) == 0 ]] ||
    die "requests failed during the $1 load ($line)"
  rate=$(figure "$line" rate)
  tps=$(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.1f", (b - a) / 5 }')
}

check_micro_cache() {
  local off_rate off_tps on_rate on_tps many_rate many_tps ratio goal per_page bound busy
  busy=$(busy_share)
  set_cache off
  measure uncached 64 4
  off_rate=$rate off_tps=$tps
  set_cache on
  measure cached 64 4
  on_rate=$rate on_tps=$tps
  # 256 connections of TLS on fewer than 8 CPUs, shared by every host of
  # the layout and the client, starve the balancers' health checks of the
  # web hosts until both leave the rotation: a figure of this machine, not
  # of the layout, so it is measured only where there is room for it.
  local many="at 256 connections: not measured on fewer than 8 CPUs"
  many_rate=0 many_tps=0
  if ((ncpu >= 8)); then
    measure cached-many 256 8
    many_rate=$rate many_tps=$tps
    many="and $many_rate at 256 ($many_tps queries/s)"
  fi
  ratio=$(awk -v a="$off_rate" -v b="$on_rate" -v c="$many_rate" 'BEGIN { printf "%.1f", (b > c ? b : c) / a }')
  per_page=$(awk -v t="$off_tps" -v r="$off_rate" 'BEGIN { printf "%.2f", t / r }')
  # One page, two hosts, one render each a second, a second's slack for the
  # background update, plus PgBouncer's own checks.
  bound=$(awk -v p="$per_page" -v n="${#web_hosts[@]}" 'BEGIN { printf "%.1f", 2 * n * p + 2 }')
  local h
  for h in "${web_hosts[@]}"; do
    say "micro-cache: $h answered the cached loads by cache status: $(awk '$(NF-3) ~ /layout-wrk-cached/ {n[$(NF-1)]++}
      END {for (k in n) printf "%s%s %d", (s++ ? ", " : ""), k, n[k]}' "$run/$h/access.log")"
  done
  awk -v a="$on_tps" -v b="$many_tps" -v m="$bound" 'BEGIN { exit !(a <= m && b <= m) }' ||
    die "with the cache the database hosts still ran $on_tps and $many_tps queries/s (bound: $bound)"
  if awk -v r="$ratio" 'BEGIN { exit !(r >= 10) }'; then
    goal="meets the goal of 10"
  elif ((ncpu < 8)); then
    goal="the goal of 10 is for 8 or more CPUs"
  else
    goal="BELOW the goal of 10"
  fi
  say "micro-cache: home page through $vip over HTTPS, wrk 5 s: without the cache $off_rate pages/s ($off_tps database queries/s," \
    "$per_page a page); with it $on_rate pages/s at 64 connections ($on_tps queries/s) $many," \
    "bound $bound; ratio $ratio, the better cached figure against the uncached ($goal; $ncpu CPUs, other work on the machine: $busy% of its CPU time before; $pinning)"
}
