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

# The Chromium JSON import: 100,000 bookmarks in 1,000 folders under the bookmark bar (a tenth with
# an icon-free sync `meta_info`, all with date_added and guid), through kes-invoke bookmark_import
# into a fresh data root less a no-op on another, against a Python script that loads the same file
# and writes the same rows in one transaction into a copy of a fresh store file (the program's own
# schema, with its indexes and triggers). Prints json_import_ms, python_json_insert_ms and
# json_ratio (import / python). Goal: json_ratio <= 1.5.
json="$work/bookmarks.json"
python3 - "$json" <<'PY'
import json, sys
folders = []
n = 0
for f in range(1000):
    kids = []
    for _ in range(100):
        n += 1
        node = {"date_added": str(13250000000000000 + n), "guid": "00000000-0000-4000-8000-%012d" % n,
                "id": str(n + 2000), "name": f"Page & title {n}", "type": "url",
                "url": f"https://site{n % 997}.example/path/{n}?q={n}&x=1"}
        if n % 10 == 0:
            node["meta_info"] = {"last_visited_desktop": str(13260000000000000 + n)}
        kids.append(node)
    folders.append({"children": kids, "date_added": "13250000000000000", "date_modified": "13250000000000001",
                    "guid": "10000000-0000-4000-8000-%012d" % f, "id": str(f + 3), "name": f"Folder {f}",
                    "type": "folder"})
doc = {"checksum": "", "roots": {
    "bookmark_bar": {"children": folders, "date_added": "0", "date_modified": "0", "guid": "0bc5d13f-2cba-5d74-951f-3f233fe6c908", "id": "1", "name": "Bookmarks bar", "type": "folder"},
    "other": {"children": [], "date_added": "0", "date_modified": "0", "guid": "82b081ec-3dd3-529c-8475-ab6c344590dd", "id": "2", "name": "Other bookmarks", "type": "folder"},
    "synced": {"children": [], "date_added": "0", "date_modified": "0", "guid": "4cf2e351-0e85-532b-bb37-df045d8f8d0f", "id": "3", "name": "Mobile bookmarks", "type": "folder"}},
    "version": 1}
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(doc, f, indent=3)
PY
"$invoke" --data-root "$work/empty" bookmark_list '{"parentId":0}' >/dev/null
best_json=""
for i in 1 2 3; do
  noop=$(ms_of "$invoke" --data-root "$work/jnoop$i" get_app_data_version '{}')
  start=$(date +%s%N)
  "$invoke" --data-root "$work/json$i" bookmark_import "{\"path\":\"$json\"}" >/dev/null
  end=$(date +%s%N)
  took=$(((end - start) / 1000000 - noop))
  if [ -z "$best_json" ] || [ "$took" -lt "$best_json" ]; then best_json=$took; fi
done
[ "$best_json" -lt 0 ] && best_json=0
rows=$(sqlite3 "$work/json1/1/user/bookmarks.db" "SELECT count(*) FROM bookmarks WHERE url != ''")
[ "$rows" = "100000" ] || { echo "expected 100000 bookmarks, got $rows" >&2; exit 1; }

python_json_ms=$(python3 - "$json" "$work/empty/1/user/bookmarks.db" "$work" <<'PY'
import json, shutil, sqlite3, sys, time, uuid
src, empty, work = sys.argv[1:4]
best = None
for run in range(3):
    target = f"{work}/python{run}.db"
    shutil.copy(empty, target)
    start = time.perf_counter()
    doc = json.load(open(src, encoding="utf-8"))
    db = sqlite3.connect(target)
    db.execute("BEGIN")
    now = int(time.time())
    def walk(node, parent, pos):
        added = int(node.get("date_added", "0") or 0) // 1000000 - 11644473600
        if node.get("type") == "folder":
            cur = db.execute("INSERT INTO bookmarks (parent_id, guid, title, url, order_pos, created_at, updated_at) VALUES (?,?,?,?,?,?,?)",
                             (parent, node.get("guid") or str(uuid.uuid4()), node.get("name", ""), "", pos, added, now))
            me = cur.lastrowid
            for i, child in enumerate(node.get("children", [])):
                walk(child, me, (i + 1) * 1024)
        else:
            db.execute("INSERT INTO bookmarks (parent_id, guid, title, url, order_pos, created_at, updated_at) VALUES (?,?,?,?,?,?,?)",
                       (parent, node.get("guid") or str(uuid.uuid4()), node.get("name", ""), node.get("url", ""), pos, added, now))
    for i, key in enumerate(("bookmark_bar", "other", "synced")):
        walk(doc["roots"][key], 0, (i + 1) * 1024)
    db.commit()
    db.close()
    took = (time.perf_counter() - start) * 1000
    best = took if best is None else min(best, took)
print(f"{best:.0f}")
PY
)
echo "json_import_ms $best_json"
echo "python_json_insert_ms $python_json_ms"
awk -v x="$best_json" -v y="$python_json_ms" 'BEGIN { printf "json_ratio %.2f\n", (y > 0 ? x / y : 0) }'
