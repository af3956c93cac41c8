import type { ComponentChildren } from 'preact';

interface Props {
  title: string;
  children: ComponentChildren;
  /** The row of buttons at the bottom, right-aligned. */
  buttons?: ComponentChildren;
  class?: string;
  id?: string;
}

/** The frame of the small dialog windows: a heading, the body and a row of buttons. */
export function DialogFrame({ title, children, buttons, class: cls, id }: Props) {
  return (
    <div class={cls ? `dialog-frame ${cls}` : 'dialog-frame'} id={id}>
      <h1 class="dialog-frame-title">{title}</h1>
      <div class="dialog-frame-body">{children}</div>
      {buttons !== undefined && <div class="dialog-frame-buttons">{buttons}</div>}
    </div>
  );
}
