#!/usr/bin/env bash
# Times the history store against the plain statements (Python's sqlite3, Debian's SQLite 3.40) on
# one history.db per size (10^4, 10^5 and 10^6 rows, built by the tool in one transaction). Titles are three words of
# a list of 64 words, so that many trigrams begin with each letter; "newsletter" is in 2% of
# the rows, "quokkarium" in 0.1%, the two-character word "历史" in 0.5%.
#   query <rows> <name> ours <p50 ms> plain <p50 ms> ratio <r>
#       history_query (the history page: the count and the first page of 50) against the plain
#       COUNT and page statements run one after the other
#   range <rows> <name> ours <p50 ms> plain <p50 ms> ratio <r>
#       the same within a time range: the middle 80% of the rows' span
#   search <rows> <word> ours <p50 ms> plain <p50 ms> ratio <r>
#       history_search (the side panel: a page of 50, no count) against the plain page statement
#   clear ours <s> sqlite3 <s>        history_clear of every row of the largest file against the
#                                     tool's DELETE on a copy without the index
#   index build at open <s>; size <bytes with index> <bytes without>   (largest file)
#   worst <rows> p50 <ms>             the slowest of our keyword p50s at that size (goal < 50)
#
# Usage: bench/history_bench.sh [path/to/history_bench]   (default build/history_bench)
#        HISTORY_BENCH_SIZES="10000 100000 1000000" sets the sizes; HISTORY_BENCH_RUNS the runs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-$here/../build/history_bench}
sizes=${HISTORY_BENCH_SIZES:-10000 100000 1000000}
runs=${HISTORY_BENCH_RUNS:-11}
if [[ ! -x $bench ]]; then
  echo "history_bench not found at $bench (build it, or pass its path)" >&2
  exit 2
fi
command -v sqlite3 >/dev/null || { echo "the sqlite3 tool is needed (scripts/install-deps.sh)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

words="about above account action added address after again against album almost already
among answer around article artist autumn awards back battle beach became before begin below
best better between black board book brand bridge business camera capital career castle
central change church city class climate coffee college common company concert cooking
country culture daily design desert detail dinner doctor dragon dream early earth eastern"

# make_plain FILE ROWS: the table as the store makes it, filled by the tool.
make_plain() {
  local file=$1 rows=$2 values="" k=0
  for w in $words; do
    values+="${values:+,}($k,'$w')"
    k=$((k + 1))
  done
  sqlite3 "$file" <<SQL
PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;
CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL DEFAULT 'user', created_at INTEGER NOT NULL);
CREATE INDEX idx_history_created_at ON history(created_at);
CREATE INDEX idx_history_url ON history(url);
CREATE TEMP TABLE w(k INTEGER PRIMARY KEY, w TEXT);
INSERT INTO w VALUES $values;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO history (url, title, kind, created_at)
SELECT 'https://site' || (i % 5000) || '.example.com/articles/' || i || '?ref=' || (i % 97),
       CASE WHEN i % 1000 = 7 THEN 'Quokkarium field report ' || i
            WHEN i % 50 = 3 THEN 'Weekly newsletter issue ' || i
            WHEN i % 200 = 11 THEN '历史记录 第 ' || i || ' 页'
            ELSE (SELECT w FROM w WHERE k = i % 64) || ' ' || (SELECT w FROM w WHERE k = (i / 64) % 64)
                 || ' ' || (SELECT w FROM w WHERE k = (i * 7 + 3) % 64) || ' ' || i END,
       CASE WHEN i % 4 = 0 THEN 'webview' ELSE 'user' END,
       1700000000 + i * 30
FROM n;
COMMIT;
SQL
}

p50() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# cli_p50 FILE PATTERN COUNT: the plain statements' p50 in Python's sqlite3 (the COUNT and the
# page per run when COUNT is 1, the page alone otherwise).
cli_p50() {
  local file=$1 pattern=$2 with_count=$3 where=""
  [[ -n $pattern ]] && where="WHERE (url LIKE '$pattern' ESCAPE '\\' OR title LIKE '$pattern' ESCAPE '\\')"
  local page="SELECT id, url, title, kind, created_at FROM history $where ORDER BY created_at DESC, id DESC LIMIT 50 OFFSET 0"
  if [[ $with_count == 1 ]]; then
    python3 "$here/lib/plain_p50.py" "$file" "$runs" "SELECT COUNT(*) FROM history $where" "$page"
  else
    python3 "$here/lib/plain_p50.py" "$file" "$runs" "$page"
  fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

declare -A query_words=([a]=a [common]=newsletter [rare]=quokkarium [chinese]=历史 [none]=)
search_words="a k ne newsletter quokkarium 历史 zzqx"
largest=""
for rows in $sizes; do
  plain=$tmp/plain-$rows.db
  db=$tmp/history-$rows.db
  make_plain "$plain" "$rows" >/dev/null
  cp "$plain" "$db"
  open_s=$("$bench" open "$db")
  worst=0
  for name in a common rare chinese none; do
    word=${query_words[$name]}
    read -r _ ours total < <("$bench" query "$db" "$runs" "$word")
    pattern=""
    [[ -n $word ]] && pattern="%$word%"
    theirs=$(cli_p50 "$db" "$pattern" 1)
    echo "query $rows $name ours $ours plain $theirs ratio $(ratio "$ours" "$theirs") (total $total)"
    [[ -n $word ]] && worst=$(awk -v a="$worst" -v b="$ours" 'BEGIN { print (b > a) ? b : a }')
  done
  span_from=$((1700000000 + rows * 3)) span_to=$((1700000000 + rows * 27))
  for name in a k; do
    read -r _ ours total < <("$bench" range "$db" "$runs" "$span_from" "$span_to" "$name")
    in_range="created_at >= $span_from AND created_at < $span_to"
    like="(url LIKE '%$name%' ESCAPE '\\' OR title LIKE '%$name%' ESCAPE '\\')"
    theirs=$(python3 "$here/lib/plain_p50.py" "$db" "$runs" \
      "SELECT COUNT(*) FROM history WHERE $in_range AND $like" \
      "SELECT id, url, title, kind, created_at FROM history WHERE $in_range AND $like ORDER BY created_at DESC, id DESC LIMIT 50 OFFSET 0")
    echo "range $rows $name ours $ours plain $theirs ratio $(ratio "$ours" "$theirs") (total $total)"
    worst=$(awk -v a="$worst" -v b="$ours" 'BEGIN { print (b > a) ? b : a }')
  done
  for word in $search_words; do
    read -r _ ours hits < <("$bench" search "$db" "$runs" "$word")
    theirs=$(cli_p50 "$db" "%$word%" 0)
    echo "search $rows $word ours $ours plain $theirs ratio $(ratio "$ours" "$theirs") (hits $hits)"
    worst=$(awk -v a="$worst" -v b="$ours" 'BEGIN { print (b > a) ? b : a }')
  done
  echo "worst $rows p50 $worst"
  largest=$rows
  [[ $rows != "${sizes##* }" ]] && rm -f "$plain" "$db"
done

plain=$tmp/plain-$largest.db
db=$tmp/history-$largest.db
cp "$db" "$tmp/clear-ours.db"
read -r ours_clear _ < <("$bench" clear "$tmp/clear-ours.db")
cp "$plain" "$tmp/clear-cli.db"
cli_clear=$(printf '.timer on\nDELETE FROM history;\n' | sqlite3 "$tmp/clear-cli.db" |
  awk '/^Run Time:/ { print $4 }')
echo "clear ours $ours_clear sqlite3 $cli_clear"
echo "index build at open ${open_s} s"
echo "size $(stat -c %s "$db") $(stat -c %s "$plain")"
