# One etcd member killed under load (the one that leads etcd, the hardest
# case): the database keeps its leader, no request fails; started again,
# the member rejoins.
layout_of[etcd]=multi

# The etcd member that leads etcd now, as its client address.
etcd_leader() {
  etcdctl_ endpoint status -w json 2>/dev/null | /usr/bin/python3 -c '
import json, sys
for s in json.load(sys.stdin):
    if s["Status"]["header"]["member_id"] == s["Status"]["leader"]:
        print(s["Endpoint"])' | head -n 1
}
patroni_timeline() { patroni_api "$(patroni_leader)" /patroni | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["timeline"])'; }
same_leader() { [[ $(patroni_leader) == "$1" && $(patroni_timeline) == "$2" ]]; }

check_etcd() {
  local endpoint victim= h leader timeline
  endpoint=$(etcd_leader)
  for h in "${etcd_hosts[@]}"; do [[ $endpoint == "https://${addr[$h]}:2379" ]] && victim=$h; done
  [[ -n $victim ]] || die "no etcd member leads ($endpoint)"
  leader=$(patroni_leader)
  timeline=$(patroni_timeline)
  failure_begin etcd
  host_kill "$victim"
  daemon_signal "$victim" etcd KILL
  wait_for 10 etcd_healthy 2 || die "etcd has not two healthy members after $victim died"
  sleep 5
  same_leader "$leader" "$timeline" || die "the database leader changed while $victim was down ($(patroni_members | tr '\n' ','))"
  etcd_start "$victim"
  failure_end etcd etcd 30 "etcd member $victim (etcd's leader) killed"
  same_leader "$leader" "$timeline" || die "the database leader changed ($(patroni_members | tr '\n' ','))"
  say "etcd: $victim (etcd's leader) down for 5 s: $leader stayed the database leader on timeline $timeline; 0 failed requests"
}
