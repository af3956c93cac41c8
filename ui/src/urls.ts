// Addresses as the pages treat them, whatever page shows them.

/**
 * True for a `javascript:` address as a URL parser would read it: leading and trailing C0 controls
 * and spaces dropped, tabs and line breaks removed anywhere, the scheme in any case.
 */
export function isScriptUrl(url: string): boolean {
  // eslint-disable-next-line no-control-regex
  const cleaned = url.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
  return cleaned.slice(0, 11).toLowerCase() === 'javascript:';
}

/**
 * The file a built-in viewer's address names: the text after its prefix ("internal:image",
 * "internal:sqlite"), a file: URL's decoded path, or the text itself.
 */
export function viewerPathOf(prefix: string, url: string): string {
  if (url.startsWith(prefix)) return url.slice(prefix.length);
  if (url.startsWith('file://')) {
    try {
      return decodeURIComponent(url.slice('file://'.length));
    } catch {
      return url.slice('file://'.length);
    }
  }
  return url;
}
