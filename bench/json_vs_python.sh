#!/usr/bin/env bash
# Times `kes-json compact` against Python's json module (json.load + compact json.dumps) on one
# generated ~20 MB document with mixed numbers, Chinese text and nesting. Best of three runs each.
# The last line is "ratio R" with R = ours / Python's (the goal is R <= 1.0).
#
# Usage: bench/json_vs_python.sh [path/to/kes-json]   (or KES_JSON=...; default build/kes-json)
#        KES_JSON_BENCH_MB=20 sets the document size.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
kes_json=${1:-${KES_JSON:-$here/../build/kes-json}}
size_mb=${KES_JSON_BENCH_MB:-20}
if [[ ! -x $kes_json ]]; then
  echo "kes-json not found at $kes_json (build it, or pass its path)" >&2
  exit 2
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
doc=$tmp/doc.json

python3 - "$doc" "$size_mb" <<'PY'
import json, random, sys
path, size_mb = sys.argv[1], int(sys.argv[2])
rng = random.Random(20240611)
words = ["书签", "下载", "历史记录", "密码库", "笔记", "剪贴板", "截图", "设置", "tab", "window",
         "https://example.com/", "数据根目录创建或写入失败", "\"quoted\"", "back\\slash", "line\nfeed"]
def text():
    return " ".join(rng.choice(words) for _ in range(rng.randint(1, 8)))
def number():
    r = rng.random()
    if r < 0.4: return rng.randint(0, 2**63)
    if r < 0.6: return -rng.randint(1, 2**40)
    if r < 0.8: return rng.uniform(-1e6, 1e6)
    return rng.choice([0.1, 1.5, 1e21, 2.5e-7, 123456.789, 3.0])
def record(depth):
    d = {"id": f"tab-{rng.randint(1, 10**6)}", "title": text(), "url": "https://example.com/" + text(),
         "zoom": number(), "count": number(), "pinned": rng.random() < 0.5, "favicon": None,
         "tags": [text() for _ in range(rng.randint(0, 4))]}
    if depth < 4 and rng.random() < 0.5:
        d["children"] = [record(depth + 1) for _ in range(rng.randint(1, 3))]
    return d
items, size = [], 0
while size < size_mb * 1_000_000:
    r = record(0)
    size += len(json.dumps(r, ensure_ascii=False).encode())
    items.append(r)
with open(path, "w", encoding="utf-8") as f:
    json.dump({"version": 1, "items": items}, f, ensure_ascii=False, indent=1)
PY

bytes=$(stat -c %s "$doc")
echo "document: $bytes bytes"

best_ours=""
for _ in 1 2 3; do
  start=$(date +%s%N)
  "$kes_json" compact "$doc" >"$tmp/ours.json"
  end=$(date +%s%N)
  t=$(( (end - start) / 1000 ))
  if [[ -z $best_ours || $t -lt $best_ours ]]; then best_ours=$t; fi
done

best_python=$(python3 - "$doc" "$tmp/python.json" <<'PY'
import json, sys, time
best = None
for _ in range(3):
    start = time.perf_counter()
    with open(sys.argv[1], encoding="utf-8") as f:
        value = json.load(f)
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(text)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(int(best * 1e6))
PY
)

# Both outputs must hold the same value (numbers compared as Python reads them).
python3 - "$tmp/ours.json" "$tmp/python.json" <<'PY'
import json, sys
a = json.load(open(sys.argv[1], encoding="utf-8"))
b = json.load(open(sys.argv[2], encoding="utf-8"))
if a != b:
    sys.exit("outputs differ")
PY

awk -v ours="$best_ours" -v py="$best_python" 'BEGIN {
  printf "kes-json compact: %.3f s\n", ours / 1e6
  printf "python json.load + json.dumps: %.3f s\n", py / 1e6
  printf "ratio %.3f\n", ours / py
}'
