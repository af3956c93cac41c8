#!/usr/bin/env bash
# Times bookmark_import of a Netscape bookmark file as other browsers write it (upper-case markup,
# 10^4, 10^5 and 10^6 bookmarks (BOOKMARKS_IMPORT_SIZES), 50 to a folder, folders in chains of four,
# ADD_DATE/LAST_MODIFIED on every item, TAGS on a fifth, ~200-byte ICON data URIs on a tenth) into
# a fresh data root, less a no-op kes-invoke on another fresh root, against Python's html.parser
# collecting the titles and addresses of the same file (best of three, of one at 10^6). Prints per
# size "html <rows> ours <ms> python <ms> ratio <r>"; then the Chromium JSON import below.
# Usage: bench/bookmarks_import.sh [build dir]
set -euo pipefail
build=${1:-build}
invoke="$build/kes-invoke"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ms_of() {  # wall time of a command in milliseconds
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

for rows in ${BOOKMARKS_IMPORT_SIZES:-10000 100000 1000000}; do
file="$work/bookmarks-$rows.html"
python3 - "$file" "$rows" <<'PY'
import sys
icon = "data:image/png;base64," + "iVBORw0KGgo" * 16
rows = int(sys.argv[2])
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
# Chains of four nested folders, 50 bookmarks in each folder.
for _ in range(rows // 200):
    pads = [folder(d) for d in range(4)]
    for pad in reversed(pads):
        out.append(f"{pad}</DL><p>")
out.append("</DL><p>")
assert n == rows and folders == rows // 50
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write("\n".join(out) + "\n")
PY

runs=3
[ "$rows" -ge 1000000 ] && runs=1
best_import=""
for i in $(seq "$runs"); do
  noop=$(ms_of "$invoke" --data-root "$work/noop$i" get_app_data_version '{}')
  start=$(date +%s%N)
  count=$("$invoke" --data-root "$work/root$i" bookmark_import "{\"path\":\"$file\"}")
  end=$(date +%s%N)
  [ "$count" = "$((rows + rows / 50))" ] || { echo "expected $((rows + rows / 50)) nodes, got $count" >&2; exit 1; }
  took=$(((end - start) / 1000000 - noop))
  if [ -z "$best_import" ] || [ "$took" -lt "$best_import" ]; then best_import=$took; fi
done
rm -rf "$work"/root[0-9] "$work"/noop[0-9]
[ "$best_import" -lt 0 ] && best_import=0

python_ms=$(python3 - "$file" "$rows" "$runs" <<'PY'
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
for _ in range(int(sys.argv[3])):
    start = time.perf_counter()
    p = Collect()
    p.feed(text)
    p.close()
    took = (time.perf_counter() - start) * 1000
    assert len(p.hrefs) == int(sys.argv[2])
    best = took if best is None else min(best, took)
print(f"{best:.0f}")
PY
)
rm -f "$file"
echo "html $rows ours $best_import python $python_ms ratio $(awk -v x="$best_import" -v y="$python_ms" 'BEGIN { printf "%.2f", (y > 0 ? x / y : 0) }')"
done

# The Chromium JSON import at 10^4, 10^5 and 10^6 bookmarks (BOOKMARKS_IMPORT_SIZES), 100 to a
# folder under the bookmark bar (a tenth with an icon-free sync `meta_info`, all with date_added and
# guid), through kes-invoke bookmark_import into a fresh data root less a no-op on another, against
# a Python script that loads the same file and writes the same rows in one transaction into a copy
# of a fresh store file (the program's own schema, with its indexes and triggers); best of three
# runs each, of one at 10^6. Prints per size "json <rows> ours <ms> python <ms> ratio <r>".
# Goal: ratio <= 1.5.
"$invoke" --data-root "$work/empty" bookmark_list '{"parentId":0}' >/dev/null
for rows in ${BOOKMARKS_IMPORT_SIZES:-10000 100000 1000000}; do
json="$work/bookmarks-$rows.json"
python3 - "$json" "$rows" <<'PY'
import json, sys
folders = []
n = 0
for f in range(int(sys.argv[2]) // 100):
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
runs=3
[ "$rows" -ge 1000000 ] && runs=1
best_json=""
for i in $(seq "$runs"); do
  noop=$(ms_of "$invoke" --data-root "$work/jnoop$i" get_app_data_version '{}')
  start=$(date +%s%N)
  "$invoke" --data-root "$work/json$i" bookmark_import "{\"path\":\"$json\"}" >/dev/null
  end=$(date +%s%N)
  took=$(((end - start) / 1000000 - noop))
  if [ -z "$best_json" ] || [ "$took" -lt "$best_json" ]; then best_json=$took; fi
done
[ "$best_json" -lt 0 ] && best_json=0
got=$(sqlite3 "$work/json1/1/user/bookmarks.db" "SELECT count(*) FROM bookmarks WHERE url != ''")
[ "$got" = "$rows" ] || { echo "expected $rows bookmarks, got $got" >&2; exit 1; }
rm -rf "$work"/json[0-9] "$work"/jnoop[0-9]

python_json_ms=$(python3 - "$json" "$work/empty/1/user/bookmarks.db" "$work" "$runs" <<'PY'
import json, os, shutil, sqlite3, sys, time, uuid
src, empty, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
best = None
for run in range(runs):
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
    os.remove(target)
print(f"{best:.0f}")
PY
)
rm -f "$json"
echo "json $rows ours $best_json python $python_json_ms ratio $(awk -v x="$best_json" -v y="$python_json_ms" 'BEGIN { printf "%.2f", (y > 0 ? x / y : 0) }')"
done
