# The balancers of the multi-host layout: HAProxy and keepalived on lb1 and
# lb2 with the shipped files, sharing the visitors' address.

multi_balancers() {
  local h
  for h in "${lb_hosts[@]}"; do
    lb_files "$h"
    lb_start "$h"
  done
  wait_for 30 vip_held || die "no balancer took the shared address $vip"
  for h in "${lb_hosts[@]}"; do
    for w in "${web_hosts[@]}"; do
      wait_for 30 state_is_on "$h" "$w" UP || die "$h does not see $w as healthy"
    done
  done
  say "lb1 and lb2: HAProxy (TLS to the web hosts with client certificates), $vip on $(vip_holder) by VRRP"
}

lb_files() {
  local h=$1 d=$run/$1 priority=150
  [[ $h == lb2 ]] && priority=100
  mkdir -p "$d/chroot"
  cert_install "$h" "$d/tls" root
  cat "$ca_dir/site.crt" "$ca_dir/site.key" >"$d/tls/site.pem"
  cat "$d/tls/$h.crt" "$d/tls/$h.key" >"$d/tls/lb.pem"
  chmod 600 "$d/tls/site.pem" "$d/tls/lb.pem"
  render "$deploy/lb/haproxy.cfg" "$d/haproxy.cfg" "log /dev/log=log stdout format raw" \
    "/var/lib/haproxy=$d/chroot" "/run/haproxy/admin.sock=$d/admin.sock" "/etc/haproxy/certs=$d/tls"
  on "$h" haproxy -c -q -f "$d/haproxy.cfg" || die "haproxy on $h rejects its configuration"
  render "$deploy/lb/keepalived.conf" "$d/keepalived.conf" "router_id lb1=router_id $h" \
    "priority 150=priority $priority"
}

lb_start() {
  local h=$1 d=$run/$1
  daemon_start "$h" haproxy haproxy -db -f "$d/haproxy.cfg" ${haproxy_more[$h]:-}
  wait_for 10 lb_haproxy_up "$h" || die "HAProxy on $h does not answer"
  daemon_start "$h" keepalived keepalived --dont-fork --log-console --vrrp --use-file "$d/keepalived.conf" \
    --pid "$d/keepalived.pid" --vrrp_pid "$d/keepalived-vrrp.pid" --checkers_pid "$d/keepalived-checkers.pid"
}
lb_haproxy_up() { on "$1" curl -fsS -o /dev/null --max-time 1 http://127.0.0.1:8404/health 2>/dev/null; }

# vip_holder: the balancer whose eth0 is up and holds the shared address
# (several, or none).
vip_holder() {
  local h held=()
  for h in "${lb_hosts[@]}"; do
    ip -n "$prefix-$h" link show dev eth0 2>/dev/null | grep -q 'state UP' || continue
    ip -n "$prefix-$h" -4 addr show dev eth0 2>/dev/null | grep -q "inet $vip/" && held+=("$h")
  done
  echo "${held[*]:-none}"
}
vip_on() { [[ $(vip_holder) == "$1" ]]; }
vip_held() { [[ $(vip_holder) == lb? ]]; }

# host_state_on LB HOST: the balancer's view of one web host: UP, DOWN, MAINT,
# or a transition such as "UP 1/2".
host_state_on() {
  on "$1" curl -fsS --max-time 2 "http://127.0.0.1:8404/stats;csv" 2>/dev/null |
    awk -F, -v s="$2" '$1 == "site" && $2 == s {print $18}'
}
host_state() { host_state_on "$@"; }
state_is_on() { [[ $(host_state_on "$1" "$2") == "$3" ]]; }
# state_is HOST STATE: every running balancer sees HOST so.
state_is() {
  local lb
  for lb in "${lb_hosts[@]}"; do
    daemon_alive "$lb" haproxy || continue
    state_is_on "$lb" "$1" "$2" || return 1
  done
}
# set_state HOST ready|drain|maint: on every running balancer.
set_state() {
  local lb
  for lb in "${lb_hosts[@]}"; do
    daemon_alive "$lb" haproxy || continue
    on "$lb" curl -fsS -o /dev/null --max-time 2 -d "s=$1&action=$2&b=site" http://127.0.0.1:8404/stats
  done
}

# write_servers LB: how many database hosts LB's write address sends to.
write_servers() {
  on "$1" curl -fsS --max-time 2 "http://127.0.0.1:8404/stats;csv" 2>/dev/null |
    awk -F, '$1 == "db_leader" && $2 ~ /^db/ && $18 == "UP" {n++} END {print n + 0}'
}

# lb_down LB: the balancer's host goes away: its link first, then every
# daemon on it. lb_up LB brings it back as a host that was restarted: without
# the shared address, its daemons started anew.
lb_down() {
  net_link "$1" down
  host_kill "$1"
  daemon_signal "$1" haproxy KILL
  daemon_signal "$1" keepalived KILL
}
lb_up() {
  ip -n "$prefix-$1" addr del "$vip/24" dev eth0 2>/dev/null || true
  net_link "$1" up
  lb_start "$1"
}
