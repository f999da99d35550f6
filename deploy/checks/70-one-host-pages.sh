# The one host's pages through nginx over HTTPS are the site's own: the same
# status, the same bytes, every header the site sends with its value (nginx
# adds only Server, Connection and Vary); a missing page too. HTML comes
# gzipped when asked, and plain HTTP is sent to HTTPS.
layout_of[one-host-pages]=onehost

# The headers of a saved response, "name: value" with lower-case names, Date
# left out, in a fixed order.
onehost_headers() {
  tr -d '\r' <"$1" | awk 'NR > 1 && NF { i = index($0, ":"); name = tolower(substr($0, 1, i - 1))
    if (name != "date") print name substr($0, i) }' | sort
}
# onehost_same_page DIR: the saved answers in DIR, the site's (direct.*) and
# nginx's (nginx.*), agree; otherwise says how they differ, on stderr.
onehost_same_page() {
  local d=$1 extra
  [[ $(head -n 1 "$d/direct.head" | tr -d '\r') == "$(head -n 1 "$d/nginx.head" | tr -d '\r')" ]] ||
    { echo "status: $(head -n 1 "$d/direct.head") against $(head -n 1 "$d/nginx.head")" >&2; return 1; }
  cmp -s "$d/direct.body" "$d/nginx.body" || { echo "the bodies differ" >&2; return 1; }
  # Every header of the site's, with its value, and nothing else but nginx's own.
  extra=$(comm -13 <(onehost_headers "$d/direct.head") <(onehost_headers "$d/nginx.head") | grep -vE '^(server|connection|vary):')
  if [[ -n $(comm -23 <(onehost_headers "$d/direct.head") <(onehost_headers "$d/nginx.head")) || -n $extra ]]; then
    diff <(onehost_headers "$d/direct.head") <(onehost_headers "$d/nginx.head") >&2
    return 1
  fi
}

check_one_host_pages() {
  local d=$run/one-host-pages article path same packed tls
  mkdir -p "$d"
  article=$(onehost_sql dalmorinweb -At -c "select id || '/' || slug from articles
    where created_at >= date_trunc('day', now()) and length(content) > 10 order by id desc limit 1")
  [[ -n $article ]] || die "the sample data has no article of today"
  for path in / "/$article" /no-such-page; do
    same=
    # The pages show ages in minutes, and nginx's copy may be a second old:
    # a minute that turns between the fetches changes the page, so they are
    # fetched once more.
    for _ in 1 2 3; do
      on one curl -sS --http1.1 -D "$d/direct.head" -o "$d/direct.body" "http://127.0.0.1:8080$path"
      onehost_curl one --http1.1 -D "$d/nginx.head" -o "$d/nginx.body" "https://$load_name$path"
      if onehost_same_page "$d" 2>"$d/why"; then
        same=yes
        break
      fi
    done
    [[ -n $same ]] || die "$path through nginx differs from the site's own: $(cat "$d/why")"
    say "one-host-pages: $path through nginx over HTTPS is the site's own ($(head -n 1 "$d/direct.head" | tr -d '\r')," \
      "$(stat -c %s "$d/direct.body") bytes, every header of the site's)"
  done
  onehost_curl one -H 'Accept-Encoding: gzip' -D "$d/gz.head" -o "$d/gz.body" "https://$load_name/"
  tr -d '\r' <"$d/gz.head" | grep -qi '^content-encoding: gzip$' || die "the home page arrives uncompressed with Accept-Encoding: gzip"
  gzip -dc <"$d/gz.body" | grep -q '</html>' || die "the gzipped home page does not unpack to a page"
  packed=$(stat -c %s "$d/gz.body")
  onehost_curl one -o /dev/null -w '%{http_code} %{redirect_url}' "http://$load_name/" >"$d/redirect"
  [[ $(cat "$d/redirect") == "301 https://$load_name/" ]] || die "plain HTTP is not sent to HTTPS ($(cat "$d/redirect"))"
  tls=$(onehost_curl one -v -o /dev/null "https://$load_name/" 2>&1 | sed -n "s/^\* SSL connection using //p")
  say "one-host-pages: the home page gzipped when asked ($packed bytes); plain HTTP answers 301 to HTTPS; TLS: $tls"
}
