# A replica that serves reads killed, then one cut off by a network
# partition, under load: no reader sees a failure (a page that lost its
# database connection is answered from the cache), the replica leaves the
# web hosts' read rotation, and rejoins it once it is back.
layout_of[replica]=multi

# A replica whose reads both web hosts take.
some_replica() { patroni_members | awk '$2 == "replica" {print $1; exit}'; }
reads_are() {
  local h
  for h in "${web_hosts[@]}"; do [[ $(read_servers "$h") == "$1" ]] || return 1; done
}

check_replica() {
  local victim out_at others=() h
  victim=$(some_replica)
  [[ -n $victim ]] || die "no replica to kill: $(patroni_members | tr '\n' ',')"
  failure_begin replica
  host_kill "$victim"
  daemon_signal "$victim" patroni KILL
  wait_for 10 reads_are 1 || die "the web hosts still read from $victim 10 s after it died"
  out_at=$(now)
  patroni_start "$victim"
  failure_end replica replica 60 "replica $victim killed"
  say "replica: $victim left the read rotation of both web hosts after $(ms_between "$failure_at" "$out_at") ms" \
    "and rejoined after $(ms_between "$failure_at" "$failure_whole") ms; 0 failed requests"

  victim=$(some_replica)
  for h in "${hosts[@]}"; do [[ $h != "$victim" ]] && others+=("$h"); done
  failure_begin partition
  net_cut "$victim" "${others[@]}"
  wait_for 10 reads_are 1 || die "the web hosts still read from $victim 10 s after it was cut off"
  out_at=$(now)
  sleep 3
  net_heal "$victim"
  failure_end partition partition 60 "replica $victim cut off from every host for 3 s"
  say "partition: $victim left the read rotation after $(ms_between "$failure_at" "$out_at") ms and the layout was whole" \
    "again $(ms_between "$failure_at" "$failure_whole") ms after the cut (healed after 3 s); 0 failed requests"
}
