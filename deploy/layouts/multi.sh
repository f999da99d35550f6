# The multi-host layout of deploy/, built with its shipped files: two
# balancers (lb1, lb2) sharing the visitors' address by keepalived, two web
# hosts (web1, web2: nginx with its micro-cache, the site, PgBouncer and
# HAProxy to the databases), three database hosts under Patroni (db1-db3),
# three etcd members (etcd1-etcd3) and a client host. Every hop between
# hosts is TLS with certificates of the run's CA. layout_multi_up builds it;
# the pieces are in multi-*.sh beside this file.

site_name=news.example
domain=dalmorin.internal
vip=10.13.0.10
lb_hosts=(lb1 lb2)
web_hosts=(web1 web2)
db_hosts=(db1 db2 db3)
etcd_hosts=(etcd1 etcd2 etcd3)

layout_multi_up() {
  net_host lb1 10.13.0.11
  net_host lb2 10.13.0.12
  net_host web1 10.13.0.21
  net_host web2 10.13.0.22
  net_host db1 10.13.0.31
  net_host db2 10.13.0.32
  net_host db3 10.13.0.33
  net_host etcd1 10.13.0.41
  net_host etcd2 10.13.0.42
  net_host etcd3 10.13.0.43
  net_host client 10.13.0.100
  hook_run hosts multi
  multi_names
  pin_sites "${web_hosts[@]}"
  multi_certificates
  pg_passwords
  imp_pw=$(random_word)
  multi_etcd
  multi_databases
  multi_web_hosts
  multi_balancers
  load_connect=$vip:443
  load_ca=$ca_cert
  site_paths=$(sql "$(patroni_leader)" dalmorinweb -At -c "select string_agg(p, ',') from (select '/' as p union all
    (select '/' || id || '/' || slug from articles where created_at >= date_trunc('day', now())
       and length(content) > 10 order by id desc limit 20)) as paths")
  wait_for 30 layout_whole || die "the layout is not whole after it was built: $(layout_state)"
  say "layout up: $(layout_state) ($ncpu CPUs; $pinning)"
  hook_run up multi
}

# Every host knows the others by name; a web host knows the database tier
# as its own loopback (deploy/web/hosts), the client knows the site and the
# write address as the shared address.
multi_names() {
  local lines=() h
  for h in "${hosts[@]}"; do lines+=("${addr[$h]} $h.$domain"); done
  for h in "${hosts[@]}"; do
    case $h in
      web*) net_hosts_file "$h" "${lines[@]}" "$(grep -v '^#' "$deploy/web/hosts")" ;;
      client) net_hosts_file "$h" "${lines[@]}" "$vip $site_name db.$domain" ;;
      *) net_hosts_file "$h" "${lines[@]}" ;;
    esac
  done
}

# The site's certificate for the visitors, and one per host for the hops
# between hosts (the database hosts' also name the database tier).
multi_certificates() {
  ca_make
  cert_issue site "DNS:$site_name"
  local h
  for h in "${lb_hosts[@]}" "${web_hosts[@]}" "${etcd_hosts[@]}"; do
    cert_issue "$h" "DNS:$h.$domain" "IP:${addr[$h]}"
  done
  for h in "${db_hosts[@]}"; do
    cert_issue "$h" "DNS:$h.$domain" "DNS:db.$domain" "IP:${addr[$h]}"
  done
}

# The layout is whole when every daemon of every host is up again: the
# shared address on one balancer, each balancer seeing both web hosts, a
# Patroni leader with two streaming replicas, no more sessions on the
# database hosts from a web host than its pool, three healthy etcd members.
layout_whole() {
  [[ $(vip_holder) == lb? ]] || return 1
  local lb h
  for lb in "${lb_hosts[@]}"; do
    for h in "${web_hosts[@]}"; do [[ $(host_state "$lb" "$h") == UP ]] || return 1; done
  done
  [[ $(patroni_members | awk '$2 == "leader" && $3 == "running" {l++} $2 == "replica" && $3 ~ /^(running|streaming)$/ {r++} END {print l + 0, r + 0}') == "1 2" ]] || return 1
  replicas_streaming 2 || return 1
  for h in "${web_hosts[@]}"; do [[ $(read_servers "$h") == 2 ]] || return 1; done
  for lb in "${lb_hosts[@]}"; do [[ $(write_servers "$lb") == 1 ]] || return 1; done
  tier_within_pool || return 1
  etcd_healthy 3
}
layout_state() {
  local h
  printf 'address on %s; ' "$(vip_holder)"
  for h in "${lb_hosts[@]}"; do printf '%s sees web1 %s, web2 %s; ' "$h" "$(host_state "$h" web1)" "$(host_state "$h" web2)"; done
  printf 'patroni: %s; ' "$(patroni_members | tr '\n' ',')"
  printf 'etcd healthy: %s' "$(etcd_healthy_count)"
}

# whole_again SECONDS: waits until the layout is whole; prints the moment.
whole_again() {
  wait_for "$1" layout_whole || die "the layout is not whole again after $1 s: $(layout_state)"
  now
}

# failure_begin LOAD: the steady load, a moment for it to settle, then
# failure_at, the moment of the event. failure_end LOAD KIND SECONDS TEXT:
# waits until the layout is whole again (failure_whole; at most SECONDS),
# lets the load run a second more, stops it and reports the event, failing
# the check if any request failed.
failure_begin() {
  steady_load "$1"
  sleep 1.5
  failure_at=$(now)
}
failure_end() {
  failure_whole=$(whole_again "$3")
  sleep 1
  load_stop "$1"
  event_report "$2" "$failure_at" "$failure_whole" "$1" "$4"
  ((ev_failed == 0)) || die "$ev_failed requests failed ($ev_figures)"
}

# write_and_see TEXT: an article written through the write address (tried
# until the address takes it, at most 30 s), then the home page read until
# it shows it; sets written_at and seen_at.
write_and_see() {
  local title
  title="$1 $$ $(random_word | head -c 8)"
  wait_for 30 write_article "$title" 2>/dev/null || die "the write address takes no article within 30 s"
  written_at=$(now)
  wait_for 10 home_shows "$title" || die "the article written through the write address is not on the home page after 10 s"
  seen_at=$(now)
}

# steady_load NAME: the checks' steady load, 16 connections through the
# shared address over HTTPS, on the home page and every article of today.
steady_load() { load_start "$1" 16 "$site_paths"; }

# curl on the client host, to the site by name, trusting this run's CA.
client_curl() {
  on client curl -sS --max-time 10 --cacert "$ca_cert" "$@"
}
