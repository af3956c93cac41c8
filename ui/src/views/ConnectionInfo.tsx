// The connection dialog (window "dialog-connection"): the address and scheme of the page it was
// opened for and, for HTTPS, the server's certificate.
import { useEffect, useState } from 'preact/hooks';
import { appWindow, invoke } from '../bridge';
import { CertView, type CertSummary } from '../components/CertView';
import { holdShow } from '../shown';
import './popups.css';

export const CERT_DIALOG_WIDTH = 460;
export const CERT_DIALOG_HEIGHT = 560;
export const PLAIN_WARNING = '此连接未加密，请勿在此网站输入密码或其他敏感信息。';

export interface ConnectionTarget {
  url: string;
  secure: boolean;
}

/** The payload {url, scheme}; the scheme alone decides, an unknown one counts as unencrypted. */
export function connectionTarget(payload: unknown): ConnectionTarget | null {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return null;
  const p = payload as Record<string, unknown>;
  const url = typeof p.url === 'string' ? p.url : '';
  return { url, secure: p.scheme === 'https' };
}

type CertState = { kind: 'loading' } | { kind: 'done'; cert: CertSummary } | { kind: 'failed'; error: string };

export function ConnectionInfo() {
  const [target, setTarget] = useState<ConnectionTarget | null>(null);
  const [cert, setCert] = useState<CertState>({ kind: 'loading' });
  // Shown with the address, not as the empty window drawn before the payload's answer.
  const [release] = useState(holdShow);

  useEffect(() => {
    let alive = true;
    const destroy = () => void appWindow.destroy().catch(() => {});
    invoke('get_connection_info_payload').then(
      (payload) => {
        if (!alive) return;
        const t = connectionTarget(payload);
        if (!t) {
          destroy();
          return;
        }
        setTarget(t);
        if (!t.secure) return;
        invoke('query_cert_info', { url: t.url }).then(
          (c) => {
            if (!alive) return;
            setCert({ kind: 'done', cert: c && typeof c === 'object' ? c : {} });
            void appWindow.setSize(CERT_DIALOG_WIDTH, CERT_DIALOG_HEIGHT).catch(() => {});
          },
          (e: string) => alive && setCert({ kind: 'failed', error: String(e) }),
        );
      },
      destroy,
    ).finally(release);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') destroy();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      alive = false;
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  if (!target) return null;
  return (
    <div class="connection-info" id="connection-info">
      <h1 class="connection-title">连接信息</h1>
      <dl class="connection-fields">
        <dt>网址</dt>
        <dd id="conn-url">{target.url}</dd>
        <dt>协议</dt>
        <dd id="conn-scheme">{target.secure ? 'HTTPS' : 'HTTP'}</dd>
      </dl>
      {!target.secure && (
        <p id="conn-warning" class="connection-warning">
          {PLAIN_WARNING}
        </p>
      )}
      {target.secure && cert.kind === 'loading' && <p id="conn-loading">正在读取证书…</p>}
      {target.secure && cert.kind === 'done' && (
        <>
          <p id="conn-secure" class="connection-secure">
            连接已加密
          </p>
          <div class="connection-cert">
            <CertView cert={cert.cert} />
          </div>
        </>
      )}
      {target.secure && cert.kind === 'failed' && (
        <p id="conn-error" class="error-text">
          {cert.error}
        </p>
      )}
      <div class="connection-footer">
        <button id="conn-close" type="button" class="btn" onClick={() => void appWindow.destroy().catch(() => {})}>
          关闭
        </button>
      </div>
    </div>
  );
}

export default ConnectionInfo;
