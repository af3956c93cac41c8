import './styles/main.css';
import { render } from 'preact';
import { App } from './App';
import { HoverTips } from './components/HoverTip';
import { preloadIcons } from './components/Icon';
import { windowLabel } from './bridge';
import { resolveRoute } from './router';
import { startTheming } from './theme/runtime';
import { registerBuiltViews } from './views';

preloadIcons();
registerBuiltViews();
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
