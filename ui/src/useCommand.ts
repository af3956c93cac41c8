// A page's state around the commands it calls (`run(() => invoke(...))`): whether one is running, what the last one gave,
// and the text of the last failure. Every page shows a failure through failureText, so one
// failure reads the same wherever it shows.
import { useEffect, useRef, useState } from 'preact/hooks';

/** The text a failed call shows: the bridge rejects with the command's error text itself. */
export function failureText(e: unknown): string {
  return String(e);
}

export interface CommandState<T> {
  /** True while the latest job runs. */
  pending: boolean;
  /** What the latest job that succeeded gave; undefined before. */
  value: T | undefined;
  /** The latest failure text; it stays while the next job runs and goes once one succeeds. */
  error: string;
  /**
   * Runs a job of one or more calls. Resolves with its value, or with undefined when it failed
   * (its failure text is then in `error`). Only the latest job started changes the state: the
   * outcome of one overtaken (by a new address, say) or finishing after the page went is dropped.
   */
  run: (job: () => Promise<T>) => Promise<T | undefined>;
  /** Shows a failure found by the page itself (a form's check) where a call's would show. */
  fail: (text: string) => void;
  /** Clears the failure text (a page that drops it as a new attempt starts). */
  clearError: () => void;
  /** Replaces the value (a page's own edit of what it loaded). */
  setValue: (value: T | undefined) => void;
}

export function useCommand<T = unknown>(initial?: T): CommandState<T> {
  const [pending, setPending] = useState(false);
  const [value, setValue] = useState<T | undefined>(initial);
  const [error, setError] = useState('');
  const latest = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const run = async (job: () => Promise<T>): Promise<T | undefined> => {
    const id = ++latest.current;
    const current = () => mounted.current && id === latest.current;
    setPending(true);
    try {
      const result = await job();
      if (current()) {
        setValue(() => result);
        setError('');
        setPending(false);
      }
      return result;
    } catch (e) {
      if (current()) {
        setError(failureText(e));
        setPending(false);
      }
      return undefined;
    }
  };

  return {
    pending,
    value,
    error,
    run,
    fail: (text) => setError(text),
    clearError: () => setError(''),
    setValue: (v) => setValue(() => v),
  };
}
