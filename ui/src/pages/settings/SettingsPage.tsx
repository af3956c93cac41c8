import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../../bridge';
import { ControlBar } from '../../components/ControlBar';
import { failureText, useCommand } from '../../useCommand';
import { ClearCacheButton } from './ClearCacheButton';
import { LogCleanup } from './LogCleanup';
import {
  groupDefs,
  groupTitle,
  normalizeDefs,
  SECTIONS,
  withSetting,
  type SectionId,
  type SettingDef,
  type SettingsMap,
} from './model';
import { SettingControl } from './SettingControl';

function isRecord(v: unknown): v is SettingsMap {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

interface SettingsState {
  defs: SettingDef[];
  map: SettingsMap;
  loaded: boolean;
  error: string;
  change: (key: string, value: string) => void;
}

/** Schema and settings map, kept in step with `settings://changed`. */
export function useSettings(): SettingsState {
  const [defs, setDefs] = useState<SettingDef[]>([]);
  const [map, setMap] = useState<SettingsMap>({});
  const [loaded, setLoaded] = useState(false);
  // Saving the map; a failed first read shows on the same line.
  const saving = useCommand<null>();
  // The latest map, so two quick changes each build on the one before.
  const mapRef = useRef<SettingsMap>({});
  const eventSeen = useRef(false);

  useEffect(() => {
    let alive = true;
    const unlisten = listen('settings://changed', (payload) => {
      if (!isRecord(payload)) return;
      eventSeen.current = true;
      mapRef.current = payload;
      setMap(payload);
    });
    Promise.all([invoke('get_settings_schema'), invoke('get_settings')]).then(
      ([schema, settings]) => {
        if (!alive) return;
        setDefs(normalizeDefs(schema));
        if (!eventSeen.current && isRecord(settings)) {
          mapRef.current = settings;
          setMap(settings);
        }
        setLoaded(true);
      },
      (e: unknown) => {
        if (!alive) return;
        saving.fail(failureText(e));
        setLoaded(true);
      },
    );
    return () => {
      alive = false;
      unlisten();
    };
  }, []);

  const change = (key: string, value: string) => {
    const next = withSetting(mapRef.current, key, value);
    mapRef.current = next;
    setMap(next);
    void saving.run(() => invoke('set_settings', { settings: next }));
  };

  return { defs, map, loaded, error: saving.error, change };
}

export function SettingsPage({ section }: { section: SectionId }) {
  const { defs, map, loaded, error, change } = useSettings();
  const title = SECTIONS.find((s) => s.id === section)?.title ?? '';
  const groups = groupDefs(defs, section);

  return (
    <div class="settings-page" data-section={section}>
      <ControlBar kind="page" title={title} />
      <div class="settings-main">
        {error && (
          <div class="error-text status-line" id="settings-error" role="alert">
            {error}
          </div>
        )}
        {groups.map((g) => (
          <fieldset class="settings-group" key={g.name} data-group={g.name}>
            <legend class="settings-group-title">{groupTitle(g.name)}</legend>
            {g.defs.map((def) => (
              <SettingControl key={def.key} def={def} map={map} onChange={change} />
            ))}
          </fieldset>
        ))}
        {loaded && groups.length === 0 && !error && <p class="muted">此页没有设置项</p>}
        {section === 'advanced' && (
          <>
            <fieldset class="settings-group" data-group="cache">
              <legend class="settings-group-title">缓存</legend>
              <div class="setting">
                <div class="setting-head">
                  <span class="setting-label">浏览数据缓存</span>
                  <ClearCacheButton />
                </div>
              </div>
            </fieldset>
            <LogCleanup />
          </>
        )}
      </div>
    </div>
  );
}
