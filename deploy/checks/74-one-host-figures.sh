# The one host's figures, with the site pinned to a CPU of its own: pages/s,
# p50 and p99 through PgBouncer at 1 and 32 connections, with the site's CPU,
# system calls and context switches per page; pages/s through nginx's
# micro-cache; and, with PostgreSQL listening on localhost:5432 in
# PgBouncer's place for a moment, pages/s direct. Reported, not asserted (a
# figure is a benchmark on a machine that may be shared; bench/site/run
# judges them against their goals); fails only when requests fail.
layout_of[one-host-figures]=onehost

# onehost_figures LABEL URL CONNECTIONS: one measurement of 4 s, kept in
# onehost_fig[LABEL]; fails when any request failed.
declare -A onehost_fig=()
onehost_figures() {
  local line
  line=$(onehost_measure one one "$2" "$3" 4)
  [[ $(figure "$line" failed) == 0 ]] || die "requests failed on $1 ($line)"
  onehost_fig[$1]=$line
}

check_one_host_figures() {
  local f busy ratio_pool ratio_cache
  busy=$(busy_share)
  onehost_figures pooler-c1 http://127.0.0.1:8080/ 1
  onehost_figures pooler http://127.0.0.1:8080/ 32
  onehost_figures nginx "https://$onehost_addr/" 32
  onehost_direct_for_a_moment
  f=${onehost_fig[pooler]}
  say "one-host-figures: through PgBouncer at 32 connections: $(figure "$f" rate) pages/s, p50 $(figure "$f" p50_ms) ms," \
    "p99 $(figure "$f" p99_ms) ms; the site's CPU $(figure "$f" site_ms) ms per page (goal 0.2)," \
    "$(figure "$f" ctxsw) context switches (goal 4) and $(figure "$f" syscalls) system calls per page;" \
    "PostgreSQL $(figure "$f" pg_ms) ms per page, PgBouncer $(figure "$f" pooler_cpu) CPUs"
  f=${onehost_fig[pooler-c1]}
  say "one-host-figures: through PgBouncer at 1 connection: $(figure "$f" rate) pages/s," \
    "p50 $(figure "$f" p50_ms) ms, p99 $(figure "$f" p99_ms) ms"
  ratio_pool=$(awk -v a="$(figure "${onehost_fig[pooler]}" rate)" -v b="$(figure "${onehost_fig[direct]}" rate)" 'BEGIN { printf "%.1f", a / b }')
  ratio_cache=$(awk -v a="$(figure "${onehost_fig[nginx]}" rate)" -v b="$(figure "${onehost_fig[direct]}" rate)" 'BEGIN { printf "%.1f", a / b }')
  say "one-host-figures: at 32 connections, direct to PostgreSQL $(figure "${onehost_fig[direct]}" rate) pages/s;" \
    "through PgBouncer ${ratio_pool}x that (goal 4x), through nginx's micro-cache $(figure "${onehost_fig[nginx]}" rate)" \
    "pages/s, ${ratio_cache}x (goal 30x) ($ncpu CPUs, $pinning; other work on the machine: $busy% of its CPU time" \
    "before the runs; reported, not judged)"
}

# PostgreSQL on 127.0.0.1:5432 and [::1]:5432 with PgBouncer stopped, one
# measurement direct, then the layout as it was.
onehost_direct_for_a_moment() {
  local i n
  n=$(onehost_pooler_count)
  for ((i = 1; i <= n; i++)); do daemon_signal one "pgbouncer-$i" INT; done
  onehost_pg_stop
  printf '%s\n' "# one-host-figures: for a moment" "listen_addresses = '127.0.0.1,::1'" "max_connections = 200" \
    >>"$onehost_pg/data/postgresql.conf"
  onehost_pg_start
  onehost_figures direct http://127.0.0.1:8080/ 32
  onehost_pg_stop
  sed -i '/^# one-host-figures: for a moment$/,$d' "$onehost_pg/data/postgresql.conf"
  onehost_pg_start
  for ((i = 1; i <= n; i++)); do daemon_start one "pgbouncer-$i" pgbouncer -u postgres "$run/one/pgbouncer/pgbouncer.ini"; done
  wait_for 10 onehost_listeners one "$((2 * n))" || die "PgBouncer does not listen again"
}
