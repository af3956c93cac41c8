// Every window loads the same index page; its label alone decides which view it shows. The rows
// are tried in order and the first match wins, so the two named dialogs never reach the generic
// `dialog` row, and `popup-bookmark-star` is matched before it.

export type ViewId =
  | 'wizard-data-root'
  | 'connection-info'
  | 'open-filepath'
  | 'popup-downloads'
  | 'popup-vault-unlock'
  | 'popup-password'
  | 'popup-permission'
  | 'popup-toast'
  | 'popup-notification'
  | 'ruler'
  | 'memo'
  | 'huddle'
  | 'note-editor'
  | 'report-bug'
  | 'image-editor'
  | 'screen-region'
  | 'page-region'
  | 'bookmark-star'
  | 'bookmark-edit'
  | 'chrome';

export interface Route {
  view: ViewId;
  /** The window label the page runs in. */
  label: string;
  /**
   * What the view is for: the browser window of a screen-region overlay, the tab of a page-region
   * overlay, the window itself for the chrome; empty otherwise.
   */
  target: string;
}

type Match = { exact: string } | { prefix: string };

interface RouteRow {
  match: Match;
  view: ViewId;
  target?: (rest: string, label: string) => string;
}

// `screenshot-win-3-0` names the browser window `win-3`: the rest less a trailing "-<digits>".
function screenRegionTarget(rest: string): string {
  return rest.replace(/-\d+$/, '');
}

export const ROUTE_TABLE: readonly RouteRow[] = [
  { match: { exact: 'wizard-data-root' }, view: 'wizard-data-root' },
  { match: { exact: 'dialog-connection' }, view: 'connection-info' },
  { match: { exact: 'dialog-open-filepath' }, view: 'open-filepath' },
  { match: { prefix: 'popup-downloads' }, view: 'popup-downloads' },
  { match: { prefix: 'popup-vault-unlock' }, view: 'popup-vault-unlock' },
  { match: { prefix: 'popup-password' }, view: 'popup-password' },
  { match: { prefix: 'popup-permission' }, view: 'popup-permission' },
  { match: { prefix: 'popup-toast' }, view: 'popup-toast' },
  { match: { prefix: 'popup-notification' }, view: 'popup-notification' },
  { match: { exact: 'app-ruler' }, view: 'ruler' },
  { match: { exact: 'app-memo' }, view: 'memo' },
  { match: { exact: 'app-huddle' }, view: 'huddle' },
  { match: { exact: 'app-note' }, view: 'note-editor' },
  { match: { exact: 'app-report-bug' }, view: 'report-bug' },
  { match: { exact: 'app-image-editor' }, view: 'image-editor' },
  { match: { prefix: 'screenshot-' }, view: 'screen-region', target: screenRegionTarget },
  { match: { prefix: 'page-region-' }, view: 'page-region', target: (rest) => rest },
  { match: { exact: 'popup-bookmark-star' }, view: 'bookmark-star' },
  { match: { prefix: 'dialog' }, view: 'bookmark-edit' },
];

function matchRow(row: RouteRow, label: string): string | null {
  if ('exact' in row.match) return label === row.match.exact ? '' : null;
  return label.startsWith(row.match.prefix) ? label.slice(row.match.prefix.length) : null;
}

/** Picks the view for a window label; any label no row takes shows the browser chrome. */
export function resolveRoute(label: string): Route {
  for (const row of ROUTE_TABLE) {
    const rest = matchRow(row, label);
    if (rest === null) continue;
    return { view: row.view, label, target: row.target ? row.target(rest, label) : '' };
  }
  return { view: 'chrome', label, target: label };
}
