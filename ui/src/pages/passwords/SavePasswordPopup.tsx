// The save popup ("popup-password-<n>-<host>"): asks whether the login a page just submitted is to
// be saved. It shows the request in the payload slot, and each newer request the native side
// sends; the answer goes back with the request's nonce only, never a password. Every answer
// closes the window; an expired prompt closes it silently.
import { useEffect, useState } from 'preact/hooks';
import { appWindow, dialog, invoke, invokeCall, listen, type CommandCall } from '../../bridge';
import { holdShow } from '../../shown';
import './passwords.css';

export const SAVE_REQUEST_EVENT = 'tab://password-save-request';
export const SAVE_ERROR_TITLE = '保存密码';
export const NEVER_ERROR_TITLE = '永不为此网站保存';

export interface PasswordSaveRequest {
  tab_id: string;
  win_id: string;
  origin: string;
  username: string;
  exists: boolean;
  nonce: string;
}

export function asSaveRequest(v: unknown): PasswordSaveRequest | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  if (typeof r.origin !== 'string' || typeof r.nonce !== 'string' || typeof r.username !== 'string')
    return null;
  return {
    tab_id: String(r.tab_id ?? ''),
    win_id: String(r.win_id ?? ''),
    origin: r.origin,
    username: r.username,
    exists: r.exists === true,
    nonce: r.nonce,
  };
}

export function SavePasswordPopup() {
  const [request, setRequest] = useState<PasswordSaveRequest | null>(null);
  const [busy, setBusy] = useState(false);
  const close = () => void appWindow.close().catch(() => {});
  // The prompt goes on the screen with the login it asks about.
  const [releaseShow] = useState(holdShow);

  useEffect(() => {
    void appWindow.setFocus().catch(() => {});
    let alive = true;
    invoke('password_popup_payload').then(
      (p) => {
        if (!alive) return;
        const r = asSaveRequest(p);
        if (r) setRequest((shown) => shown ?? r);
        else close();
        releaseShow();
      },
      () => {
        if (alive) close();
        releaseShow();
      },
    );
    const stop = listen<unknown>(SAVE_REQUEST_EVENT, (p) => {
      const r = asSaveRequest(p);
      if (r) setRequest(r);
    });
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      alive = false;
      stop();
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  const answer = (call: CommandCall<'password_never_save' | 'password_save'>, errorTitle: string) => {
    setBusy(true);
    invokeCall(call).then(close, (err) => {
      const text = String(err);
      if (text.includes('已失效')) {
        close();
        return;
      }
      dialog.message(text, errorTitle, 'error').then(close, close);
    });
  };

  if (!request) return <div class="save-popup" />;
  const update = request.exists;
  return (
    <div class="save-popup" id="save-popup">
      <h1 class="save-popup-heading">{update ? '更新密码？' : '保存密码？'}</h1>
      <div class="save-popup-row">
        <span class="muted">站点:</span>
        <span class="save-popup-value" id="save-popup-origin" title={request.origin}>
          {request.origin}
        </span>
      </div>
      <div class="save-popup-row">
        <span class="muted">用户名:</span>
        <span class="save-popup-value" id="save-popup-username" title={request.username}>
          {request.username}
        </span>
      </div>
      <div class="save-popup-buttons">
        <button
          type="button"
          class="btn"
          id="save-popup-never"
          title="不再提示保存该网站"
          disabled={busy}
          onClick={() =>
            answer(
              { cmd: 'password_never_save', args: { nonce: request.nonce, origin: request.origin } },
              NEVER_ERROR_TITLE,
            )
          }
        >
          永不保存本站点
        </button>
        <button
          type="button"
          class="btn"
          id="save-popup-skip"
          title="不保存，关闭弹窗"
          disabled={busy}
          onClick={close}
        >
          不保存
        </button>
        <button
          type="button"
          class="btn btn-primary"
          id="save-popup-save"
          title={update ? '更新密码' : '保存密码'}
          disabled={busy}
          onClick={() =>
            answer(
              { cmd: 'password_save', args: { nonce: request.nonce, origin: request.origin, username: request.username } },
              SAVE_ERROR_TITLE,
            )
          }
        >
          {update ? '更新' : '保存'}
        </button>
      </div>
    </div>
  );
}

export default SavePasswordPopup;
