# The monitoring of the layouts (deploy/monitor/lib/layout.sh): a monitoring
# host and exporters on every host, hooked into every layout; see the
# README's "Watching the layout".
# shellcheck source=deploy/monitor/lib/layout.sh
source "$deploy/monitor/lib/layout.sh"
