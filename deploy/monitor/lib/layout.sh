# The monitoring of a layout check's layout, through the library's hooks:
# a monitoring host (mon) with Prometheus, Alertmanager, the blackbox
# exporter and the alert recorder, and the exporters of deploy/monitor on
# every other host, all with the shipped files. The check then shows that
# every scrape target is up and a quiet stretch raises no alert; that each
# failure a check causes fires its alert and that the alert resolves once
# the layout is whole (with both times); that the probes through the
# virtual address agree with the load client; and that the operator's page
# has every host's row filled, in Chromium. Sourced by deploy/lib/monitor.sh.
#
# What the check changes in the shipped files, besides their paths: the
# target lists are written for the hosts the layout has; Prometheus scrapes
# and evaluates every second instead of every 15 s (the probes and Patroni
# every 2 s instead of 5 s and 30 s), and every duration of the rules ("for:" and the ranges
# in brackets) is divided by 30, so that 1m becomes 2s and an alert that
# looks at the last 5 minutes looks at 10 s; Alertmanager sends at once
# (group_wait 0s, group_interval 1s); the certificate alert looks one hour
# ahead instead of 14 days, as the run's certificates live two days; the
# blackbox exporter trusts the run's CA for the site's certificate; the node
# exporter leaves out systemd, which the hosts here do not run.

mon_dir=$run/mon
mon_addr=10.13.0.50
mon_alerts=$mon_dir/alerts.jsonl
mon_report=$mon_dir/report
declare -A mon_cmd=()

# The failures of the checks (deploy/README.md lists the kinds) and the
# alerts that tell each: one of them must fire. A balancer or web host that
# the check takes down whole is back within seconds, before its HAProxy or
# site has missed enough scrapes; its node exporter, which the monitoring
# starts again only once the layout is whole, tells it then.
declare -A mon_alerts_of=([balancer]="BalancerDown HostDown" [web-site]=SiteDown
  [web-host]="HostDown SiteDown" [replica]=ReplicaDown [partition]="ReplicaDown HostDown"
  [leader]=LeaderChanged [etcd]=EtcdMemberDown [db-outage]=NoLeader)

mon_tier() { echo "${1%%[0-9]*}"; }
# The monitoring watches the multi-host layout; a layout without its hosts
# (the one-host layout) is left alone. mon_on: whether it watches the one up now.
mon_on=
mon_watches() { [[ $1 == multi ]]; }
# The hosts that run exporters: every host but the load's client.
mon_watched() {
  local h
  for h in "${hosts[@]}"; do [[ $h == client ]] || echo "$h"; done
}

# mon_daemon HOST NAME COMMAND...: a daemon of the monitoring, started again
# by mon_revive when a check has taken its host down.
mon_daemon() {
  local h=$1 name=$2
  shift 2
  mon_cmd[$h/$name]=$(printf '%q ' "$@")
  daemon_start "$h" "$name" "$@"
}
mon_revive() {
  local key
  for key in "${!mon_cmd[@]}"; do
    daemon_alive "${key%%/*}" "${key#*/}" && continue
    eval "daemon_start ${key%%/*} ${key#*/} ${mon_cmd[$key]}"
  done
  mon_pgbouncer_user
}

promapi() { PROM_CA=$ca_cert PROM_CERT=$mon_dir/prom/tls/host.crt PROM_KEY=$mon_dir/prom/tls/host.key \
  on mon /usr/bin/python3 "$deploy/monitor/lib/promapi.py" "$@"; }
prom_url=https://$mon_addr:9090
mon_query() { promapi query "$prom_url" "$1"; }

# --- Hook "hosts": the monitoring host, and the extra files of HAProxy and nginx ------
mon_hosts() {
  mon_watches "$1" || return 0
  mon_on=yes
  net_host mon "$mon_addr"
  local h d
  for h in "${hosts[@]}"; do
    d=$run/$h
    case $(mon_tier "$h") in
      lb | web)
        mkdir -p "$d"
        # The host's own certificate and key, which the layout puts there.
        local pem=$d/tls/lb.pem
        [[ $(mon_tier "$h") == web ]] && pem=$d/tls/web.pem
        render "$deploy/monitor/haproxy/metrics.cfg" "$d/haproxy-metrics.cfg" \
          "/etc/haproxy/certs/metrics.pem=$pem" "/etc/haproxy/certs/ca.crt=$d/tls/ca.crt"
        haproxy_more[$h]="-f $d/haproxy-metrics.cfg"
        ;;
    esac
    if [[ $(mon_tier "$h") == web ]]; then
      render "$deploy/monitor/nginx/metrics.conf" "$d/nginx-metrics.conf" \
        "listen 10.13.0.21:9443=listen ${addr[$h]}:9443" "/etc/prometheus/tls/host.crt=$d/tls/$h.crt" \
        "/etc/prometheus/tls/host.key=$d/tls/$h.key" "/etc/prometheus/tls/ca.crt=$d/tls/ca.crt"
      nginx_more[$h]="include $d/nginx-metrics.conf;"
    fi
  done
}
hook_add hosts mon_hosts

# --- Hook "up": exporters everywhere, then the monitoring host ------------------------
mon_up() {
  [[ -n $mon_on ]] || return 0
  local started
  started=$(now)
  mon_certificates
  local h
  while read -r h; do
    # The hosts here have no D-Bus of their own to ask systemd.
    mon_daemon "$h" node-exporter runuser -u prometheus -- prometheus-node-exporter \
      --web.config.file="$run/$h/prom/web-config.yml" --web.listen-address=:9100 --no-collector.systemd
    case $(mon_tier "$h") in
      web) mon_web_exporters "$h" ;;
      db) mon_db_exporter "$h" ;;
    esac
  done < <(mon_watched)
  mon_prometheus
  wait_for 60 mon_targets_up || die "monitoring: of $mon_expected scrape targets, these are not up after 60 s: $(promapi down "$prom_url" | tr '\n' ';') ($(promapi targets "$prom_url" | tr '\n' ';'))"
  local counts
  counts=$(promapi targets "$prom_url")
  say "monitoring: all $(head -n 1 <<<"$counts" | cut -d' ' -f2) scrape targets up after $(ms_between "$started" "$(now)") ms" \
    "($(tail -n +2 <<<"$counts" | awk '{printf "%s%s %s", sep, $1, $3; sep = ", "}'))"
  mon_started=$(now)
  mon_quiet
}
hook_add up mon_up

# Each watched host's exporter certificate is its own (the layout's); the
# monitoring host gets one too. They go where the shipped files expect them.
mon_certificates() {
  cert_issue mon "DNS:mon.$domain" "IP:$mon_addr"
  local h d
  while read -r h; do
    d=$run/$h/prom
    mkdir -p "$d/tls"
    install -o prometheus -m 0644 "$ca_cert" "$d/tls/ca.crt"
    install -o prometheus -m 0644 "$ca_dir/$h.crt" "$d/tls/host.crt"
    install -o prometheus -m 0600 "$ca_dir/$h.key" "$d/tls/host.key"
    render "$deploy/monitor/web-config.yml" "$d/web-config.yml" "/etc/prometheus/tls/=$d/tls/"
  done < <(mon_watched)
}

mon_web_exporters() {
  local h=$1 d=$run/$1
  mon_daemon "$h" nginx-exporter runuser -u prometheus -- prometheus-nginx-exporter \
    -nginx.scrape-uri=http://127.0.0.1:8089/stub_status -web.listen-address=127.0.0.1:9113
  mon_daemon "$h" mtail runuser -u mtail -- mtail --progs "$deploy/monitor/mtail" --logtostderr \
    --address 127.0.0.1 --port 3903 --logs "$d/access.log" --emit_prog_label=false
  # PgBouncer's stats user: its password for the exporter, its SCRAM secret for PgBouncer.
  local pw
  pw=$(random_word)
  (umask 077 && printf '127.0.0.1:5432:pgbouncer:pgbouncer_exporter:%s\n' "$pw" >"$d/prom/pgpass")
  printf '%s' "$pw" | "$deploy/monitor/pgbouncer-exporter/scram-secret" pgbouncer_exporter >"$d/prom/userlist-line"
  chown postgres: "$d/prom/pgpass"
  mon_pgbouncer_user
  cp "$deploy/monitor/pgbouncer-exporter/prometheus-pgbouncer-exporter.conf" "$d/prom/pgbouncer-exporter.conf"
  mon_daemon "$h" pgbouncer-exporter runuser -u postgres -- env PGPASSFILE="$d/prom/pgpass" \
    CONFIG="$d/prom/pgbouncer-exporter.conf" /usr/bin/python3 "$deploy/monitor/pgbouncer-exporter/pgbouncer-exporter"
}

# The stats user in each web host's auth file, where a restart of the host
# may have written the file anew; PgBouncer rereads it on SIGHUP.
mon_pgbouncer_user() {
  local h d
  for h in "${web_hosts[@]}"; do
    d=$run/$h
    [[ -f $d/prom/userlist-line ]] || continue
    grep -qF '"pgbouncer_exporter"' "$d/userlist.txt" && continue
    cat "$d/prom/userlist-line" >>"$d/userlist.txt"
    daemon_alive "$h" pgbouncer-daemon && kill -HUP "${daemon_pid[$h/pgbouncer-daemon]}"
  done
}

# PostgreSQL's exporter logs in over the socket as the role prometheus (peer).
mon_db_exporter() {
  local h=$1 d=$run/$1
  if [[ -z ${mon_role_made:-} ]]; then
    sql "$(patroni_leader)" postgres -c "create role prometheus login in role pg_monitor" >/dev/null
    mon_role_made=yes
  fi
  mon_daemon "$h" postgres-exporter runuser -u prometheus -- env \
    DATA_SOURCE_NAME="host=$d/socket user=prometheus dbname=postgres sslmode=disable" \
    prometheus-postgres-exporter --web.config.file="$d/prom/web-config.yml" --web.listen-address=:9187
}

# The target lists for the hosts this layout has, as targets/*.yml lists them.
mon_targets() {
  local t=$mon_dir/prometheus/targets h tier
  mkdir -p "$t"
  : >"$t/node.yml" && : >"$t/haproxy.yml" && : >"$t/web.yml" && : >"$t/postgres.yml"
  : >"$t/patroni.yml" && : >"$t/etcd.yml" && : >"$t/tls.yml"
  entry() { printf -- '- targets: ["%s:%s"]\n  labels: {host: %s, tier: %s}\n' "${addr[$1]}" "$2" "$1" "$(mon_tier "$1")"; }
  while read -r h; do
    tier=$(mon_tier "$h")
    entry "$h" 9100 >>"$t/node.yml"
    entry "$h" 9100 >>"$t/tls.yml"
    case $tier in
      lb) entry "$h" 9101 >>"$t/haproxy.yml" ;;
      web) entry "$h" 9101 >>"$t/haproxy.yml" && entry "$h" 9443 >>"$t/web.yml" && entry "$h" 443 >>"$t/tls.yml" ;;
      db) entry "$h" 9187 >>"$t/postgres.yml" && entry "$h" 8008 >>"$t/patroni.yml" && entry "$h" 8008 >>"$t/tls.yml" ;;
      etcd) entry "$h" 2379 >>"$t/etcd.yml" && entry "$h" 2379 >>"$t/tls.yml" ;;
    esac
  done < <(mon_watched)
  printf -- '- targets: ["%s:9090"]\n  labels: {host: mon, tier: mon}\n' "$mon_addr" >"$t/prometheus.yml"
  printf -- '- targets: ["https://%s/"]\n  labels: {page: home}\n- targets: ["https://%s/%s"]\n  labels: {page: article}\n' \
    "$site_name" "$site_name" "$(mon_article)" >"$t/pages.yml"
  # Every target of these lists (three jobs read web.yml), and Alertmanager's.
  mon_expected=$(($(cat "$t"/*.yml | grep -c '^- targets:') + 2 * $(grep -c '^- targets:' "$t/web.yml") + 1))
}
# The newest article of today, which the home page shows.
mon_article() {
  sql "$(patroni_leader)" dalmorinweb -At -c "select id || '/' || slug from articles
    where created_at >= date_trunc('day', now()) and length(content) > 10 order by id desc limit 1"
}

mon_prometheus() {
  local p=$mon_dir/prometheus
  mkdir -p "$p/rules" "$p/data" "$p/consoles"
  local to_run="/etc/prometheus/=$p/" tls="/etc/prometheus/tls/=$mon_dir/prom/tls/"
  render "$deploy/monitor/prometheus.yml" "$p/prometheus.yml" "$tls" "$to_run" \
    "scrape_interval: 15s=scrape_interval: 1s" "scrape_timeout: 10s=scrape_timeout: 900ms" \
    "evaluation_interval: 15s=evaluation_interval: 1s" "scrape_interval: 5s=scrape_interval: 2s" \
    "scrape_timeout: 4s=scrape_timeout: 2s" "scrape_interval: 1m=scrape_interval: 5s" \
    "scrape_interval: 30s=scrape_interval: 2s"
  mon_targets
  /usr/bin/python3 "$deploy/monitor/lib/promapi.py" scale "$deploy/monitor/rules/dalmorinweb.rules.yml" \
    "$p/rules/unscaled.yml" --for 30 --range 30
  sed 's/< 14 \* 86400/< 1 * 3600/' "$p/rules/unscaled.yml" >"$p/rules/dalmorinweb.rules.yml"
  rm "$p/rules/unscaled.yml"
  render "$deploy/monitor/web-config.yml" "$p/web-config.yml" "$tls"
  render "$deploy/monitor/blackbox.yml" "$p/blackbox.yml" "$tls"
  render "$deploy/monitor/alertmanager.yml" "$p/alertmanager.yml" "group_wait: 10s=group_wait: 0s" \
    "group_interval: 1m=group_interval: 1s"
  cp "$deploy/monitor/consoles/dalmorinweb.html" "$p/consoles/"
  on mon promtool check config "$p/prometheus.yml" >"$mon_dir/promtool.log" 2>&1 ||
    die "monitoring: promtool rejects the run's prometheus.yml: $(tail -n 3 "$mon_dir/promtool.log")"
  chown -R prometheus: "$p"
  touch "$mon_alerts" && chown prometheus: "$mon_alerts"
  net_hosts_file mon "$vip $site_name"
  mon_daemon mon alert-recorder runuser -u prometheus -- "$deploy/monitor/recorder/alert-recorder" \
    --listen 127.0.0.1:9095 --out "$mon_alerts"
  mon_daemon mon alertmanager runuser -u prometheus -- prometheus-alertmanager \
    --config.file="$p/alertmanager.yml" --storage.path="$p/data-am" --web.listen-address=127.0.0.1:9093 \
    --cluster.listen-address=
  mon_daemon mon blackbox runuser -u prometheus -- env SSL_CERT_FILE="$ca_cert" prometheus-blackbox-exporter \
    --config.file="$p/blackbox.yml" --web.listen-address=127.0.0.1:9115
  mon_daemon mon prometheus runuser -u prometheus -- prometheus --config.file="$p/prometheus.yml" \
    --web.config.file="$p/web-config.yml" --web.listen-address="$mon_addr:9090" \
    --storage.tsdb.path="$p/data" --web.console.templates="$p/consoles" \
    --web.console.libraries=/etc/prometheus/console_libraries
}
mon_targets_up() {
  local counts
  counts=$(promapi targets "$prom_url" 2>/dev/null | head -n 1)
  [[ $counts == "$mon_expected $mon_expected" ]]
}

# A quiet stretch of the whole layout under a light load: no alert may fire,
# nor wait to.
mon_quiet_seconds=15
mon_quiet() {
  local from
  from=$(now)
  load_start mon-quiet 4
  sleep "$mon_quiet_seconds"
  load_stop mon-quiet
  local fired pending
  fired=$(promapi since "$mon_alerts" "$from")
  pending=$(promapi alerts "$prom_url" | tr '\n' ';')
  [[ -z $fired && -z $pending ]] || die "monitoring: a quiet run raised alerts: fired: ${fired:-none}; pending or firing now: ${pending:-none}"
  say "monitoring: a quiet run of ${mon_quiet_seconds} s under load ($(figure "$(load_figures mon-quiet)" requests) requests) raised no alert"
}

# --- Hook "event": the failure's alert fired, and resolved once the layout was whole ---
# The monitoring's own daemons on a host that went down come back first, as
# systemd brings them back with the host. Then: the alert the failure must
# fire has fired since the event, and every alert has resolved.
mon_event() {
  [[ -n $mon_on ]] || return 0
  local kind=$1 at=$2 whole=$3 check=$4 names=${mon_alerts_of[$1]:-}
  mon_revive
  local alert= fired=0 resolved=0 labels=- line
  if [[ -n $names ]]; then
    wait_for 60 mon_fired "$at" $names >/dev/null ||
      die "monitoring: $kind: none of $names fired within 60 s of the layout being whole (fired: $(promapi since "$mon_alerts" "$at"))"
    alert=$(mon_fired "$at" $names)
    wait_for 120 mon_resolved "$alert" "$at" ||
      die "monitoring: $kind: $alert did not resolve within 120 s of the layout being whole"
    read -r fired resolved labels <<<"$(promapi first "$mon_alerts" "$alert" "$at")"
  fi
  wait_for 120 mon_none_firing || die "monitoring: $kind: alerts still firing 120 s after the layout was whole: $(promapi alerts "$prom_url" | tr '\n' ';')"
  local others
  others=$(promapi since "$mon_alerts" "$at")
  if [[ -n $alert ]]; then
    [[ $labels == - ]] && labels= || labels="{$labels}"
    line="$kind ($check): $alert$labels fired $(ms_between "$at" "$fired") ms after the event, resolved $(ms_between "$whole" "$resolved") ms after the layout was whole; all that fired: $others"
  else
    line="$kind ($check): no alert is due; fired: ${others:-none}"
  fi
  echo "$line" >>"$mon_report"
  say "monitoring: $line"
}
hook_add event mon_event
# mon_fired SINCE NAME...: prints the first of NAME... that has fired since SINCE; fails when none has.
mon_fired() {
  local since=$1 name
  shift
  for name in "$@"; do
    if [[ $(promapi first "$mon_alerts" "$name" "$since" | cut -d' ' -f1) != 0 ]]; then
      echo "$name"
      return 0
    fi
  done
  return 1
}
mon_resolved() { [[ $(promapi first "$mon_alerts" "$1" "$2" | cut -d' ' -f2) != 0 ]]; }
mon_none_firing() { [[ -z $(promapi alerts "$prom_url" | grep -v ' pending$' || true) ]]; }

# --- Hook "down": the whole run's figures, and the operator's page -------------------
mon_down() {
  [[ -n $mon_on ]] || return 0
  mon_revive
  wait_for 60 mon_targets_up || die "monitoring: scrape targets down at the end: $(promapi down "$prom_url" | tr '\n' ';')"
  mon_probes
  mon_operator_page
  say "monitoring: its own daemons used $(mon_cpu) CPU seconds over the $(awk -v a="$mon_started" -v b="$(now)" 'BEGIN { printf "%d", b - a }') s of the run"
  [[ -f $mon_report ]] && say "monitoring: per failure:" && sed 's/^/  /' "$mon_report"
  mon_on=
}
hook_add down mon_down

# CPU seconds of the monitoring's daemons on every host: those run as the
# users prometheus and mtail, and PgBouncer's exporter (Python, as postgres).
mon_cpu() {
  local h pids=()
  for h in "${hosts[@]}"; do mapfile -t -O "${#pids[@]}" pids < <(ip netns pids "$prefix-$h"); done
  ps -o uid=,comm=,cputimes= -p "$(join_by , "${pids[@]}")" |
    awk -v p="$(id -u prometheus)" -v m="$(id -u mtail)" -v pg="$(id -u postgres)" '
      $1 == p || $1 == m || ($1 == pg && $2 ~ /^python/) { s += $3; by[$2] += $3 }
      END { printf "%d (", s; for (c in by) { printf "%s%s %d", sep, c, by[c]; sep = ", " } printf ")" }'
}

# The probes of both pages through the shared address beside the load
# client's own figures: the share that succeeded and the 99th percentile.
# The client runs only during the checks' loads (the throughput runs use
# wrk, which keeps no records), so the two are held together over the
# probes taken while it ran. The shares agree when they differ by at most
# mon_margin_points. The percentiles are held together outside the
# failures' stretches (event to whole again), where the two meet a failure
# differently: the client's kept connections are reset at once, while a
# probe that opens its connection as the address moves waits a SYN
# retransmission (1 s). They agree when they differ by at most
# mon_margin_ms, the cost on a busy machine of the new connection and TLS
# session every probe opens where the client keeps its connections. The
# shares must agree; the percentiles are times, which a loaded machine can
# push apart without any fault, so they are reported against their margin.
mon_margin_points=2
mon_margin_ms=250
mon_probes() {
  local f
  f=$(promapi compare "$prom_url" "$mon_started" "$events_file" "$run"/load/*.tsv)
  local verdict
  verdict=$(awk -v wo="$(figure "$f" window_ok)" -v wp="$(figure "$f" steady_probe_p99_ms)" \
    -v lo="$(figure "$f" load_ok)" -v lp="$(figure "$f" steady_load_p99_ms)" \
    -v mpt="$mon_margin_points" -v mms="$mon_margin_ms" 'BEGIN {
      d = (wo - lo) * 100; if (d < 0) d = -d
      e = wp - lp; if (e < 0) e = -e
      printf "%s %.2f %.1f %s", (d <= mpt) ? "agree" : "DISAGREE", d, e, (e <= mms) ? "within" : "BEYOND" }')
  pct() { awk -v v="$1" 'BEGIN { printf "%.2f%%", v * 100 }'; }
  say "monitoring: probes of both pages through $vip every 2 s over the whole run: $(figure "$f" probes)," \
    "$(pct "$(figure "$f" probe_ok)") succeeded, p99 $(figure "$f" probe_p99_ms) ms;" \
    "the $(figure "$f" window_probes) probes while the load client ran: $(pct "$(figure "$f" window_ok)"), p99 $(figure "$f" window_p99_ms) ms" \
    "($(figure "$f" steady_probe_p99_ms) ms outside the failures);" \
    "the load client: $(figure "$f" requests) requests, $(pct "$(figure "$f" load_ok)") succeeded, p99 $(figure "$f" load_p99_ms) ms" \
    "($(figure "$f" steady_load_p99_ms) ms outside the failures);" \
    "their shares ${verdict%% *} ($(cut -d' ' -f2 <<<"$verdict") points apart, margin $mon_margin_points);" \
    "p99 outside the failures $(cut -d' ' -f3 <<<"$verdict") ms apart, $(cut -d' ' -f4 <<<"$verdict") the margin of $mon_margin_ms ms"
  [[ $verdict == agree* ]] || die "monitoring: the probes' and the load client's shares of success disagree beyond the margin"
}

# The operator's page in headless Chromium, from the monitoring host: every
# host's row is there and no cell of it lacks its figure.
mon_operator_page() {
  local expected
  expected=$(mon_watched | tr '\n' ',')
  mkdir -p "$out_dir"
  on mon env BROWSER_MODULES="$root/tests/browser" PAGE_URL="$prom_url/consoles/dalmorinweb.html" \
    PAGE_HOSTS="${expected%,}" PAGE_CERT="$mon_dir/prom/tls/host.crt" PAGE_KEY="$mon_dir/prom/tls/host.key" \
    PAGE_CA="$ca_cert" PAGE_SHOT="$out_dir/operator-page.png" \
    node "$deploy/monitor/lib/operator-page.mjs" >"$mon_dir/page.log" 2>&1 ||
    die "monitoring: the operator's page: $(tail -n 5 "$mon_dir/page.log")"
  say "monitoring: $(tail -n 1 "$mon_dir/page.log")"
}
