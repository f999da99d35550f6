# On the one host, PostgreSQL listens on no TCP port; the PgBouncer
# processes hold 5432 on both loopback addresses, so that no other user can
# take either; a wrong password is refused; and while every page opens its
# own connection, PostgreSQL holds no more backends for the site than the
# pools' server connections.
layout_of[one-host-pooler]=onehost

# onehost_squat ADDRESS: whether an unprivileged user can listen on
# ADDRESS:5432, with or without SO_REUSEPORT. Prints what each try got.
onehost_squat() {
  on one runuser -u nobody -- python3 - "$1" <<'PY'
import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
for reuse in (False, True):
    s = socket.socket(family, socket.SOCK_STREAM)
    if reuse:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    try:
        s.bind((sys.argv[1], 5432))
        s.listen()
        print("listening" + (" with SO_REUSEPORT" if reuse else ""))
    except OSError as e:
        print("refused: " + e.strerror)
    s.close()
PY
}
# Sessions of the site's database so far, and the site's backends now.
onehost_sessions() { onehost_sql postgres -At -c "select sessions from pg_stat_database where datname = 'dalmorinweb'"; }
onehost_backends() { onehost_sql postgres -At -c "select count(*) from pg_stat_activity where usename = 'dalmorin'"; }

check_one_host_pooler() {
  local procs listeners tcp a tries pool before after samples pages most xacts per_page
  procs=$(onehost_pooler_count)
  [[ -z $(onehost_sql postgres -At -c "show listen_addresses") ]] || die "PostgreSQL listens on TCP"
  tcp=$(on one ss -Htlnp | grep -c '"postgres"' || true)
  ((tcp == 0)) || die "PostgreSQL holds $tcp TCP listeners"
  for a in 127.0.0.1 '[::1]'; do
    listeners=$(on one ss -Htlnp "src $a:5432" | grep -c '"pgbouncer"' || true)
    ((listeners == procs)) || die "$listeners PgBouncer processes listen on $a:5432 (the layout runs $procs)"
  done
  for a in 127.0.0.1 ::1; do
    tries=$(onehost_squat "$a" | paste -sd, -)
    [[ $tries != *listening* ]] || die "an unprivileged user can listen on $a port 5432 ($tries)"
  done
  say "one-host-pooler: PostgreSQL on its Unix socket only; $procs PgBouncer processes on 127.0.0.1:5432 and" \
    "[::1]:5432; an unprivileged user cannot listen on either ($tries)"

  if on one env PGPASSWORD=wrong PGCONNECT_TIMEOUT=5 psql -X -q -h localhost -U dalmorin -d dalmorinweb \
    -c 'select 1' >/dev/null 2>&1; then
    die "PgBouncer lets the site's role in with a wrong password"
  fi
  for a in 127.0.0.1 ::1; do
    on one env PGPASSWORD="$DB_PASSWORD" PGCONNECT_TIMEOUT=5 psql -X -q -h "$a" -U dalmorin -d dalmorinweb \
      -c 'select 1' >/dev/null || die "PgBouncer on $a refuses the site's role with its password"
  done

  pool=$(awk -F' *= *' '$1 == "default_pool_size" {print $2}' "$deploy/onehost/pgbouncer.ini")
  xacts=$(onehost_transactions)
  before=$(onehost_sessions)
  for _ in $(seq 15); do onehost_backends; sleep 0.2; done >"$run/one-host-backends" &
  samples=$!
  on one wrk -t4 -c64 -d3s -s "$deploy/lib/latency.lua" http://127.0.0.1:8080/ >"$run/one-host-pooler.out"
  wait "$samples" || die "sampling PostgreSQL's backends failed"
  after=$(onehost_sessions)
  xacts=$(($(onehost_transactions) - xacts))
  pages=$(figure "$(grep '^latency:' "$run/one-host-pooler.out")" requests)
  most=$(sort -n "$run/one-host-backends" | tail -n 1)
  ((pages >= 100)) || die "only $pages pages in 3 s"
  ((most <= pool * procs && after - before <= pool * procs)) ||
    die "$pages pages: PostgreSQL held up to $most backends for the site and opened $((after - before)) (pools: $procs x $pool)"
  # A page is its query and PgBouncer's DISCARD ALL after it; a SET before
  # the query (a DateStyle or TimeZone other than the server's) would make three.
  per_page=$(awk -v x="$xacts" -v p="$pages" 'BEGIN { printf "%.2f", x / p }')
  awk -v r="$per_page" 'BEGIN { exit !(r < 2.5) }' ||
    die "$pages pages ran $xacts statements in PostgreSQL, $per_page a page: PgBouncer sets something on every page"
  say "one-host-pooler: a wrong password is refused; $pages pages, each opening its own connection:" \
    "PostgreSQL held at most $most backends for the site and opened $((after - before)) sessions (pools: $procs x $pool);" \
    "$per_page statements a page (its query and the reset)"
}
