// The desk side panel: a picture of the user's choosing. A click asks for a file; the path is
// kept in the settings only once the picture could be read.
import { useEffect, useState } from 'preact/hooks';
import { dialog, invoke, listen } from '../../bridge';
import type { SidePanelProps } from '../../chrome/registry';
import { useCommand } from '../../useCommand';
import { DESK_PHOTO_FILTERS, DESK_PHOTO_KEY } from './model';
import './desk.css';

type Settings = Record<string, unknown>;

const photoOf = (path: unknown) =>
  typeof path === 'string' && path !== '' ? invoke('read_desk_photo', { path }) : Promise.resolve(null);

export function DeskPanel(_props: SidePanelProps) {
  const [photo, setPhoto] = useState<string | null>(null);
  // Keeping the chosen path in the settings.
  const keep = useCommand<null>();

  useEffect(() => {
    let alive = true;
    const show = (settings: Settings) =>
      photoOf(settings[DESK_PHOTO_KEY]).then(
        (data) => alive && data && setPhoto(data),
        () => {},
      );
    void invoke('get_settings', {}).then(show, () => {});
    const stop = listen<Settings>('settings://changed', (s) => s && void show(s));
    return () => {
      alive = false;
      stop();
    };
  }, []);

  const choose = async () => {
    keep.clearError();
    const picked = await dialog.open({ title: '选择照片', filters: DESK_PHOTO_FILTERS }).catch(() => null);
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return;
    const data = await photoOf(path).catch(() => null);
    if (!data) return;
    setPhoto(data);
    await keep.run(async () => {
      const fresh = await invoke('get_settings', {});
      return invoke('set_settings', { settings: { ...fresh, [DESK_PHOTO_KEY]: path } });
    });
  };

  return (
    <div id="desk-panel" class="desk-panel">
      <button type="button" id="desk-photo" class="desk-photo" onClick={() => void choose()} title="选择照片">
        {photo ? <img src={photo} alt="" /> : <span class="desk-placeholder">设置照片</span>}
      </button>
      {keep.error && <p class="error-text">{keep.error}</p>}
    </div>
  );
}
