// Back, forward and reload (stop while loading) before the address bar, and after it the button
// of the window's downloads popup, pressed while the popup is open.
import type { ComponentChildren } from 'preact';
import { Icon } from '../components/Icon';
import type { TabInfo } from './tabs';

export interface ToolbarProps {
  /** False in the settings window, which has no navigation buttons. */
  navigation: boolean;
  tab: TabInfo | null;
  back: () => void;
  forward: () => void;
  reload: (hard: boolean) => void;
  stop: () => void;
  /** The downloads popup: whether it is open, and the button's toggle. */
  downloads?: { open: boolean; toggle: () => void };
  children: ComponentChildren;
}

export function Toolbar(props: ToolbarProps) {
  const { tab } = props;
  const index = tab?.tab_history_index ?? 0;
  const length = tab?.tab_history.length ?? 0;
  const loading = tab?.loading === true;
  return (
    <div id="toolbar" class="toolbar">
      {props.navigation && (
        <>
          <button type="button" id="nav-back" title="后退" aria-label="后退" disabled={!tab || index <= 0} onClick={props.back}>
            ←
          </button>
          <button
            type="button"
            id="nav-forward"
            title="前进"
            aria-label="前进"
            disabled={!tab || index >= length - 1}
            onClick={props.forward}
          >
            →
          </button>
          <button
            type="button"
            id="nav-reload"
            title={loading ? '停止' : '刷新'}
            aria-label={loading ? '停止' : '刷新'}
            data-loading={String(loading)}
            disabled={!tab}
            onClick={(e) => (loading ? props.stop() : props.reload(e.shiftKey))}
          >
            {loading ? '×' : '↻'}
          </button>
        </>
      )}
      {props.children}
      {props.downloads && (
        <button
          type="button"
          id="nav-downloads"
          class={props.downloads.open ? 'pressed' : undefined}
          title="下载"
          aria-label="下载"
          aria-pressed={props.downloads.open}
          onClick={props.downloads.toggle}
        >
          <Icon name="download" />
        </button>
      )}
    </div>
  );
}
