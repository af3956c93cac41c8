// The one place that touches the native bridge objects. Everything else goes through bridge.ts,
// and tests replace this transport with a fake (setTransport).

export interface BridgeLabels {
  /** Label of the window that holds this page (`win-1`, `app-settings`, ...). */
  label: string;
  /** Label of the web view the page runs in. */
  webview: string;
}

export type EventHook = (name: string, payload: unknown) => void;

export interface Transport {
  /** The labels the native side injected, or null outside the program. */
  labels(): BridgeLabels | null;
  /** Sends one call; resolves with the reply's value, rejects with the error text. */
  post(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Sends one call; resolves with the reply's JSON text as the shell wrote it. */
  postText?(cmd: string, args: Record<string, unknown>): Promise<string>;
  /** Installs the hook through which native events reach the page. */
  setEventHook(hook: EventHook): void;
}

/**
 * The shell's bridge of the top frame: it sends the call with the web view's token (which no
 * frame inside the page knows) and parses the JSON text of the reply.
 */
interface NativeBridge {
  post(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  postText?(cmd: string, args: Record<string, unknown>): Promise<string>;
}

interface NativeWindow {
  __KES__?: { label?: unknown; webview?: unknown };
  __KES_EVENT__?: EventHook;
  __kesBridge?: NativeBridge;
}

function nativeWindow(): NativeWindow {
  return globalThis as unknown as NativeWindow;
}

export const nativeTransport: Transport = {
  labels() {
    const kes = nativeWindow().__KES__;
    if (!kes || typeof kes.label !== 'string') return null;
    return { label: kes.label, webview: typeof kes.webview === 'string' ? kes.webview : kes.label };
  },
  post(cmd, args) {
    const bridge = nativeWindow().__kesBridge;
    if (!bridge) return Promise.reject('bridge unavailable');
    try {
      // The bridge sends the call as JSON text both ways: the engine hands a text over as one
      // copy, an object member by member.
      return Promise.resolve(bridge.post(cmd, args));
    } catch (e) {
      return Promise.reject(String(e));
    }
  },
  postText(cmd, args) {
    const bridge = nativeWindow().__kesBridge;
    if (!bridge) return Promise.reject('bridge unavailable');
    try {
      if (bridge.postText) return Promise.resolve(bridge.postText(cmd, args));
      return Promise.resolve(bridge.post(cmd, args)).then((value) => JSON.stringify(value));
    } catch (e) {
      return Promise.reject(String(e));
    }
  },
  setEventHook(hook) {
    nativeWindow().__KES_EVENT__ = hook;
  },
};
