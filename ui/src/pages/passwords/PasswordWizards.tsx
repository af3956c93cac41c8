// The import and export wizards of about:passwords. Import: choose a file, look at what it holds
// (new, identical and conflicting logins, every conflict chosen at first), apply, counts. Export:
// the safety notice, the layout, the file, the count. Passwords never show here: user names and
// addresses are shown as text only.
import { useState } from 'preact/hooks';
import { dialog, invoke } from '../../bridge';
import { failureText, useCommand } from '../../useCommand';

export type WizardKind = 'import' | 'export';
export const WIZARD_EVENT = 'tab://password-wizard';

export function asWizardKind(v: unknown): WizardKind | null {
  return v === 'import' || v === 'export' ? v : null;
}

interface ImportRow {
  origin: string;
  url: string | null;
  username: string;
}
interface ImportConflict {
  index: number;
  current: { origin: string; username: string; updated_at: number };
  incoming: ImportRow;
}
export interface ImportPreview {
  format: string;
  skipped: ImportRow[];
  pending: ImportRow[];
  conflicts: ImportConflict[];
}
export interface ImportResult {
  imported: number;
  skipped: number;
  conflict_imported: number;
}

export const EXPORT_FORMATS = ['chromium', 'firefox', 'safari'] as const;
export type ExportFormat = (typeof EXPORT_FORMATS)[number];

function ErrorBand({ text }: { text: string }) {
  return text ? (
    <div class="error-text" id="password-wizard-error">
      {text}
    </div>
  ) : null;
}

function Frame({ title, children }: { title: string; children: preact.ComponentChildren }) {
  return (
    <section class="password-wizard" id="password-wizard">
      <h2 class="password-wizard-title">{title}</h2>
      {children}
    </section>
  );
}

export function ImportWizard({ onClose }: { onClose: () => void }) {
  const [step, setStep] = useState<'file' | 'confirm' | 'done'>('file');
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [chosen, setChosen] = useState<Set<number>>(new Set());
  const [result, setResult] = useState<ImportResult | null>(null);
  const calls = useCommand<null>();
  const { error, pending: busy } = calls;

  const pick = async () => {
    calls.clearError();
    let path: string | string[] | null;
    try {
      path = await dialog.open({
        title: '选择密码文件',
        filters: [{ name: '密码文件', extensions: ['csv'] }],
        addToRecent: false,
      });
    } catch (e) {
      calls.fail(failureText(e));
      return;
    }
    if (typeof path !== 'string') return;
    const read = await calls.run(async () => {
      const p = await invoke('password_import_parse', { path });
      setPreview(p);
      setChosen(new Set(p.conflicts.map((c) => c.index)));
      return null;
    });
    setStep(read === undefined ? 'file' : 'confirm');
  };

  const apply = async () => {
    calls.clearError();
    await calls.run(async () => {
      const r = await invoke('password_import_apply', {
        conflictIndices: [...chosen].sort((a, b) => a - b),
      });
      setResult(r);
      setStep('done');
      return null;
    });
  };

  if (step === 'file') {
    return (
      <Frame title="导入密码">
        <p class="muted">选择从其他浏览器（Chrome、Edge、Firefox、Safari）导出的密码 CSV 文件。</p>
        <ErrorBand text={error} />
        <div class="vault-form-buttons">
          <button type="button" class="btn" onClick={onClose} disabled={busy}>
            取消
          </button>
          <button type="button" class="btn btn-primary" id="password-import-pick" onClick={() => void pick()} disabled={busy}>
            选择文件…
          </button>
        </div>
      </Frame>
    );
  }
  if (step === 'confirm' && preview) {
    return (
      <Frame title="确认导入">
        <div id="password-import-summary">
          格式：{preview.format}；新增 {preview.pending.length} 条，已存在 {preview.skipped.length} 条，冲突{' '}
          {preview.conflicts.length} 条
        </div>
        {preview.conflicts.length > 0 && (
          <div class="password-wizard-list" id="password-import-conflicts">
            <div class="muted">勾选的冲突将用文件中的密码覆盖已保存的密码：</div>
            {preview.conflicts.map((c) => (
              <label key={c.index} class="password-wizard-conflict">
                <input
                  type="checkbox"
                  checked={chosen.has(c.index)}
                  disabled={busy}
                  onChange={(e) => {
                    const next = new Set(chosen);
                    if ((e.currentTarget as HTMLInputElement).checked) next.add(c.index);
                    else next.delete(c.index);
                    setChosen(next);
                  }}
                />
                <span class="password-detail-value">{c.incoming.url ?? c.incoming.origin}</span>
                <span>{c.incoming.username === '' ? '(无用户名)' : c.incoming.username}</span>
              </label>
            ))}
          </div>
        )}
        {preview.pending.length > 0 && (
          <div class="password-wizard-list" id="password-import-pending">
            {preview.pending.map((r, i) => (
              <div key={i} class="password-wizard-conflict">
                <span class="password-detail-value">{r.url ?? r.origin}</span>
                <span>{r.username === '' ? '(无用户名)' : r.username}</span>
              </div>
            ))}
          </div>
        )}
        <ErrorBand text={error} />
        <div class="vault-form-buttons">
          <button type="button" class="btn" onClick={onClose} disabled={busy}>
            取消
          </button>
          <button type="button" class="btn btn-primary" id="password-import-apply" onClick={() => void apply()} disabled={busy}>
            导入
          </button>
        </div>
      </Frame>
    );
  }
  return (
    <Frame title="导入完成">
      <div id="password-import-result">
        已导入 {result?.imported ?? 0} 条，跳过 {result?.skipped ?? 0} 条，覆盖冲突 {result?.conflict_imported ?? 0} 条
      </div>
      <div class="vault-form-buttons">
        <button type="button" class="btn btn-primary" onClick={onClose}>
          完成
        </button>
      </div>
    </Frame>
  );
}

export function ExportWizard({ onClose }: { onClose: () => void }) {
  const [step, setStep] = useState<'notice' | 'format' | 'done'>('notice');
  const [format, setFormat] = useState<ExportFormat>('chromium');
  const [count, setCount] = useState(0);
  const calls = useCommand<null>();
  const { error, pending: busy } = calls;

  const save = async () => {
    calls.clearError();
    let path: string | null;
    try {
      path = await dialog.save({
        title: '导出密码',
        defaultPath: `passwords-${format}.csv`,
        filters: [{ name: '密码文件', extensions: ['csv'] }],
        addToRecent: false,
      });
    } catch (e) {
      calls.fail(failureText(e));
      return;
    }
    if (!path) return;
    const saved = await calls.run(async () => {
      setCount(await invoke('password_export', { path, format }));
      return null;
    });
    setStep(saved === undefined ? 'format' : 'done');
  };

  if (step === 'notice') {
    return (
      <Frame title="导出密码">
        <p id="password-export-notice">
          导出的文件以明文保存所有密码，任何能打开该文件的人都能看到它们。请妥善保管，用完后及时删除。
        </p>
        <div class="vault-form-buttons">
          <button type="button" class="btn" onClick={onClose}>
            取消
          </button>
          <button type="button" class="btn btn-primary" id="password-export-continue" onClick={() => setStep('format')}>
            继续
          </button>
        </div>
      </Frame>
    );
  }
  if (step === 'format') {
    return (
      <Frame title="选择导出格式">
        {EXPORT_FORMATS.map((f) => (
          <label key={f} class="password-wizard-conflict">
            <input
              type="radio"
              name="password-export-format"
              value={f}
              checked={format === f}
              disabled={busy}
              onChange={() => setFormat(f)}
            />
            <span>{f}</span>
          </label>
        ))}
        <ErrorBand text={error} />
        <div class="vault-form-buttons">
          <button type="button" class="btn" onClick={onClose} disabled={busy}>
            取消
          </button>
          <button type="button" class="btn btn-primary" id="password-export-save" onClick={() => void save()} disabled={busy}>
            导出…
          </button>
        </div>
      </Frame>
    );
  }
  return (
    <Frame title="导出完成">
      <div id="password-export-result">已导出 {count} 条密码</div>
      <div class="vault-form-buttons">
        <button type="button" class="btn btn-primary" onClick={onClose}>
          完成
        </button>
      </div>
    </Frame>
  );
}
