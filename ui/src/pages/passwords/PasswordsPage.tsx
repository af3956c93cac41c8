// The password manager (about:passwords): the set-up or unlock form while the vault is not open;
// once open, the entries (without their passwords), one entry's details with its password shown
// only on request, the edit form, deletion, and the origins never offered for saving. Every
// change of the vault, and every change of its state, reloads what is shown.
import { useEffect, useRef, useState } from 'preact/hooks';
import { dialog, invoke, listen } from '../../bridge';
import { ControlBar } from '../../components/ControlBar';
import { SortableTable, type Column } from '../../components/SortableTable';
import { askConfirm } from '../../confirm';
import { MasterPasswordForm, PAGE_SETUP, PAGE_UNLOCK } from './MasterPasswordForm';
import {
  entryName,
  formatTime,
  onVaultState,
  PASSWORD_CHANGED_EVENT,
  vaultApi,
  type EntryEdit,
  type PasswordEntry,
  type PasswordSummary,
  type VaultState,
} from './model';
import { asWizardKind, ExportWizard, ImportWizard, WIZARD_EVENT, type WizardKind } from './PasswordWizards';
import './passwords.css';

export const PAGE_TITLE = '密码';
export const EDIT_TITLE = '编辑密码';
export const DELETE_TITLE = '删除密码';
export const REMOVE_TITLE = '移除';

interface Lists {
  entries: PasswordSummary[];
  never: string[];
}

function showError(text: unknown, title: string) {
  void dialog.message(String(text), title, 'error').catch(() => {});
}

// User names and passwords are copied as sensitive: clipboard managers are asked to forget them
// and the clipboard is emptied again after 30 s.
async function copySecret(text: string) {
  try {
    await invoke('clipboard_write', { text, sensitive: true });
  } catch (err) {
    showError(err, '复制');
  }
}

const COLUMNS: Column<PasswordSummary>[] = [
  {
    key: 'name',
    title: '网站',
    render: (e) => entryName(e),
    compare: (a, b) => entryName(a).localeCompare(entryName(b)),
  },
  {
    key: 'username',
    title: '用户名',
    render: (e) => e.username,
    compare: (a, b) => a.username.localeCompare(b.username),
  },
  {
    key: 'updated',
    title: '更新时间',
    render: (e) => formatTime(e.updated_at),
    compare: (a, b) => a.updated_at - b.updated_at,
  },
];

function editOf(e: PasswordEntry): EntryEdit {
  return {
    id: e.id,
    username: e.username,
    password: '',
    url: e.url,
    title: e.title,
    note: e.note,
    otpauth: e.otpauth,
  };
}

function EditForm({
  entry,
  onSaved,
  onCancel,
}: {
  entry: PasswordEntry;
  onSaved: (e: PasswordEntry) => void;
  onCancel: () => void;
}) {
  const [edit, setEdit] = useState<EntryEdit>(() => editOf(entry));
  const [busy, setBusy] = useState(false);
  const field = (key: keyof EntryEdit, label: string, type = 'text') => (
    <label class="vault-field">
      <span>{label}</span>
      <input
        id={`password-edit-${key}`}
        type={type}
        value={(edit[key] as string | null) ?? ''}
        placeholder={key === 'password' ? '留空则保持原密码' : undefined}
        disabled={busy}
        onInput={(e) => setEdit({ ...edit, [key]: (e.currentTarget as HTMLInputElement).value })}
      />
    </label>
  );
  return (
    <form
      class="password-edit"
      onSubmit={(e) => {
        e.preventDefault();
        setBusy(true);
        vaultApi.update(edit).then(
          (saved) => {
            setBusy(false);
            onSaved(saved);
          },
          (err) => {
            setBusy(false);
            showError(err, EDIT_TITLE);
          },
        );
      }}
    >
      {field('username', '用户名')}
      {field('password', '新密码', 'password')}
      {field('url', '网址')}
      {field('title', '标题')}
      {field('note', '备注')}
      {field('otpauth', '两步验证')}
      <div class="vault-form-buttons">
        <button type="button" class="btn" disabled={busy} onClick={onCancel}>
          取消
        </button>
        <button type="submit" id="password-edit-save" class="btn btn-primary" disabled={busy}>
          保存
        </button>
      </div>
    </form>
  );
}

function Details({
  summary,
  onDeleted,
}: {
  summary: PasswordSummary;
  onDeleted: () => void;
}) {
  const [full, setFull] = useState<PasswordEntry | null>(null);
  const [shown, setShown] = useState(false);
  const [editing, setEditing] = useState(false);

  useEffect(() => {
    setFull(null);
    setShown(false);
    setEditing(false);
  }, [summary.id]);

  // The password is read only when the user asks for it.
  const fetchFull = async (): Promise<PasswordEntry | null> => {
    if (full) return full;
    try {
      const e = await vaultApi.get(summary.id);
      setFull(e);
      return e;
    } catch (err) {
      showError(err, EDIT_TITLE);
      return null;
    }
  };

  if (editing && full) {
    return (
      <div class="password-details">
        <EditForm
          entry={full}
          onSaved={(e) => {
            setFull(e);
            setEditing(false);
          }}
          onCancel={() => setEditing(false)}
        />
      </div>
    );
  }
  const row = (label: string, value: string | null) =>
    value !== null && value !== '' ? (
      <div class="password-detail-row">
        <span class="muted">{label}</span>
        <span class="password-detail-value">{value}</span>
      </div>
    ) : null;
  return (
    <div class="password-details" id="password-details">
      <h3 class="password-details-title">{entryName(summary)}</h3>
      {row('站点', summary.origin)}
      {row('网址', summary.url)}
      <div class="password-detail-row">
        <span class="muted">用户名</span>
        <span class="password-detail-value">{summary.username}</span>
        <button type="button" id="password-copy-username" class="btn" onClick={() => void copySecret(summary.username)}>
          复制
        </button>
      </div>
      <div class="password-detail-row">
        <span class="muted">密码</span>
        <span class="password-detail-value" id="password-value">
          {shown && full ? full.password : '••••••••'}
        </span>
        <button
          type="button"
          id="password-show"
          class="btn"
          onClick={async () => {
            if (shown) {
              setShown(false);
              return;
            }
            if (await fetchFull()) setShown(true);
          }}
        >
          {shown ? '隐藏' : '显示'}
        </button>
        <button
          type="button"
          id="password-copy"
          class="btn"
          onClick={async () => {
            const e = await fetchFull();
            if (e) void copySecret(e.password);
          }}
        >
          复制
        </button>
      </div>
      {row('备注', summary.note)}
      {row('两步验证', summary.otpauth)}
      {row('上次使用', formatTime(summary.last_used_at))}
      {row('创建时间', formatTime(summary.created_at))}
      <div class="vault-form-buttons">
        <button
          type="button"
          id="password-edit"
          class="btn"
          onClick={async () => {
            if (await fetchFull()) setEditing(true);
          }}
        >
          编辑
        </button>
        <button
          type="button"
          id="password-delete"
          class="btn btn-danger"
          onClick={async () => {
            const message = `删除 ${entryName(summary)} 的密码（${summary.username}）？`;
            if (!(await askConfirm({ title: '删除密码', message, action: '删除' }))) return;
            vaultApi.remove(summary.id).then(onDeleted, (err) => showError(err, DELETE_TITLE));
          }}
        >
          删除
        </button>
      </div>
    </div>
  );
}

export function PasswordsPage() {
  const [state, setState] = useState<VaultState | null>(null);
  const [lists, setLists] = useState<Lists>({ entries: [], never: [] });
  const [error, setError] = useState('');
  const [selected, setSelected] = useState<string | null>(null);
  // The wizard the menu asked for waits here until the vault is open; `wizard` is the one shown.
  const [wanted, setWanted] = useState<WizardKind | null>(null);
  const [wizard, setWizard] = useState<WizardKind | null>(null);
  const generation = useRef(0);

  const reload = async () => {
    const mine = ++generation.current;
    let s: VaultState;
    try {
      s = await vaultApi.status();
    } catch (e) {
      if (mine === generation.current) setError(String(e));
      return;
    }
    if (mine !== generation.current) return;
    setState(s);
    if (s !== 'unlocked') {
      setLists({ entries: [], never: [] });
      return;
    }
    try {
      const [entries, never] = await Promise.all([vaultApi.list(), vaultApi.listNever()]);
      if (mine !== generation.current) return;
      setLists({ entries, never });
      setError('');
    } catch (e) {
      if (mine === generation.current) setError(String(e));
    }
  };

  useEffect(() => {
    void reload();
    const stopState = onVaultState(() => void reload());
    const stopChange = listen(PASSWORD_CHANGED_EVENT, () => void reload());
    const stopWizard = listen<{ wizard?: unknown }>(WIZARD_EVENT, (p) => {
      const kind = asWizardKind(p?.wizard);
      if (kind) setWanted(kind);
    });
    invoke('password_wizard_pending').then(
      (v) => {
        const kind = asWizardKind(v);
        if (kind) setWanted(kind);
      },
      () => {},
    );
    return () => {
      stopState();
      stopChange();
      stopWizard();
    };
  }, []);

  useEffect(() => {
    if (state !== 'unlocked' || wanted === null) return;
    setWizard(wanted);
    setWanted(null);
  }, [state, wanted]);

  if (state === null) return <div class="passwords-page" />;
  if (state !== 'unlocked') {
    return (
      <div class="passwords-page">
        <ControlBar kind="page" title={PAGE_TITLE} />
        <div class="passwords-gate">
          <MasterPasswordForm texts={state === 'unconfigured' ? PAGE_SETUP : PAGE_UNLOCK} onDone={() => void reload()} />
        </div>
      </div>
    );
  }
  const current = lists.entries.find((e) => e.id === selected) ?? null;
  return (
    <div class="passwords-page">
      <ControlBar
        kind="page"
        title={PAGE_TITLE}
        end={
          <>
            <button type="button" id="passwords-import" class="btn" onClick={() => setWizard('import')}>
              导入…
            </button>
            <button type="button" id="passwords-export" class="btn" onClick={() => setWizard('export')}>
              导出…
            </button>
            <button type="button" id="passwords-lock" class="btn" onClick={() => void vaultApi.lock().catch(() => {})}>
              锁定
            </button>
          </>
        }
      />
      {wizard === 'import' && <ImportWizard key="import" onClose={() => setWizard(null)} />}
      {wizard === 'export' && <ExportWizard key="export" onClose={() => setWizard(null)} />}
      {error && <div class="error-text passwords-error">{error}</div>}
      <div class="passwords-main">
        <div class="passwords-list">
          <SortableTable
            id="password-entries"
            columns={COLUMNS}
            rows={lists.entries}
            rowKey={(e) => e.id}
            empty={<span class="muted">尚未保存密码</span>}
            selected={selected ? new Set([selected]) : new Set()}
            onSelectionChange={(next) => {
              const picked = [...next].find((id) => id !== selected) ?? null;
              setSelected(picked);
            }}
            onRowClick={(e) => setSelected(e.id)}
          />
          <h3 class="passwords-never-title">从不保存的网站</h3>
          {lists.never.length === 0 ? (
            <div class="muted">无</div>
          ) : (
            <ul class="passwords-never" id="password-never">
              {lists.never.map((origin) => (
                <li key={origin} class="passwords-never-row">
                  <span class="password-detail-value">{origin}</span>
                  <button
                    type="button"
                    class="btn"
                    onClick={() => vaultApi.removeNever(origin).then(() => void reload(), (e) => showError(e, REMOVE_TITLE))}
                  >
                    移除
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
        {current && (
          <Details
            summary={current}
            onDeleted={() => {
              setSelected(null);
              void reload();
            }}
          />
        )}
      </div>
    </div>
  );
}

export default PasswordsPage;
