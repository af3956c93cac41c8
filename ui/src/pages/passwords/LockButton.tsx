// The function bar's lock button: locks an unlocked vault, opens the unlock popup of its window
// for a locked one, and waits disabled until a vault exists.
import { useEffect, useState } from 'preact/hooks';
import type { ChromeContext } from '../../chrome/registry';
import { Icon } from '../../components/Icon';
import { onVaultState, vaultApi, type VaultState } from './model';

export const LOCK_BUTTON_ID = 'vault';

// The state last heard in this page, so a button drawn after prepareLockButton starts with it.
let known: VaultState | null = null;

export function prepareLockButton(): Promise<unknown> {
  return vaultApi.status().then(
    (s) => {
      known = s;
    },
    () => {},
  );
}

const TITLES: Record<VaultState, string> = {
  unlocked: '锁定密码库',
  locked: '解锁密码库',
  unconfigured: '请先创建主密码',
};

export function LockButton({ ctx }: { ctx: ChromeContext }) {
  const [state, setState] = useState<VaultState>(known ?? 'unconfigured');
  useEffect(() => {
    let alive = true;
    const stop = onVaultState((s) => {
      known = s;
      setState(s);
    });
    vaultApi.status().then(
      (s) => {
        known = s;
        if (alive) setState(s);
      },
      () => {},
    );
    return () => {
      alive = false;
      stop();
    };
  }, []);
  const title = TITLES[state];
  return (
    <button
      type="button"
      id={`fb-${LOCK_BUTTON_ID}`}
      class={`vault-lock vault-lock-${state}`}
      title={title}
      aria-label={title}
      disabled={state === 'unconfigured'}
      onClick={() => {
        const call = state === 'unlocked' ? vaultApi.lock() : vaultApi.openUnlockPopup(ctx.winId);
        void call.catch(() => {});
      }}
    >
      <Icon name={state === 'unlocked' ? 'unlocked' : 'locked'} />
    </button>
  );
}
