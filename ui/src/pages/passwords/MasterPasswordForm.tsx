// The master-password form that the unlock popup and about:passwords share: set-up (two fields)
// or unlock (one), the checks before the call, the busy label and the error under the fields.
import { useEffect, useRef, useState } from 'preact/hooks';
import { BUSY_TEXT, masterPasswordError, vaultApi } from './model';
import { useCommand } from '../../useCommand';

export interface MasterPasswordTexts {
  heading: string;
  note?: string;
  passwordLabel: string;
  /** With a confirmation field: set-up. */
  confirmLabel?: string;
  submit: string;
  submitTitle?: string;
}

export const POPUP_SETUP: MasterPasswordTexts = {
  heading: '创建主密码',
  note: '首次使用：设置主密码后，密码条目将用其派生的密钥加密存储。',
  passwordLabel: '主密码',
  confirmLabel: '确认密码',
  submit: '创建',
  submitTitle: '创建主密码并解锁密码库',
};
export const POPUP_UNLOCK: MasterPasswordTexts = {
  heading: '解锁密码库',
  passwordLabel: '主密码',
  submit: '解锁',
  submitTitle: '解锁密码库',
};
export const PAGE_SETUP: MasterPasswordTexts = {
  heading: '创建主密码',
  passwordLabel: '主密码',
  confirmLabel: '确认主密码',
  submit: '创建并解锁',
};
export const PAGE_UNLOCK: MasterPasswordTexts = {
  heading: '解锁密码库',
  passwordLabel: '主密码',
  submit: '解锁',
};

interface Props {
  texts: MasterPasswordTexts;
  onDone: () => void;
  onCancel?: () => void;
  /** The field that takes the focus when the form appears. */
  autoFocus?: boolean;
}

export function MasterPasswordForm({ texts, onDone, onCancel, autoFocus = true }: Props) {
  const setup = texts.confirmLabel !== undefined;
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const vault = useCommand<'done'>();
  const { error, pending: busy } = vault;
  const first = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (autoFocus) first.current?.focus();
  }, [texts, autoFocus]);

  // A refused password gives the field the keyboard back (it lost it while disabled), its text
  // selected for the retry.
  useEffect(() => {
    if (busy || !error || !first.current) return;
    first.current.focus();
    first.current.select();
  }, [busy, error]);

  const submit = async () => {
    if (busy) return;
    const invalid = masterPasswordError(password, setup ? confirm : undefined);
    if (invalid) {
      vault.fail(invalid);
      return;
    }
    vault.clearError();
    const done = await vault.run(async () => {
      await (setup ? vaultApi.setup(password) : vaultApi.unlock(password));
      return 'done';
    });
    if (done === undefined) return;
    setPassword('');
    setConfirm('');
    onDone();
  };

  return (
    <form
      class="vault-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
      onKeyDown={(e) => {
        if (e.key === 'Escape' && onCancel) {
          e.preventDefault();
          onCancel();
        }
      }}
    >
      <h2 class="vault-form-heading">{texts.heading}</h2>
      {texts.note && <p class="hint-text vault-form-note">{texts.note}</p>}
      <label class="vault-field">
        <span>{texts.passwordLabel}</span>
        <input
          ref={first}
          id="vault-password"
          type="password"
          autoComplete={setup ? 'new-password' : 'current-password'}
          value={password}
          disabled={busy}
          onInput={(e) => setPassword((e.currentTarget as HTMLInputElement).value)}
        />
      </label>
      {setup && (
        <label class="vault-field">
          <span>{texts.confirmLabel}</span>
          <input
            id="vault-confirm"
            type="password"
            autoComplete="new-password"
            value={confirm}
            disabled={busy}
            onInput={(e) => setConfirm((e.currentTarget as HTMLInputElement).value)}
          />
        </label>
      )}
      {error && (
        <div id="vault-error" class="error-text">
          {error}
        </div>
      )}
      <div class="vault-form-buttons">
        {onCancel && (
          <button type="button" id="vault-cancel" class="btn" disabled={busy} onClick={onCancel}>
            取消
          </button>
        )}
        <button type="submit" id="vault-submit" class="btn btn-primary" disabled={busy} title={texts.submitTitle}>
          {busy ? BUSY_TEXT : texts.submit}
        </button>
      </div>
    </form>
  );
}
