# Load on the site from the client host: the recording client of load.py for
# checks that break something (every request's outcome and time), and wrk for
# throughput. The layout sets where it goes: load_host (the host it runs on),
# load_connect (ADDRESS:PORT), load_name (the site's name, for Host and TLS)
# and load_ca (the CA file to verify with; empty for plain HTTP). See
# deploy/README.md.

load_host=client
load_connect=
load_name=news.example
load_ca=
declare -A load_pid=() load_began=()

# load_start NAME [CONNECTIONS] [PATHS] [AGENT]: starts the recording client
# (16 connections on "/" unless told otherwise; PATHS comma-separated) with
# its records in $run/load/NAME.tsv.
load_start() {
  local name=$1 conns=${2:-16} paths=${3:-/} agent=${4:-layout-$1}
  mkdir -p "$run/load"
  ip netns exec "$prefix-$load_host" /usr/bin/python3 "$deploy/lib/load.py" record --connect "$load_connect" --name "$load_name" \
    ${load_ca:+--ca "$load_ca"} --connections "$conns" --paths "$paths" --agent "$agent" \
    --out "$run/load/$name.tsv" >"$run/load/$name.out" 2>&1 &
  load_pid[$name]=$!
  load_began[$name]=$(now)
}
# load_stop NAME: stops it and waits until its records are written.
load_stop() {
  kill -TERM "${load_pid[$1]}" 2>/dev/null || true
  wait "${load_pid[$1]}" || die "the load client $1 failed: $(tail -n 3 "$run/load/$1.out")"
}
# load_figures NAME [FROM] [TO]: one line of key=value figures of the
# requests that started between FROM and TO (see load.py summary).
load_figures() {
  /usr/bin/python3 "$deploy/lib/load.py" summary "$run/load/$1.tsv" ${2:+--from "$2"} ${3:+--to "$3"}
}
# figure LINE KEY: one value of such a line.
figure() { grep -o "\b$2=[^ ]*" <<<"$1" | cut -d= -f2; }

# wrk_rate SECONDS CONNECTIONS OUT [PATH] [THREADS]: wrk on the site (4
# threads unless told), with the User-Agent layout-wrk-NAME for OUT's name
# NAME.out; OUT gets a line "layout: requests=... ok=... socket_errors=...
# rate=..." (read with figure).
wrk_rate() {
  local seconds=$1 conns=$2 out=$3 path=${4:-/} threads=${5:-4} scheme=http
  [[ -n $load_ca ]] && scheme=https
  on "$load_host" wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 5s -s "$deploy/lib/count.lua" \
    -H "Host: $load_name" -H "User-Agent: layout-wrk-$(basename "$out" .out)" "$scheme://$load_connect$path" >"$out"
  grep -q '^layout:' "$out" || die "wrk printed no count ($(cat "$out"))"
}
