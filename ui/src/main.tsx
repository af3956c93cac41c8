import './styles/main.css';
import { render } from 'preact';
import { App } from './App';
import { HoverTips } from './components/HoverTip';
import { preloadIcons } from './components/Icon';
import { windowLabel } from './bridge';
import { resolveRoute } from './router';
import { startTheming } from './theme/runtime';
import { isSparePage, startWhenWindowKnown } from './spare';
import { registerBuiltViews } from './views';
import { preloadViews } from './views/registry';

preloadIcons();
registerBuiltViews();
// A spare page starts once a window has taken it: only then does it know its route.
startWhenWindowKnown(() => {
  startTheming();
  const root = document.getElementById('root');
  if (root)
    render(
      <>
        <App route={resolveRoute(windowLabel())} />
        <HoverTips />
      </>,
      root,
    );
}, () => preloadViews(isSparePage));
