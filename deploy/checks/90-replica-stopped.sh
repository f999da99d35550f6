# Last, as it breaks the layout for good: without the replica no web host
# passes its health check (it reads through the site and PgBouncer), and the
# balancer answers 503.
layout_of[replica-stopped]=multi

check_replica_stopped() {
  local stopped_at h answer
  stopped_at=$(now)
  on db2 runuser -u postgres -- "$pgbin/pg_ctl" -D "$run/db2/data" -m fast -w -t 60 stop >/dev/null
  for h in "${web_hosts[@]}"; do
    wait_for 10 state_is "$h" DOWN || die "the balancer keeps $h in the rotation without the replica"
  done
  answer=$(client_curl -o /dev/null -w '%{http_code}' "https://$site_name/")
  [[ $answer == 503 ]] || die "without the replica the balancer answers $answer"
  say "replica-stopped: both web hosts left the rotation after $(ms_between "$stopped_at" "$(now)") ms and the balancer answers 503"
}
