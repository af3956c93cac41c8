// Writes resolve_table.json from resolve_cases.json, adding the url column: the display form of
// the text handed to routing, computed over Node's URL as an independent oracle.
// Usage: node tests/url_pipeline/gen_resolve_table.mjs   (CI does not run this; both files are
// committed.)
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const reserved = new Set([..."!#$&'()*+,/:;=?@[]"].map((c) => c.charCodeAt(0)));
const hex = (c) => /^[0-9A-Fa-f]$/.test(c);

// Percent escapes decoded byte by byte, reserved ones kept; the text unchanged when the result
// is not valid UTF-8.
function decodeForDisplay(text) {
  const input = Buffer.from(text, "utf8");
  const out = [];
  for (let i = 0; i < input.length; i++) {
    const c = String.fromCharCode(input[i]);
    if (c === "%" && i + 2 < input.length && hex(String.fromCharCode(input[i + 1])) &&
        hex(String.fromCharCode(input[i + 2]))) {
      const byte = parseInt(String.fromCharCode(input[i + 1], input[i + 2]), 16);
      if (reserved.has(byte)) out.push(input[i], input[i + 1], input[i + 2]);
      else out.push(byte);
      i += 2;
    } else {
      out.push(input[i]);
    }
  }
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(Buffer.from(out));
  } catch {
    return text;
  }
}

function displayUrl(text) {
  let u;
  try {
    u = new URL(text);
  } catch {
    return null;
  }
  if (!["http:", "https:", "file:"].includes(u.protocol)) return null;
  // An empty query or fragment still shows its "?" or "#": read their presence from href.
  const hashAt = u.href.indexOf("#");
  const beforeHash = hashAt < 0 ? u.href : u.href.slice(0, hashAt);
  const hasQuery = beforeHash.indexOf("?") >= 0;
  let out = u.protocol + "//" + (u.username ? u.username + "@" : "") + u.host +
    decodeForDisplay(u.pathname);
  if (hasQuery) out += "?" + decodeForDisplay(u.search.slice(1));
  if (hashAt >= 0) out += "#" + decodeForDisplay(u.hash.slice(1));
  return out;
}

const { cases } = JSON.parse(readFileSync(join(here, "resolve_cases.json"), "utf8"));
const rows = cases.map(([input, scheme, routed, ...rest]) => {
  const url = routed === null ? "" : displayUrl(routed) ?? routed;
  return [input, scheme, url, ...rest];
});
const body = rows.map((r) => "  " + JSON.stringify(r)).join(",\n");
writeFileSync(join(here, "resolve_table.json"),
  `{"node":${JSON.stringify(process.version)},` +
  `"columns":["input","scheme","url","target","page_kind","plugin_id","resolved","route"],` +
  `"rows":[\n${body}\n]}\n`);
console.log(`wrote ${rows.length} rows`);
