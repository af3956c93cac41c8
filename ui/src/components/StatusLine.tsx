// A page's status line: one line whose room is always kept, so a notice or an error appearing or
// going moves nothing under the pointer. `useStatus` holds the notice and clears it after a while.
import { useEffect, useRef, useState } from 'preact/hooks';

export interface Status {
  text: string;
  error?: boolean;
}

/** How long a notice stays; errors stay twice as long. */
export const STATUS_CLEAR_MS = 4000;

/**
 * The current notice and a function to show one (null clears). With `clearMs` null a notice stays
 * until the next one.
 */
export function useStatus(clearMs: number | null = STATUS_CLEAR_MS): [Status | null, (s: Status | null) => void] {
  const [status, setStatus] = useState<Status | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const show = (next: Status | null) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setStatus(next);
    if (next && clearMs !== null) {
      timer.current = setTimeout(() => setStatus(null), next.error ? clearMs * 2 : clearMs);
    }
  };
  return [status, show];
}

interface Props {
  status: Status | null;
  id?: string;
  class?: string;
}

/** The line itself; it keeps its height while empty, and a long text ends in an ellipsis. */
export function StatusLine({ status, id, class: cls }: Props) {
  const classes = ['status-slot', status?.error ? 'is-error' : '', cls ?? ''].filter(Boolean).join(' ');
  return (
    <div id={id} class={classes} role="status" title={status?.text ?? ''}>
      {status?.text ?? ''}
    </div>
  );
}
