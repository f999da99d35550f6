# The balancer that holds the shared address goes down under load (its link
# first, then every daemon on it): the other takes the address (how soon is
# reported against a goal of 3 s), and only the requests in flight at that moment fail (at most one per
# connection of the load). Started again, it stays the backup.
layout_of[balancer]=multi

check_balancer() {
  local active other at moved whole conns=16 late
  active=$(vip_holder)
  [[ $active == lb? ]] || die "the shared address is on $active"
  other=lb1
  [[ $active == lb1 ]] && other=lb2
  steady_load balancer
  sleep 1.5
  at=$(now)
  lb_down "$active"
  wait_for 10 vip_on "$other" || die "$other does not take the shared address within 10 s"
  moved=$(now)
  sleep 1
  lb_up "$active"
  whole=$(whole_again 30)
  [[ $(vip_holder) == "$other" ]] || die "the address went back to $(vip_holder) when $active returned"
  sleep 1
  load_stop balancer
  event_report balancer "$at" "$whole" balancer "balancer $active down"
  # Requests that started once the address had moved all succeed.
  late=$(load_figures balancer "$moved")
  ((ev_failed <= conns)) || die "$ev_failed requests failed, more than the $conns in flight ($ev_figures)"
  (($(figure "$late" failed) == 0)) || die "$(figure "$late" failed) requests that started after the address moved failed ($late)"
  say "balancer: $active down; $other took $vip after $(goal_ms "$(ms_between "$at" "$moved")" 3000);" \
    "$ev_failed requests failed (in flight then; at most $conns), 0 of those started after the move; $active came back as the backup"
}
