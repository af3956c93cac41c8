import { useEffect, useRef, useState } from 'preact/hooks';
import { appWindow, invoke } from '../../bridge';
import { DialogFrame } from '../../components/DialogFrame';
import { failureText, useCommand } from '../../useCommand';

export interface WizardPayload {
  mode: string;
  defaultRoot: string;
  hint: string;
  reason: string;
}

export const WIZARD_WIDTH = 520;
export const WIZARD_HEIGHT = 300;

/** Null only for no payload at all; any other value reads member by member, missing ones empty. */
export function readWizardPayload(raw: unknown): WizardPayload | null {
  if (raw === null || raw === undefined) return null;
  const r = (typeof raw === 'object' && !Array.isArray(raw) ? raw : {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  return { mode: text(r.mode), defaultRoot: text(r.defaultRoot), hint: text(r.hint), reason: text(r.reason) };
}

/** Why the wizard is shown, from the payload's mode and reason; empty when there is nothing to say. */
export function wizardText(p: Pick<WizardPayload, 'mode' | 'reason' | 'hint'>): string {
  switch (p.mode) {
    case 'menu-change':
      return '更改App数据根文件夹后需要重启应用生效。所有数据将保存在该文件夹下，按版本号组织。';
    case 'indicator-corrupt':
      return 'App数据根文件夹指示文件（APP_DATA_ROOT.txt）已损坏，请重新设置App数据根文件夹的位置。';
    case 'invalid-root':
      if (p.reason === 'missing') return `原App数据根文件夹不存在：${p.hint}，请重新设置或退出程序。`;
      if (p.reason === 'unwritable') return `原App数据根文件夹存在但不可写：${p.hint}，请重新设置或退出程序。`;
      return `原App数据根文件夹不可用：${p.hint}，请重新设置或退出程序。`;
    default:
      return '';
  }
}

export function WizardPage() {
  const [payload, setPayload] = useState<WizardPayload | null>(null);
  const [path, setPath] = useState('');
  // The page's calls share one failure line. On success the native side closes the window: the
  // button stays disabled until then.
  const confirming = useCommand<'closing'>();
  const error = confirming.error;
  const busy = confirming.pending || confirming.value === 'closing';
  const setError = (e: unknown) => confirming.fail(failureText(e));
  const input = useRef<HTMLInputElement>(null);
  const changeMode = payload?.mode === 'menu-change';
  const changeModeRef = useRef(false);
  changeModeRef.current = changeMode;

  const quit = () => {
    invoke('quit_from_wizard').catch(setError);
  };

  useEffect(() => {
    // Window shaping is best effort: the page works in whatever window it got.
    appWindow.setSize(WIZARD_WIDTH, WIZARD_HEIGHT).catch(() => {});
    appWindow.setResizable(false).catch(() => {});
    appWindow.setFocus().catch(() => {});
    invoke('get_data_root_wizard_payload').then(
      (raw) => {
        const p = readWizardPayload(raw);
        if (!p) {
          quit();
          return;
        }
        setPayload(p);
        setPath(p.defaultRoot);
        input.current?.focus();
      },
      setError,
    );
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      if (changeModeRef.current) appWindow.close().catch(setError);
      else quit();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const confirm = () => {
    if (busy || !payload) return;
    confirming.clearError();
    void confirming.run(() => invoke('confirm_data_root', { path }).then(() => 'closing' as const));
  };

  const pick = () => {
    invoke('pick_path', { hint: 'folder' }).then(
      (chosen) => {
        if (typeof chosen === 'string' && chosen !== '') setPath(chosen);
      },
      setError,
    );
  };

  const text = payload ? wizardText(payload) : '';

  return (
    <DialogFrame
      title="选择数据存储位置"
      class="wizard"
      id="wizard-data-root"
      buttons={
        <>
          {payload && !changeMode && (
            <button type="button" class="btn" id="wizard-quit" onClick={quit}>
              退出程序
            </button>
          )}
          <button
            type="button"
            class="btn btn-primary"
            id="wizard-confirm"
            disabled={busy || !payload}
            onClick={confirm}
          >
            {busy ? '请稍候…' : '确定'}
          </button>
        </>
      }
    >
      {text && (
        <p class="wizard-text" id="wizard-text">
          {text}
        </p>
      )}
      <label for="wizard-path">App数据根文件夹</label>
      <div class="wizard-row">
        <input
          id="wizard-path"
          class="wizard-path"
          type="text"
          ref={input}
          placeholder="App数据根文件夹路径"
          value={path}
          onInput={(e) => setPath((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              confirm();
            }
          }}
        />
        <button type="button" class="btn" id="wizard-pick" onClick={pick}>
          其它位置
        </button>
      </div>
      {error && (
        <div class="error-text" id="wizard-error" role="alert">
          {error}
        </div>
      )}
    </DialogFrame>
  );
}
