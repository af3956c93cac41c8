// Registration of the views this build contains.
import { ChromeView } from '../chrome/ChromeView';
import { WizardPage } from '../pages/wizard/WizardPage';
import { loadBookmarkViews } from '../pages/bookmarks/lazy';
import { registerView } from './registry';

export function registerBuiltViews(): void {
  registerView('wizard-data-root', async () => () => <WizardPage />);
  registerView('chrome', async () => ChromeView);
  registerView('bookmark-star', () => loadBookmarkViews().then((m) => () => <m.BookmarkStarView />));
  registerView('bookmark-edit', () => loadBookmarkViews().then((m) => () => <m.BookmarkEditView />));
  registerView('popup-downloads', () =>
    import('../pages/downloads/DownloadsPopup').then((m) => () => <m.DownloadsPopup />),
  );
  registerView('popup-notification', () =>
    import('./NotificationPopup').then((m) => () => <m.NotificationPopup />),
  );
  registerView('popup-permission', () =>
    import('./PermissionPopup').then((m) => () => <m.PermissionPopup />),
  );
  registerView('popup-toast', () => import('./ToastPopup').then((m) => () => <m.ToastPopup />));
  registerView('open-filepath', () => import('./PathDialog').then((m) => () => <m.PathDialog />));
  registerView('connection-info', () =>
    import('./ConnectionInfo').then((m) => () => <m.ConnectionInfo />),
  );
  registerView('popup-vault-unlock', () =>
    import('../pages/passwords/VaultUnlockPopup').then((m) => () => <m.VaultUnlockPopup />),
  );
  registerView('popup-password', () =>
    import('../pages/passwords/SavePasswordPopup').then((m) => () => <m.SavePasswordPopup />),
  );
  registerView('ruler', () => import('./RulerPage').then((m) => () => <m.RulerPage />));
  registerView('memo', () => import('./memo/MemoView').then((m) => () => <m.MemoView />));
  registerView('huddle', () => import('./huddle/HuddleView').then((m) => () => <m.HuddleView />));
  registerView('screen-region', () =>
    import('./region/RegionOverlay').then((m) => (p) => <m.RegionOverlay route={p.route} />),
  );
  registerView('page-region', () =>
    import('./region/RegionOverlay').then((m) => (p) => <m.RegionOverlay route={p.route} />),
  );
  registerView('image-editor', () =>
    import('./imageEditor/ImageEditorView').then((m) => () => <m.ImageEditorView />),
  );
  registerView('note-editor', () => import('./note/NoteEditorView').then((m) => () => <m.NoteEditorView />));
  registerView('report-bug', () =>
    import('../pages/reportbug/ReportBugPage').then((m) => () => <m.ReportBugPage />),
  );
}
