// The hints of every front-end page, drawn by the page itself over what the pointer rests on: an
// element's `data-tip` text, or its `title`, shown after a short rest and gone as soon as the
// pointer leaves, the element goes (a list emptied under it) or the page scrolls. The engine's own
// tooltips are separate toplevel windows that a desktop without a compositor draws as black boxes
// and that outlive their element; the program keeps them off its own pages.
import { useEffect, useRef, useState } from 'preact/hooks';

const REST_MS = 400;

interface Shown {
  text: string;
  x: number;
  y: number;
}

const HINTED = '[data-tip], [title]';

function hintOf(el: HTMLElement): string {
  return el.dataset.tip ?? el.getAttribute('title') ?? '';
}

/** Shows the hints of the whole document; rendered once, beside the page's root. */
export function HoverTips() {
  const [shown, setShown] = useState<Shown | null>(null);
  const target = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const el = document.documentElement;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const hide = () => {
      if (timer) clearTimeout(timer);
      timer = null;
      target.current = null;
      setShown(null);
    };
    const over = (e: MouseEvent) => {
      const hit = (e.target as Element | null)?.closest?.(HINTED) as HTMLElement | null;
      if (hit === target.current) return;
      hide();
      if (!hit || !hintOf(hit)) return;
      target.current = hit;
      timer = setTimeout(() => {
        timer = null;
        const text = hintOf(hit);
        if (!hit.isConnected || target.current !== hit || !text) return;
        const r = hit.getBoundingClientRect();
        setShown({ text, x: r.left, y: r.bottom + 2 });
      }, REST_MS);
    };
    // The element taken out of the page (rows replaced, a list emptied) takes its tip with it.
    const watch = new MutationObserver(() => {
      if (target.current && !target.current.isConnected) hide();
    });
    watch.observe(el, { childList: true, subtree: true });
    el.addEventListener('mouseover', over);
    el.addEventListener('mouseleave', hide);
    el.addEventListener('mousedown', hide);
    window.addEventListener('scroll', hide, true);
    window.addEventListener('blur', hide);
    return () => {
      hide();
      watch.disconnect();
      el.removeEventListener('mouseover', over);
      el.removeEventListener('mouseleave', hide);
      el.removeEventListener('mousedown', hide);
      window.removeEventListener('scroll', hide, true);
      window.removeEventListener('blur', hide);
    };
  }, []);
  return shown ? <HoverTipBox {...shown} /> : null;
}

function HoverTipBox({ text, x, y }: Shown) {
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState({ left: x, top: y });
  useEffect(() => {
    // Kept inside the viewport: flipped above the element near the bottom, moved in at the right.
    const el = box.current;
    if (!el) return;
    const w = el.offsetWidth;
    const h = el.offsetHeight;
    const left = Math.max(4, Math.min(x, window.innerWidth - w - 4));
    const top = y + h > window.innerHeight - 4 ? Math.max(4, y - h - 24) : y;
    setPlace({ left, top });
  }, [text, x, y]);
  return (
    <div ref={box} class="hover-tip" role="tooltip" style={{ left: `${place.left}px`, top: `${place.top}px` }}>
      {text}
    </div>
  );
}
