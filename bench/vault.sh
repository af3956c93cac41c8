#!/usr/bin/env bash
# Times vault_unlock (ten calls in one kes-invoke script, less a script of ten vault_status) against
# ten raw Argon2id derivations with the same parameters through Python's ctypes on libargon2.so.1,
# and password_list over 5,000 entries (written with kes-sqlcipher; ten calls after one unlock,
# less the unlock alone) against the same SELECT in kes-sqlcipher (less a SELECT 1). Prints
# unlock_ms, argon2_ms, list_ms, select_ms, then ratio (unlock_ms / argon2_ms).
# Goals: unlock_ms < 300, ratio <= 1.3, list_ms <= 2 x select_ms + 5.
# Usage: bench/vault.sh [build dir]
set -euo pipefail
build=${1:-build}
invoke="$build/kes-invoke"
sqlcipher="$build/kes-sqlcipher"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
user="$root/1/user"
mkdir -p "$user"

# The salt file first, so that the key is known here too.
key=$(python3 - "$user/salt.pool" <<'PY'
import ctypes, sys
salt = bytes(i % 256 for i in range(1024))
open(sys.argv[1], "wb").write(salt)
lib = ctypes.CDLL("libargon2.so.1")
out = ctypes.create_string_buffer(32)
pw = b"bench-pass"
assert lib.argon2id_hash_raw(2, 32768, 1, pw, len(pw), salt, len(salt), out, 32) == 0
print(out.raw.hex())
PY
)
"$invoke" --data-root "$root" vault_setup '{"password":"bench-pass"}' >/dev/null

"$sqlcipher" "$user/passwords.sdb" "$key" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
INSERT INTO password_entries (id, origin, url, username, password, title, note, otpauth, last_used_at, created_at, updated_at)
SELECT printf('00000000-0000-4000-8000-%012d', i), printf('https://site%d.example', i % 700), printf('https://site%d.example/login', i % 700),
       printf('user%d@example.com', i), printf('pw-%d-secret', i), printf('Site %d', i), NULL, NULL, NULL, 1700000000 + i, 1700000000 + i FROM n;"

ms_of() {  # wall time of a command in milliseconds, its output dropped
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

for i in $(seq 10); do echo 'vault_unlock {"password":"bench-pass"}'; done >"$work/unlock.txt"
for i in $(seq 10); do echo 'vault_status {}'; done >"$work/status.txt"
{ echo 'vault_unlock {"password":"bench-pass"}'; for i in $(seq 10); do echo 'password_list {}'; done; } >"$work/list.txt"
echo 'vault_unlock {"password":"bench-pass"}' >"$work/unlock1.txt"

best() {  # the smallest of three runs of a command
  local b="" t
  for _ in 1 2 3; do
    t=$(ms_of "$@")
    if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
  done
  echo "$b"
}

unlock_total=$(best "$invoke" --data-root "$root" --script "$work/unlock.txt")
status_total=$(best "$invoke" --data-root "$root" --script "$work/status.txt")
list_total=$(best "$invoke" --data-root "$root" --script "$work/list.txt")
unlock1_total=$(best "$invoke" --data-root "$root" --script "$work/unlock1.txt")
select_total=$(best "$sqlcipher" "$user/passwords.sdb" "$key" "SELECT id, origin, url, username, title, note, otpauth, last_used_at, created_at, updated_at FROM password_entries ORDER BY updated_at DESC")
select_none=$(best "$sqlcipher" "$user/passwords.sdb" "$key" "SELECT 1")

rows=$("$invoke" --data-root "$root" --script "$work/list.txt" | tail -1 | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')
[ "$rows" = "5000" ] || { echo "expected 5000 entries, got $rows" >&2; exit 1; }

argon2_ms=$(python3 - "$user/salt.pool" <<'PY'
import ctypes, sys, time
salt = open(sys.argv[1], "rb").read()
lib = ctypes.CDLL("libargon2.so.1")
out = ctypes.create_string_buffer(32)
pw = b"bench-pass"
best = None
for _ in range(3):
    start = time.perf_counter()
    for _ in range(10):
        assert lib.argon2id_hash_raw(2, 32768, 1, pw, len(pw), salt, len(salt), out, 32) == 0
    took = (time.perf_counter() - start) * 1000 / 10
    best = took if best is None else min(best, took)
print(f"{best:.1f}")
PY
)

awk -v u="$unlock_total" -v s="$status_total" -v l="$list_total" -v o="$unlock1_total" \
    -v q="$select_total" -v z="$select_none" -v a="$argon2_ms" 'BEGIN {
  unlock = (u - s) / 10; if (unlock < 0) unlock = 0
  list = (l - o) / 10; if (list < 0) list = 0
  sel = q - z; if (sel < 0) sel = 0
  printf "unlock_ms %.1f\nargon2_ms %.1f\nlist_ms %.1f\nselect_ms %.1f\n", unlock, a, list, sel
  printf "ratio %.2f\n", (a > 0 ? unlock / a : 0)
}'
