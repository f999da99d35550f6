# The multi-host layout of deploy/, built with its shipped files: a
# PostgreSQL primary (db1) and its streaming replica (db2), two web hosts
# (web1, web2: the site, PgBouncer and nginx each), the balancer (lb) and a
# client host. layout_multi_up builds it; the checks that run on it follow.

site_name=news.example
web_hosts=(web1 web2)

layout_multi_up() {
  net_host lb 10.13.0.10
  net_host web1 10.13.0.21
  net_host web2 10.13.0.22
  net_host db1 10.13.0.31
  net_host db2 10.13.0.32
  net_host client 10.13.0.100
  hook_run hosts multi
  net_hosts_file client "${addr[lb]} $site_name"
  pin_sites "${web_hosts[@]}"
  ca_make
  pg_passwords
  multi_primary
  multi_replica
  multi_web_hosts
  multi_balancer
  load_connect=${addr[lb]}:443
  load_ca=$ca_cert
  hook_run up multi
}

multi_primary() {
  mkdir -p "$run/db1/socket"
  (umask 077 && printf '%s\n' "$super_pw" >"$run/db1/superuser-password")
  chown -R postgres: "$run/db1"
  on db1 runuser -u postgres -- "$pgbin/initdb" -D "$run/db1/data" -U postgres \
    --pwfile="$run/db1/superuser-password" -A scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$run/db1/initdb.log"
  cp "$deploy/db/primary.conf" "$run/db1/primary.conf"
  cluster_tail "$run/db1/primary.conf" "$run/db1/socket" >>"$run/db1/data/postgresql.conf"
  cat "$deploy/db/primary-hba.conf" >>"$run/db1/data/pg_hba.conf"
  on db1 runuser -u postgres -- "$pgbin/pg_ctl" -D "$run/db1/data" -l "$run/db1/log" -w -t 60 start >/dev/null
  sql db1 postgres -v site_pw="$DB_PASSWORD" -v repl_pw="$repl_pw" >/dev/null <<'SQL'
create role dalmorin login password :'site_pw';
create role replicator replication login password :'repl_pw';
create database dalmorinweb owner dalmorin;
select pg_create_physical_replication_slot('db2');
SQL
  on db1 env PGPASSWORD="$DB_PASSWORD" psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -U dalmorin \
    -d dalmorinweb -f "$root/db/schema.sql" -f "$root/db/sample.sql" >/dev/null
}

# The databases stop at once when the run ends: their data is thrown away.
multi_stop_databases() {
  local pidfile
  for pidfile in "$run"/db*/data/postmaster.pid; do
    [[ -f $pidfile ]] && kill -QUIT "$(head -n 1 "$pidfile")" 2>/dev/null
  done
}
cleanup_add multi_stop_databases

multi_replica() {
  mkdir -p "$run/db2/socket"
  (umask 077 && printf '%s:5432:replication:replicator:%s\n' "${addr[db1]}" "$repl_pw" >"$run/db2/pgpass")
  chown -R postgres: "$run/db2"
  on db2 runuser -u postgres -- env PGPASSFILE="$run/db2/pgpass" "$pgbin/pg_basebackup" \
    -h "${addr[db1]}" -U replicator -D "$run/db2/data" -X stream -c fast
  # The backup carries the primary's settings for this run; the replica gets its own.
  sed -i '/^# deploy\/check: this run only$/,$d' "$run/db2/data/postgresql.conf"
  render "$deploy/db/replica.conf" "$run/db2/replica.conf" "/var/lib/postgresql/.pgpass=$run/db2/pgpass"
  cluster_tail "$run/db2/replica.conf" "$run/db2/socket" >>"$run/db2/data/postgresql.conf"
  cat "$deploy/db/replica-hba.conf" >>"$run/db2/data/pg_hba.conf"
  as_postgres touch "$run/db2/data/standby.signal"
  on db2 runuser -u postgres -- "$pgbin/pg_ctl" -D "$run/db2/data" -l "$run/db2/log" -w -t 60 start >/dev/null
  wait_for 30 multi_streaming || die "the replica does not stream from the primary"
  [[ $(sql db2 postgres -At -c "select pg_is_in_recovery()") == t ]] || die "db2 is not a standby"
  say "db1 primary and db2 streaming replica (hot standby, read only) are up"
}
multi_streaming() {
  [[ $(sql db1 postgres -At -c "select state from pg_stat_replication where application_name = 'db2'") == streaming ]]
}

multi_web_hosts() {
  local secret h d
  secret=$(sql db1 postgres -At -c "select rolpassword from pg_authid where rolname = 'dalmorin'")
  [[ $secret == SCRAM-SHA-256\$* ]] || die "the site's role has no SCRAM secret"
  pool_size=$(awk -F' *= *' '$1 == "default_pool_size" {print $2}' "$deploy/web/pgbouncer.ini")
  for h in "${web_hosts[@]}"; do
    d=$run/$h
    mkdir -p "$d/tmp"
    (umask 077 && printf '"dalmorin" "%s"\n' "$secret" >"$d/userlist.txt")
    render "$deploy/web/pgbouncer.ini" "$d/pgbouncer.ini" "/etc/pgbouncer/userlist.txt=$d/userlist.txt" \
      "/var/log/postgresql/pgbouncer.log=$d/pgbouncer.log" "/run/postgresql/pgbouncer.pid=$d/pgbouncer.pid"
    chown -R postgres: "$d"
    daemon_start "$h" pgbouncer-daemon pgbouncer -u postgres "$d/pgbouncer.ini"
    multi_nginx "$h"
    site_start "$h"
  done
  for h in "${web_hosts[@]}"; do
    wait_for 30 site_answers "$h" || die "the site on $h does not answer"
  done
  say "web1 and web2 serve the site through their PgBouncer"
}

multi_nginx() {
  local h=$1 d=$run/$1
  render "$deploy/web/nginx-site.conf" "$d/site.conf" "listen ${addr[web1]}:80=listen ${addr[$h]}:80" \
    "/var/log/nginx/dalmorinweb.access.log=$d/access.log"
  # The frame that Debian's /etc/nginx/nginx.conf gives the site file.
  cat >"$d/nginx.conf" <<CONF
user www-data;
worker_processes 2;
daemon off;
pid $d/nginx.pid;
error_log $d/nginx-error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $d/tmp/body;
    proxy_temp_path $d/tmp/proxy;
    fastcgi_temp_path $d/tmp/fastcgi;
    uwsgi_temp_path $d/tmp/uwsgi;
    scgi_temp_path $d/tmp/scgi;
    include $d/site.conf;
}
CONF
  on "$h" nginx -t -q -c "$d/nginx.conf" -e "$d/nginx-error.log" || die "nginx rejects the configuration of $h"
  daemon_start "$h" nginx nginx -c "$d/nginx.conf" -e "$d/nginx-error.log"
}

multi_balancer() {
  mkdir -p "$run/lb/chroot"
  cert_issue site "DNS:$site_name"
  cat "$ca_dir/site.crt" "$ca_dir/site.key" >"$run/lb/site.pem"
  chmod 600 "$run/lb/site.pem"
  render "$deploy/lb/haproxy.cfg" "$run/lb/haproxy.cfg" "log /dev/log=log stdout format raw" \
    "/var/lib/haproxy=$run/lb/chroot" "/run/haproxy/admin.sock=$run/lb/admin.sock" \
    "/etc/haproxy/certs/site.pem=$run/lb/site.pem"
  on lb haproxy -c -q -f "$run/lb/haproxy.cfg" || die "haproxy rejects its configuration"
  daemon_start lb haproxy haproxy -db -f "$run/lb/haproxy.cfg"
  local h
  for h in "${web_hosts[@]}"; do
    wait_for 30 state_is "$h" UP || die "the balancer does not see $h as healthy"
  done
  say "lb balances over web1 and web2 ($ncpu CPUs; $pinning)"
}

# The balancer's view of one web host: UP, DOWN, MAINT, or a transition such as "UP 1/2".
host_state() {
  on lb curl -fsS --max-time 2 "http://127.0.0.1:8404/stats;csv" 2>/dev/null |
    awk -F, -v s="$1" '$1 == "site" && $2 == s {print $18}'
}
state_is() { [[ $(host_state "$1") == "$2" ]]; }
set_state() {
  on lb curl -fsS -o /dev/null --max-time 2 -d "s=$1&action=$2&b=site" http://127.0.0.1:8404/stats
}

# curl on the client host, to the site by name, trusting this run's CA.
client_curl() {
  on client curl -sS --max-time 10 --cacert "$ca_cert" "$@"
}
