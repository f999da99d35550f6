# Every page opens its own connection to its host's PgBouncer, yet the
# database tier holds at most PgBouncer's pool of server connections per web
# host, all of them over TLS.
layout_of[pooling]=multi

# Server connections from each web host on every database host (over TLS,
# and without), five times a second on the same ticks of the clock on every
# database host, so that the counts of one tick add up to the tier's at one
# moment; one line per database host and tick: host|tick|web1|web2|plain.
sample_db_tier() {
  local seconds=$1 h
  for h in "${db_hosts[@]}"; do
    local i q="select pg_sleep(0.2 - extract(epoch from clock_timestamp())::numeric % 0.2);
      select round(extract(epoch from clock_timestamp()) * 5),
             count(*) filter (where a.client_addr = '${addr[web1]}'),
             count(*) filter (where a.client_addr = '${addr[web2]}'),
             count(*) filter (where not s.ssl)
        from pg_stat_activity a join pg_stat_ssl s using (pid)
       where a.usename = 'dalmorin' and a.backend_type = 'client backend';"
    for ((i = 0; i < seconds * 5; i++)); do printf '%s\n' "$q"; done |
      sql "$h" postgres -At | grep '|' | sed "s/^/$h|/" &
  done
  wait
}
# tier_max FIELD FILE: the most connections at one tick, all database hosts
# added up, in FIELD of the samples. A host whose query ran late can have
# two samples rounded to one tick; its larger one counts.
tier_max() {
  awk -F'|' -v f="$1" '{ k = $2 SUBSEP $1; if (!(k in h) || $f > h[k]) h[k] = $f }
    END { for (k in h) { split(k, p, SUBSEP); t[p[1]] += h[k] } for (k in t) if (t[k] > m) m = t[k]; print m + 0 }' "$2"
}
# The sessions the site's database has had on all database hosts.
db_sessions() {
  local h n=0
  for h in "${db_hosts[@]}"; do
    n=$((n + $(sql "$h" postgres -At -c "select sessions from pg_stat_database where datname = 'dalmorinweb'")))
  done
  echo "$n"
}

check_pooling() {
  local seconds=5 before after pages max1 max2 plain opened
  before=$(db_sessions)
  sample_db_tier "$seconds" >"$run/pooling-samples" &
  local sampler=$!
  set_cache off
  wrk_rate "$seconds" 64 "$run/pooling.out"
  set_cache on
  wait "$sampler" || die "sampling the database hosts failed"
  after=$(db_sessions)
  pages=$(figure "$(cat "$run/pooling.out")" requests)
  max1=$(tier_max 3 "$run/pooling-samples")
  max2=$(tier_max 4 "$run/pooling-samples")
  plain=$(awk -F'|' '{ p += $5 } END { print p + 0 }' "$run/pooling-samples")
  opened=$((after - before))
  ((max1 <= pool_size && max2 <= pool_size)) ||
    die "the database hosts held $max1 and $max2 server connections from web1 and web2 (pool: $pool_size;" \
      "$opened opened during the load; samples host|tick|web1|web2|plain: $(sort -t'|' -k2,2 -k1,1 "$run/pooling-samples" | tr '\n' ' ')"
  ((plain == 0)) || die "$plain samples saw a connection of the site's role without TLS"
  ((pages >= 100 && opened <= 2 * pool_size)) || die "$pages pages opened $opened new connections on the database hosts"
  say "pooling: $pages pages in ${seconds} s with the micro-cache off, each opening its own connection to PgBouncer:" \
    "the database hosts held at most $max1 server connections from web1 and $max2 from web2 at once (pool size $pool_size)," \
    "all over TLS, and opened $opened new server connections during the load"
}
