# The site on one web host killed under load: the balancer's health check
# takes the host out, no request fails once it has, and the restarted site
# takes requests again.
layout_of[site-killed]=multi

# web_log HOST FROM TO [PATTERN]: requests of AGENT in HOST's access log that ended between FROM and TO.
web_log() {
  awk -v a="$2" -v b="$3" -v agent="\"$4\"" -v s="${5:-}" \
    '$2 > a && $2 < b && $(NF-1) == agent && $0 ~ s' "$run/$1/access.log" | wc -l
}

check_site_killed() {
  local killed_at down_at restarted_at up_at after figures retried while_out after_rejoin
  load_start site-killed 32
  sleep 1.5
  killed_at=$(now)
  daemon_signal web1 site KILL
  wait_for 10 state_is web1 DOWN || die "the balancer still sends to web1 10 s after its site died"
  down_at=$(now)
  sleep 0.5
  restarted_at=$(now)
  site_start web1
  wait_for 10 state_is web1 UP || die "web1 does not rejoin within 10 s of its site's restart"
  up_at=$(now)
  sleep 1.5
  load_stop site-killed
  after=$(load_figures site-killed "$down_at")
  retried=$(web_log web1 "$killed_at" "$down_at" layout-site-killed)
  while_out=$(web_log web1 "$down_at" "$restarted_at" layout-site-killed)
  after_rejoin=$(web_log web1 "$up_at" 1e12 layout-site-killed '" 200 ')
  event_report web-site "$killed_at" "$up_at" site-killed "site on web1 killed under 32 connections"
  (($(figure "$after" failed) == 0)) || die "$(figure "$after" failed) requests failed after the health check noticed ($after)"
  ((while_out == 0)) || die "$while_out requests reached web1 while it was out of the rotation"
  ((after_rejoin > 0)) || die "web1 took no requests after it rejoined"
  say "site-killed: the health check noticed after $(ms_between "$killed_at" "$down_at") ms;" \
    "$(figure "$ev_figures" requests) requests, $ev_failed failed, 0 after it noticed" \
    "($retried met the dead host and were sent on to web2, 0 reached web1 while it was out);" \
    "restarted, web1 rejoined after $(ms_between "$restarted_at" "$up_at") ms and served $after_rejoin requests of the load"
}
