// What other parts of the front end add to the browser chrome: side panels, function-bar buttons,
// address-bar end items and listeners that live as long as a chrome page. Pages drawn in a tab's
// place register in internalPages.tsx. Registration happens at module load; the chrome reads the
// lists when it draws, so the order of registration is the order on screen.
import type { ComponentType } from 'preact';
import type { TabInfo } from './tabs';

/** What a registered piece of the chrome may know about the window it is drawn in. */
export interface ChromeContext {
  /** The window label (`win-1`, `app-settings`). */
  winId: string;
  /** The active tab, or null when the window has none. */
  activeTab: () => TabInfo | null;
}

export interface SidePanelProps {
  winId: string;
  /** True when the panel was opened asking for its search box. */
  focusSearch: boolean;
  /** Closes the side panel. */
  close: () => void;
}

export interface SidePanelDef {
  id: string;
  title: string;
  component: ComponentType<SidePanelProps>;
  /** A panel with a width of its own: the setting that holds it and its value when unset. Other
   * panels share `sidebar.width`. */
  widthSetting?: { key: string; fallback: string };
}

export interface FuncBarButtonDef {
  id: string;
  /** The button's text. */
  label: string;
  title?: string;
  onClick: (ctx: ChromeContext, button: HTMLElement) => void;
  /** A button that draws itself (its own state, title and enabled state) in place of the plain one. */
  component?: ComponentType<{ ctx: ChromeContext }>;
  /** Fetches what the component needs to draw its first frame as it will stay; the chrome waits
   * for it beside its own start queries, before it draws at all. */
  prepare?: () => Promise<unknown>;
}

export interface AddressBarItemDef {
  id: string;
  component: ComponentType<{ ctx: ChromeContext; tab: TabInfo | null }>;
}

/** Runs a shortcut action that a module outside the chrome owns. */
export type ShortcutHandler = (ctx: ChromeContext) => unknown;

/** Called when a chrome page starts; the returned function, if any, is called when it goes. */
export type ChromeListener = (ctx: ChromeContext) => (() => void) | void;

const sidePanels = new Map<string, SidePanelDef>();
const funcBarButtons = new Map<string, FuncBarButtonDef>();
const addressBarItems = new Map<string, AddressBarItemDef>();
const chromeListeners = new Set<ChromeListener>();
const shortcutHandlers = new Map<string, ShortcutHandler>();

export function registerSidePanel(def: SidePanelDef): void {
  sidePanels.set(def.id, def);
}

export function sidePanel(id: string): SidePanelDef | undefined {
  return sidePanels.get(id);
}

export function registerFuncBarButton(def: FuncBarButtonDef): void {
  funcBarButtons.set(def.id, def);
}

export function listFuncBarButtons(): FuncBarButtonDef[] {
  return [...funcBarButtons.values()];
}

export function registerAddressBarItem(def: AddressBarItemDef): void {
  addressBarItems.set(def.id, def);
}

export function listAddressBarItems(): AddressBarItemDef[] {
  return [...addressBarItems.values()];
}

export function registerShortcutHandler(action: string, handler: ShortcutHandler): void {
  shortcutHandlers.set(action, handler);
}

export function shortcutHandler(action: string): ShortcutHandler | undefined {
  return shortcutHandlers.get(action);
}

export function registerChromeListener(listener: ChromeListener): () => void {
  chromeListeners.add(listener);
  return () => chromeListeners.delete(listener);
}

/** Starts every registered listener for one chrome page; the result stops them all. */
export function startChromeListeners(ctx: ChromeContext): () => void {
  const stops: (() => void)[] = [];
  for (const listener of chromeListeners) {
    try {
      const stop = listener(ctx);
      if (stop) stops.push(stop);
    } catch (e) {
      console.error('[chrome] listener failed to start', e);
    }
  }
  return () => {
    for (const stop of stops.splice(0)) {
      try {
        stop();
      } catch (e) {
        console.error('[chrome] listener failed to stop', e);
      }
    }
  };
}
