// Registration of the views this build contains.
import { ChromeView } from '../chrome/ChromeView';
import { WizardPage } from '../pages/wizard/WizardPage';
import { registerView } from './registry';

export function registerBuiltViews(): void {
  registerView('wizard-data-root', async () => () => <WizardPage />);
  registerView('chrome', async () => ChromeView);
  registerView('popup-downloads', () =>
    import('../pages/downloads/DownloadsPopup').then((m) => () => <m.DownloadsPopup />),
  );
}
