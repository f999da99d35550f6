# The Patroni leader's host goes down under load (Patroni and PostgreSQL
# killed): a replica is promoted, pages keep answering, an article written
# through the write address after the promotion is on the home page within
# 2 s, and the old leader, started again, rejoins as a replica.
layout_of[leader]=multi

new_leader() { local l; l=$(patroni_leader) && [[ -n $l && $l != "$1" ]]; }

check_leader() {
  local old at promoted written seen whole title new
  old=$(patroni_leader)
  [[ -n $old ]] || die "no leader: $(patroni_members | tr '\n' ',')"
  steady_load leader
  sleep 1.5
  at=$(now)
  host_kill "$old"
  daemon_signal "$old" patroni KILL
  wait_for 60 new_leader "$old" || die "no replica was promoted within 60 s of $old's death"
  promoted=$(now)
  new=$(patroni_leader)
  title="Nakon promocije $$ $(random_word | head -c 8)"
  wait_for 30 write_article "$title" 2>/dev/null || die "the write address takes no article 30 s after the promotion"
  written=$(now)
  wait_for 10 home_shows "$title" || die "the article written after the promotion is not on the home page after 10 s"
  seen=$(now)
  patroni_start "$old"
  whole=$(whole_again 90)
  sleep 1
  load_stop leader
  local role
  role=$(patroni_members | awk -v h="$old" '$1 == h {print $2}')
  [[ $role == replica ]] || die "$old came back as $role, not as a replica"
  event_report leader "$at" "$whole" leader "leader $old killed"
  ((ev_failed == 0)) || die "$ev_failed requests failed ($ev_figures)"
  (($(ms_between "$written" "$seen") <= 2000)) || die "the article took $(ms_between "$written" "$seen") ms to show (goal: 2000 ms)"
  local rewound="without pg_rewind"
  grep -q 'running pg_rewind' "$run/$old/patroni.log" && rewound="after pg_rewind"
  say "leader: $old killed; $new promoted after $(ms_between "$at" "$promoted") ms; the write address took an article" \
    "$(ms_between "$promoted" "$written") ms after that and it was on the home page $(ms_between "$written" "$seen") ms later" \
    "(goal: 2000 ms); $old rejoined as a replica ($rewound) and the layout was whole $(ms_between "$at" "$whole") ms after the kill; 0 failed requests"
}
