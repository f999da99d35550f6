# The database tier of the multi-host layout: three etcd members on hosts of
# their own, and Patroni with PostgreSQL 15 on db1-db3, all speaking TLS
# with client certificates; then the site's database and roles.

# --- etcd ----------------------------------------------------------------------
etcd_start() {
  local h=$1 d=$run/$1
  daemon_start "$h" etcd runuser -u etcd -- etcd --config-file "$d/etcd.conf.yml"
}

multi_etcd() {
  local h d
  for h in "${etcd_hosts[@]}"; do
    d=$run/$h
    mkdir -p "$d/data"
    cert_install "$h" "$d/tls" etcd
    mv "$d/tls/$h.crt" "$d/tls/etcd.crt"
    mv "$d/tls/$h.key" "$d/tls/etcd.key"
    render "$deploy/etcd/etcd.conf.yml" "$d/etcd.conf.yml" "^name: etcd1=name: $h" \
      "^listen-peer-urls: https://10.13.0.41=listen-peer-urls: https://${addr[$h]}" \
      "^initial-advertise-peer-urls: https://10.13.0.41=initial-advertise-peer-urls: https://${addr[$h]}" \
      "^listen-client-urls: https://10.13.0.41=listen-client-urls: https://${addr[$h]}" \
      "^advertise-client-urls: https://10.13.0.41=advertise-client-urls: https://${addr[$h]}" \
      "/var/lib/etcd/dalmorinweb=$d/data" "/etc/etcd/tls=$d/tls"
    chown -R etcd: "$d"
    chmod 700 "$d/data"
    etcd_start "$h"
  done
  wait_for 30 etcd_healthy 3 || die "etcd has not three healthy members"
  say "etcd: three members over TLS with client certificates"
}

# etcdctl from db1 with its client certificate.
etcdctl_() {
  local endpoints=() h
  for h in "${etcd_hosts[@]}"; do endpoints+=("https://${addr[$h]}:2379"); done
  on db1 env ETCDCTL_API=3 etcdctl --endpoints "$(join_by , "${endpoints[@]}")" --cacert "$ca_cert" \
    --cert "$ca_dir/db1.crt" --key "$ca_dir/db1.key" --dial-timeout 1s --command-timeout 2s "$@"
}
etcd_healthy_count() { etcdctl_ endpoint health 2>&1 | grep -c 'is healthy' || true; }
etcd_healthy() { (($(etcd_healthy_count) >= $1)); }

# --- Patroni and PostgreSQL ----------------------------------------------------------
# The passwords reach Patroni in its environment (as from
# /etc/patroni_env.conf on a real host), never on a command line that every
# local user can read.
patroni_start() {
  local h=$1
  PATRONI_SUPERUSER_PASSWORD=$super_pw PATRONI_REPLICATION_PASSWORD=$repl_pw PATRONI_REWIND_PASSWORD=$rewind_pw \
    daemon_start "$h" patroni runuser -u postgres -- /usr/bin/patroni "$run/$h/patroni.yml"
}

multi_databases() {
  rewind_pw=$(random_word)
  local h d a
  for h in "${db_hosts[@]}"; do
    d=$run/$h
    a=${addr[$h]}
    mkdir -p "$d/socket"
    cert_install "$h" "$d/tls" postgres
    mv "$d/tls/$h.crt" "$d/tls/db.crt"
    mv "$d/tls/$h.key" "$d/tls/db.key"
    # This run only: the data is thrown away, so it skips fsync.
    render "$deploy/db/patroni.yml" "$d/patroni.yml" "^name: db1=name: $h" \
      "10.13.0.31:8008=$a:8008" "127.0.0.1,10.13.0.31:5432=127.0.0.1,$a:5432" \
      "connect_address: 10.13.0.31:5432=connect_address: $a:5432" \
      "/etc/patroni/tls=$d/tls" "/var/lib/postgresql/15/dalmorinweb=$d/data" \
      "/var/lib/postgresql/15-dalmorinweb.pgpass=$d/pgpass" \
      "unix_socket_directories: /var/run/postgresql=unix_socket_directories: $d/socket\n    fsync: 'off'\n    logging_collector: 'on'\n    log_directory: $d/pglog\n    log_filename: postgresql.log"
    chown -R postgres: "$d"
  done
  # db1 makes the cluster; the others are cloned from it.
  patroni_start db1
  wait_for 60 patroni_leader_is db1 || die "Patroni on db1 did not make the cluster"
  multi_site_database
  patroni_start db2
  patroni_start db3
  wait_for 90 replicas_streaming 2 || die "db2 and db3 do not stream from db1: $(patroni_members | tr '\n' ',')"
  say "Patroni: db1 leads, db2 and db3 stream from it over TLS (verify-full), with slots"
}

# The site's role and database, the importing system's role, and the
# sample articles, made on the leader as their owner would.
multi_site_database() {
  local leader=db1
  sql "$leader" postgres -v site_pw="$DB_PASSWORD" -v imp_pw="$imp_pw" >/dev/null <<'SQL'
create role dalmorin login password :'site_pw';
create role importer login password :'imp_pw';
create database dalmorinweb owner dalmorin;
create extension pg_stat_statements;
SQL
  PGPASSWORD="$DB_PASSWORD" on "$leader" psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -U dalmorin \
    -d dalmorinweb -f "$root/db/schema.sql" -f "$root/db/sample.sql" \
    -c 'grant select, insert on articles to importer' >/dev/null
}

# patroni_members: one line per member, "name role state lag", as the
# leader's REST API (or any member's) reports them.
patroni_members() {
  local h json
  for h in "${db_hosts[@]}"; do
    json=$(patroni_api "$h" /cluster 2>/dev/null) || continue
    /usr/bin/python3 -c '
import json, sys
for m in json.loads(sys.argv[1])["members"]:
    print(m["name"], m["role"], m["state"], m.get("lag", 0))' "$json" && return 0
  done
  return 1
}
# patroni_api HOST PATH: GET on HOST's REST API from HOST itself, with its certificate.
patroni_api() {
  on "$1" curl -fsS --max-time 2 --cacert "$ca_cert" --cert "$ca_dir/$1.crt" --key "$ca_dir/$1.key" \
    "https://$1.$domain:8008$2"
}
patroni_leader() { patroni_members | awk '$2 == "leader" && $3 == "running" {print $1}'; }
patroni_leader_is() { [[ $(patroni_leader) == "$1" ]]; }
# replicas_streaming N: the leader streams WAL over TLS to at least N replicas.
replicas_streaming() {
  local leader n
  leader=$(patroni_leader) && [[ -n $leader ]] || return 1
  n=$(sql "$leader" postgres -At -c "select count(*) from pg_stat_replication r join pg_stat_ssl s using (pid)
    where r.state = 'streaming' and s.ssl" 2>/dev/null) || return 1
  ((n >= $1))
}

# tier_within_pool: no web host holds more sessions on the database hosts
# than its PgBouncer's pool (sessions left by a client host that vanished
# behind a partition count until TCP keepalive ends them).
tier_within_pool() {
  local h w counts=() n
  for h in "${db_hosts[@]}"; do
    counts+=("$(sql "$h" postgres -At -c "select string_agg(client_addr || '=' || n, ' ') from (select client_addr, count(*) n
      from pg_stat_activity where usename = 'dalmorin' group by client_addr) c" 2>/dev/null)") || return 1
  done
  for w in "${web_hosts[@]}"; do
    n=$(printf '%s\n' "${counts[@]}" | tr ' ' '\n' | awk -F= -v a="${addr[$w]}" '$1 == a {n += $2} END {print n + 0}')
    ((n <= pool_size)) || return 1
  done
}

# Stops every PostgreSQL at once at the end: the data is thrown away.
multi_stop_databases() {
  local pidfile
  for pidfile in "$run"/db*/data/postmaster.pid; do
    [[ -f $pidfile ]] && kill -QUIT "$(head -n 1 "$pidfile")" 2>/dev/null
  done
  return 0
}
cleanup_add multi_stop_databases

# write_article TITLE: a new article of now, written as the importing system
# writes: through the write address, over TLS that verifies the database tier.
write_article() {
  PGPASSWORD="$imp_pw" PGCONNECT_TIMEOUT=5 on client psql -X -q -v ON_ERROR_STOP=1 -v title="$1" \
    "host=db.$domain port=5432 dbname=dalmorinweb user=importer sslmode=verify-full sslrootcert=$ca_cert" <<'SQL'
insert into articles (title, content, slug, original_url, source_id, created_at)
values (:'title', 'Vijest upisana kroz adresu za pisanje.', 'nova-vijest', 'https://www.klix.ba/vijesti/nova', 1, now());
SQL
}
