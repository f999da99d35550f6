# The ground every layout check stands on: messages, waiting, clocks, the
# run's temporary folder, hooks, and the one cleanup that runs on every way
# out (Ctrl-C included). Sourced by deploy/check; see deploy/README.md.

deploy=$root/deploy
pgbin=/usr/lib/postgresql/15/bin
site_bin=$root/build/release/cmd/web/web
# Pictures and figures that outlive the run.
out_dir=$root/build/release/deploy

say() { printf 'deploy/check: %s\n' "$*"; }
# Fails the run; the daemons' last log lines follow.
die() {
  say "FAILED${current_check:+ ($current_check)}: $*" >&2
  exit 1
}

# wait_for SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds;
# fails once SECONDS have passed.
wait_for() {
  local limit
  limit=$(awk -v s="$1" -v n="$(now)" 'BEGIN { printf "%.3f", n + s }')
  shift
  until "$@"; do
    awk -v l="$limit" -v n="$(now)" 'BEGIN { exit !(n < l) }' || return 1
    sleep 0.05
  done
}
now() { date +%s.%N; }
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%d", (b - a) * 1000 }'; }
# goal_ms MS GOAL: "MS ms (goal: GOAL ms, met)", or "missed". A time is
# reported against its goal, never asserted: a loaded machine can miss it.
goal_ms() { echo "$1 ms (goal: $2 ms, $( (($1 <= $2)) && echo met || echo missed))"; }
random_word() { head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9'; }
join_by() {
  local IFS=$1
  shift
  echo "$*"
}
# The median of a list of numbers (the lower middle one of an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# require_root and require_packages PACKAGE...: stop at once, naming what is missing.
require_root() {
  if [[ $(id -u) -ne 0 ]]; then
    say "must run as root: it creates network namespaces and runs daemons as their own users" >&2
    exit 1
  fi
}
require_packages() {
  local missing=() p
  for p in "$@"; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) == "install ok installed" ]] || missing+=("$p")
  done
  if ((${#missing[@]} > 0)); then
    say "missing packages: ${missing[*]} (scripts/setup installs them)" >&2
    exit 1
  fi
}
require_site_binary() {
  if [[ ! -x $site_bin ]]; then
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$root/build/release" --target web >/dev/null
  fi
}

# --- Hooks -----------------------------------------------------------------
# hook_add NAME FUNCTION registers FUNCTION for the hook NAME; hook_run NAME
# ARGS... calls every function registered for it, in order. The hooks that
# the library runs are listed in deploy/README.md.
declare -A hooks=()
hook_add() { hooks[$1]+=" $2"; }
hook_run() {
  local name=$1 f
  shift
  for f in ${hooks[$name]:-}; do "$f" "$@"; done
}

# --- The run's folder and the cleanup ---------------------------------------
run=$(mktemp -d /tmp/dalmorin-layout.XXXXXX)
chmod 755 "$run"
# Every namespace of this run starts with this; the PID keeps runs side by
# side apart.
prefix=dwl$$

# cleanup_add FUNCTION: FUNCTION runs first at cleanup, in the reverse order
# of registration (stop what holds data before the namespaces go).
cleanup_steps=()
cleanup_add() { cleanup_steps=("$1" "${cleanup_steps[@]}"); }

# The logs shown after a failure: every *.log, *.out and "log" file of the
# run, less the ones named in log_skip (access logs and other bulk).
log_skip=(access.log pgbouncer.log)
print_logs() {
  local args=() n f
  for n in "${log_skip[@]}"; do args+=(! -name "$n"); done
  while IFS= read -r f; do
    printf '\n--- %s (last lines)\n' "${f#"$run"/}" >&2
    tail -n 15 "$f" >&2
  done < <(find "$run" -maxdepth 3 -type f \( -name '*.log' -o -name '*.out' -o -name log \) "${args[@]}" | sort)
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  local step job
  # After a failure, the daemons' own words, before they are stopped (and,
  # with LAYOUT_KEEP_LOGS=DIR, every log of the run copied there).
  if [[ $status -ne 0 && $status -ne 130 && $status -ne 143 ]]; then
    print_logs
    if [[ -n ${LAYOUT_KEEP_LOGS:-} ]]; then
      mkdir -p "$LAYOUT_KEEP_LOGS"
      (cd "$run" && find . -name '*.log' -o -name '*.tsv' | tar -cf - -T - | tar -xf - -C "$LAYOUT_KEEP_LOGS")
    fi
  fi
  for step in "${cleanup_steps[@]}"; do "$step"; done
  for job in $(jobs -p); do kill "$job" 2>/dev/null; done
  net_remove_all
  rm -rf "$run"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- CPUs --------------------------------------------------------------------
# cpus: the CPUs this run may use, one number each.
cpus=()
read_cpus() {
  local spans span c
  IFS=, read -ra spans <<<"$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)"
  for span in "${spans[@]}"; do
    if [[ $span == *-* ]]; then
      for ((c = ${span%-*}; c <= ${span#*-}; c++)); do cpus+=("$c"); done
    else
      cpus+=("$span")
    fi
  done
}
read_cpus
ncpu=${#cpus[@]}

# The share of the machine's CPU time spent busy over one second.
busy_share() {
  local before after
  before=$(awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9}' /proc/stat)
  sleep 1
  after=$(awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9}' /proc/stat)
  awk -v a="$before" -v b="$after" 'BEGIN { split(a, x, " "); split(b, y, " "); printf "%d", 100 * (y[1] - x[1]) / (y[2] - x[2]) }'
}
