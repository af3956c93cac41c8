// Reading a cached page source a screen at a time: the byte offset of a line, then slices from
// there until enough complete lines have come. The whole text never enters the page.
import { invoke } from '../../bridge';

export const SLICE_BYTES = 1_048_576;
export const SCREEN_LINES = 800;

export interface SourceMeta {
  url: string;
  mode: string;
  byte_len: number;
  line_count: number;
}

export interface SourceSlice {
  text: string;
  byte_end: number;
}

/** Lines from `first` on: at most `want` complete lines, plus a last line without a line feed at the end of the text. */
export async function readLines(
  tabId: string,
  meta: SourceMeta,
  first: number,
  want = SCREEN_LINES,
): Promise<string[]> {
  let at = await invoke('view_source_line_offset', { tabId, line: first });
  const lines: string[] = [];
  let partial = '';
  while (lines.length < want && at < meta.byte_len) {
    const slice = await invoke('view_source_slice', { tabId, byteStart: at, byteLen: SLICE_BYTES });
    if (!slice.text || slice.byte_end <= at) break;
    const parts = (partial + slice.text).split('\n');
    partial = parts.pop() ?? '';
    for (const line of parts) lines.push(line.endsWith('\r') ? line.slice(0, -1) : line);
    const short = slice.byte_end - at < SLICE_BYTES - 4;
    at = slice.byte_end;
    if (short) break;
  }
  if (lines.length > want) lines.length = want;
  else if (lines.length < want && partial && at >= meta.byte_len) lines.push(partial);
  return lines;
}

/** What a source tab remembers of the ready events its chrome page has seen, by address. */
export interface ReadySource {
  tabId: string;
  url: string;
  mode: string;
}
const readyByUrl = new Map<string, ReadySource>();
const readyWatchers = new Set<(r: ReadySource) => void>();

export function rememberReady(r: ReadySource): void {
  readyByUrl.set(r.url, r);
  for (const w of readyWatchers) w(r);
}

export function readySource(url: string): ReadySource | undefined {
  return readyByUrl.get(url);
}

export function watchReady(fn: (r: ReadySource) => void): () => void {
  readyWatchers.add(fn);
  return () => readyWatchers.delete(fn);
}

/** The file name the save dialog proposes: the host and ".html", "view-source.html" without a host. */
export function saveName(url: string): string {
  try {
    const host = new URL(url).hostname;
    if (host) return `${host}.html`;
  } catch {
    /* not an address */
  }
  return 'view-source.html';
}
