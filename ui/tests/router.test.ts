import { describe, expect, it } from 'vitest';
import { resolveRoute } from '../src/router';

describe('resolveRoute', () => {
  it.each([
    ['wizard-data-root', 'wizard-data-root', ''],
    ['dialog-connection', 'connection-info', ''],
    ['dialog-open-filepath', 'open-filepath', ''],
    ['popup-downloads', 'popup-downloads', ''],
    ['popup-downloads-win-2', 'popup-downloads', ''],
    ['popup-vault-unlock-4', 'popup-vault-unlock', ''],
    ['popup-password-5', 'popup-password', ''],
    ['popup-permission-6', 'popup-permission', ''],
    ['popup-toast-7', 'popup-toast', ''],
    ['popup-notification-8', 'popup-notification', ''],
    ['app-ruler', 'ruler', ''],
    ['app-memo', 'memo', ''],
    ['app-huddle', 'huddle', ''],
    ['app-note', 'note-editor', ''],
    ['app-report-bug', 'report-bug', ''],
    ['app-image-editor', 'image-editor', ''],
    // The overlay names its browser window: prefix and trailing "-<digits>" dropped.
    ['screenshot-win-3-0', 'screen-region', 'win-3'],
    ['screenshot-win-12-34', 'screen-region', 'win-12'],
    ['page-region-tab-5', 'page-region', 'tab-5'],
    ['popup-bookmark-star', 'bookmark-star', ''],
    // The two named dialogs are matched first; every other dialog is the bookmark editor.
    ['dialog-bookmark-9', 'bookmark-edit', ''],
    ['dialog', 'bookmark-edit', ''],
    ['dialog-connection-2', 'bookmark-edit', ''],
    ['win-1', 'chrome', 'win-1'],
    ['app-settings', 'chrome', 'app-settings'],
    // Exact rows do not take longer labels.
    ['wizard-data-root-2', 'chrome', 'wizard-data-root-2'],
    ['app-memo-2', 'chrome', 'app-memo-2'],
    ['', 'chrome', ''],
  ])('%s -> %s', (label, view, target) => {
    expect(resolveRoute(label)).toEqual({ view, label, target });
  });
});
