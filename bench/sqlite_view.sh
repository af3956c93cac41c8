#!/usr/bin/env bash
# Times sqlite_rows for 100 rows at offsets 0, 100,000 and 1,000,000 of a 2,000,000-row table
# against the sqlite3 tool running the same statement on the same file (each a fresh process, as
# each viewer call opens the file afresh). Goal: within 1.5 x the tool's time plus 5 ms.
# Usage: bench/sqlite_view.sh [build dir]
set -euo pipefail
build=${1:-build}
invoke="$(cd "$build" && pwd)/kes-invoke"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db="$work/big.db"
sqlite3 "$db" "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, tag BLOB);
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000)
INSERT INTO t SELECT x, 'name ' || x, x * 0.5, randomblob(16) FROM c;"

ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
for offset in 0 100000 1000000; do
  ours=$(ms "$invoke" --data-root "$work/root" sqlite_rows \
    "{\"path\":\"$db\",\"table\":\"t\",\"offset\":$offset,\"limit\":100,\"orderBy\":null,\"orderDir\":null}")
  noop=$(ms "$invoke" --data-root "$work/root" get_app_data_version '{}')
  peer=$(ms sqlite3 -readonly "$db" "SELECT * FROM \"t\" ORDER BY rowid LIMIT 100 OFFSET $offset")
  awk -v o="$offset" -v a="$ours" -v n="$noop" -v b="$peer" 'BEGIN {
    printf "offset %8d  sqlite_rows %5d ms (process start %d ms)  sqlite3 %5d ms  goal %s\n",
      o, a, n, b, (a - n <= 1.5 * b + 5) ? "met" : "missed" }'
done
