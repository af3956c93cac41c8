#!/usr/bin/env bash
# Times password_import_parse of a chromium CSV of 5,000 rows against a vault of 5,000 entries
# (half of the rows name a stored login, half of those with another password), in one kes-invoke
# run after its unlock, against Python reading the same file with csv and urllib.parse.urlsplit
# per row. Prints parse_ms, python_ms, then "ratio R" (parse / python), then subtracted_ms: the
# best whole run less the best run that only unlocks.
# Goals: parse_ms < 400, R <= 3.
# Usage: bench/password_import.sh [build dir]
set -euo pipefail
build=${1:-build}
invoke="$build/kes-invoke"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stored="$work/stored.csv"
file="$work/import.csv"

python3 - "$stored" "$file" <<'PY'
import csv, sys
with open(sys.argv[1], "w", newline="", encoding="utf-8") as f:
    w = csv.writer(f, lineterminator="\n")
    w.writerow(["name", "url", "username", "password", "note"])
    for i in range(5000):
        w.writerow([f"Site {i}", f"https://site{i % 700}.example/login?n={i}", f"user{i}",
                    f"pw-{i}", ""])
with open(sys.argv[2], "w", newline="", encoding="utf-8") as f:
    w = csv.writer(f, lineterminator="\n")
    w.writerow(["name", "url", "username", "password", "note"])
    for i in range(5000):
        if i % 2 == 0:  # a stored login: the same password, or another one
            pw = f"pw-{i}" if i % 4 == 0 else f"changed-{i}"
            w.writerow([f"Site {i}", f"https://site{i % 700}.example/login?n={i}", f"user{i}", pw,
                        "note, with a comma"])
        else:
            w.writerow([f"New {i}", f"https://new{i % 500}.example/", f"new{i}", f"np-{i}", ""])
PY

root="$work/root"
printf '%s\n' 'vault_setup {"password":"bench-pass"}' \
  "password_import_parse {\"path\":\"$stored\"}" 'password_import_apply {"conflictIndices":[]}' |
  "$invoke" --data-root "$root" --script - >"$work/setup.out"
grep -q '"imported":5000' "$work/setup.out" || { echo "set-up failed: $(cat "$work/setup.out")" >&2; exit 1; }

# Seven rounds of two runs over the root: one that only unlocks (and makes a second call, answered
# at once, so that both runs carry the harness's per-line cost: the call, the wait until idle), and
# one that unlocks and then parses. The unlock's key derivation varies from run to run by more
# than the parse costs, on a loaded machine by hundreds of milliseconds, so the parse is timed
# inside its own run as well: from the unlock's reply to the end of the parse's reply line (the
# whole command through the harness, its reply printed). parse_ms is the best of seven of that;
# the difference of the two runs' bests is printed after the ratio as a check.
read -r best best_total best_unlock < <(python3 - "$invoke" "$root" "$file" "$work/run.out" <<'PY'
import subprocess, sys, time
invoke, root, path, out = sys.argv[1:5]
unlock = b'vault_unlock {"password":"bench-pass"}\n'
def run(second):
    start = time.perf_counter()
    p = subprocess.Popen([invoke, "--data-root", root, "--script", "-"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
    p.stdin.write(unlock); p.stdin.flush(); p.stdout.readline()
    unlocked = time.perf_counter()
    p.stdin.write(second); p.stdin.flush(); reply = p.stdout.readline()
    answered = time.perf_counter()
    p.stdin.close(); p.stdout.read(); p.wait()
    return (answered - unlocked) * 1000, (time.perf_counter() - start) * 1000, reply
best = [None, None, None]
for _ in range(7):
    _, unlock_ms, _ = run(b"vault_status {}\n")
    gap_ms, total_ms, reply = run(('password_import_parse {"path":"%s"}\n' % path).encode())
    open(out, "wb").write(reply)
    if b'"format":"chromium"' not in reply:
        sys.exit("parse failed")
    for k, v in enumerate((gap_ms, total_ms, unlock_ms)):
        best[k] = v if best[k] is None else min(best[k], v)
print(*(round(v) for v in best))
PY
)
[ -n "$best" ] || { echo "parse failed" >&2; exit 1; }
subtracted=$((best_total - best_unlock))
[ "$subtracted" -lt 0 ] && subtracted=0

python_ms=$(python3 - "$file" <<'PY'
import csv, sys, time
from urllib.parse import urlsplit
best = None
for _ in range(7):  # as many tries as the parse runs get
    start = time.perf_counter()
    rows = []
    with open(sys.argv[1], newline="", encoding="utf-8-sig") as f:
        r = csv.reader(f)
        header = [h.strip().lower() for h in next(r)]
        at = {h: i for i, h in enumerate(header)}
        for rec in r:
            u = urlsplit(rec[at["url"]].strip())
            rows.append((f"{u.scheme}://{u.netloc}", rec[at["username"]], rec[at["password"]]))
    took = (time.perf_counter() - start) * 1000
    best = took if best is None else min(best, took)
print(max(1, round(best)))
PY
)

echo "parse_ms $best"
echo "python_ms $python_ms"
awk -v a="$best" -v b="$python_ms" 'BEGIN { printf "ratio %.2f\n", a / b }'
echo "subtracted_ms $subtracted"

# The commit of a large import at 10^4, 5 x 10^4, 10^5 and 10^6 rows (PASSWORD_COMMIT_SIZES): the
# rows parsed into a fresh vault, then password_import_apply timed from the parse's reply to its
# own (best of three fresh vaults, of one at 10^6), beside Python's sqlite3 writing the same rows
# (parsed already) into a plain, unencrypted file of the same table and index in one transaction.
# Prints per size "commit <rows> ours <ms> python <ms> ratio <r>". Goal: under 500 ms at 5 x 10^4.
for rows in ${PASSWORD_COMMIT_SIZES:-10000 50000 100000 1000000}; do
big="$work/big-$rows.csv"
python3 - "$big" "$rows" <<'PY'
import csv, sys
with open(sys.argv[1], "w", newline="", encoding="utf-8") as f:
    w = csv.writer(f, lineterminator="\n")
    w.writerow(["name", "url", "username", "password", "note"])
    for i in range(int(sys.argv[2])):
        w.writerow([f"Site {i}", f"https://site{i % 3000}.example/login?n={i}", f"user{i}",
                    f"pw-{i}-secret", "a note" if i % 10 == 0 else ""])
PY
runs=3
[ "$rows" -ge 1000000 ] && runs=1
commit_ms=$(python3 - "$invoke" "$work" "$big" "$rows" "$runs" <<'PY'
import shutil, subprocess, sys, time
invoke, work, path, rows, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
best = None
for k in range(runs):
    p = subprocess.Popen([invoke, "--data-root", f"{work}/commit{k}", "--script", "-"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    for line in (b'vault_setup {"password":"bench-pass"}\n',
                 ('password_import_parse {"path":"%s"}\n' % path).encode()):
        p.stdin.write(line); p.stdin.flush(); p.stdout.readline()
    start = time.perf_counter()
    p.stdin.write(b'password_import_apply {"conflictIndices":[]}\n'); p.stdin.flush()
    reply = p.stdout.readline()
    took = (time.perf_counter() - start) * 1000
    p.stdin.close(); p.stdout.read(); p.wait()
    shutil.rmtree(f"{work}/commit{k}")
    if ('"imported":%s' % rows).encode() not in reply:
        sys.exit("apply failed: %r" % reply[:200])
    best = took if best is None else min(best, took)
print(round(best))
PY
)
python_commit_ms=$(python3 - "$big" "$work/peer.db" "$runs" <<'PY'
import csv, os, sqlite3, sys, time, uuid
from urllib.parse import urlsplit
path, target, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
rows = []
now = int(time.time())
with open(path, newline="", encoding="utf-8") as f:
    r = csv.reader(f)
    next(r)
    for name, url, user, pw, note in r:
        u = urlsplit(url)
        rows.append((str(uuid.uuid4()), f"{u.scheme}://{u.netloc}", url, user, pw, name or None,
                     note or None, None, None, now, now))
best = None
for _ in range(runs):
    if os.path.exists(target):
        os.remove(target)
    db = sqlite3.connect(target)
    db.executescript("""CREATE TABLE password_entries (id TEXT PRIMARY KEY, origin TEXT NOT NULL,
      url TEXT, username TEXT NOT NULL, password TEXT NOT NULL, title TEXT, note TEXT,
      otpauth TEXT, last_used_at INTEGER, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
      CREATE INDEX idx_entries_origin ON password_entries(origin);""")
    start = time.perf_counter()
    db.execute("BEGIN")
    db.executemany("INSERT INTO password_entries VALUES (?,?,?,?,?,?,?,?,?,?,?)", rows)
    db.commit()
    took = (time.perf_counter() - start) * 1000
    db.close()
    best = took if best is None else min(best, took)
os.remove(target)
print(round(best))
PY
)
rm -f "$big"
echo "commit $rows ours $commit_ms python $python_commit_ms ratio $(awk -v a="$commit_ms" -v b="$python_commit_ms" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
done
