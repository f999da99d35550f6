# PostgreSQL helpers of the layouts. See deploy/README.md.
#
#   sql HOST DB [PSQL ARGS...]   psql as the superuser on HOST over its loopback
#   as_postgres COMMAND...       COMMAND as the postgres user
#   pg_passwords                 sets super_pw, repl_pw and the site's DB_PASSWORD (exported)

pg_passwords() {
  super_pw=$(random_word)
  repl_pw=$(random_word)
  # The site's password, with a blank, quotes and a backslash that have to
  # arrive as they are.
  # shellcheck disable=SC2089,SC2090
  DB_PASSWORD="layout 'pass' \\ $(random_word)"
  # shellcheck disable=SC2090
  export DB_PASSWORD
}

sql() {
  local host=$1 db=$2
  shift 2
  PGPASSWORD="$super_pw" PGCONNECT_TIMEOUT=5 on "$host" psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 \
    -U postgres -d "$db" "$@"
}
as_postgres() { runuser -u postgres -- "$@"; }

# Settings for throwaway clusters only, after the shipped file INCLUDED.
#   cluster_tail INCLUDED SOCKET_DIR >> postgresql.conf
cluster_tail() {
  cat <<CONF
# deploy/check: this run only
include '$1'
unix_socket_directories = '$2'
fsync = off
CONF
}
