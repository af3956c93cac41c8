import { useEffect, useRef, useState } from 'preact/hooks';

export type MenuItem =
  | { id: string; label: string; disabled?: boolean; danger?: boolean }
  | { separator: true };

interface Props {
  items: MenuItem[];
  /** Viewport position of the menu's top-left corner. */
  x: number;
  y: number;
  onSelect: (id: string) => void;
  onClose: () => void;
}

function isAction(item: MenuItem): item is Exclude<MenuItem, { separator: true }> {
  return !('separator' in item);
}

/** A pop-up menu inside the page; closes on a pick, Escape or a click elsewhere. */
export function PopupMenu({ items, x, y, onSelect, onClose }: Props) {
  const ref = useRef<HTMLUListElement>(null);
  const [active, setActive] = useState(-1);
  const enabled = items
    .map((item, i) => (isAction(item) && !item.disabled ? i : -1))
    .filter((i) => i >= 0);

  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    document.addEventListener('mousedown', onDown, true);
    ref.current?.focus();
    return () => document.removeEventListener('mousedown', onDown, true);
  }, [onClose]);

  const pick = (i: number) => {
    const item = items[i];
    if (!item || !isAction(item) || item.disabled) return;
    onClose();
    onSelect(item.id);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (enabled.length === 0) return;
      const pos = enabled.indexOf(active);
      const step = e.key === 'ArrowDown' ? 1 : -1;
      const next = pos < 0 ? (step > 0 ? 0 : enabled.length - 1) : (pos + step + enabled.length) % enabled.length;
      setActive(enabled[next]);
    } else if (e.key === 'Enter' && active >= 0) {
      e.preventDefault();
      pick(active);
    }
  };

  return (
    <ul
      class="popup-menu"
      role="menu"
      tabIndex={-1}
      ref={ref}
      style={{ left: `${x}px`, top: `${y}px` }}
      onKeyDown={onKeyDown}
    >
      {items.map((item, i) =>
        isAction(item) ? (
          <li
            key={item.id}
            role="menuitem"
            data-id={item.id}
            aria-disabled={item.disabled ? 'true' : undefined}
            class={
              'popup-menu-item' +
              (item.disabled ? ' disabled' : '') +
              (item.danger ? ' danger' : '') +
              (i === active ? ' active' : '')
            }
            onMouseEnter={() => setActive(item.disabled ? -1 : i)}
            onClick={() => pick(i)}
          >
            {item.label}
          </li>
        ) : (
          <li key={`sep-${i}`} role="separator" class="popup-menu-sep" />
        ),
      )}
    </ul>
  );
}
