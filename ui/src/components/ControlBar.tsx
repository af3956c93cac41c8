import type { ComponentChildren } from 'preact';

/**
 * `viewer`: the header bar of the built-in viewer pages, on its own themed background.
 * `page`: the heading row of the settings-style pages, on the page background.
 */
export type ControlBarKind = 'viewer' | 'page';

interface Props {
  title?: string;
  kind?: ControlBarKind;
  /** Controls after the title; `end` goes to the far right. */
  children?: ComponentChildren;
  end?: ComponentChildren;
}

export function ControlBar({ title, kind = 'viewer', children, end }: Props) {
  return (
    <div class={kind === 'page' ? 'ctlbar ctlbar-page' : 'ctlbar'}>
      {title !== undefined && <span class="ctlbar-title">{title}</span>}
      {children}
      <span class="ctlbar-spacer" />
      {end}
    </div>
  );
}
