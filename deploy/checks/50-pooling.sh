# Every page opens its own connection to its host's PgBouncer, yet the
# replica holds at most PgBouncer's pool of server connections per web host.
layout_of[pooling]=multi

# Server connections on the replica from each web host, five times a second.
sample_replica() {
  local seconds=$1 i q="select count(*) filter (where client_addr = '${addr[web1]}'),
                  count(*) filter (where client_addr = '${addr[web2]}')
             from pg_stat_activity where usename = 'dalmorin';"
  for ((i = 0; i < seconds * 5; i++)); do printf '%s select pg_sleep(0.2);\n' "$q"; done |
    sql db2 postgres -At | grep '|'
}
replica_sessions() { sql db2 postgres -At -c "select sessions from pg_stat_database where datname = 'dalmorinweb'"; }

check_pooling() {
  local seconds=5 before after sampler pages max1 max2 opened
  before=$(replica_sessions)
  sample_replica "$seconds" >"$run/pooling-samples" &
  sampler=$!
  wrk_rate "$seconds" 64 "$run/pooling.out"
  wait "$sampler" || die "sampling the replica failed"
  after=$(replica_sessions)
  pages=$(figure "$(cat "$run/pooling.out")" requests)
  max1=$(cut -d'|' -f1 "$run/pooling-samples" | sort -n | tail -n 1)
  max2=$(cut -d'|' -f2 "$run/pooling-samples" | sort -n | tail -n 1)
  opened=$((after - before))
  ((max1 <= pool_size && max2 <= pool_size)) ||
    die "the replica held $max1 and $max2 server connections from web1 and web2 (pool: $pool_size)"
  ((pages >= 100 && opened <= 2 * pool_size)) || die "$pages pages opened $opened new connections on the replica"
  say "pooling: $pages pages in ${seconds} s, each opening its own connection to PgBouncer:" \
    "the replica held at most $max1 server connections from web1 and $max2 from web2 (pool size $pool_size)," \
    "and opened $opened new server connections on it during the load"
}
