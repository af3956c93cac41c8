// The bottom bar: the link under the pointer, registered buttons, the side panels, and the
// screenshot and main menus at its right end.
import { listFuncBarButtons, sidePanel, type ChromeContext } from './registry';
import { ScreenshotButton } from './ScreenshotButton';

export interface FuncBarProps {
  ctx: ChromeContext;
  hint: string;
  openPanel: (panel: string) => void;
  openMenu: (rid: string, button: HTMLElement, dx: number) => void;
}

export const FUNC_BAR_PANELS: readonly { id: string; label: string }[] = [
  { id: 'bookmarks', label: '书签' },
  { id: 'history', label: '历史' },
  { id: 'todos', label: '待办' },
  { id: 'desk', label: '桌面' },
];

export function FuncBar(props: FuncBarProps) {
  return (
    <div id="func-bar" class="func-bar">
      <span id="link-hint" class="link-hint">
        {props.hint}
      </span>
      <span class="func-bar-spacer" />
      {listFuncBarButtons().map((button) =>
        button.component ? (
          <button.component key={button.id} ctx={props.ctx} />
        ) : (
          <button
            type="button"
            key={button.id}
            id={`fb-${button.id}`}
            title={button.title ?? button.label}
            onClick={(e) => button.onClick(props.ctx, e.currentTarget as HTMLElement)}
          >
            {button.label}
          </button>
        ),
      )}
      {FUNC_BAR_PANELS.filter((p) => sidePanel(p.id)).map((p) => (
        <button type="button" key={p.id} id={`fb-panel-${p.id}`} onClick={() => props.openPanel(p.id)}>
          {sidePanel(p.id)?.title ?? p.label}
        </button>
      ))}
      <ScreenshotButton openMenu={(button) => props.openMenu('openscreenshotmenu', button, -60)} />
      <button type="button" id="fb-menu" onClick={(e) => props.openMenu('opencontextmenu', e.currentTarget as HTMLElement, -156)}>
        菜单
      </button>
    </div>
  );
}
