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
