# A rolling upgrade under load: each web host in turn drained and taken out
# of the rotation on both balancers, its site stopped with SIGTERM and
# started again, and put back: no request fails.
layout_of[rolling]=multi

# in_hand HOST: the requests the balancers have in hand on HOST.
in_hand() {
  local lb n=0
  for lb in "${lb_hosts[@]}"; do
    n=$((n + $(on "$lb" curl -fsS --max-time 2 "http://127.0.0.1:8404/stats;csv" |
      awk -F, -v s="$1" '$1 == "site" && $2 == s {print $5 + 0}')))
  done
  echo "$n"
}
idle() { (($(in_hand "$1") == 0)); }

check_rolling() {
  local h status
  failure_begin rolling
  for h in "${web_hosts[@]}"; do
    set_state "$h" drain
    wait_for 20 idle "$h" || die "$h still has requests in hand 20 s after it was drained"
    set_state "$h" maint
    wait_for 10 state_is "$h" MAINT || die "$h does not leave the rotation"
    kill -TERM "${daemon_pid[$h/site]}"
    status=0
    wait "${daemon_pid[$h/site]}" || status=$?
    ((status == 0)) || die "the site on $h exited with status $status after SIGTERM"
    site_start "$h"
    wait_for 10 site_answers "$h" || die "the site on $h does not answer after its restart"
    set_state "$h" ready
    wait_for 10 state_is "$h" UP || die "$h does not come back into the rotation"
  done
  failure_end rolling rolling 30 "rolling restart of web1 and web2"
  say "rolling: web1 and web2 each drained, taken out, restarted with SIGTERM (exit status 0) and put back in $(ms_between "$failure_at" "$failure_whole") ms; 0 failed requests"
}
