# Every database host stops for 10 s (every process on them stopped with
# SIGSTOP, so they answer nothing and close nothing): readers keep getting
# 200 pages, the last good ones from the web hosts' caches; once the
# database is back, an article written through the write address is on the
# home page (how soon is reported against a goal of 2 s).
layout_of[db-outage]=multi

db_hosts_signal() {
  local h
  for h in "${db_hosts[@]}"; do host_kill "$h" "$1"; done
}
# Should the run end while they are stopped, they must be able to die.
db_hosts_continue() { db_hosts_signal CONT; }
cleanup_add db_hosts_continue

check_db_outage() {
  local back during
  failure_begin db-outage
  db_hosts_signal STOP
  sleep 10
  db_hosts_signal CONT
  back=$(now)
  write_and_see "Poslije prekida"
  failure_end db-outage db-outage 60 "every database host stopped for 10 s"
  during=$(load_figures db-outage "$failure_at" "$back")
  say "db-outage: $(figure "$during" requests) requests while the database was stopped, every one 200;" \
    "the write address took an article $(ms_between "$back" "$written_at") ms after the database came back, and it was on the home page" \
    "$(goal_ms "$(ms_between "$written_at" "$seen_at")" 2000) later; whole again $(ms_between "$back" "$failure_whole") ms after the database came back"
}
