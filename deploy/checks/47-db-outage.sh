# Every database host stops for 10 s (every process on them stopped with
# SIGSTOP, so they answer nothing and close nothing): readers keep getting
# 200 pages, the last good ones from the web hosts' caches; once the
# database is back, an article written through the write address is on the
# home page within 2 s.
layout_of[db-outage]=multi

db_hosts_signal() {
  local h
  for h in "${db_hosts[@]}"; do host_kill "$h" "$1"; done
}
# Should the run end while they are stopped, they must be able to die.
db_hosts_continue() { db_hosts_signal CONT; }
cleanup_add db_hosts_continue

check_db_outage() {
  local at back written seen whole title statuses
  steady_load db-outage
  sleep 1.5
  at=$(now)
  db_hosts_signal STOP
  sleep 10
  db_hosts_signal CONT
  back=$(now)
  title="Poslije prekida $$ $(random_word | head -c 8)"
  wait_for 30 write_article "$title" 2>/dev/null || die "the write address takes no article 30 s after the database came back"
  written=$(now)
  wait_for 10 home_shows "$title" || die "the article written after the outage is not on the home page after 10 s"
  seen=$(now)
  whole=$(whole_again 60)
  sleep 1
  load_stop db-outage
  event_report db-outage "$at" "$whole" db-outage "every database host stopped for 10 s"
  statuses=$(load_figures db-outage "$at" "$back")
  ((ev_failed == 0)) || die "$ev_failed requests failed ($ev_figures)"
  (($(ms_between "$written" "$seen") <= 2000)) || die "the article took $(ms_between "$written" "$seen") ms to show after the outage (goal: 2000 ms)"
  say "db-outage: $(figure "$statuses" requests) requests while the database was stopped, every one 200;" \
    "the write address took an article $(ms_between "$back" "$written") ms after the database came back, and it was on the home page" \
    "$(ms_between "$written" "$seen") ms later (goal: 2000 ms); whole again $(ms_between "$back" "$whole") ms after the database came back"
}
