#!/usr/bin/env bash
# Times note_list on 20,000 notes (made with the sqlite3 tool): 20 searches for a word that 1 % of
# the notes hold and 20 for a word none holds, in one kes-invoke run less a no-op run, beside the
# same LIKE queries in one sqlite3 run; then one note_save with a 10 MB attachment.
# Prints list_ms, sqlite_ms, save_10mb_ms and last ratio (list / sqlite). Goals: ratio <= 2.0,
# save_10mb_ms < 200.
# Usage: bench/notes_list.sh [build dir]
set -euo pipefail
build=${1:-build}
invoke="$build/kes-invoke"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"

like="title LIKE ?1 OR url LIKE ?1 OR tags LIKE ?1 OR keywords LIKE ?1 OR note LIKE ?1"
# The list as the store grows: for 10^4, 10^5 and 10^6 notes (made by the sqlite3 tool in one
# transaction; 1% hold "kestrel", none "zzzmiss"), note_list's first page timed in the store
# (notes_list_bench, p50 of 11) against the same statement in Python's sqlite3 (Debian's SQLite
# 3.40) on the same file:
#   list <rows> <word> ours <p50 ms> plain <p50 ms> ratio <r>
# NOTES_LIST_SIZES sets the sizes; NOTES_LIST_PARTS=1 stops after this part.
for rows in ${NOTES_LIST_SIZES:-10000 100000 1000000}; do
  big="$work/notes-$rows.db"
  "$build/notes_list_bench" open "$big" >/dev/null
  # The file as an earlier build left it: the store makes its list index again on open.
  sqlite3 "$big" >/dev/null <<SQL
DROP INDEX idx_notes_list;
PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $rows)
INSERT INTO notes (url, title, note, keywords, tags, meta, created_at, updated_at)
SELECT 'https://site' || (i % 500) || '.example/page/' || i, 'Page title ' || i,
       'Some note text about page ' || i || CASE WHEN i % 100 = 0 THEN ' kestrel' ELSE '' END ||
       ' with a few more words to search through.', 'kw' || (i % 50), 'tag' || (i % 20), '{}',
       1600000000 + i, 1600000000 + i
FROM n;
COMMIT;
SQL
  echo "open $rows $("$build/notes_list_bench" open "$big") s (the list index made)"
  for q in "" kestrel zzzmiss; do
    read -r _ ours _ < <("$build/notes_list_bench" list "$big" 11 "$q")
    where=""
    pattern="'%$q%'"
    [[ -n $q ]] && where="WHERE ${like//\?1/$pattern}"
    theirs=$(python3 "$(dirname "$0")/lib/plain_p50.py" "$big" 11 "SELECT id, title, url, tags, keywords, updated_at FROM notes $where ORDER BY updated_at DESC, id DESC LIMIT 21 OFFSET 0")
    echo "list $rows ${q:-(all)} ours $ours plain $theirs ratio $(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  done
  rm -f "$big"
done
[[ ${NOTES_LIST_PARTS:-2} == 1 ]] && exit 0

# Let the program create the schema, then fill it.
"$invoke" --data-root "$root" note_list '{"page":0,"q":null}' >/dev/null
db="$root/1/user/notes.db"
sqlite3 "$db" <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
INSERT INTO notes (url, title, note, keywords, tags, meta, created_at, updated_at)
SELECT 'https://site' || (i % 500) || '.example/page/' || i, 'Page title ' || i,
       'Some note text about page ' || i || CASE WHEN i % 100 = 0 THEN ' kestrel' ELSE '' END ||
       ' with a few more words to search through.', 'kw' || (i % 50), 'tag' || (i % 20), '{}',
       1600000000 + i, 1600000000 + i
FROM n;
SQL

script="$work/list.txt"
sql="$work/list.sql"
: >"$script"
: >"$sql"
for i in $(seq 20); do
  echo 'note_list {"page":0,"q":"kestrel"}' >>"$script"
  echo 'note_list {"page":0,"q":"zzzmiss"}' >>"$script"
  for q in kestrel zzzmiss; do
    pattern="'%$q%'"
    echo "SELECT id, title, url, tags, keywords, updated_at FROM notes WHERE ${like//\?1/$pattern} ORDER BY updated_at DESC, id DESC LIMIT 21 OFFSET 0;" >>"$sql"
  done
done

ms_of() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

best_list="" best_noop="" best_sqlite=""
for round in 1 2 3; do
  l=$(ms_of "$invoke" --data-root "$root" --script "$script")
  n=$(ms_of "$invoke" --data-root "$root" --script /dev/null)
  s=$(ms_of sqlite3 "$db" ".read $sql")
  [ -z "$best_list" ] || [ "$l" -lt "$best_list" ] && best_list=$l
  [ -z "$best_noop" ] || [ "$n" -lt "$best_noop" ] && best_noop=$n
  [ -z "$best_sqlite" ] || [ "$s" -lt "$best_sqlite" ] && best_sqlite=$s
done
list_ms=$((best_list - best_noop))
[ "$list_ms" -lt 1 ] && list_ms=1
[ "$best_sqlite" -lt 1 ] && best_sqlite=1

# One save with a 10 MB attachment, less a save without one.
python3 - "$work/save.txt" "$work/plain.txt" <<'PY'
import base64, os, sys
data = base64.b64encode(os.urandom(10 * 1024 * 1024)).decode()
req = '{"req":{"url":"u","title":"t","note":"![a](tmp:k1)","keywords":"","tags":"","assets":[{"key":"k1","name":"a.bin","mime":"application/octet-stream","dataB64":"%s"}]}}' % data
open(sys.argv[1], "w").write("note_save " + req + "\n")
open(sys.argv[2], "w").write('note_save {"req":{"url":"u","title":"t","note":"x","keywords":"","tags":""}}\n')
PY
best_save=""
for round in 1 2 3; do
  a=$(ms_of "$invoke" --data-root "$root" --script "$work/save.txt")
  b=$(ms_of "$invoke" --data-root "$root" --script "$work/plain.txt")
  d=$((a - b))
  [ -z "$best_save" ] || [ "$d" -lt "$best_save" ] && best_save=$d
done

echo "list_ms $list_ms"
echo "sqlite_ms $best_sqlite"
echo "save_10mb_ms $best_save"
python3 -c "print('ratio %.2f' % ($list_ms / $best_sqlite))"
