# Hosts as network namespaces on one bridge, and faults of their links:
# a host cut off by nftables, a link slowed by vde2's wirefilter. See
# deploy/README.md.

# addr[HOST]: the host's address on the bridge; hosts: every host, in order of
# creation; the bridge itself sits in the namespace "$prefix-switch".
declare -A addr=()
hosts=()
net_subnet=24
switch_made=

# on HOST COMMAND...: runs COMMAND inside the host.
on() {
  local host=$1
  shift
  ip netns exec "$prefix-$host" "$@"
}
ns_of() { echo "$prefix-$1"; }

net_switch() {
  [[ -n $switch_made ]] && return 0
  ip netns add "$prefix-switch"
  ip -n "$prefix-switch" link set lo up
  ip -n "$prefix-switch" link add br0 type bridge
  ip -n "$prefix-switch" link set br0 up
  switch_made=yes
}

# net_host HOST ADDRESS: a new host with its eth0 on the bridge at ADDRESS.
net_host() {
  local h=$1 a=$2
  net_switch
  ip netns add "$prefix-$h"
  hosts+=("$h")
  addr[$h]=$a
  ip -n "$prefix-switch" link add "$h" type veth peer name eth0 netns "$prefix-$h"
  ip -n "$prefix-switch" link set "$h" master br0 up
  ip -n "$prefix-$h" link set lo up
  ip -n "$prefix-$h" addr add "$a/$net_subnet" dev eth0
  ip -n "$prefix-$h" link set eth0 up
}

# net_hosts_file HOST LINE...: the host's /etc/hosts (ip netns exec puts it
# in place for every command run "on" the host), localhost for both loopback
# addresses first, then LINE... ("ADDRESS NAME...").
net_hosts_file() {
  local h=$1
  shift
  mkdir -p "/etc/netns/$prefix-$h"
  {
    printf '127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n'
    printf '%s\n' "$@"
  } >"/etc/netns/$prefix-$h/hosts"
}

# net_link HOST up|down: the host's own end of its link.
net_link() { ip -n "$prefix-$1" link set eth0 "$2"; }

# net_cut HOST PEER...: the host drops every packet to and from each PEER's
# address (both ways, established connections included); net_heal HOST
# undoes it.
net_cut() {
  local h=$1 p set=
  shift
  for p in "$@"; do set+="${set:+, }${addr[$p]}"; done
  on "$h" nft -f - <<NFT
table inet layout_cut {
  chain input { type filter hook input priority -10; ip saddr { $set } drop; }
  chain output { type filter hook output priority -10; ip daddr { $set } drop; }
}
NFT
}
net_heal() { on "$1" nft delete table inet layout_cut 2>/dev/null || true; }

# net_slow HOST DELAY_MS JITTER_MS: the host's link passes through vde2's
# wirefilter, which delays both directions (this kernel has no netem). The
# host's veth moves from br0 to a bridge of its own with tap A; tap B joins
# br0; wirefilter joins a vde_switch on A to B. net_fast HOST undoes it.
net_slow() {
  local h=$1 delay=$2 jitter=$3 d=$run/slow-$1
  local sw=$prefix-switch
  mkdir -p "$d"
  ip -n "$sw" tuntap add mode tap "sa$h"
  ip -n "$sw" tuntap add mode tap "sb$h"
  ip -n "$sw" link add "bs$h" type bridge
  ip -n "$sw" link set "$h" master "bs$h"
  ip -n "$sw" link set "sa$h" master "bs$h"
  ip -n "$sw" link set "sb$h" master br0
  ip -n "$sw" link set "bs$h" up
  ip -n "$sw" link set "sa$h" up
  ip -n "$sw" link set "sb$h" up
  ip netns exec "$sw" vde_switch --daemon --hub --tap "sa$h" --sock "$d/vde" \
    --pidfile "$d/vde.pid" </dev/null >"$d/vde_switch.log" 2>&1
  wait_for 5 test -S "$d/vde/ctl" || die "vde_switch for $h did not start"
  ip netns exec "$sw" setsid -f sh -c "sleep infinity | exec wirefilter -v '$d/vde:tap://sb$h' -d $delay+$jitter" \
    </dev/null >"$d/wirefilter.log" 2>&1
}
net_fast() {
  local h=$1 d=$run/slow-$1 sw=$prefix-switch p
  ip -n "$sw" link set "$h" master br0
  for p in $(ip netns pids "$sw"); do
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF "$d/" && kill "$p" 2>/dev/null
  done
  ip -n "$sw" link del "bs$h" 2>/dev/null
  ip -n "$sw" link del "sa$h" 2>/dev/null
  ip -n "$sw" link del "sb$h" 2>/dev/null
  return 0
}

# The shipped files with their system paths moved into this run's folder;
# any system path left over stops the run before a daemon could touch it.
#   render FROM TO 'OLD=NEW'...
render() {
  local from=$1 to=$2
  shift 2
  # sed needs a script even when no pairs are given.
  local args=(-e "") pair
  for pair in "$@"; do args+=(-e "s|${pair%%=*}|${pair#*=}|g"); done
  sed "${args[@]}" "$from" >"$to"
  if grep -nE '(^|[^[:alnum:]_.])/(etc|run|var)/' "$to" | grep -v '^[0-9]*:[[:space:]]*[#;]' >&2; then
    die "$to still names a system path"
  fi
}

# Stops every process in this run's namespaces, then removes them and their
# /etc/netns folders.
net_remove_all() {
  local names=() h n pids round
  for h in "${hosts[@]}" switch; do
    [[ -e /run/netns/$prefix-$h ]] && names+=("$prefix-$h")
  done
  for round in TERM wait wait wait wait wait wait wait wait wait wait KILL; do
    pids=()
    for n in "${names[@]}"; do mapfile -t -O "${#pids[@]}" pids < <(ip netns pids "$n" 2>/dev/null); done
    [[ ${#pids[@]} -eq 0 ]] && break
    [[ $round != wait ]] && kill "-$round" "${pids[@]}" 2>/dev/null
    sleep 0.5
  done
  for n in "${names[@]}"; do
    ip netns del "$n" 2>/dev/null
    rm -rf "/etc/netns/$n"
  done
  hosts=()
  switch_made=
}

# host_kill HOST [SIGNAL]: every process on the host (default SIGKILL).
host_kill() {
  local pids
  mapfile -t pids < <(ip netns pids "$prefix-$1")
  ((${#pids[@]} == 0)) || kill "-${2:-KILL}" "${pids[@]}" 2>/dev/null || true
}
