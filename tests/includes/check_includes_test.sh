#!/usr/bin/env bash
# Tests scripts/check-includes over small trees built here, one per case: a
# file at a path with one include, and whether the check must accept it. A
# rejected include must be named (file and line) in the checker's output.
set -uo pipefail
checker=${1:?usage: check_includes_test.sh path/to/check-includes}

# file | include line | expected: ok or bad
cases=(
  "platform/http/server.cc|#include \"platform/base/error.h\"|ok"
  "platform/testing/client.h|#include \"platform/http/server.h\"|ok"
  "internal/model/model.h|#include \"platform/base/time.h\"|ok"
  "internal/database/database.h|#include \"internal/model/model.h\"|ok"
  "internal/server/articles.cc|#include \"internal/database/database.h\"|ok"
  "internal/server/templates_test.cc|#include \"internal/model/model.h\"|ok"
  "cmd/web/web.cc|#include \"internal/server/server.h\"|ok"
  "cmd/web/web_test.cc|#include \"platform/testing/web_process.h\"|ok"
  "tests/e2e/e2e_test.cc|#include \"internal/database/database.h\"|ok"
  "tests/e2e/e2e_test.cc|#include \"tests/e2e/harness.h\"|ok"
  "bench/store/store_bench.cc|#include <internal/database/database.h>|ok"
  "platform/http/server.cc|#include <string>|ok"
  "platform/http/server.cc|#include \"helper.h\"|ok"
  "platform/http/server.cc|#include \"internal/model/model.h\"|bad"
  "platform/testing/web_process.cc|#include \"cmd/web/flags.h\"|bad"
  "platform/sql/sql.h|  #  include <internal/database/database.h>|bad"
  "internal/model/model.h|#include \"internal/database/database.h\"|bad"
  "internal/model/model.h|#include \"internal/server/server.h\"|bad"
  "internal/database/articles.cc|#include \"internal/server/articles.h\"|bad"
  "internal/server/routes.cc|#include \"cmd/web/flags.h\"|bad"
  "cmd/web/web.cc|#include \"cmd/tplcheck/check.h\"|bad"
  "internal/server/routes_test.cc|#include \"tests/e2e/harness.h\"|bad"
  "platform/http/server_test.cc|#include \"bench/http/load.h\"|bad"
  "platform/postgres/driver.cc|#include \"platform/sql/driver.h\"|ok"
  "platform/postgres/driver.cc|#include \"platform/base/error.h\"|ok"
  "platform/postgres/driver.cc|#include \"platform/postgres/wire.h\"|ok"
  "platform/postgres/driver.cc|#include \"platform/sql/sql.h\"|bad"
  "platform/postgres/wire.h|#include \"platform/http/http.h\"|bad"
  "platform/postgres/auth.cc|#include \"platform/testing/port.h\"|bad"
  "platform/postgres/fault_test.cc|#include \"platform/sql/sql.h\"|ok"
  "platform/postgres/testing/fake_server.cc|#include \"platform/testing/port.h\"|ok"
  "platform/postgres/fault_test.cc|#include \"platform/http/http.h\"|bad"
  "platform/postgres/fault_test.cc|#include \"internal/model/model.h\"|bad"
  "platform/sql/sql.cc|#include \"platform/postgres/wire.h\"|bad"
  "platform/sql/sql_test.cc|#include \"platform/postgres/testing/bytes.h\"|bad"
  "cmd/web/web.cc|#include \"platform/postgres/postgres.h\"|ok"
)

failures=0
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
for entry in "${cases[@]}"; do
  IFS='|' read -r file include want <<<"$entry"
  rm -rf "${tree:?}"/*
  mkdir -p "$tree/$(dirname "$file")"
  # The include sits on line 3, below a comment and another include that is always allowed.
  printf '// fixture\n#include <vector>\n%s\nint x;\n' "$include" >"$tree/$file"
  out=$("$checker" "$tree" 2>&1)
  rc=$?
  if [[ $want == ok && $rc -ne 0 ]]; then
    echo "FAIL: $file with '$include' was rejected (rc $rc): $out"
    failures=$((failures + 1))
  elif [[ $want == bad && $rc -ne 1 ]]; then
    echo "FAIL: $file with '$include' was accepted (rc $rc)"
    failures=$((failures + 1))
  elif [[ $want == bad && $out != *"$file:3:"* ]]; then
    echo "FAIL: $file with '$include': the report does not name $file:3: $out"
    failures=$((failures + 1))
  fi
done

# Several files at once: only the wrong one is reported, and the tree fails.
rm -rf "${tree:?}"/*
mkdir -p "$tree/platform/base" "$tree/internal/model" "$tree/cmd/web"
printf '#include "internal/model/model.h"\n' >"$tree/platform/base/error.h"
printf '#include "platform/base/error.h"\n' >"$tree/internal/model/model.h"
printf '#include "internal/model/model.h"\n' >"$tree/cmd/web/web.cc"
out=$("$checker" "$tree" 2>&1)
rc=$?
reported=$(grep -c '#include' <<<"$out")
if [[ $rc -ne 1 || $reported -ne 1 || $out != *"platform/base/error.h:1:"* ]]; then
  echo "FAIL: mixed tree: rc $rc, $reported includes reported: $out"
  failures=$((failures + 1))
fi

if ((failures)); then
  echo "$failures of $((${#cases[@]} + 1)) cases failed"
  exit 1
fi
echo "all $((${#cases[@]} + 1)) cases passed"
