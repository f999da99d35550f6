# The site on one web host killed under load: no request fails (the
# balancers send a request that met the dead site on to the other host, and
# the host's cache answers what it holds), the health check takes the host
# out, and the restarted site takes requests again.
layout_of[site-killed]=multi

# web_log HOST FROM TO [PATTERN]: requests of AGENT in HOST's access log that ended between FROM and TO.
web_log() {
  awk -v a="$2" -v b="$3" -v agent="\"$4\"" -v s="${5:-}" \
    '$2 > a && $2 < b && $(NF-3) == agent && $0 ~ s' "$run/$1/access.log" | wc -l
}

check_site_killed() {
  local down_at restarted_at retried while_out after_rejoin
  failure_begin site-killed
  daemon_signal web1 site KILL
  wait_for 10 state_is web1 DOWN || die "the balancer still sends to web1 10 s after its site died"
  down_at=$(now)
  sleep 0.5
  restarted_at=$(now)
  site_start web1
  wait_for 10 state_is web1 UP || die "web1 does not rejoin within 10 s of its site's restart"
  failure_end site-killed web-site 20 "site on web1 killed"
  retried=$(web_log web1 "$failure_at" "$down_at" layout-site-killed)
  while_out=$(web_log web1 "$down_at" "$restarted_at" layout-site-killed)
  after_rejoin=$(web_log web1 "$failure_whole" 1e12 layout-site-killed '" 200 ')
  ((while_out == 0)) || die "$while_out requests reached web1 while it was out of the rotation"
  ((after_rejoin > 0)) || die "web1 took no requests after it rejoined"
  say "site-killed: the health check noticed after $(ms_between "$failure_at" "$down_at") ms;" \
    "$retried requests reached web1 meanwhile and were answered there from its cache or sent on to web2, 0 reached it while it was out;" \
    "restarted, web1 rejoined after $(ms_between "$restarted_at" "$failure_whole") ms and served $after_rejoin requests of the load"
}
