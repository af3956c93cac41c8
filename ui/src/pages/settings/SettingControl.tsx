import { useEffect, useRef, useState } from 'preact/hooks';
import { controlKind, settingOn, settingText, type SettingDef, type SettingsMap } from './model';

interface Props {
  def: SettingDef;
  map: SettingsMap;
  onChange: (key: string, value: string) => void;
}

function controlId(key: string): string {
  return `setting-${key.replace(/[^A-Za-z0-9_-]/g, '-')}`;
}

/**
 * A text field keeps its own draft while the user types, so a settings event arriving meanwhile
 * does not overwrite the typing; the draft is sent when the field commits (blur or Enter).
 */
function TextControl({
  id,
  value,
  multiline,
  onCommit,
}: {
  id: string;
  value: string;
  multiline: boolean;
  onCommit: (v: string) => void;
}) {
  const [draft, setDraft] = useState(value);
  // What was typed, read at commit time; the rendered draft may lag one render behind.
  const typed = useRef(value);
  const focused = useRef(false);
  const seen = useRef(value);
  useEffect(() => {
    // Only a new stored value replaces the draft, never a late run of this effect.
    if (value === seen.current) return;
    seen.current = value;
    if (!focused.current) {
      typed.current = value;
      setDraft(value);
    }
  }, [value]);
  const commit = () => {
    if (typed.current !== value) onCommit(typed.current);
  };
  const common = {
    id,
    class: 'setting-input',
    value: draft,
    onFocus: () => {
      focused.current = true;
    },
    onBlur: () => {
      focused.current = false;
      commit();
    },
    onInput: (e: Event) => {
      typed.current = (e.currentTarget as HTMLInputElement).value;
      setDraft(typed.current);
    },
  };
  if (multiline) return <textarea rows={3} {...common} />;
  return (
    <input
      type="text"
      {...common}
      onKeyDown={(e) => {
        if (e.key === 'Enter') commit();
      }}
    />
  );
}

export function SettingControl({ def, map, onChange }: Props) {
  const kind = controlKind(def.type);
  const id = controlId(def.key);
  const label = (
    <label class="setting-label" for={kind === 'radio' ? undefined : id}>
      {def.label}
    </label>
  );
  const desc = def.desc ? <div class="setting-desc">{def.desc}</div> : null;
  const value = settingText(map, def.key);

  let control;
  switch (kind) {
    case 'toggle':
      control = (
        <span class="toggle">
          <input
            id={id}
            type="checkbox"
            role="switch"
            checked={settingOn(map, def.key)}
            onChange={(e) => onChange(def.key, (e.currentTarget as HTMLInputElement).checked ? 'true' : 'false')}
          />
          <span class="toggle-track" />
        </span>
      );
      break;
    case 'checkbox':
      control = (
        <input
          id={id}
          type="checkbox"
          checked={settingOn(map, def.key)}
          onChange={(e) => onChange(def.key, (e.currentTarget as HTMLInputElement).checked ? 'true' : 'false')}
        />
      );
      break;
    case 'radio':
      return (
        <div class="setting" data-setting-key={def.key} data-setting-type={kind}>
          <div class="setting-head">
            <span class="setting-label">{def.label}</span>
          </div>
          <div class="setting-options" role="radiogroup" aria-label={def.label}>
            {(def.options ?? []).map((o) => (
              <label key={o.value}>
                <input
                  type="radio"
                  name={id}
                  value={o.value}
                  checked={value === o.value}
                  onChange={() => onChange(def.key, o.value)}
                />{' '}
                {o.label}
              </label>
            ))}
          </div>
          {desc}
        </div>
      );
    case 'select': {
      const options = def.options ?? [];
      const known = options.some((o) => o.value === value);
      control = (
        <select id={id} value={value} onChange={(e) => onChange(def.key, (e.currentTarget as HTMLSelectElement).value)}>
          {/* A stored value that no option names is still shown, not silently replaced. */}
          {!known && <option value={value}>{value}</option>}
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      );
      break;
    }
    case 'textarea':
    case 'input':
      return (
        <div class="setting" data-setting-key={def.key} data-setting-type={kind}>
          <div class="setting-head">{label}</div>
          <TextControl
            id={id}
            value={value}
            multiline={kind === 'textarea'}
            onCommit={(v) => onChange(def.key, v)}
          />
          {desc}
        </div>
      );
  }
  return (
    <div class="setting" data-setting-key={def.key} data-setting-type={kind}>
      <div class="setting-head">
        {label}
        {control}
      </div>
      {desc}
    </div>
  );
}
