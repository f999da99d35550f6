# Requests reach every web host with the client's address forwarded.
layout_of[spread]=multi

# count_agent HOST AGENT: requests of AGENT in HOST's nginx access log.
count_agent() { grep -c "\"$2\" [^\"]*\$" "$run/$1/access.log" || true; }

check_spread() {
  local requests=20 i h got forwarded spread=() refused
  for ((i = 0; i < requests; i++)); do
    client_curl -fo /dev/null -A layout-spread "https://$site_name/"
  done
  for h in "${web_hosts[@]}"; do
    got=$(count_agent "$h" layout-spread)
    spread+=("$h $got")
    ((got >= requests / 4)) || die "$h served $got of $requests requests"
    # The balancer tells the host who asked.
    forwarded=$(grep -c "\"${addr[client]}\" \"layout-spread\"" "$run/$h/access.log" || true)
    ((forwarded == got)) || die "$((got - forwarded)) requests reached $h without the client's address in X-Forwarded-For"
  done
  say "spread: $requests requests through the balancer: $(join_by , "${spread[@]}"), each with the client's address forwarded"
}
