#!/usr/bin/env bash
# Times bookmark_import of a Netscape bookmark file as other browsers write it (upper-case markup,
# 50,000 bookmarks in 1,000 folders up to four deep, ADD_DATE/LAST_MODIFIED on every item, TAGS on
# a fifth, ~200-byte ICON data URIs on a tenth) into a fresh data root, less a no-op kes-invoke on
# another fresh root, against Python's html.parser collecting the titles and addresses of the same
# file. Prints import_ms, python_parse_ms and last ratio (import / python).
# Usage: bench/bookmarks_import.sh [build dir]
set -euo pipefail
build=${1:-build}
invoke="$build/kes-invoke"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/bookmarks.html"

python3 - "$file" <<'PY'
import sys
icon = "data:image/png;base64," + "iVBORw0KGgo" * 16
out = ["<!DOCTYPE NETSCAPE-Bookmark-file-1>",
       '<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">',
       "<TITLE>Bookmarks</TITLE>", "<H1>Bookmarks</H1>", "<DL><p>"]
n = 0
folders = 0
def folder(depth):
    global n, folders
    folders += 1
    f = folders
    pad = "    " * depth
    out.append(f'{pad}<DT><H3 ADD_DATE="1600000000" LAST_MODIFIED="1600000100">Folder {f}</H3>')
    out.append(f"{pad}<DL><p>")
    for _ in range(50):
        n += 1
        attrs = f'HREF="https://site{n % 997}.example/path/{n}?q={n}&amp;x=1" ADD_DATE="{1600000000 + n}" LAST_MODIFIED="{1600000000 + n}"'
        if n % 5 == 0:
            attrs += f' TAGS="tag{n % 50},work"'
        if n % 10 == 0:
            attrs += f' ICON="{icon}"'
        out.append(f"{pad}    <DT><A {attrs}>Page &amp; title {n}</A>")
    return pad
# 250 chains of four nested folders: 1,000 folders, 50 bookmarks in each.
for _ in range(250):
    pads = [folder(d) for d in range(4)]
    for pad in reversed(pads):
        out.append(f"{pad}</DL><p>")
out.append("</DL><p>")
assert n == 50000 and folders == 1000
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write("\n".join(out) + "\n")
PY

ms_of() {  # wall time of a command in milliseconds
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

best_import=""
best_noop=""
for i in 1 2 3; do
  noop=$(ms_of "$invoke" --data-root "$work/noop$i" get_app_data_version '{}')
  start=$(date +%s%N)
  count=$("$invoke" --data-root "$work/root$i" bookmark_import "{\"path\":\"$file\"}")
  end=$(date +%s%N)
  [ "$count" = "51000" ] || { echo "expected 51000 nodes, got $count" >&2; exit 1; }
  took=$(((end - start) / 1000000 - noop))
  if [ -z "$best_import" ] || [ "$took" -lt "$best_import" ]; then
    best_import=$took
    best_noop=$noop
  fi
done
[ "$best_import" -lt 0 ] && best_import=0

python_ms=$(python3 - "$file" <<'PY'
import sys, time
from html.parser import HTMLParser

class Collect(HTMLParser):
    def __init__(self):
        super().__init__()
        self.titles, self.hrefs, self.in_a = [], [], False
    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.in_a = True
            self.titles.append("")
            for k, v in attrs:
                if k == "href":
                    self.hrefs.append(v)
    def handle_endtag(self, tag):
        if tag == "a":
            self.in_a = False
    def handle_data(self, data):
        if self.in_a:
            self.titles[-1] += data

text = open(sys.argv[1], encoding="utf-8").read()
best = None
for _ in range(3):
    start = time.perf_counter()
    p = Collect()
    p.feed(text)
    p.close()
    took = (time.perf_counter() - start) * 1000
    assert len(p.hrefs) == 50000
    best = took if best is None else min(best, took)
print(f"{best:.0f}")
PY
)

echo "noop_ms $best_noop"
echo "import_ms $best_import"
echo "python_parse_ms $python_ms"
awk -v x="$best_import" -v y="$python_ms" 'BEGIN { printf "ratio %.2f\n", (y > 0 ? x / y : 0) }'
