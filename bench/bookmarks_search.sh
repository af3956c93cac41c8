#!/usr/bin/env bash
# Times bookmark_search over a store of 50,000 bookmarks in 500 folders (about 1% of the titles
# hold "kestrel", every title holds "page") against the same LIKE statement run by the sqlite3 CLI
# on the same file, and the first and the last page of 200 hits of "page" as the manager asks for
# them; then, under Xvfb, the bookmark manager draws the hits of "page" while the
# chrome page times a no-op bridge call (goal: every call answered within 100 ms).
# Usage: bench/bookmarks_search.sh [build dir]
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
source "$(dirname "$0")/lib/xsession.sh" "$build"
invoke="$build/kes-invoke"
# The program's own data root under the session's private HOME, so that the drawing run uses it.
root="$XDG_DATA_HOME/com.kesoft.kes"
db="$root/1/user/bookmarks.db"

"$invoke" --data-root "$root" bookmark_list '{"parentId":0}' >/dev/null
sqlite3 "$db" <<'SQL'
BEGIN;
WITH RECURSIVE f(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM f WHERE i < 500)
INSERT INTO bookmarks (id, parent_id, guid, title, url, order_pos, created_at, updated_at)
SELECT i, 0, 'folder-' || i, 'Folder ' || i, '', i * 1000, 0, 0 FROM f;
WITH RECURSIVE b(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM b WHERE i < 50000)
INSERT INTO bookmarks (parent_id, guid, title, url, tags, order_pos, created_at, updated_at)
SELECT 1 + (i % 500), 'bm-' || i,
       CASE WHEN i % 100 = 0 THEN 'The kestrel page ' || i ELSE 'Ordinary page ' || i END,
       'https://site' || (i % 997) || '.example/path/' || i, '["tag' || (i % 50) || '"]',
       (i / 500) * 1000, 0, 0 FROM b;
COMMIT;
SQL

script() {  # script FILE COMMAND ARGS: 20 lines of the call
  for _ in $(seq 20); do echo "$2 $3"; done >"$1"
}
script "$work/hits" bookmark_search '{"keyword":"kestrel"}'
script "$work/nohit" bookmark_search '{"keyword":"zzzznotthere"}'
script "$work/noop" get_bookmark_star_payload '{}'
script "$work/all" bookmark_search '{"keyword":"page"}'
script "$work/first" bookmark_search '{"keyword":"page","offset":0,"limit":200}'
script "$work/last" bookmark_search '{"keyword":"page","offset":49800,"limit":200}'

ms_of() {  # wall time of a command in milliseconds
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

hits=$(grep -o '"bm"' < <("$invoke" --data-root "$root" bookmark_search '{"keyword":"kestrel"}') | wc -l)
[ "$hits" -eq 500 ] || { echo "expected 500 hits, got $hits" >&2; exit 1; }
all=$(grep -o '"bm"' < <("$invoke" --data-root "$root" bookmark_search '{"keyword":"page"}') | wc -l)
[ "$all" -eq 50000 ] || { echo "expected 50000 hits, got $all" >&2; exit 1; }
page=$(grep -o '"bm"' < <("$invoke" --data-root "$root" bookmark_search '{"keyword":"page","offset":49900,"limit":200}') | wc -l)
[ "$page" -eq 100 ] || { echo "expected 100 hits on the last page, got $page" >&2; exit 1; }

noop_ms=$(ms_of "$invoke" --data-root "$root" --script "$work/noop")
hits_ms=$(ms_of "$invoke" --data-root "$root" --script "$work/hits")
nohit_ms=$(ms_of "$invoke" --data-root "$root" --script "$work/nohit")
all_ms=$(ms_of "$invoke" --data-root "$root" --script "$work/all")
first_ms=$(ms_of "$invoke" --data-root "$root" --script "$work/first")
last_ms=$(ms_of "$invoke" --data-root "$root" --script "$work/last")

like="SELECT b.id, b.guid, b.parent_id, b.title, b.url, b.keyword, b.icon_id, i.icon_uri, b.order_pos, b.created_at, b.updated_at, b.note, b.tags FROM bookmarks b LEFT JOIN bookmark_icons i ON i.icon_id = b.icon_id WHERE b.title LIKE '%zzzznotthere%' OR b.url LIKE '%zzzznotthere%' OR b.keyword LIKE '%zzzznotthere%' OR b.note LIKE '%zzzznotthere%' OR b.tags LIKE '%zzzznotthere%' ORDER BY b.parent_id ASC, b.order_pos ASC, b.id ASC;"
for _ in $(seq 20); do echo "$like"; done >"$work/like.sql"
sqlite_ms=$(ms_of sqlite3 "$db" ".read $work/like.sql")

per_call() {  # total of 20 calls less the no-op script, per call
  awk -v t="$1" -v n="$noop_ms" 'BEGIN { v = (t - n) / 20; if (v < 0) v = 0; printf "%.2f", v }'
}
hit_each=$(per_call "$hits_ms")
nohit_each=$(per_call "$nohit_ms")
all_each=$(per_call "$all_ms")
first_each=$(per_call "$first_ms")
last_each=$(per_call "$last_ms")
sqlite_each=$(awk -v t="$sqlite_ms" 'BEGIN { printf "%.2f", t / 20 }')
echo "hits500_ms $hit_each"
echo "nohit_ms $nohit_each"
echo "hits50000_ms $all_each"
echo "hits50000_first_page_ms $first_each"
echo "hits50000_last_page_ms $last_each"
echo "sqlite3_nohit_ms $sqlite_each"
awk -v y="$nohit_each" -v z="$sqlite_each" 'BEGIN { printf "ratio %.2f\n", (z > 0 ? y / z : 0) }'

# The manager in the running program: the chrome's answer time while the 50,000 hits are drawn.
"$build/bookmarks_draw_bench" page 2>>"$work/draw.log" || { tail -20 "$work/draw.log" >&2; exit 1; }
