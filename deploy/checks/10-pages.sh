# Both pages through the balancer over HTTPS equal the site's own on a web
# host (status, headers but Date, body), come gzipped when asked, and plain
# HTTP is sent to HTTPS.
layout_of[pages]=multi

# A response's status line and headers, without Date, in a fixed order.
head_of() {
  tr -d '\r' <"$1" | awk 'NR == 1 { print; next }
    NF { i = index($0, ":"); name = tolower(substr($0, 1, i - 1)); if (name != "date") print name substr($0, i) }' |
    sort
}

# An article of today with a text, as "id/slug".
todays_article() {
  sql "$(patroni_leader)" dalmorinweb -At -c "select id || '/' || slug from articles
    where created_at >= date_trunc('day', now()) and length(content) > 10 order by id desc limit 1"
}

check_pages() {
  local t=$run/pages article path same plain packed
  mkdir -p "$t"
  article=$(todays_article)
  [[ -n $article ]] || die "the sample data has no article of today"
  for path in / "/$article"; do
    same=
    for _ in 1 2 3; do
      on web1 curl -sS --http1.1 -D "$t/direct.head" -o "$t/direct.body" "http://127.0.0.1:8080$path"
      client_curl --http1.1 -D "$t/lb.head" -o "$t/lb.body" "https://$site_name$path"
      client_curl --http1.1 -H 'Accept-Encoding: gzip' -D "$t/gz.head" -o "$t/gz.body" "https://$site_name$path"
      gzip -dc <"$t/gz.body" >"$t/gz.plain" 2>/dev/null || true
      # The pages show ages in minutes: a minute that turns between the
      # fetches changes the page, so they are fetched once more.
      if cmp -s "$t/direct.body" "$t/lb.body" && cmp -s "$t/direct.body" "$t/gz.plain" &&
        [[ $(head_of "$t/direct.head") == "$(head_of "$t/lb.head")" ]]; then
        same=yes
        break
      fi
    done
    if [[ -z $same ]]; then
      diff <(head_of "$t/direct.head") <(head_of "$t/lb.head") >&2
      diff "$t/direct.body" "$t/lb.body" >&2
      diff "$t/direct.body" "$t/gz.plain" >&2
      die "$path through the balancer (plain or compressed) differs from web1's own"
    fi
    tr -d '\r' <"$t/gz.head" | grep -qi '^content-encoding: gzip$' || die "$path arrives uncompressed with Accept-Encoding: gzip"
    plain=$(stat -c %s "$t/lb.body")
    packed=$(stat -c %s "$t/gz.body")
    say "pages: $path equal through the balancer over HTTPS and from web1 (status, headers but Date, $plain-byte body); gzip when asked: $packed bytes ($((100 * packed / plain))%)"
  done

  # A 404 passes through the cache unchanged too (status, headers, body),
  # the first time and from the cache.
  for path in /no-such-page /no-such-page; do
    on web1 curl -sS --http1.1 -D "$t/direct.head" -o "$t/direct.body" "http://127.0.0.1:8080$path"
    client_curl --http1.1 -D "$t/lb.head" -o "$t/lb.body" "https://$site_name$path"
    cmp -s "$t/direct.body" "$t/lb.body" && [[ $(head_of "$t/direct.head") == "$(head_of "$t/lb.head")" ]] ||
      die "$path through the balancer differs from web1's own: $(diff <(head_of "$t/direct.head") <(head_of "$t/lb.head"))"
  done
  say "pages: a 404 ($(head -n 1 "$t/lb.head" | tr -d '\r'), \"$(cat "$t/lb.body")\") equal through the balancer and from web1, twice"

  client_curl -o /dev/null -w '%{http_code} %{redirect_url}' "http://$site_name/" >"$t/redirect"
  [[ $(cat "$t/redirect") == "301 https://$site_name/" ]] || die "plain HTTP is not sent to HTTPS ($(cat "$t/redirect"))"
  say "pages: plain HTTP to the balancer answers 301 to the same address over HTTPS"
}
