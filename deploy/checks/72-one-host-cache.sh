# nginx's micro-cache on the one host: thousands of views of the home page
# cost the site about one render a second, and an article written to the
# database is on the home page through nginx within about a second
# (reported against the goal of 1.5 s; failing only past 10 s).
layout_of[one-host-cache]=onehost

# The site's transactions in PostgreSQL so far. The pooled backends hold
# their counts until they end, so they are ended first (PgBouncer opens
# new ones as pages need them).
onehost_transactions() {
  onehost_sql postgres -At -c "select count(pg_terminate_backend(pid)) from pg_stat_activity where usename = 'dalmorin'" >/dev/null
  wait_for 10 onehost_no_backends || die "the site's backends do not end"
  onehost_sql postgres -At -c "select xact_commit + xact_rollback from pg_stat_database where datname = 'dalmorinweb'"
}
onehost_no_backends() { [[ $(onehost_backends) == 0 ]]; }

check_one_host_cache() {
  local seconds=3 before after pages renders load goal
  onehost_curl one -fo /dev/null "https://$load_name/"
  before=$(onehost_transactions)
  on one wrk -t4 -c32 -d"${seconds}s" -s "$deploy/lib/latency.lua" -H "Host: $load_name" \
    "https://$onehost_addr/" >"$run/one-host-cache.out"
  after=$(onehost_transactions)
  pages=$(figure "$(grep '^latency:' "$run/one-host-cache.out")" requests)
  # A render is the page's query and PgBouncer's DISCARD ALL after it.
  renders=$(((after - before) / 2))
  ((pages >= 100 && renders <= 2 * seconds + 2)) ||
    die "$pages views of the home page through nginx in $seconds s made the site render it $renders times"
  say "one-host-cache: $pages views of the home page through nginx in $seconds s; the site's renders of it: $renders"

  on one wrk -t2 -c16 -d6s "https://$onehost_addr/" >/dev/null &
  load=$!
  sleep 1
  onehost_time_to_show one 10 "Nova vijest na jednom racunaru"
  wait "$load"
  if ((ncpu < 8)); then goal="the goal is for 8 or more CPUs"; elif ((shown_ms <= 1500)); then goal=met; else goal=BELOW; fi
  say "one-host-cache: under load, an article written to the database was on the home page through nginx" \
    "after $shown_ms ms (goal: within 1500 ms: $goal)"
}
