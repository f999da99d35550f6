# The Patroni leader's host goes down under load (Patroni and PostgreSQL
# killed): a replica is promoted, pages keep answering, an article written
# through the write address after the promotion is on the home page (how
# soon is reported against a goal of 2 s), and the old leader, started again, rejoins as a replica.
layout_of[leader]=multi

new_leader() { local l; l=$(patroni_leader) && [[ -n $l && $l != "$1" ]]; }

check_leader() {
  local old new promoted role rewound="without pg_rewind"
  old=$(patroni_leader)
  [[ -n $old ]] || die "no leader: $(patroni_members | tr '\n' ',')"
  failure_begin leader
  host_kill "$old"
  daemon_signal "$old" patroni KILL
  wait_for 60 new_leader "$old" || die "no replica was promoted within 60 s of $old's death"
  promoted=$(now)
  new=$(patroni_leader)
  write_and_see "Nakon promocije"
  patroni_start "$old"
  failure_end leader leader 90 "leader $old killed"
  role=$(patroni_members | awk -v h="$old" '$1 == h {print $2}')
  [[ $role == replica ]] || die "$old came back as $role, not as a replica"
  grep -q 'running pg_rewind' "$run/$old/patroni.log" && rewound="after pg_rewind"
  say "leader: $old killed; $new promoted after $(ms_between "$failure_at" "$promoted") ms; the write address took an article" \
    "$(ms_between "$promoted" "$written_at") ms after that and it was on the home page" \
    "$(goal_ms "$(ms_between "$written_at" "$seen_at")" 2000) later; $old rejoined as a replica ($rewound) and the layout was whole $(ms_between "$failure_at" "$failure_whole") ms after the kill; 0 failed requests"
}
