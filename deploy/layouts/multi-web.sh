# The web hosts of the multi-host layout: HAProxy to the database tier,
# PgBouncer in front of it, the site, and nginx with its micro-cache in front
# of the site, each with the shipped file.

multi_web_hosts() {
  local h
  site_secret=$(sql "$(patroni_leader)" postgres -At -c "select rolpassword from pg_authid where rolname = 'dalmorin'")
  [[ $site_secret == SCRAM-SHA-256\$* ]] || die "the site's role has no SCRAM secret"
  site_dropins=("$deploy/web/dalmorinweb.service.d/pooler.conf")
  pool_size=$(awk -F' *= *' '$1 == "default_pool_size" {print $2}' "$deploy/web/pgbouncer.ini")
  for h in "${web_hosts[@]}"; do
    mkdir -p "$run/$h/tmp" "$run/$h/cache"
    cert_install "$h" "$run/$h/tls" root
    web_host_start "$h"
  done
  for h in "${web_hosts[@]}"; do
    wait_for 30 site_answers "$h" || die "the site on $h does not answer"
  done
  say "web1 and web2: nginx over TLS with the micro-cache, the site, PgBouncer over TLS (verify-full) through HAProxy to the replicas"
}

# web_host_start HOST: every daemon of a web host, as at boot.
web_host_start() {
  web_db_haproxy "$1"
  web_pgbouncer "$1" "$site_secret"
  web_nginx "$1"
  site_start "$1"
}
# web_host_down HOST: every daemon of the host killed.
web_host_down() {
  local d
  host_kill "$1"
  for d in haproxy pgbouncer-daemon nginx site; do daemon_signal "$1" "$d" KILL; done
}

web_db_haproxy() {
  local h=$1 d=$run/$1
  mkdir -p "$d/haproxy-chroot"
  cat "$d/tls/$h.crt" "$d/tls/$h.key" >"$d/tls/web.pem"
  chmod 600 "$d/tls/web.pem"
  render "$deploy/web/haproxy.cfg" "$d/haproxy.cfg" "log /dev/log=log stdout format raw" \
    "/var/lib/haproxy=$d/haproxy-chroot" "/run/haproxy/admin.sock=$d/haproxy.sock" \
    "/etc/haproxy/certs=$d/tls"
  on "$h" haproxy -c -q -f "$d/haproxy.cfg" || die "haproxy on $h rejects its configuration"
  daemon_start "$h" haproxy haproxy -db -f "$d/haproxy.cfg" ${haproxy_more[$h]:-}
}
# read_servers HOST: how many database hosts HOST's HAProxy sends reads to.
read_servers() {
  on "$1" curl -fsS --max-time 2 "http://127.0.0.1:8405/stats;csv" 2>/dev/null |
    awk -F, '$1 == "replicas" && $2 ~ /^db/ && $18 == "UP" {n++} END {print n + 0}'
}
# db_server_state HOST BACKEND SERVER: UP, DOWN, ... of one database host in HOST's HAProxy.
db_server_state() {
  on "$1" curl -fsS --max-time 2 "http://127.0.0.1:8405/stats;csv" 2>/dev/null |
    awk -F, -v b="$2" -v s="$3" '$1 == b && $2 == s {print $18}'
}

web_pgbouncer() {
  local h=$1 secret=$2 d=$run/$1
  (umask 077 && printf '"dalmorin" "%s"\n' "$secret" >"$d/userlist.txt")
  render "$deploy/web/pgbouncer.ini" "$d/pgbouncer.ini" "/etc/pgbouncer/userlist.txt=$d/userlist.txt" \
    "/etc/pgbouncer/ca.crt=$d/tls/ca.crt" \
    "/var/log/postgresql/pgbouncer.log=$d/pgbouncer.log" "/run/postgresql/pgbouncer.pid=$d/pgbouncer.pid"
  chown postgres: "$d" "$d/userlist.txt" "$d/pgbouncer.ini"
  daemon_start "$h" pgbouncer-daemon pgbouncer -u postgres "$d/pgbouncer.ini"
}

# web_nginx HOST [cached|uncached]: nginx with the shipped site file; the
# uncached variant turns the micro-cache off, for measuring what it gives.
web_nginx() {
  local h=$1 variant=${2:-cached} d=$run/$1 pairs=()
  [[ $variant == uncached ]] && pairs+=("proxy_cache dalmorinweb;=proxy_cache off;")
  render "$deploy/nginx/micro-cache-http.conf" "$d/micro-cache-http.conf" "/var/cache/nginx/dalmorinweb=$d/cache"
  render "$deploy/nginx/micro-cache.conf" "$d/micro-cache.conf" "${pairs[@]}"
  render "$deploy/web/nginx-site.conf" "$d/site.conf" "listen 10.13.0.21:443=listen ${addr[$h]}:443" \
    "snippets/dalmorinweb-micro-cache-http.conf=$d/micro-cache-http.conf" \
    "snippets/dalmorinweb-micro-cache.conf=$d/micro-cache.conf" \
    "/var/log/nginx/dalmorinweb.access.log=$d/access.log" \
    "/etc/nginx/tls/web.crt=$d/tls/$h.crt" "/etc/nginx/tls/web.key=$d/tls/$h.key" \
    "/etc/nginx/tls/ca.crt=$d/tls/ca.crt"
  chown -R www-data: "$d/cache"
  # The frame that Debian's /etc/nginx/nginx.conf gives the site file.
  cat >"$d/nginx.conf" <<CONF
user www-data;
worker_processes auto;
daemon off;
pid $d/nginx.pid;
error_log $d/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $d/tmp/body;
    proxy_temp_path $d/tmp/proxy;
    fastcgi_temp_path $d/tmp/fastcgi;
    uwsgi_temp_path $d/tmp/uwsgi;
    scgi_temp_path $d/tmp/scgi;
    include $d/site.conf;
    ${nginx_more[$h]:-}
}
CONF
  on "$h" nginx -t -q -c "$d/nginx.conf" -e "$d/nginx-error.log" || die "nginx rejects the configuration of $h"
  if daemon_alive "$h" nginx; then
    kill -HUP "${daemon_pid[$h/nginx]}"
  else
    daemon_start "$h" nginx nginx -c "$d/nginx.conf" -e "$d/nginx-error.log"
  fi
}

# set_cache on|off: every web host's nginx reloaded with the micro-cache on or off.
set_cache() {
  local h variant=cached
  [[ $1 == off ]] && variant=uncached
  for h in "${web_hosts[@]}"; do web_nginx "$h" "$variant"; done
  # The new workers take over from the old ones within a moment.
  sleep 1
}
