// The tab strip: one button-like tab per tab, the new-tab button after the last; drag to reorder.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Icon } from '../components/Icon';
import { safeIconSrc, type TabInfo } from './tabs';

export interface TabStripProps {
  tabs: TabInfo[];
  activeId: string | null;
  onActivate: (id: string) => void;
  onClose: (id: string) => void;
  onUnmute: (id: string) => void;
  onNewTab: () => void;
  onContextMenu: (id: string, x: number, y: number) => void;
  /** A drag ended: the wanted order of every tab id. */
  onReorder: (ids: string[]) => void;
}

/** The order after moving `dragged` to the place of `target`. */
export function dropOrder(ids: readonly string[], dragged: string, target: string): string[] {
  const from = ids.indexOf(dragged);
  const to = ids.indexOf(target);
  if (from < 0 || to < 0 || from === to) return ids.slice();
  const out = ids.slice();
  out.splice(from, 1);
  out.splice(to, 0, dragged);
  return out;
}

function TabIcon({ tab }: { tab: TabInfo }) {
  // An icon that fails to load gives way to the default one, not the engine's broken image.
  const [failed, setFailed] = useState<string | null>(null);
  if (tab.loading) return <span class="tab-spinner" aria-label="加载中" />;
  const src = safeIconSrc(tab);
  if (src && src !== failed)
    return (
      <img
        class="tab-icon"
        src={src}
        alt=""
        width={16}
        height={16}
        draggable={false}
        onError={() => setFailed(src)}
      />
    );
  return <span class="tab-icon tab-icon-default" aria-hidden="true" />;
}

export function TabStrip(props: TabStripProps) {
  const { tabs, activeId } = props;
  const [dragged, setDragged] = useState<string | null>(null);
  const strip = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!activeId || !strip.current) return;
    const el = strip.current.querySelector<HTMLElement>(`.tab[data-tab-id="${CSS.escape(activeId)}"]`);
    el?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }, [activeId, tabs.length]);

  return (
    <div id="tab-strip" class="tab-strip" ref={strip} role="tablist">
      {tabs.map((tab) => {
        const active = tab.id === activeId;
        return (
          <div
            key={tab.id}
            class={`tab${active ? ' active' : ''}${tab.pinned ? ' pinned' : ''}`}
            role="tab"
            aria-selected={active}
            data-tab-id={tab.id}
            data-active={String(active)}
            data-pinned={String(tab.pinned)}
            data-muted={String(tab.muted)}
            data-loading={String(tab.loading)}
            title={`${tab.title}\n${tab.url}`}
            draggable
            onClick={() => props.onActivate(tab.id)}
            onMouseDown={(e) => {
              if (e.button === 1) e.preventDefault();
            }}
            onAuxClick={(e) => {
              if (e.button === 1) {
                e.preventDefault();
                props.onClose(tab.id);
              }
            }}
            onContextMenu={(e) => {
              e.preventDefault();
              props.onContextMenu(tab.id, e.clientX, e.clientY);
            }}
            onDragStart={(e) => {
              setDragged(tab.id);
              e.dataTransfer?.setData('text/plain', tab.id);
            }}
            onDragOver={(e) => {
              if (dragged) e.preventDefault();
            }}
            onDrop={(e) => {
              e.preventDefault();
              if (dragged && dragged !== tab.id) {
                props.onReorder(
                  dropOrder(
                    tabs.map((t) => t.id),
                    dragged,
                    tab.id,
                  ),
                );
              }
              setDragged(null);
            }}
            onDragEnd={() => setDragged(null)}
          >
            <TabIcon tab={tab} />
            {tab.pinned && <Icon name="pin" class="tab-pin" label="已固定" />}
            {!tab.pinned && <span class="tab-title">{tab.title}</span>}
            {tab.muted && (
              <button
                type="button"
                class="tab-muted"
                title="取消静音"
                onClick={(e) => {
                  e.stopPropagation();
                  props.onUnmute(tab.id);
                }}
              >
                <Icon name="muted" />
              </button>
            )}
            {!tab.pinned && (
              <button
                type="button"
                class="tab-close"
                title="关闭标签页"
                aria-label="关闭标签页"
                onClick={(e) => {
                  e.stopPropagation();
                  props.onClose(tab.id);
                }}
              >
                ×
              </button>
            )}
          </div>
        );
      })}
      <button type="button" id="new-tab" class="new-tab" title="新建标签页" onClick={props.onNewTab}>
        +
      </button>
    </div>
  );
}
