# The one-host layout of deploy/onehost/, built with its shipped files in a
# single network namespace ("one"): PostgreSQL on its Unix socket only, the
# PgBouncer processes of dalmorinweb-pooler.target on 127.0.0.1:5432 and
# [::1]:5432, the site as shipped, and nginx with TLS and the micro-cache on
# the host's public address (192.0.2.10, as in nginx-site.conf). The client
# runs on the host itself. layout_onehost_up builds it; bench/site/run
# builds its roads from the same steps.

onehost_addr=192.0.2.10
# Set by onehost_postgres: the cluster's folder and its postmaster.
onehost_pg=
onehost_postmaster=
# Extra lines for this run only: after the layout's postgresql.conf, before
# its pg_hba.conf lines, after its pgbouncer.ini, after the role's userlist line.
onehost_pg_tail=()
onehost_hba_head=()
onehost_pgbouncer_tail=()
onehost_userlist_tail=()

layout_onehost_up() {
  require_packages linux-perf
  onehost_netns one
  hook_run hosts onehost
  pin_sites one
  site_dropins=("$deploy/onehost/dalmorinweb.service.d/onehost.conf")
  ca_make
  pg_passwords
  onehost_postgres one
  onehost_sql dalmorinweb -c 'set role dalmorin' -f "$root/db/schema.sql" -f "$root/db/sample.sql" >/dev/null
  onehost_poolers one "$(onehost_pooler_count)"
  site_start one
  wait_for 30 site_answers one || die "the site on the one host does not answer"
  onehost_nginx one
  load_host=one
  load_connect=$onehost_addr:443
  load_ca=$ca_cert
  say "one host: PostgreSQL on its Unix socket, $(onehost_pooler_count) PgBouncer processes," \
    "the site, nginx on $onehost_addr ($ncpu CPUs; $pinning)"
  hook_run up onehost
}

# onehost_netns HOST: a network namespace of its own with only its loopback,
# which also carries the public address.
onehost_netns() {
  local h=$1
  ip netns add "$prefix-$h"
  hosts+=("$h")
  addr[$h]=$onehost_addr
  ip -n "$prefix-$h" link set lo up
  ip -n "$prefix-$h" addr add "$onehost_addr/32" dev lo
}

# onehost_sql DB [PSQL ARGS...]: psql as the superuser over the Unix socket.
onehost_sql() {
  local db=$1
  shift
  as_postgres psql -X -q -v ON_ERROR_STOP=1 -h "$onehost_pg/socket" -d "$db" "$@"
}

# onehost_postgres HOST: a cluster in $run/pg with the layout's settings and
# pg_hba.conf lines (above initdb's, as above Debian's), started on HOST, with
# the site's role and its database. No schema yet.
onehost_postgres() {
  local h=$1
  onehost_pg=$run/pg
  mkdir -p "$onehost_pg/socket"
  chown -R postgres: "$onehost_pg"
  on "$h" runuser -u postgres -- "$pgbin/initdb" -D "$onehost_pg/data" -U postgres --auth-local=peer \
    --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$onehost_pg/initdb.log"
  cp "$deploy/onehost/postgresql.conf" "$onehost_pg/onehost.conf"
  {
    cluster_tail "$onehost_pg/onehost.conf" "$onehost_pg/socket"
    printf '%s\n' "${onehost_pg_tail[@]}"
  } >>"$onehost_pg/data/postgresql.conf"
  {
    printf '%s\n' "${onehost_hba_head[@]}"
    cat "$deploy/onehost/pg_hba.conf" "$onehost_pg/data/pg_hba.conf"
  } >"$onehost_pg/hba"
  install -o postgres -m 0600 "$onehost_pg/hba" "$onehost_pg/data/pg_hba.conf"
  on "$h" runuser -u postgres -- "$pgbin/pg_ctl" -D "$onehost_pg/data" -l "$onehost_pg/log" -w -t 60 start >/dev/null
  onehost_postmaster=$(head -n 1 "$onehost_pg/data/postmaster.pid")
  onehost_sql postgres -v pw="$DB_PASSWORD" <<'SQL'
create role dalmorin login password :'pw';
create database dalmorinweb owner dalmorin;
SQL
}
# The database stops at once when the run ends: its data is thrown away.
onehost_stop_postgres() {
  [[ -n $onehost_pg && -f $onehost_pg/data/postmaster.pid ]] &&
    kill -QUIT "$(head -n 1 "$onehost_pg/data/postmaster.pid")" 2>/dev/null
  return 0
}
cleanup_add onehost_stop_postgres

# The number of PgBouncer processes the layout runs: one pgbouncer@N.service
# per Wants= of its target.
onehost_pooler_count() {
  grep -o 'pgbouncer@[0-9]*\.service' "$deploy/onehost/dalmorinweb-pooler.target" | sort -u | wc -l
}

# onehost_poolers HOST COUNT: COUNT PgBouncer processes on HOST sharing the
# port, with the layout's pgbouncer.ini and the role's SCRAM secret, as the
# pgbouncer@N units run them.
onehost_poolers() {
  local h=$1 count=$2 d=$run/$1/pgbouncer secret i
  mkdir -p "$d"
  secret=$(onehost_sql postgres -At -c "select rolpassword from pg_authid where rolname = 'dalmorin'")
  [[ $secret == SCRAM-SHA-256\$* ]] || die "the site's role has no SCRAM secret"
  {
    printf '"dalmorin" "%s"\n' "$secret"
    printf '%s\n' "${onehost_userlist_tail[@]}"
  } >"$d/userlist.txt"
  chmod 600 "$d/userlist.txt"
  render "$deploy/onehost/pgbouncer.ini" "$d/pgbouncer.ini" "/var/run/postgresql=$onehost_pg/socket" \
    "/etc/pgbouncer/userlist.txt=$d/userlist.txt"
  printf '%s\n' "${onehost_pgbouncer_tail[@]}" >>"$d/pgbouncer.ini"
  chown -R postgres: "$d"
  for ((i = 1; i <= count; i++)); do
    daemon_start "$h" "pgbouncer-$i" pgbouncer -u postgres "$d/pgbouncer.ini"
  done
  wait_for 10 onehost_listeners "$h" "$((2 * count))" || die "PgBouncer on $h does not listen ($count processes)"
}
# onehost_listeners HOST N: N sockets listen on port 5432 (two per PgBouncer process).
onehost_listeners() { [[ $(on "$1" ss -Htln 'sport = :5432' | wc -l) -eq $2 ]]; }
# The PIDs of HOST's PgBouncer processes.
onehost_pooler_pids() {
  local name
  for name in "${!daemon_pid[@]}"; do
    [[ $name == "$1"/pgbouncer-* ]] && echo "${daemon_pid[$name]}"
  done
}

# onehost_nginx HOST: nginx on HOST with the layout's site file and the
# micro-cache snippets, its certificate from the run's CA, in Debian's own
# nginx.conf with the paths moved.
onehost_nginx() {
  local h=$1 n=$run/$1/nginx
  mkdir -p "$n/tmp"
  cert_issue onehost "DNS:$load_name" "IP:$onehost_addr"
  render "$deploy/nginx/micro-cache-http.conf" "$n/micro-cache-http.conf" "/var/cache/nginx/dalmorinweb=$n/cache"
  cp "$deploy/nginx/micro-cache.conf" "$n/micro-cache.conf"
  render "$deploy/onehost/nginx-site.conf" "$n/site.conf" \
    "snippets/dalmorinweb-micro-cache-http.conf=$n/micro-cache-http.conf" \
    "snippets/dalmorinweb-micro-cache.conf=$n/micro-cache.conf" \
    "/etc/ssl/certs/dalmorinweb.pem=$ca_dir/onehost.crt" "/etc/ssl/private/dalmorinweb.key=$ca_dir/onehost.key" \
    "/var/log/nginx/dalmorinweb.access.log=$n/access.log"
  sed -e "s|^pid .*|pid $n/nginx.pid;|" -e "s|^error_log .*|error_log $n/error.log;|" \
    -e '/modules-enabled/d' -e '/conf\.d/d' -e "s|access_log /var/log/nginx/access.log|access_log $n/other.log|" \
    -e "s|include /etc/nginx/sites-enabled/\*;|include $n/site.conf;\n\tclient_body_temp_path $n/tmp/body;\n\tproxy_temp_path $n/tmp/proxy;|" \
    /etc/nginx/nginx.conf >"$n/nginx.conf"
  if grep -nE '(^|[^[:alnum:]_.])/(run|var)/|sites-enabled' "$n/nginx.conf" >&2; then
    die "$n/nginx.conf, from /etc/nginx/nginx.conf, still names a system path"
  fi
  chown -R www-data: "$n/tmp"
  on "$h" nginx -t -q -c "$n/nginx.conf" || die "nginx rejects the one host's configuration"
  daemon_start "$h" nginx nginx -c "$n/nginx.conf" -g 'daemon off;'
  wait_for 30 onehost_curl "$h" -fo /dev/null "https://$load_name/" || die "nginx on $h does not answer"
}

# onehost_curl HOST CURL ARGS...: curl on HOST to the site's name at the
# public address, trusting the run's CA.
onehost_curl() {
  local h=$1
  shift
  on "$h" curl -sS --max-time 30 --cacert "$ca_cert" --resolve "$load_name:443:$onehost_addr" \
    --resolve "$load_name:80:$onehost_addr" "$@"
}

# onehost_home_shows HOST TEXT: the home page through nginx on HOST has TEXT.
onehost_home_shows() { [[ $(onehost_curl "$1" -f "https://$load_name/") == *"$2"* ]]; }

# onehost_write_article TITLE: a new article of now, written as the importing system would.
onehost_write_article() {
  onehost_sql dalmorinweb -v title="$1" <<'SQL'
insert into articles (title, content, slug, original_url, source_id, created_at)
values (:'title', 'Vijest upisana na jedinom racunaru.', 'nova-vijest', 'https://www.klix.ba/vijesti/nova', 1, now());
SQL
}
# onehost_time_to_show HOST SECONDS WORDS: writes an article titled WORDS
# (and a tail of its own) and sets shown_ms, the milliseconds until the home
# page through nginx on HOST shows it; fails after SECONDS.
onehost_time_to_show() {
  local title start
  title="$3 $$ $(random_word | head -c 8)"
  start=$(now)
  onehost_write_article "$title"
  wait_for "$2" onehost_home_shows "$1" "$title" ||
    die "an article written to the database is not on the home page through nginx after $2 s"
  shown_ms=$(ms_between "$start" "$(now)")
}

# CPU time in clock ticks of the given processes with their reaped children
# (the postmaster's reaped children are the backends that came and went).
onehost_ticks() {
  local pid
  for pid; do awk '{print $14 + $15 + $16 + $17}' "/proc/$pid/stat" 2>/dev/null; done |
    awk '{s += $1} END {print s + 0}'
}
onehost_pg_ticks() {
  local backends
  mapfile -t backends < <(pgrep -P "$onehost_postmaster")
  onehost_ticks "$onehost_postmaster" "${backends[@]}"
}

# onehost_measure HOST SITE_HOST URL CONNECTIONS SECONDS: wrk from HOST at
# URL, with perf stat on SITE_HOST's site for exactly as long. Prints one line:
#   rate= p50_ms= p99_ms= mean_ms= failed= site_ms= syscalls= ctxsw= pg_ms= pooler_cpu=
# (per page: the site's CPU ms, its system calls and context switches, and
# PostgreSQL's CPU ms; pooler_cpu: CPU seconds per second of SITE_HOST's
# PgBouncer processes).
onehost_measure() {
  local h=$1 s=$2 url=$3 c=$4 seconds=$5 pgb pg0 pgb0 t0 t1 line
  mapfile -t pgb < <(onehost_pooler_pids "$s")
  pg0=$(onehost_pg_ticks)
  pgb0=$(onehost_ticks "${pgb[@]}")
  t0=$(now)
  perf stat -x, -e task-clock,context-switches,raw_syscalls:sys_enter -p "${daemon_pid[$s/site]}" \
    -o "$run/perf.out" -- ip netns exec "$prefix-$h" wrk -t"$((c < 8 ? c : 8))" -c"$c" -d"${seconds}s" \
    --timeout 10s -s "$deploy/lib/latency.lua" -H "Host: $load_name" "$url" >"$run/wrk.out"
  t1=$(now)
  line=$(grep '^latency: ' "$run/wrk.out") || die "wrk printed no figures for $url: $(cat "$run/wrk.out")"
  awk -F, -v line="$line" -v pg="$(($(onehost_pg_ticks) - pg0))" -v pgb="$(($(onehost_ticks "${pgb[@]}") - pgb0))" \
    -v hz="$(getconf CLK_TCK)" -v t="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" '
    { v[$3] = $1 }
    END {
      n = split(line, kv, /[ =]/); for (i = 2; i < n; i += 2) f[kv[i]] = kv[i + 1]
      pages = f["requests"] > 0 ? f["requests"] : 1
      printf "rate=%.1f p50_ms=%.3f p99_ms=%.3f mean_ms=%.3f failed=%d site_ms=%.4f syscalls=%.2f ctxsw=%.2f pg_ms=%.3f pooler_cpu=%.2f\n",
        f["rate"], f["p50_us"] / 1000, f["p99_us"] / 1000, f["mean_us"] / 1000, f["failed"],
        v["task-clock"] / pages, v["raw_syscalls:sys_enter"] / pages, v["context-switches"] / pages,
        pg * 1000 / hz / pages, pgb / hz / t
    }' "$run/perf.out"
}
