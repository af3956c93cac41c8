// Failed calls of the chrome are shown as notification popups over the page's own viewport.
import { invoke, listen, type CommandArgList, type CommandName, type CommandReply } from '../bridge';

let nextId = 1;
const open = new Set<number>();

/** Ids of the notifications this page opened that have not closed yet. */
export function openNotifications(): number[] {
  return [...open];
}

export function notificationOptions(id: number, message: string) {
  return {
    id,
    title: '操作失败',
    message,
    type: 'error',
    durationMs: 5000,
    showClose: true,
    position: 'bottom-right',
    offset: 10,
    anchor: { x: 0, y: 0, w: window.innerWidth, h: window.innerHeight },
    innerH: window.innerHeight,
  };
}

/** Shows a failure; a failure to show it is only logged (there is nowhere else to show it). */
export function notifyFailure(winId: string, message: string): void {
  const id = nextId++;
  open.add(id);
  invoke('open_notification_popup', { winId, options: notificationOptions(id, message || '未知错误') }).catch(
    (e) => {
      open.delete(id);
      console.error('[chrome] notification failed', e, message);
    },
  );
}

/** Follows `notification-closed`, forgetting the ids it names. */
export function followNotificationCloses(): () => void {
  return listen<{ id?: unknown } | null>('notification-closed', (payload) => {
    if (typeof payload?.id === 'number') open.delete(payload.id);
  });
}

/** Calls a command; a failure is shown as a notification and answered as undefined. */
export async function callOrNotify<K extends CommandName>(
  winId: string,
  cmd: K,
  ...args: CommandArgList<K>
): Promise<CommandReply[K] | undefined> {
  try {
    return await invoke(cmd, ...args);
  } catch (e) {
    notifyFailure(winId, String(e));
    return undefined;
  }
}
