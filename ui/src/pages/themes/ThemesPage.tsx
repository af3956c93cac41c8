import { Fragment } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invoke, listen } from '../../bridge';
import { ControlBar } from '../../components/ControlBar';
import { failureText, useCommand } from '../../useCommand';
import { PopupMenu, type MenuItem } from '../../components/PopupMenu';
import {
  normalizePayload,
  THEME_KEYS,
  themeList,
  type ThemeColors,
  type ThemeEntry,
  type ThemesFile,
  type ThemesPayload,
} from '../../theme/theme';
import {
  applyFile,
  copyTheme,
  deleteTheme,
  newTheme,
  randomId,
  resetBuiltin,
  saveTheme,
  selectTheme,
  setAutoChoice,
  setMode,
} from './themeEdit';

const HEX6 = /^#[0-9a-fA-F]{6}$/;

interface EditorProps {
  theme: ThemeEntry;
  onSave: (draft: { name: string; kind: string; colors: ThemeColors }) => void;
  onCancel: () => void;
}

function ThemeEditor({ theme, onSave, onCancel }: EditorProps) {
  const [name, setName] = useState(theme.name);
  const [kind, setKind] = useState(theme.kind === 'dark' ? 'dark' : 'light');
  const [colors, setColors] = useState<ThemeColors>({ ...theme.colors });
  const set = (key: string, value: string) => setColors((c) => ({ ...c, [key]: value }));

  return (
    <section class="theme-editor settings-group" id="theme-editor" data-theme-id={theme.id}>
      <h2 class="settings-group-title">编辑主题：{theme.name}</h2>
      {!theme.builtin && (
        <div class="wizard-row status-line">
          <label for="theme-name">名称</label>
          <input id="theme-name" type="text" value={name} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
          <label for="theme-kind">基于</label>
          <select id="theme-kind" value={kind} onChange={(e) => setKind((e.currentTarget as HTMLSelectElement).value)}>
            <option value="light">浅色</option>
            <option value="dark">深色</option>
          </select>
        </div>
      )}
      <div class="theme-editor-grid">
        {THEME_KEYS.map(({ key, label }) => {
          const value = colors[key] ?? '';
          return (
            <Fragment key={key}>
              <label for={`theme-key-${key}`}>
                {label}
              </label>
              <input
                id={`theme-key-${key}`}
                data-theme-key={key}
                type="text"
                value={value}
                onInput={(e) => set(key, (e.currentTarget as HTMLInputElement).value)}
              />
              {HEX6.test(value) ? (
                <input
                  type="color"
                  class="theme-color-swatch"
                  aria-label={label}
                  value={value.toLowerCase()}
                  onInput={(e) => set(key, (e.currentTarget as HTMLInputElement).value)}
                />
              ) : (
                <span />
              )}
            </Fragment>
          );
        })}
      </div>
      <div class="dialog-frame-buttons status-line">
        <button type="button" class="btn" id="theme-cancel" onClick={onCancel}>
          取消
        </button>
        <button
          type="button"
          class="btn btn-primary"
          id="theme-save"
          onClick={() => onSave({ name: name.trim() || theme.name, kind, colors })}
        >
          保存
        </button>
      </div>
    </section>
  );
}

export default function ThemesPage() {
  const [payload, setPayload] = useState<ThemesPayload | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ id: string; x: number; y: number } | null>(null);
  // Saving the themes; a failed first read shows on the same line.
  const saving = useCommand<null>();
  const error = saving.error;

  useEffect(() => {
    let alive = true;
    let fromEvent = false;
    const unlisten = listen('themes://changed', (raw) => {
      fromEvent = true;
      setPayload(normalizePayload(raw));
    });
    invoke('get_themes').then(
      (raw) => alive && !fromEvent && setPayload(normalizePayload(raw)),
      (e: unknown) => alive && saving.fail(failureText(e)),
    );
    return () => {
      alive = false;
      unlisten();
    };
  }, []);

  if (!payload) {
    return (
      <div class="themes-page">
        <ControlBar kind="page" title="主题" />
        <div class="settings-main">{error && <div class="error-text">{error}</div>}</div>
      </div>
    );
  }

  const list = themeList(payload);
  const auto = payload.mode === 'auto';
  const send = (file: ThemesFile) => {
    setPayload(applyFile(payload, file));
    void saving.run(() => invoke('set_themes', { data: file }));
  };
  const editingTheme = list.find((t) => t.id === editing);

  const menuItems = (t: ThemeEntry): MenuItem[] => {
    const items: MenuItem[] = [
      { id: 'edit', label: '编辑' },
      { id: 'copy', label: '复制' },
    ];
    if (t.builtin) {
      const overridden = payload.themes.some((s) => s.builtin && s.id === t.id);
      items.push({ id: 'reset', label: '恢复默认', disabled: !overridden });
    } else {
      items.push({ separator: true }, { id: 'delete', label: '删除', danger: true });
    }
    return items;
  };
  const onMenu = (t: ThemeEntry, action: string) => {
    if (action === 'edit') setEditing(t.id);
    else if (action === 'copy') send(copyTheme(payload, t, randomId()));
    else if (action === 'reset') send(resetBuiltin(payload, t.id));
    else if (action === 'delete') {
      if (editing === t.id) setEditing(null);
      send(deleteTheme(payload, t.id));
    }
  };
  const menuTheme = menu && list.find((t) => t.id === menu.id);

  return (
    <div class="themes-page">
      <ControlBar
        kind="page"
        title="主题"
        end={
          <button type="button" class="btn" id="theme-new" onClick={() => send(newTheme(payload, randomId()))}>
            新建主题
          </button>
        }
      />
      <div class="settings-main">
        {error && (
          <div class="error-text status-line" id="themes-error" role="alert">
            {error}
          </div>
        )}
        <div class="setting-options" role="radiogroup" aria-label="主题模式">
          <label>
            <input type="radio" name="theme-mode" value="user" checked={!auto} onChange={() => send(setMode(payload, 'user'))} />{' '}
            手动选择
          </label>
          <label>
            <input type="radio" name="theme-mode" value="auto" checked={auto} onChange={() => send(setMode(payload, 'auto'))} />{' '}
            跟随系统
          </label>
        </div>
        {auto && (
          <div class="wizard-row status-line">
            {(['light', 'dark'] as const).map((which) => (
              <label key={which}>
                {which === 'light' ? '系统浅色时使用 ' : '系统深色时使用 '}
                <select
                  id={`theme-auto-${which}`}
                  value={payload[which]}
                  onChange={(e) => send(setAutoChoice(payload, which, (e.currentTarget as HTMLSelectElement).value))}
                >
                  {list.map((t) => (
                    <option key={t.id} value={t.id}>
                      {t.name}
                    </option>
                  ))}
                </select>
              </label>
            ))}
          </div>
        )}
        <div class="theme-cards" id="theme-cards">
          {list.map((t) => {
            const selected = auto ? payload.light === t.id || payload.dark === t.id : payload.current === t.id;
            return (
              <div
                key={t.id}
                class={selected ? 'theme-card selected' : 'theme-card'}
                data-theme-id={t.id}
                aria-selected={selected ? 'true' : 'false'}
                onClick={() => {
                  if (!auto) send(selectTheme(payload, t));
                }}
                onContextMenu={(e) => {
                  e.preventDefault();
                  setMenu({ id: t.id, x: e.clientX, y: e.clientY });
                }}
              >
                <div class="theme-swatches">
                  {['bg', 'bg-deep', 'fg', 'accent', 'border'].map((k) => (
                    <span key={k} style={{ background: t.colors[k] ?? 'transparent' }} />
                  ))}
                </div>
                <span class="theme-name">{t.name}</span>
                <span class="hint-text">{t.builtin ? '内置' : '自定义'}</span>
                <div class="theme-card-actions">
                  <button
                    type="button"
                    class="btn theme-more"
                    aria-label="更多"
                    onClick={(e) => {
                      e.stopPropagation();
                      const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
                      setMenu({ id: t.id, x: r.left, y: r.bottom });
                    }}
                  >
                    ⋯
                  </button>
                </div>
              </div>
            );
          })}
        </div>
        {editingTheme && (
          <ThemeEditor
            key={editingTheme.id}
            theme={editingTheme}
            onCancel={() => setEditing(null)}
            onSave={(draft) => {
              setEditing(null);
              send(saveTheme(payload, { ...editingTheme, name: draft.name, kind: draft.kind }, draft.colors));
            }}
          />
        )}
      </div>
      {menu && menuTheme && (
        <PopupMenu
          items={menuItems(menuTheme)}
          x={menu.x}
          y={menu.y}
          onClose={() => setMenu(null)}
          onSelect={(action) => onMenu(menuTheme, action)}
        />
      )}
    </div>
  );
}
