# PostgreSQL stops on the one host: readers keep getting the home page from
# nginx's copy; a page with no copy gets the site's own error; once
# PostgreSQL is back, a new article shows again. The site killed: readers
# keep getting the copy too. With the stale bounds cut
# from 300 s to 2 s for a moment, a copy stops standing in once its bound
# has passed, and readers get the site's error.
layout_of[one-host-outage]=onehost

onehost_pg_stop() { as_postgres "$pgbin/pg_ctl" -D "$onehost_pg/data" -m fast -w -t 60 stop >/dev/null; }
onehost_pg_start() {
  on one runuser -u postgres -- "$pgbin/pg_ctl" -D "$onehost_pg/data" -l "$onehost_pg/log" -w -t 60 start >/dev/null
  onehost_postmaster=$(head -n 1 "$onehost_pg/data/postmaster.pid")
}
# onehost_cache_bounds SECONDS: nginx with the cache source's stale bounds
# set to SECONDS (300 as shipped), reloaded; copies made from then on carry them.
onehost_cache_bounds() {
  local n=$run/one/nginx
  sed "s/stale-while-revalidate=300, stale-if-error=300/stale-while-revalidate=$1, stale-if-error=$1/" \
    "$deploy/nginx/micro-cache-http.conf" >"$n/bounds.conf"
  render "$n/bounds.conf" "$n/micro-cache-http.conf" "/var/cache/nginx/dalmorinweb=$n/cache"
  on one nginx -c "$n/nginx.conf" -s reload
  wait_for 10 onehost_source_bounds "$1" || die "nginx's cache source does not take the bounds of $1 s"
}
onehost_source_bounds() {
  on one curl -sS -o /dev/null -D - http://127.0.0.1:8081/ | tr -d '\r' | grep -q "stale-if-error=$1\$"
}
# onehost_status PATH [OUT]: the status nginx answers for PATH.
onehost_status() { onehost_curl one -o "${2:-/dev/null}" -w '%{http_code}' "https://$load_name$1"; }

check_one_host_outage() {
  local d=$run/one-host-outage article status start began ended asked
  mkdir -p "$d"
  # The oldest article: no check has asked for its page.
  article=$(onehost_sql dalmorinweb -At -c "select id || '/' || slug from articles order by id limit 1")
  onehost_fresh_copy "$d"
  onehost_pg_stop
  onehost_readers "$d" 20
  ((stale == 20)) || die "with PostgreSQL stopped, $((20 - stale)) of 20 readers did not get the last home page"
  status=$(onehost_curl one -D "$d/error.head" -o "$d/error" -w '%{http_code}' "https://$load_name/$article")
  # The site's own error is plain text; nginx's would be a page of its own.
  if [[ $status != 500 ]] || ! grep -qi '^content-type: text/plain' "$d/error.head" || grep -qi nginx "$d/error"; then
    die "a page with no copy answers $status with PostgreSQL stopped: $(head -c 300 "$d/error")"
  fi
  say "one-host-outage: PostgreSQL stopped: 20 of 20 readers got the last home page, the same for all;" \
    "a page with no copy got the site's own 500 ($(head -c 120 "$d/error" | tr '\n' ' '))"
  onehost_pg_start
  onehost_time_to_show one 20 "Vijest poslije prekida"
  say "one-host-outage: PostgreSQL back: an article written then was on the home page through nginx after $shown_ms ms"

  # The site itself gone (nginx's source meets a closed port): the same.
  onehost_fresh_copy "$d"
  daemon_signal one site KILL
  onehost_readers "$d" 10
  site_start one
  wait_for 30 site_answers one || die "the site does not answer again after its restart"
  ((stale == 10)) || die "with the site killed, $((10 - stale)) of 10 readers did not get the last home page"
  say "one-host-outage: the site killed: 10 of 10 readers got the last home page, the same for all"

  onehost_cache_bounds 2
  onehost_fresh_copy
  began=$(now)
  onehost_pg_stop
  [[ $(onehost_status /) == 200 ]] || die "with bounds of 2 s, the copy does not stand in right after PostgreSQL stopped"
  # Readers one after another until one gets the site's error; when that
  # reader asked is what counts (PgBouncer holds it up to its query_wait_timeout).
  ended=
  while [[ -z $ended ]]; do
    asked=$(now)
    status=$(onehost_status /)
    [[ $status == 500 ]] && ended=$(ms_between "$began" "$asked")
    ((${ended:-0} > 0 || $(ms_between "$began" "$asked") < 30000)) || die "with bounds of 2 s, the copy still stands in after 30 s"
    [[ -n $ended || $status == 200 ]] || die "with bounds of 2 s, a reader got $status"
    sleep 0.2
  done
  onehost_pg_start
  onehost_cache_bounds 300
  say "one-host-outage: with the stale bounds cut to 2 s, the first reader to get the site's 500 instead of" \
    "the copy asked $ended ms after PostgreSQL stopped (the copy, made less than 1.7 s before, was fresh" \
    "for 1 s and could stand in for 2 s more)"
  # For a second after a failed login PgBouncer fails new pages at once
  # (server_login_retry); the layout is whole again when every process serves.
  start=$(now)
  wait_for 20 onehost_serves || die "pages through PgBouncer still fail 20 s after PostgreSQL came back"
  say "one-host-outage: pages through every PgBouncer process again $(ms_between "$start" "$(now)") ms after PostgreSQL came back"
}
# Twenty pages in a row, each on a new connection to the site and so to one
# of the PgBouncer processes, answer 200.
onehost_serves() {
  local i
  for ((i = 0; i < 20; i++)); do site_answers one || return 1; done
}

# onehost_fresh_copy [DIR]: nginx holds a copy of the home page made a
# moment ago: the one it had goes stale, and the next request has it made
# anew in the background. What it served is kept in DIR/before-N.
onehost_fresh_copy() {
  local d=${1:-$run}
  onehost_curl one -fo "$d/before-1" "https://$load_name/"
  sleep 1.2
  onehost_curl one -fo "$d/before-2" "https://$load_name/"
  sleep 0.5
  onehost_curl one -fo "$d/before-3" "https://$load_name/"
}
# onehost_readers DIR N: N readers of the home page over N/5 seconds, from
# a second after the failure (when a render begun before it has ended);
# stale counts those who got 200 and the page the first of them got, with
# the articles nginx served before (DIR/before-3). A render that crosses a
# minute may change the ages a page shows, so the copy nginx holds need not
# be the one served last.
onehost_readers() {
  local d=$1 n=$2 i status
  stale=0
  sleep 1
  for ((i = 0; i < n; i++)); do
    status=$(onehost_status / "$d/reader-$i")
    [[ $status == 200 ]] && cmp -s "$d/reader-0" "$d/reader-$i" &&
      [[ $(grep -c '<article' "$d/reader-$i") == "$(grep -c '<article' "$d/before-3")" ]] && stale=$((stale + 1))
    sleep 0.2
  done
}
