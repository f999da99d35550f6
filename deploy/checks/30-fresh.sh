# An article written through the write address is on the home page through
# the shared address (how soon is reported against a goal of 2 s);
# PgBouncer refuses a wrong password.
layout_of[fresh]=multi

check_fresh() {
  if PGPASSWORD=wrong PGCONNECT_TIMEOUT=5 on web1 psql -X -q -h localhost -U dalmorin -d dalmorinweb \
    -c 'select 1' >/dev/null 2>&1; then
    die "PgBouncer on web1 lets the site's role in with a wrong password"
  fi
  say "fresh: PgBouncer on web1 refuses the site's role with a wrong password"
  fresh_title="Nova vijest provjera $$ $(random_word | head -c 8)"
  local start seen_ms
  start=$(now)
  write_article "$fresh_title"
  wait_for 10 home_shows "$fresh_title" || die "the new article is not on the home page after 10 s"
  seen_ms=$(ms_between "$start" "$(now)")
  say "fresh: an article written through the write address was on the home page through the balancer after $(goal_ms "$seen_ms" 2000)"
}

home_shows() { client_curl -f "https://$site_name/" | grep -qF "$1"; }
