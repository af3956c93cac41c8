#!/usr/bin/env bash
# Times todo_move when every call renumbers its group: 2,000 open items with order_pos 1..2000
# (neighbours 1 apart, so a move between two of them always renumbers), reset with the sqlite3 CLI
# before each of the 20 calls. Each call runs in its own kes-invoke --script less the same script
# of a no-op call, so start-up and the reset are not counted. Beside it: the same 2,001 UPDATEs
# (the move and the renumbering) in one transaction in one sqlite3 CLI run.
# Prints move_renumber_ms (per call), sqlite3_ms (per run) and ratio last.
# Usage: bench/todos_move.sh [build dir]
set -euo pipefail
build=${1:-build}
invoke="$build/kes-invoke"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
db="$root/1/user/todos.db"
runs=20

"$invoke" --data-root "$root" todo_list '{}' >/dev/null
sqlite3 "$db" <<'SQL'
BEGIN;
WITH RECURSIVE t(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM t WHERE i < 2000)
INSERT INTO todos (id, note, done, priority, due_at, order_pos, created_at, updated_at)
SELECT i, 'item ' || i, 0, 0, NULL, i, 0, 0 FROM t;
COMMIT;
SQL
reset_sql="UPDATE todos SET order_pos = id;"

echo 'todo_move {"id":2000,"position":1}' >"$work/move"
echo 'get_settings {}' >"$work/noop"

ms_of() {  # wall time of a command in milliseconds
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

move_total=0
noop_total=0
for _ in $(seq "$runs"); do
  sqlite3 "$db" "$reset_sql"
  move_total=$((move_total + $(ms_of "$invoke" --data-root "$root" --script "$work/move")))
  noop_total=$((noop_total + $(ms_of "$invoke" --data-root "$root" --script "$work/noop")))
done
# The last move did renumber: the group now runs 1, 1001, 2001, ...
[ "$(sqlite3 "$db" "SELECT order_pos FROM todos WHERE id = 2000")" = "1001" ] ||
  { echo "the move did not renumber the group" >&2; exit 1; }

{
  echo "BEGIN;"
  echo "UPDATE todos SET order_pos = 1, updated_at = 0 WHERE id = 2000;"
  for i in $(seq 0 1999); do
    id=$((i == 0 ? 1 : (i == 1 ? 2000 : i)))
    echo "UPDATE todos SET order_pos = $((1 + 1000 * i)) WHERE id = $id;"
  done
  echo "COMMIT;"
} >"$work/renumber.sql"
sqlite3 "$db" "$reset_sql"
sqlite_ms=$(ms_of sqlite3 "$db" ".read $work/renumber.sql")

move_ms=$(awk -v t="$move_total" -v n="$noop_total" -v r="$runs" \
  'BEGIN { v = (t - n) / r; if (v < 0) v = 0; printf "%.2f", v }')
echo "move_renumber_ms $move_ms"
echo "sqlite3_ms $sqlite_ms"
awk -v x="$move_ms" -v y="$sqlite_ms" 'BEGIN { if (y < 1) y = 1; printf "ratio %.2f\n", x / y }'
