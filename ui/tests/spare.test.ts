import { afterEach, describe, expect, it, vi } from 'vitest';
import { SPARE_READY_MESSAGE, TAKEN_OVER_EVENT, startWhenWindowKnown } from '../src/spare';

// A spare page is loaded before any window wants it: it must not start a view (it knows no route
// and may call nothing) until a window has taken it, and must say it is ready only once warmed.
describe('a spare page starts once a window takes it', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  function nativeSide(spare: boolean) {
    const said: string[] = [];
    const labels = { label: spare ? 'spare-1' : 'app-memo', spare };
    vi.stubGlobal('__KES__', {
      get label() {
        return labels.label;
      },
      get spare() {
        return labels.spare;
      },
    });
    vi.stubGlobal('webkit', { messageHandlers: { kesShown: { postMessage: (m: string) => said.push(m) } } });
    const takeOver = (label: string) => {
      labels.label = label;
      labels.spare = false;
      window.dispatchEvent(new Event(TAKEN_OVER_EVENT));
    };
    return { said, takeOver };
  }

  it('a window page starts at once and says nothing of spares', async () => {
    const { said } = nativeSide(false);
    const start = vi.fn();
    const warm = vi.fn(() => Promise.resolve());
    startWhenWindowKnown(start, warm);
    expect(start).toHaveBeenCalledTimes(1);
    await new Promise((r) => setTimeout(r, 10));
    expect(warm).not.toHaveBeenCalled();
    expect(said).toEqual([]);
  });

  it('a spare warms, then says it is ready, and starts only when taken, once', async () => {
    const { said, takeOver } = nativeSide(true);
    let warmed!: () => void;
    const start = vi.fn();
    startWhenWindowKnown(start, () => new Promise<void>((r) => (warmed = r)));
    await new Promise((r) => setTimeout(r, 10));
    expect(said).toEqual([]);
    warmed();
    await vi.waitFor(() => expect(said).toEqual([SPARE_READY_MESSAGE]));
    expect(start).not.toHaveBeenCalled();

    takeOver('app-memo');
    takeOver('app-note');
    expect(start).toHaveBeenCalledTimes(1);
  });

  it('a spare whose warming fails is still ready', async () => {
    const { said } = nativeSide(true);
    startWhenWindowKnown(vi.fn(), () => Promise.reject(new Error('chunk missing')));
    await vi.waitFor(() => expect(said).toEqual([SPARE_READY_MESSAGE]));
  });
});
