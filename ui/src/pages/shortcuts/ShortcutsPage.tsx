import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { ControlBar } from '../../components/ControlBar';
import { failureText, useCommand } from '../../useCommand';
import { normalizeDefs, type SettingDef } from '../settings/model';
import { recordKeyPress, sameAccelerator, type Recorded } from '../../chrome/accelerator';

export type ShortcutMap = Record<string, string>;

function toShortcutMap(raw: unknown): ShortcutMap {
  const out: ShortcutMap = {};
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return out;
  for (const [k, v] of Object.entries(raw)) if (typeof v === 'string') out[k] = v;
  return out;
}

/** The other actions whose accelerator equals `accel`. */
export function conflictsOf(map: ShortcutMap, key: string, accel: string): string[] {
  return Object.keys(map).filter((k) => k !== key && sameAccelerator(map[k], accel));
}

interface RecorderProps {
  def: SettingDef;
  current: string;
  map: ShortcutMap;
  labels: Record<string, string>;
  onSave: (accel: string) => void;
  onCancel: () => void;
}

/**
 * While the recorder is open the menu bar drops its accelerators, so the keys reach the page;
 * they come back when it closes, also when the page goes away with the recorder still open.
 */
function Recorder({ def, current, map, labels, onSave, onCancel }: RecorderProps) {
  const [shown, setShown] = useState<Recorded | null>(null);
  // The menu bar dropping its accelerators while the recorder is open.
  const capture = useCommand<null>();
  const error = capture.error;
  const ended = useRef(false);

  useEffect(() => {
    void capture.run(() => invoke('begin_shortcut_capture'));
    const end = () => {
      if (ended.current) return;
      ended.current = true;
      invoke('end_shortcut_capture').catch((e: string) => console.error('[shortcuts] end_shortcut_capture', e));
    };
    window.addEventListener('pagehide', end);
    return () => {
      window.removeEventListener('pagehide', end);
      end();
    };
  }, []);

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.key === 'Escape' && !e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey) {
        onCancel();
        return;
      }
      const rec = recordKeyPress(e);
      if (!rec) return;
      // Modifiers alone replace only an unfinished text, never a finished one.
      setShown((prev) => (rec.complete || !prev?.complete ? rec : prev));
    };
    window.addEventListener('keydown', onKeyDown, true);
    return () => window.removeEventListener('keydown', onKeyDown, true);
  }, [onCancel]);

  const candidate = shown?.complete ? shown.text : '';
  const conflicts = candidate ? conflictsOf(map, def.key, candidate) : [];

  return (
    <div class="recorder" id="shortcut-recorder" data-shortcut-key={def.key}>
      <div class="recorder-box" role="dialog" aria-label={`修改快捷键：${def.label}`}>
        <strong>{def.label}</strong>
        <div class="hint-text">请按下新的快捷键组合（Esc 取消）</div>
        <div class="recorder-keys" id="shortcut-recorded">
          {shown?.text || current || '未设置'}
        </div>
        {shown && !shown.complete && shown.text && <div class="hint-text">需要与 Ctrl 或 Alt 组合</div>}
        {conflicts.length > 0 && (
          <div class="error-text" id="shortcut-conflict">
            与「{conflicts.map((k) => labels[k] ?? k).join('」「')}」冲突
          </div>
        )}
        {error && <div class="error-text">{error}</div>}
        <div class="dialog-frame-buttons">
          <button type="button" class="btn" id="shortcut-clear" onClick={() => onSave('')}>
            清除快捷键
          </button>
          <button type="button" class="btn" id="shortcut-cancel" onClick={onCancel}>
            取消
          </button>
          <button
            type="button"
            class="btn btn-primary"
            id="shortcut-save"
            disabled={!candidate}
            onClick={() => onSave(candidate)}
          >
            保存
          </button>
        </div>
      </div>
    </div>
  );
}

export function ShortcutsPage() {
  const [defs, setDefs] = useState<SettingDef[]>([]);
  const [map, setMap] = useState<ShortcutMap>({});
  const [editing, setEditing] = useState<string | null>(null);
  // Saving the map; a failed first read shows on the same line.
  const saving = useCommand<null>();
  const error = saving.error;
  const mapRef = useRef<ShortcutMap>({});

  useEffect(() => {
    let alive = true;
    Promise.all([invoke('get_shortcuts_schema'), invoke('get_shortcuts')]).then(
      ([schema, shortcuts]) => {
        if (!alive) return;
        setDefs(normalizeDefs(schema));
        mapRef.current = toShortcutMap(shortcuts);
        setMap(mapRef.current);
      },
      (e: unknown) => alive && saving.fail(failureText(e)),
    );
    return () => {
      alive = false;
    };
  }, []);

  const labels: Record<string, string> = {};
  for (const d of defs) labels[d.key] = d.label;
  const editingDef = defs.find((d) => d.key === editing);

  const save = (key: string, accel: string) => {
    setEditing(null);
    // The whole map goes back, with this one action changed.
    const next = { ...mapRef.current, [key]: accel };
    mapRef.current = next;
    setMap(next);
    void saving.run(() => invoke('set_shortcuts', { shortcuts: next }));
  };
  const cancel = () => setEditing(null);

  return (
    <div class="shortcuts-page">
      <ControlBar kind="page" title="快捷键" />
      <div class="settings-main">
        {error && (
          <div class="error-text status-line" id="shortcuts-error" role="alert">
            {error}
          </div>
        )}
        {defs.map((d) => (
          <div class="setting" key={d.key} data-shortcut-key={d.key}>
            <div class="setting-head">
              <span class="setting-label">{d.label}</span>
              <span>
                {map[d.key] ? <span class="shortcut-key">{map[d.key]}</span> : <span class="muted">未设置</span>}{' '}
                <button type="button" class="btn shortcut-edit" onClick={() => setEditing(d.key)}>
                  修改
                </button>
              </span>
            </div>
            {d.desc && <div class="setting-desc">{d.desc}</div>}
          </div>
        ))}
      </div>
      {editingDef && (
        <Recorder
          def={editingDef}
          current={map[editingDef.key] ?? ''}
          map={map}
          labels={labels}
          onSave={(accel) => save(editingDef.key, accel)}
          onCancel={cancel}
        />
      )}
    </div>
  );
}
