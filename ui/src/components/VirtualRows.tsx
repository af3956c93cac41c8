// A list of rows of one height that draws only the rows in view and a few around them, so that a
// list of tens of thousands of rows costs the page no more than a screenful. The rows scroll in a
// box of their own; the rows before and after the drawn ones are room kept by the list's padding
// and a spacer, so that the scroll bar shows the whole list and `after` stands at its end. `empty`
// is drawn in place of no rows, `after` below the last row (the row that asks for more when it
// comes into view, a place to drop on).
import type { ComponentChildren, VNode } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

/** Rows drawn beyond each edge of the view, so that a short scroll shows no blank. */
export const OVERSCAN_ROWS = 6;
/** The view's height taken before the box has been laid out. */
const UNLAID_VIEW_PX = 800;

interface Props<T> {
  id?: string;
  class?: string;
  items: readonly T[];
  /** The height of every row in pixels; the list sets it on its rows as `--row-height`. */
  rowHeight: number;
  /** One row, an `li` keyed by the item, for the item at `index` of `items`. */
  row: (item: T, index: number) => VNode;
  empty?: ComponentChildren;
  after?: ComponentChildren;
  /** What the rows are of (a folder, a keyword): when it changes the list shows its top. */
  scrollKey?: string;
}

/**
 * The first and one past the last index drawn of `count` rows when the view holds `viewRows`
 * rows from row `topRow` on.
 */
export function drawnRange(count: number, topRow: number, viewRows: number) {
  const first = Math.max(0, topRow - OVERSCAN_ROWS);
  const last = Math.min(count, topRow + viewRows + OVERSCAN_ROWS);
  return { first: Math.min(first, last), last };
}

export function VirtualRows<T>(props: Props<T>) {
  const { id, class: className, items, rowHeight, row, empty, after, scrollKey = '' } = props;
  const box = useRef<HTMLDivElement>(null);
  const key = useRef(scrollKey);
  key.current = scrollKey;
  // Kept in rows, not pixels, so that a scroll within a row draws nothing again.
  const [view, setView] = useState({ key: scrollKey, top: 0, rows: Math.ceil(UNLAID_VIEW_PX / rowHeight) });

  const measure = () => {
    const el = box.current;
    if (!el) return;
    const top = Math.floor(el.scrollTop / rowHeight);
    // One more than fit, for the rows cut at the edges.
    const rows = Math.ceil((el.clientHeight || UNLAID_VIEW_PX) / rowHeight) + 1;
    const k = key.current;
    setView((v) => (v.key === k && v.top === top && v.rows === rows ? v : { key: k, top, rows }));
  };

  useLayoutEffect(() => {
    measure();
    const el = box.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  useLayoutEffect(() => {
    if (box.current) box.current.scrollTop = 0;
    measure();
  }, [scrollKey]);
  // A shorter list can leave the box scrolled past its end: the browser clamps the scroll without
  // an event when the list shrinks, so read it again.
  useLayoutEffect(measure, [items.length]);

  // Until the box is back at its top, rows of a new key are drawn from the top.
  const top = view.key === scrollKey ? view.top : 0;
  const { first, last } = drawnRange(items.length, top, view.rows);
  const drawn: VNode[] = [];
  for (let i = first; i < last; i++) drawn.push(row(items[i], i));
  return (
    // The box takes the keyboard when clicked or tabbed to, so that the arrows, Page Down and End
    // scroll it.
    <div class="virtual-rows-box" ref={box} tabIndex={0} onScroll={measure}>
      <ul
        id={id}
        class={className ? `virtual-rows ${className}` : 'virtual-rows'}
        data-count={String(items.length)}
        style={{
          '--row-height': `${rowHeight}px`,
          paddingTop: `${first * rowHeight}px`,
        }}
      >
        {items.length === 0 && empty}
        {drawn}
        {last < items.length && (
          <li class="virtual-rows-room" aria-hidden="true" style={{ height: `${(items.length - last) * rowHeight}px` }} />
        )}
        {after}
      </ul>
    </div>
  );
}
