// A small dialog drawn over a page (a password prompt and the like): the page stays in place under
// a dimmed layer, and Escape answers like the cancel button.
import type { ComponentChildren } from 'preact';
import { DialogFrame } from './DialogFrame';

interface Props {
  id?: string;
  title: string;
  children: ComponentChildren;
  buttons: ComponentChildren;
  onCancel: () => void;
}

export function PageDialog({ id, title, children, buttons, onCancel }: Props) {
  return (
    <div
      class="page-dialog-layer"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          onCancel();
        }
      }}
    >
      <DialogFrame id={id} class="page-dialog" title={title} buttons={buttons}>
        {children}
      </DialogFrame>
    </div>
  );
}
