// Tells the native side where the content region is, so that it can lay the tab web views over
// it. A report is sent after mount (two animation frames), on window resize and whenever the
// root or the region changes its box; reports asked for while one runs are folded into one more.
import { invoke, invokeCall, type CommandCall } from '../bridge';

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
  right: number;
  bottom: number;
}

export interface LayoutInput {
  /** The window's inner size in physical pixels (`plugin:window|inner_size`), or null. */
  innerPhysicalHeight: number | null;
  /** The window's scale factor, or null when it cannot be read. */
  scale: number | null;
  /** The page's viewport height (`window.innerHeight`). */
  viewportHeight: number;
  region: Box;
  addressBar: Box | null;
}

export type LayoutCall = CommandCall<'set_content_rect' | 'set_address_bar_rect' | 'update_tab_geometry'>;

/** How much taller the window's inner area is than the page: the native menu bar, not below 0. */
export function layoutInset(innerPhysicalHeight: number | null, scale: number | null, viewport: number): number {
  if (innerPhysicalHeight === null || !Number.isFinite(innerPhysicalHeight)) return 0;
  const factor = scale && Number.isFinite(scale) && scale > 0 ? scale : 1;
  return Math.max(0, innerPhysicalHeight / factor - viewport);
}

/** The calls of one report, in the order they are sent. */
export function layoutCalls(winId: string, input: LayoutInput): LayoutCall[] {
  const inset = layoutInset(input.innerPhysicalHeight, input.scale, input.viewportHeight);
  const { region } = input;
  const calls: LayoutCall[] = [
    {
      cmd: 'set_content_rect',
      args: {
        winId,
        left: region.left,
        top: region.top + inset,
        width: region.width,
        height: region.height,
        inset,
      },
    },
  ];
  if (input.addressBar) {
    calls.push({
      cmd: 'set_address_bar_rect',
      args: { winId, right: input.addressBar.right, bottom: input.addressBar.bottom },
    });
  }
  calls.push({ cmd: 'update_tab_geometry', args: { winId } });
  return calls;
}

function boxOf(el: Element): Box {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height, right: r.right, bottom: r.bottom };
}

async function readNumber(cmd: 'plugin:window|inner_size' | 'plugin:window|scale_factor', pick: (v: unknown) => unknown): Promise<number | null> {
  try {
    const v = pick(await invoke(cmd, {}));
    return typeof v === 'number' && Number.isFinite(v) ? v : null;
  } catch {
    return null;
  }
}

/** Reads the page and the window and sends one report; nothing when there is no region. */
export async function reportLayout(winId: string, doc: Document = document): Promise<void> {
  const regionEl = doc.querySelector('[data-content-region]');
  if (!regionEl) return;
  const innerPhysicalHeight = await readNumber('plugin:window|inner_size', (v) =>
    typeof v === 'object' && v !== null ? (v as { height?: unknown }).height : undefined,
  );
  const scale = await readNumber('plugin:window|scale_factor', (v) => v);
  const addressEl = doc.querySelector('[data-address-bar]');
  const calls = layoutCalls(winId, {
    innerPhysicalHeight,
    scale,
    viewportHeight: window.innerHeight,
    region: boxOf(regionEl),
    addressBar: addressEl ? boxOf(addressEl) : null,
  });
  for (const call of calls) {
    try {
      await invokeCall(call);
    } catch (e) {
      console.error(`[layout] ${call.cmd} failed`, e);
    }
  }
}

/** Runs a job one at a time; asks made while it runs give exactly one more run. */
export function createSerialRunner(send: () => Promise<void>) {
  let running = false;
  let again = false;
  let stopped = false;
  const run = async () => {
    if (stopped) return;
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        await send();
      } while (again && !stopped);
    } finally {
      running = false;
    }
  };
  return {
    request: () => void run(),
    stop: () => {
      stopped = true;
    },
  };
}

/**
 * Starts the layout reports of a chrome page: after two animation frames, on resize and on
 * every size change of the root and of the region. The result stops them.
 */
export function startLayoutReports(winId: string, root: Element): () => void {
  const reporter = createSerialRunner(() => reportLayout(winId));
  let frame = 0;
  const schedule = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      reporter.request();
    });
  };
  let first = requestAnimationFrame(() => {
    first = requestAnimationFrame(() => {
      first = 0;
      reporter.request();
    });
  });
  window.addEventListener('resize', schedule);
  let observer: ResizeObserver | null = null;
  let observed: Element | null = null;
  // The region is re-found on every root change: it is replaced when the page under it changes.
  const observeRegion = () => {
    const region = root.querySelector('[data-content-region]');
    if (region && region !== observed && observer) {
      if (observed) observer.unobserve(observed);
      observer.observe(region);
      observed = region;
    }
  };
  if (typeof ResizeObserver !== 'undefined') {
    observer = new ResizeObserver(() => {
      observeRegion();
      schedule();
    });
    observer.observe(root);
    observeRegion();
  }
  const mutations = typeof MutationObserver !== 'undefined' ? new MutationObserver(observeRegion) : null;
  mutations?.observe(root, { childList: true, subtree: true });
  return () => {
    reporter.stop();
    if (frame) cancelAnimationFrame(frame);
    if (first) cancelAnimationFrame(first);
    window.removeEventListener('resize', schedule);
    observer?.disconnect();
    mutations?.disconnect();
  };
}
