// Questions asked before an action that loses data: the native message box with the program's
// own buttons, "取消" and the action's word. The answer is awaited, so the action runs only
// after the user chose it; a box that could not be shown answers no.
import { invoke } from './bridge';

export interface Question {
  /** The box's title (the program's name when absent). */
  title?: string;
  message: string;
  /** The confirming button's text: the action's own word ("删除", "清空", "放弃"). */
  action: string;
}

export async function askConfirm({ title, message, action }: Question): Promise<boolean> {
  try {
    const yes = await invoke('plugin:dialog|message', {
      ...(title ? { title } : {}),
      message,
      kind: 'warning',
      buttons: 'OkCancel',
      okLabel: action,
      cancelLabel: '取消',
    });
    return yes === true;
  } catch (e) {
    console.error('[confirm] the question could not be asked', e);
    return false;
  }
}
