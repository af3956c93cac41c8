// Find in page, under the content region: the query goes to the tab after a short pause.
import { useEffect, useRef, useState } from 'preact/hooks';

export const FIND_DELAY_MS = 150;

export interface FindCount {
  current: number;
  total: number;
}

export function findCountText(count: FindCount | null): string {
  if (!count) return '';
  return count.total > 0 ? `${count.current}/${count.total}` : '无结果';
}

export interface FindBarProps {
  count: FindCount | null;
  start: (query: string) => void;
  next: () => void;
  prev: () => void;
  close: () => void;
}

export function FindBar(props: FindBarProps) {
  const [query, setQuery] = useState('');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  const onInput = (value: string) => {
    setQuery(value);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      props.start(value);
    }, FIND_DELAY_MS);
  };

  return (
    <div id="find-bar" class="find-bar">
      <input
        id="find-input"
        type="text"
        placeholder="在页面中查找"
        value={query}
        onInput={(e) => onInput((e.currentTarget as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            if (e.shiftKey) props.prev();
            else props.next();
          } else if (e.key === 'Escape') {
            e.preventDefault();
            props.close();
          }
        }}
      />
      <span id="find-count" class="find-count">
        {findCountText(props.count)}
      </span>
      <button type="button" id="find-prev" title="上一个" onClick={props.prev}>
        上一个
      </button>
      <button type="button" id="find-next" title="下一个" onClick={props.next}>
        下一个
      </button>
      <button type="button" id="find-close" title="关闭查找栏" aria-label="关闭查找栏" onClick={props.close}>
        ×
      </button>
    </div>
  );
}
