#!/usr/bin/env bash
# The cases in which scripts/run must stop before it builds anything, with a
# line that says why, and never print the address: port 8080 held by another
# program (here a running web binary), and a server on 5432 (the test
# cluster) that it cannot log in to, without a password or with a wrong one.
#
#   run_test.sh WEB_BINARY    from the repository root, with the test cluster
#                             on 5432 and its password in DB_PASSWORD
set -uo pipefail
web=$1
failures=0

# expect NAME WANT_TEXT COMMAND...: COMMAND exits 1, says WANT_TEXT, gives no address.
expect() {
  local name=$1 want=$2
  shift 2
  local out status
  out=$("$@" 2>&1)
  status=$?
  if [[ $status -ne 1 || "$out" != *"$want"* || "$out" == *"open http"* || "$out" == *"ninja"* ]]; then
    echo "FAIL: $name: exit $status, output:"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok: $name: $(grep -m1 "$want" <<<"$out")"
  fi
}

if [[ -z "${DB_PASSWORD:-}" ]] || ! ss -Htln 'sport = :5432' | grep -q .; then
  echo "run_test.sh needs the test cluster on port 5432 and its password in DB_PASSWORD" >&2
  exit 1
fi

"$web" >/dev/null 2>&1 &
holder=$!
for _ in $(seq 100); do ss -Htln 'sport = :8080' | grep -q . && break; sleep 0.05; done
who="another program"
[[ $(id -u) -eq 0 ]] && who="web (pid $holder)"
expect "8080 taken" "port 8080 is taken by $who" scripts/run
kill "$holder"
wait "$holder" 2>/dev/null

expect "5432 taken, no password" "DB_PASSWORD is unset" \
  env -u DB_PASSWORD -u PGPASSWORD PGPASSFILE=/nonexistent scripts/run
expect "5432 taken, wrong password" "cannot read its articles there with your DB_PASSWORD" \
  env DB_PASSWORD="not $DB_PASSWORD" PGPASSFILE=/nonexistent scripts/run

if [[ $failures -ne 0 ]]; then
  echo "$failures scripts/run cases failed"
  exit 1
fi
echo "scripts/run stops with its reason in all 3 cases"
