#!/usr/bin/env bash
# Times the history store against the plain statements in the sqlite3 tool on one 10^6-row
# history.db built by the tool (deterministic URLs and titles: "quokkarium" in 0.1% of the rows,
# "newsletter" in 2%, the two-character word "历史" in 0.5%).
#   query <name> ours <p50 ms> sqlite3 <p50 ms>   history_query (limit 50) against the plain COUNT
#                                                 and page statements, 20 runs each
#   search <word> ours <p50 ms> sqlite3 <p50 ms>  history_search (limit 50) of "a", "ab" and "中"
#                                                 at 10^5 rows against the plain page statement
#   clear ours <s> sqlite3 <s>                    history_clear of all rows against the tool's
#                                                 DELETE on a copy without the index
#   size <bytes with index> <bytes without>
#   worst p50 <ms>                                the slowest of our keyword p50s (goal < 50)
#
# Usage: bench/history_bench.sh [path/to/history_bench]   (default build/history_bench)
#        HISTORY_BENCH_ROWS=1000000 sets the number of rows.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bench=${1:-$here/../build/history_bench}
rows=${HISTORY_BENCH_ROWS:-1000000}
runs=20
if [[ ! -x $bench ]]; then
  echo "history_bench not found at $bench (build it, or pass its path)" >&2
  exit 2
fi
command -v sqlite3 >/dev/null || { echo "the sqlite3 tool is needed (scripts/install-deps.sh)" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
db=$tmp/history.db
plain=$tmp/plain.db

sqlite3 "$plain" <<SQL
CREATE TABLE IF NOT EXISTS history (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL DEFAULT 'user', created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS idx_history_created_at ON history(created_at);
CREATE INDEX IF NOT EXISTS idx_history_url ON history(url);
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO history (url, title, kind, created_at)
SELECT 'https://site' || (i % 5000) || '.example.com/articles/' || i || '?ref=' || (i % 97),
       CASE WHEN i % 1000 = 7 THEN 'Quokkarium field report ' || i
            WHEN i % 50 = 3 THEN 'Weekly newsletter issue ' || i
            WHEN i % 200 = 11 THEN '历史记录 第 ' || i || ' 页'
            ELSE 'Page ' || i || ' of the example site' END,
       CASE WHEN i % 4 = 0 THEN 'webview' ELSE 'user' END,
       1700000000 + i * 30
FROM n;
COMMIT;
SQL
cp "$plain" "$db"
open_s=$("$bench" open "$db")

# The plain statements of the same query, timed by the tool: COUNT plus page per run.
cli_p50() {
  local pattern=$1 script=$tmp/cli.sql
  {
    echo ".timer on"
    for _ in $(seq "$runs"); do
      if [[ -z $pattern ]]; then
        echo "SELECT COUNT(*) FROM history;"
        echo "SELECT id, url, title, kind, created_at FROM history ORDER BY created_at DESC, id DESC LIMIT 50 OFFSET 0;"
      else
        echo "SELECT COUNT(*) FROM history WHERE (url LIKE '$pattern' ESCAPE '\\' OR title LIKE '$pattern' ESCAPE '\\');"
        echo "SELECT id, url, title, kind, created_at FROM history WHERE (url LIKE '$pattern' ESCAPE '\\' OR title LIKE '$pattern' ESCAPE '\\') ORDER BY created_at DESC, id DESC LIMIT 50 OFFSET 0;"
      fi
    done
  } >"$script"
  sqlite3 "$db" <"$script" >"$tmp/cli.out"
  awk '/^Run Time:/ { t[n++] = $4 * 1000 }
    END { for (i = 0; i < n; i += 2) printf "%.2f\n", t[i] + t[i + 1] }' "$tmp/cli.out" |
    sort -n | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'
}

declare -A words=([rare]=quokkarium [common]=newsletter [chinese]=历史 [none]=)
worst=0
for name in rare common chinese none; do
  word=${words[$name]}
  read -r _ ours total < <("$bench" query "$db" "$runs" "$word")
  pattern=""
  [[ -n $word ]] && pattern="%$word%"
  theirs=$(cli_p50 "$pattern")
  echo "query $name ours $ours sqlite3 $theirs (total $total)"
  worst=$(awk -v a="$worst" -v b="$ours" 'BEGIN { print (b > a) ? b : a }')
done

# history_search (the side panel's search on every keystroke) for short keywords at 10^5 rows,
# against the plain LIKE page in the same run. Goal: at most 2x the plain page and under 50 ms.
small=$tmp/small.db
small_rows=100000
sqlite3 "$small" <<SQL
ATTACH '$plain' AS big;
CREATE TABLE history AS SELECT * FROM big.history WHERE id <= $small_rows;
CREATE INDEX idx_history_created_at ON history(created_at);
SQL
"$bench" open "$small" >/dev/null
page_p50() {
  local pattern=$1 script=$tmp/page.sql
  {
    echo ".timer on"
    for _ in $(seq "$runs"); do
      echo "SELECT id, url, title, kind, created_at FROM history WHERE (url LIKE '$pattern' ESCAPE '\\' OR title LIKE '$pattern' ESCAPE '\\') ORDER BY created_at DESC, id DESC LIMIT 50 OFFSET 0;"
    done
  } >"$script"
  sqlite3 "$small" <"$script" | awk '/^Run Time:/ { print $4 * 1000 }' | sort -n |
    awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'
}
for word in a ab 中; do
  read -r _ ours hits < <("$bench" search "$small" "$runs" "$word")
  theirs=$(page_p50 "%$word%")
  echo "search $word ours $ours sqlite3 $theirs (hits $hits, $small_rows rows)"
done

cp "$db" "$tmp/clear-ours.db"
read -r ours_clear _ < <("$bench" clear "$tmp/clear-ours.db")
cp "$plain" "$tmp/clear-cli.db"
cli_clear=$(printf '.timer on\nDELETE FROM history;\n' | sqlite3 "$tmp/clear-cli.db" |
  awk '/^Run Time:/ { print $4 }')
echo "clear ours $ours_clear sqlite3 $cli_clear"
echo "index build at open ${open_s} s"
echo "size $(stat -c %s "$db") $(stat -c %s "$plain")"
echo "worst p50 $worst"
