#!/usr/bin/env bash
# Times the archive commands against their peers on one generated tree, in the same run:
# zip_compress against `zip -6 -r`, zip_extract against `unzip`, sevenz_compress against
# `7zz a -mx=6`, sevenz_extract against `7zz x`. The tree mixes compressible text, random bytes and
# many small files (SIZE_MB in all, 1024 by default). Prints each time in ms, the ratio to the peer
# (goal: within 1.3) and the archive sizes (goal: within 2 % of the peer's). Then a zip64 archive
# of ZIP64_MB (2048 by default; one file of text and random bytes, written by `zip -fz`) extracted
# by zip_extract against `7zz x` (goal: within 1.2), with the peak memory of each.
# Usage: bench/archive.sh [build dir] [SIZE_MB] [ZIP64_MB]
set -euo pipefail
build=${1:-build}
size_mb=${2:-1024}
zip64_mb=${3:-2048}
invoke="$(cd "$build" && pwd)/kes-invoke"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/tree" "$work/ours" "$work/peer"

python3 - "$work/src/tree" "$size_mb" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(7)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(5000)]
def text(n):
    out = bytearray()
    while len(out) < n:
        out += b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
    return bytes(out[:n])
third = total // 3
os.makedirs(f"{root}/text"); os.makedirs(f"{root}/random"); os.makedirs(f"{root}/small")
for i in range(8):
    open(f"{root}/text/t{i}.txt", "wb").write(text(third // 8))
for i in range(8):
    open(f"{root}/random/r{i}.bin", "wb").write(os.urandom(third // 8))
written, i = 0, 0
while written < third:
    d = f"{root}/small/d{i // 200}"
    os.makedirs(d, exist_ok=True)
    blob = text(rng.randint(200, 8000))
    open(f"{d}/f{i}.txt", "wb").write(blob)
    written += len(blob); i += 1
PY

ms() {  # runs the command, prints its wall time in ms
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
call() { "$invoke" --data-root "$work/root" "$@"; }
report() {  # name ours_ms peer_ms [ours_bytes peer_bytes]
  awk -v n="$1" -v a="$2" -v b="$3" -v sa="${4:-}" -v sb="${5:-}" 'BEGIN {
    line = sprintf("%-16s ours %7d ms  peer %7d ms  ratio %.2f", n, a, b, b ? a / b : 0)
    if (sa != "") line = line sprintf("  size %d / %d (%+.2f %%)", sa, sb, sb ? (sa - sb) * 100 / sb : 0)
    print line }'
}

zc=$(ms call zip_compress "{\"src\":\"$work/src/tree\",\"destDir\":\"$work/ours\",\"password\":null}")
zp=$(cd "$work/src" && ms zip -q -6 -r "$work/peer/tree.zip" tree)
report zip_compress "$zc" "$zp" "$(stat -c %s "$work/ours/tree.zip")" "$(stat -c %s "$work/peer/tree.zip")"
mkdir -p "$work/x1" "$work/x2"
ze=$(ms call zip_extract "{\"zipPath\":\"$work/peer/tree.zip\",\"destDir\":\"$work/x1\",\"password\":null}")
zu=$(ms unzip -q "$work/peer/tree.zip" -d "$work/x2")
report zip_extract "$ze" "$zu"
rm -rf "$work/x1" "$work/x2"

sc=$(ms call sevenz_compress "{\"src\":\"$work/src/tree\",\"destDir\":\"$work/ours\",\"password\":null}")
sp=$(cd "$work/src" && ms 7zz a -bd -mx=6 "$work/peer/tree.7z" tree)
report sevenz_compress "$sc" "$sp" "$(stat -c %s "$work/ours/tree.7z")" "$(stat -c %s "$work/peer/tree.7z")"
mkdir -p "$work/x1" "$work/x2"
se=$(ms call sevenz_extract "{\"archivePath\":\"$work/peer/tree.7z\",\"destDir\":\"$work/x1\",\"password\":null}")
sx=$(ms 7zz x -bd "$work/peer/tree.7z" -o"$work/x2")
report sevenz_extract "$se" "$sx"

# zip64: one large member, so the copy loop, inflate and the CRC are what is timed.
rm -rf "$work/src/tree" "$work/ours" "$work/peer"
mkdir -p "$work/big" "$work/x1" "$work/x2"
python3 - "$work/big/big.bin" "$zip64_mb" <<'PY'
import os, random, sys
path, total = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(11)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(5000)]
line = lambda: b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
text = b"".join(line() for _ in range(200000))
with open(path, "wb") as f:
    written = 0
    while written < total:
        chunk = text if (written // len(text)) % 2 == 0 else os.urandom(len(text))
        chunk = chunk[: total - written]
        f.write(chunk)
        written += len(chunk)
PY
(cd "$work/big" && zip -q -fz -1 "$work/big.zip" big.bin)
rm -f "$work/big/big.bin"
peak() {  # runs the command, prints "<ms> <peak KiB>"
  local start end kib
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/peak" "$@" >/dev/null 2>&1
  kib=$(cat "$work/peak")
  end=$(date +%s%N)
  echo "$(((end - start) / 1000000)) $kib"
}
read -r oz om < <(peak "$invoke" --data-root "$work/root" zip_extract "{\"zipPath\":\"$work/big.zip\",\"destDir\":\"$work/x1\",\"password\":null}")
read -r pz pm < <(peak 7zz x -bd -y "$work/big.zip" -o"$work/x2")
cmp "$work/x1/big.bin" "$work/x2/big.bin"
report zip64_extract "$oz" "$pz"
echo "zip64_extract    peak memory ours ${om} KiB  peer ${pm} KiB  ($(stat -c %s "$work/big.zip") bytes packed)"

