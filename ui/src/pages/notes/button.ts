// The function bar's "笔记": a new note in the editor for the active tab's page.
import type { FuncBarButtonDef } from '../../chrome/registry';
import { notesApi } from './model';

export const NOTE_BUTTON: FuncBarButtonDef = {
  id: 'note',
  label: '笔记',
  title: '为当前页面写笔记',
  onClick: (ctx) => {
    const tab = ctx.activeTab();
    void notesApi.open({ op: 'new', url: tab?.url ?? null, title: tab?.title ?? null }).catch(() => {});
  },
};
