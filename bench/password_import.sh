#!/usr/bin/env bash
# Times password_import_parse of a chromium CSV of 5,000 rows against a vault of 5,000 entries
# (half of the rows name a stored login, half of those with another password), in one kes-invoke
# run less a run that only unlocks the vault, against Python reading the same file with csv and
# urllib.parse.urlsplit per row. Prints parse_ms, python_ms, then "ratio R" (parse / python).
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

ms_of_script() {  # wall time of one kes-invoke run over the root, its lines on stdin
  local start end
  start=$(date +%s%N)
  "$invoke" --data-root "$root" --script - >"$work/run.out"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

# The unlock's key derivation varies by tens of milliseconds from run to run, as much as the parse
# itself costs: each of the two runs is taken at its best of seven, and the parse is the difference.
# The unlock-only run makes a second call too (vault_status, answered at once), so that both runs
# carry the same per-line cost of the harness (the call, the wait until idle) and the difference is
# the parse with its reply alone.
best_unlock=""
best_total=""
for i in 1 2 3 4 5 6 7; do
  unlock=$(printf '%s\n' 'vault_unlock {"password":"bench-pass"}' 'vault_status {}' | ms_of_script)
  total=$(printf '%s\n' 'vault_unlock {"password":"bench-pass"}' \
    "password_import_parse {\"path\":\"$file\"}" | ms_of_script)
  grep -q '"format":"chromium"' "$work/run.out" || { echo "parse failed" >&2; exit 1; }
  if [ -z "$best_unlock" ] || [ "$unlock" -lt "$best_unlock" ]; then best_unlock=$unlock; fi
  if [ -z "$best_total" ] || [ "$total" -lt "$best_total" ]; then best_total=$total; fi
done
best=$((best_total - best_unlock))
[ "$best" -lt 0 ] && best=0

python_ms=$(python3 - "$file" <<'PY'
import csv, sys, time
from urllib.parse import urlsplit
best = None
for _ in range(3):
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
