#!/usr/bin/env bash
# Part one, the manager's search as the store grows: for 10^4, 10^5 and 10^6 bookmarks (one
# folder per 100, made by the sqlite3 tool in one transaction; every title holds "page", 1% hold
# "kestrel", 0.01% "quokka", none "zzzznotthere"), bookmark_search's first page of 200 hits timed
# in the store (bookmarks_search_bench, p50 of 11) against the same statement with LIMIT 200 in
# Python's sqlite3 (Debian's SQLite 3.40) on the same file:
#   search <rows> <word> ours <p50 ms> plain <p50 ms> ratio <r>
# Part two, on 50,000 bookmarks in 500 folders through kes-invoke: bookmark_search of "kestrel"
# (1%), "page" (all) and a word no bookmark holds, against the same LIKE statement in the sqlite3
# tool, and the first and the last page of 200 hits of "page" as the manager asks for them; then,
# under Xvfb, the bookmark manager draws the hits of "page" while the chrome page times a no-op
# bridge call (goal: every call answered within 100 ms). BOOKMARKS_SEARCH_PARTS=1 runs part one
# only; BOOKMARKS_SEARCH_SIZES sets its sizes.
# Usage: bench/bookmarks_search.sh [build dir]
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)

sweep() {
  local tmp rows db here
  here=$(cd "$(dirname "$0")" && pwd)
  tmp=$(mktemp -d)
  for rows in ${BOOKMARKS_SEARCH_SIZES:-10000 100000 1000000}; do
    db=$tmp/bookmarks-$rows.db
    "$build/bookmarks_search_bench" open "$db" >/dev/null
    # The file as an earlier build left it: the store makes its order index again on open.
    sqlite3 "$db" >/dev/null <<SQL
DROP INDEX idx_bookmarks_order;
PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;
BEGIN;
WITH RECURSIVE f(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM f WHERE i < $rows / 100)
INSERT INTO bookmarks (id, parent_id, guid, title, url, order_pos, created_at, updated_at)
SELECT i, 0, 'folder-' || i, 'Folder ' || i, '', i * 1000, 0, 0 FROM f;
WITH RECURSIVE b(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM b WHERE i < $rows)
INSERT INTO bookmarks (parent_id, guid, title, url, tags, note, order_pos, created_at, updated_at)
SELECT 1 + (i % ($rows / 100)), 'bm-' || i,
       CASE WHEN i % 10000 = 7 THEN 'A quokka page ' || i
            WHEN i % 100 = 0 THEN 'The kestrel page ' || i ELSE 'Ordinary page ' || i END,
       'https://site' || (i % 997) || '.example/path/' || i, '["tag' || (i % 50) || '"]',
       CASE WHEN i % 7 = 0 THEN 'read later' ELSE '' END,
       (i / ($rows / 100)) * 1000, 0, 0 FROM b;
COMMIT;
SQL
    local open_s
    open_s=$("$build/bookmarks_search_bench" open "$db")
    echo "open $rows ${open_s} s (the order index made)"
    for word in page kestrel quokka zzzznotthere; do
      local ours hits theirs
      read -r _ ours hits < <("$build/bookmarks_search_bench" search "$db" 11 200 "$word")
      theirs=$(python3 "$here/lib/plain_p50.py" "$db" 11 "SELECT b.id, b.guid, b.parent_id, b.title, b.url, b.keyword, b.icon_id, i.icon_uri, b.order_pos, b.created_at, b.updated_at, b.note, b.tags FROM bookmarks b LEFT JOIN bookmark_icons i ON i.icon_id = b.icon_id WHERE b.title LIKE '%$word%' OR b.url LIKE '%$word%' OR b.keyword LIKE '%$word%' OR b.note LIKE '%$word%' OR b.tags LIKE '%$word%' ORDER BY b.parent_id ASC, b.order_pos ASC, b.id ASC LIMIT 200 OFFSET 0")
      echo "search $rows $word ours $ours plain $theirs ratio $(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }') (hits $hits)"
    done
    rm -f "$db"
  done
  rm -rf "$tmp"
}
sweep
[[ ${BOOKMARKS_SEARCH_PARTS:-2} == 1 ]] && exit 0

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
