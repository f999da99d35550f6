# Daemons run in the foreground inside a host, each with its own log in the
# host's folder, so that a check can kill one and the cleanup finds them all.
# See deploy/README.md.
#
#   daemon_start HOST NAME COMMAND...   starts it; its output goes to $run/HOST/NAME.log
#   daemon_signal HOST NAME [SIGNAL]    signals it (default TERM) and waits until it is gone
#   daemon_alive HOST NAME              succeeds while it runs
#   daemon_pid[HOST/NAME]               its PID

declare -A daemon_pid=()
# haproxy_more[HOST] and nginx_more[HOST]: what a "hosts" hook adds to the
# command line of HOST's HAProxy and to its nginx's http block (the
# monitoring's metrics frontends).
declare -A haproxy_more=() nginx_more=()

daemon_start() {
  local h=$1 name=$2
  shift 2
  mkdir -p "$run/$h"
  ip netns exec "$prefix-$h" "$@" >>"$run/$h/$name.log" 2>&1 &
  daemon_pid[$h/$name]=$!
}

daemon_alive() {
  local pid=${daemon_pid[$1/$2]:-}
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null
}

daemon_signal() {
  local pid=${daemon_pid[$1/$2]:-}
  [[ -n $pid ]] || return 0
  kill "-${3:-TERM}" "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The site, as shipped, from the repository root (its templates' folder),
# with the environment its unit deploy/dalmorinweb.service and the layout's
# drop-ins in site_dropins give it (their Environment= lines), pinned to the
# CPUs in site_cpus[HOST] when there are any.
declare -A site_cpus=()
site_dropins=()
site_start() {
  local h=$1 vars
  mkdir -p "$run/$h"
  mapfile -t vars < <(sed -n 's/^Environment=//p' "$deploy/dalmorinweb.service" \
    "${site_dropins[@]}" | sed 's/^"\(.*\)"$/\1/')
  (cd "$root" && exec env "${vars[@]}" ip netns exec "$prefix-$h" \
    ${site_cpus[$h]:+taskset -c "${site_cpus[$h]}"} "$site_bin" >>"$run/$h/site.log" 2>&1) &
  daemon_pid[$h/site]=$!
}
site_answers() { on "$1" curl -fsS -o /dev/null --max-time 2 http://127.0.0.1:8080/ 2>/dev/null; }

# pin_sites HOST...: one CPU of its own for each host's site, everything
# else (this shell and all it starts later) on the rest. Sets pinning, a
# sentence saying how.
pinning="not pinned (fewer than 2 CPUs)"
pin_sites() {
  local n=$# i=0 h rest
  ((ncpu >= n)) || return 0
  pinning=
  for h in "$@"; do
    site_cpus[$h]=${cpus[$i]}
    pinning+="${pinning:+, }$h ${cpus[$i]}"
    i=$((i + 1))
  done
  rest=("${cpus[@]:n}")
  ((${#rest[@]} > 0)) || rest=("${cpus[@]}")
  taskset -pc "$(join_by , "${rest[@]}")" $$ >/dev/null
  pinning="sites pinned to CPUs: $pinning; everything else to $(join_by , "${rest[@]}")"
}
