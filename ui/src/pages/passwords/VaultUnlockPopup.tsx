// The unlock popup ("popup-vault-unlock-<n>-<host>"): creates the vault while none exists, else
// unlocks it, and closes itself on success, on Escape and on "取消". An unlocked vault closes it
// at once.
import { useEffect, useState } from 'preact/hooks';
import { appWindow } from '../../bridge';
import { holdShow } from '../../shown';
import { MasterPasswordForm, POPUP_SETUP, POPUP_UNLOCK } from './MasterPasswordForm';
import { vaultApi, type VaultState } from './model';
import './passwords.css';

export function VaultUnlockPopup() {
  const [state, setState] = useState<VaultState | null>(null);
  const close = () => void appWindow.close().catch(() => {});
  // The popup goes on the screen with its form, not as the empty frame it draws until then.
  const [release] = useState(holdShow);

  useEffect(() => {
    void appWindow.setFocus().catch(() => {});
    vaultApi.status().then(
      (s) => (s === 'unlocked' ? close() : setState(s)),
      () => setState('locked'),
    ).finally(release);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  if (state === null) return <div class="vault-popup" />;
  return (
    <div class="vault-popup">
      <MasterPasswordForm
        texts={state === 'unconfigured' ? POPUP_SETUP : POPUP_UNLOCK}
        onDone={close}
        onCancel={close}
      />
    </div>
  );
}

export default VaultUnlockPopup;
