// The permission popup (windows labelled "popup-permission-<n>-<host>"): tells that a region
// capture needs the system's screen-recording permission. "知道了" and Escape close it.
import { useEffect } from 'preact/hooks';
import { appWindow } from '../bridge';
import { DialogFrame } from '../components/DialogFrame';

export const PERMISSION_TITLE = '需要屏幕录制权限';
export const PERMISSION_TEXT =
  '区域截图需要读取屏幕内容。请在系统设置中允许 Kestrova 录制屏幕，然后重新开始截图。';

export function PermissionPopup() {
  const close = () => void appWindow.close().catch(() => {});
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <DialogFrame
      title={PERMISSION_TITLE}
      id="permission-popup"
      buttons={
        <button type="button" id="permission-close" class="btn btn-primary" onClick={close}>
          知道了
        </button>
      }
    >
      <p class="permission-text">{PERMISSION_TEXT}</p>
    </DialogFrame>
  );
}

export default PermissionPopup;
