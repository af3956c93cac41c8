// Keeps the page's theme variables in step with the themes data and the system colour scheme.
import { invoke, listen } from '../bridge';
import { holdShow } from '../shown';
import { applyThemeColors, normalizePayload, shownTheme, type ThemesPayload } from './theme';

const DARK_QUERY = '(prefers-color-scheme: dark)';

export interface ThemingOptions {
  root?: HTMLElement;
  /** Injected in tests; defaults to window.matchMedia. */
  matchMedia?: (query: string) => MediaQueryList;
}

export interface Theming {
  /** The payload last received, or null before the first answer. */
  payload(): ThemesPayload | null;
  stop(): void;
}

export function startTheming(options: ThemingOptions = {}): Theming {
  const root = options.root ?? document.documentElement;
  const mm =
    options.matchMedia ??
    (typeof window.matchMedia === 'function' ? window.matchMedia.bind(window) : undefined);
  const media = mm ? mm(DARK_QUERY) : null;
  let current: ThemesPayload | null = null;
  let stopped = false;

  const apply = () => {
    if (!current || stopped) return;
    const theme = shownTheme(current, media?.matches ?? false);
    applyThemeColors(theme.colors, root);
    root.dataset.themeKind = theme.kind === 'dark' ? 'dark' : 'light';
  };
  const accept = (raw: unknown) => {
    current = normalizePayload(raw);
    apply();
  };

  const unlisten = listen('themes://changed', accept);
  const onScheme = () => apply();
  media?.addEventListener?.('change', onScheme);

  // The window goes on the screen in its theme's colours, never first in the default ones.
  const releaseShow = holdShow();
  invoke('get_themes').then(
    (raw) => {
      // An event that came first is newer than this answer.
      if (!current) accept(raw);
      releaseShow();
    },
    (e) => {
      console.error('[theme] get_themes failed', e);
      releaseShow();
    },
  );

  return {
    payload: () => current,
    stop() {
      stopped = true;
      unlisten();
      media?.removeEventListener?.('change', onScheme);
    },
  };
}
