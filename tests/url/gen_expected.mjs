// Regenerates expected.json from inputs.txt with Node's URL as the independent oracle.
// Usage: node tests/url/gen_expected.mjs   (CI does not run this; both files are committed.)
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const keys = ["href", "origin", "protocol", "username", "password", "host", "hostname", "port",
  "pathname", "search", "hash"];

// <U+XXXX> is that code point, <> is nothing.
function decode(text) {
  return text.replace(/<U\+([0-9A-Fa-f]{4,6})>|<>/g,
    (m, hex) => (hex ? String.fromCodePoint(parseInt(hex, 16)) : ""));
}

const cases = [];
for (const line of readFileSync(join(here, "inputs.txt"), "utf8").split("\n")) {
  if (line === "" || line.startsWith(";;")) continue;
  const tab = line.indexOf("\t");
  const input = decode(tab < 0 ? line : line.slice(0, tab));
  const base = tab < 0 ? null : decode(line.slice(tab + 1));
  let url = null;
  try {
    url = base === null ? new URL(input) : new URL(input, base);
  } catch {
    url = null;
  }
  cases.push([input, base, url === null ? null : keys.map((k) => url[k])]);
}

// One case per line: [input, base or null, [components in key order] or null for failure].
const body = cases.map((c) => "  " + JSON.stringify(c)).join(",\n");
writeFileSync(join(here, "expected.json"),
  `{"node":${JSON.stringify(process.version)},"keys":${JSON.stringify(keys)},"cases":[\n${body}\n]}\n`);
console.log(`wrote ${cases.length} cases`);
