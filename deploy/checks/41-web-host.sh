# A whole web host down under load (every daemon on it killed): no request
# fails, as the balancers send a request that met the dead host on to the
# other one; started again, the host rejoins.
layout_of[web-host]=multi

check_web_host() {
  local out_at
  failure_begin web-host
  web_host_down web2
  wait_for 10 state_is web2 DOWN || die "the balancers still send to web2 10 s after it went down"
  out_at=$(now)
  sleep 1
  web_host_start web2
  failure_end web-host web-host 30 "web2 down (every daemon killed)"
  say "web-host: the balancers took web2 out after $(ms_between "$failure_at" "$out_at") ms; 0 failed requests"
}
