# Nothing between hosts travels in the clear: a capture on the bridge during
# a load run (the cache off, so that the database is read too, and a write
# through the write address) holds no article title, no SQL text and no HTTP
# request line; a plaintext login to a database host from a web host is
# refused; nginx admits only the balancers' certificates.
layout_of[plaintext]=multi

check_plaintext() {
  local pcap=$run/bridge.pcap capture title found=() needle
  title="Tajna vijest $$ $(random_word | head -c 8)"
  set_cache off
  ip netns exec "$prefix-switch" tcpdump -i br0 -s 0 -U -w "$pcap" >"$run/tcpdump.log" 2>&1 &
  capture=$!
  wait_for 10 grep -q 'listening on' "$run/tcpdump.log" || die "tcpdump does not start"
  steady_load plaintext
  write_article "$title"
  # One request in the clear (to the redirect on port 80), which the
  # capture must hold: it shows that the capture sees the traffic.
  client_curl -o /dev/null "http://$site_name/layout-probe-$$"
  sleep 4
  load_stop plaintext
  kill -INT "$capture"
  wait "$capture" || true
  set_cache on
  (($(figure "$(load_figures plaintext)" failed) == 0)) || die "requests failed during the capture"
  local size
  size=$(stat -c %s "$pcap")
  ((size > 1000000)) || die "the capture holds only $size bytes"
  # The sample's titles, the new one, the site's statements, request lines.
  while IFS= read -r needle; do
    grep -aqF -- "$needle" "$pcap" && found+=("$needle")
  done < <(sql "$(patroni_leader)" dalmorinweb -At -c "select title from articles" 
           printf '%s\n' "$title" "from articles" "FROM articles" "select " "SELECT " "GET / HTTP/1.1" "HTTP/1.1 200" "User-Agent: layout-plaintext")
  ((${#found[@]} == 0)) || die "the capture holds in the clear: ${found[*]}"
  grep -aqF "GET /layout-probe-$$ HTTP/1.1" "$pcap" || die "the capture misses the one request sent in the clear"
  say "plaintext: a capture of $size bytes on the bridge during a load and a write holds no article title, no SQL text and no HTTP line (but the one plaintext request sent to port 80 as a probe)"

  # A plaintext login from a web host to a database host is refused; the same over TLS is not.
  local db out
  db=$(some_replica)
  out=$(PGPASSWORD="$DB_PASSWORD" PGCONNECT_TIMEOUT=5 on web1 psql -X -At \
    "host=$db.$domain port=5432 dbname=dalmorinweb user=dalmorin sslmode=disable" -c 'select 1' 2>&1) &&
    die "a plaintext login from web1 to $db is let in"
  [[ $out == *"no encryption"* ]] || die "a plaintext login from web1 to $db fails otherwise than by pg_hba: $out"
  local refused
  refused=$(grep -o 'no pg_hba.conf entry.*' <<<"$out" | head -n 1)
  out=$(PGPASSWORD="$DB_PASSWORD" PGCONNECT_TIMEOUT=5 on web1 psql -X -At \
    "host=$db.$domain port=5432 dbname=dalmorinweb user=dalmorin sslmode=verify-full sslrootcert=$ca_cert" -c 'select 1' 2>&1) ||
    die "the same login over TLS is refused: $out"
  say "plaintext: a plaintext login from web1 to $db is refused (\"$refused\"), the same over TLS (verify-full) is let in"

  # nginx on web1: who is let in, by client certificate and address.
  local from cert want got cases=(
    "lb1 lb1 200"
    "lb1 - refused"
    "lb1 web2 403"
    "client lb1 403"
  )
  for c in "${cases[@]}"; do
    read -r from cert want <<<"$c"
    local args=(--cacert "$ca_cert")
    [[ $cert != - ]] && args+=(--cert "$ca_dir/$cert.crt" --key "$ca_dir/$cert.key")
    got=$(on "$from" curl -s -o /dev/null -w '%{http_code}' --max-time 5 "${args[@]}" \
      -H "Host: $site_name" "https://web1.$domain/.layout-health" 2>/dev/null) || true
    if [[ $want == refused ]]; then
      [[ $got == 000 || $got == 400 ]] || die "nginx on web1 answers $got to $from without a client certificate"
    else
      [[ $got == "$want" ]] || die "nginx on web1 answers $got to $from with the certificate of $cert (want $want)"
    fi
  done
  say "plaintext: nginx on web1 lets in lb1 with its certificate, and refuses lb1 without one (no handshake), lb1 with web2's certificate (403) and the client host with lb1's (403)"
}
