// A side panel whose module loads on first use: nothing until it is there, its error if it fails.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import type { SidePanelProps } from './registry';

export type PanelLoader = () => Promise<ComponentType<SidePanelProps>>;

export function lazySidePanel(load: PanelLoader): ComponentType<SidePanelProps> {
  return function LazyPanel(props: SidePanelProps) {
    const [Panel, setPanel] = useState<ComponentType<SidePanelProps> | null>(null);
    const [error, setError] = useState('');
    useEffect(() => {
      load().then(
        (p) => setPanel(() => p),
        (e) => setError(String(e)),
      );
    }, []);
    if (error) return <div class="error-text">{error}</div>;
    return Panel ? <Panel {...props} /> : null;
  };
}
