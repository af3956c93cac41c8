// The browser window's chrome. Until the tab strip and address bar exist it shows the internal
// pages directly, so the settings window works on its own.
import type { ViewProps } from '../views/registry';
import { SettingsHost } from './SettingsHost';

export function ChromeView(_props: ViewProps) {
  return <SettingsHost />;
}
