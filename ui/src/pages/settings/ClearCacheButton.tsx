import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../bridge';

/** How long the outcome stays on the button before it reads "清除缓存" again. */
export const CLEAR_CACHE_NOTICE_MS = 2000;

type State = 'idle' | 'busy' | 'failed' | 'done';

const TEXTS: Record<State, string> = {
  idle: '清除缓存',
  busy: '正在清除…',
  failed: '清除失败',
  done: '已清除',
};

export function ClearCacheButton() {
  const [state, setState] = useState<State>('idle');
  const [detail, setDetail] = useState('');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useRef(true);

  useEffect(
    () => () => {
      alive.current = false;
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const settle = (next: State, why: string) => {
    if (!alive.current) return;
    setState(next);
    setDetail(why);
    timer.current = setTimeout(() => {
      timer.current = null;
      if (alive.current) setState('idle');
    }, CLEAR_CACHE_NOTICE_MS);
  };

  const onClick = () => {
    if (state !== 'idle') return;
    setState('busy');
    invoke('clear_cache').then(
      () => settle('done', ''),
      (e: string) => settle('failed', e),
    );
  };

  return (
    <button
      type="button"
      id="clear-cache"
      class={state === 'failed' ? 'btn btn-danger failed' : 'btn'}
      disabled={state !== 'idle'}
      title={state === 'failed' ? detail : undefined}
      onClick={onClick}
    >
      {TEXTS[state]}
    </button>
  );
}
