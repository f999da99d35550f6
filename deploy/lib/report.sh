# What a check that breaks something reports: the requests of its load in
# the window from the event until the layout was whole again, the failed
# requests of the whole load, the time until whole, and a timeline picture in
# $out_dir. Every such event also goes to the hook "event" (see
# deploy/README.md), so that monitoring can match its alerts to it.
#
#   event_report KIND EVENT_AT WHOLE_AT LOAD [WHAT]
#       KIND names the failure (balancer, web-site, web-host, replica,
#       partition, leader, etcd, slow-link, rolling, db-outage); EVENT_AT and
#       WHOLE_AT are seconds since the epoch; LOAD the load_start name
#       (stopped already). Sets ev_requests, ev_failed, ev_whole_ms,
#       ev_figures (the whole load's summary line) and prints one line.

events_file=$run/events
event_report() {
  local kind=$1 at=$2 whole=$3 load=$4 what=${5:-$1}
  ev_figures=$(load_figures "$load")
  local window
  window=$(load_figures "$load" "$at" "$whole")
  ev_requests=$(figure "$window" requests)
  ev_failed=$(figure "$ev_figures" failed)
  ev_whole_ms=$(ms_between "$at" "$whole")
  mkdir -p "$out_dir"
  local png=$out_dir/$current_check-$kind.png
  /usr/bin/python3 "$deploy/lib/load.py" timeline "$run/load/$load.tsv" --png "$png" \
    --title "$what: $ev_failed failed of $(figure "$ev_figures" requests); whole again after $ev_whole_ms ms" \
    --event "$at" --whole "$whole" || die "the timeline of $kind could not be drawn"
  printf '%s %s %s %s\n' "$kind" "$at" "$whole" "$current_check" >>"$events_file"
  hook_run event "$kind" "$at" "$whole" "$current_check"
  say "$current_check: $what: $ev_requests requests in the window, $ev_failed failed of" \
    "$(figure "$ev_figures" requests) in the whole load (errors: $(figure "$ev_figures" errors))," \
    "whole again after $ev_whole_ms ms; timeline ${png#"$root"/}"
}
