import { useLayoutEffect, useState } from 'preact/hooks';
import type { Route } from './router';
import { markViewDrawn } from './shown';
import { VIEW_NAMES, viewLoader, type ViewComponent } from './views/registry';

function Placeholder({ route }: { route: Route }) {
  return (
    <div class="placeholder-view" data-view={route.view}>
      {VIEW_NAMES[route.view]}
    </div>
  );
}

/** Draws the view of the window's route, loading its module first when it has one. */
export function App({ route }: { route: Route }) {
  const [View, setView] = useState<ViewComponent | null>(null);
  const [error, setError] = useState('');

  // Before the first paint: a plain effect would wait a frame before the view even starts.
  useLayoutEffect(() => {
    const loader = viewLoader(route.view);
    if (!loader) {
      setView(() => Placeholder);
      return;
    }
    let alive = true;
    loader().then(
      (component) => alive && setView(() => component),
      (e) => alive && setError(String(e)),
    );
    return () => {
      alive = false;
    };
  }, [route.view]);

  // Children's layout effects run first: a view that holds its first frame has taken its hold.
  useLayoutEffect(() => {
    if (View || error) markViewDrawn();
  }, [View, error]);

  if (error) return <div class="placeholder-view error-text">{error}</div>;
  if (!View) return null;
  return (
    <div id="view" data-view={route.view} data-label={route.label}>
      <View route={route} />
    </div>
  );
}
