// The pages the chrome draws itself: the new-tab page and the error page of a failed load.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { CertView, type CertSummary } from '../components/CertView';
import type { LoadError } from './tabs';

export const NEWTAB_LINKS: readonly { label: string; url: string }[] = [
  { label: '书签管理器', url: 'about:bookmarks' },
  { label: '历史', url: 'about:history' },
  { label: '下载', url: 'about:downloads' },
  { label: '待办事项', url: 'about:todos' },
  { label: '阅读笔记', url: 'about:notes' },
];

export function NewTabPage({
  navigate,
  openSettings,
}: {
  navigate: (url: string) => void;
  openSettings: () => void;
}) {
  return (
    <div id="newtab-page" class="newtab-page">
      <h1 class="newtab-brand">Kestrova</h1>
      <p class="newtab-hint">在地址栏输入网址，按回车键打开</p>
      <div class="newtab-links">
        {NEWTAB_LINKS.map((link) => (
          <button type="button" key={link.url} data-url={link.url} onClick={() => navigate(link.url)}>
            {link.label}
          </button>
        ))}
        <button type="button" id="newtab-settings" onClick={openSettings}>
          设置
        </button>
      </div>
    </div>
  );
}

function pad(n: number): string {
  return String(n).padStart(2, '0');
}

/** Seconds since the epoch as local "YYYY-MM-DD HH:MM:SS". */
export function localTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  return (
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
  );
}

export interface ErrorDetails {
  lines: [string, string][];
  /** Further lines for the copied text only. */
  extra: [string, string][];
  cert: CertSummary | null;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function field(v: unknown): string {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return '';
}

/** What the error page lists for a failed load: the detail's fields when it parses, else the reason. */
export function errorDetails(error: LoadError): ErrorDetails {
  let detail: Record<string, unknown> | null = null;
  if (error.detail) {
    try {
      const parsed: unknown = JSON.parse(error.detail);
      if (isRecord(parsed)) detail = parsed;
    } catch {
      detail = null;
    }
  }
  const time: [string, string] = ['时间', localTime(error.ctime)];
  if (!detail) return { lines: [['原因', error.reason], time], extra: [], cert: null };
  const lines: [string, string][] = [
    ['故障阶段', field(detail.stage)],
    ['故障类型', field(detail.kind)],
    ['原因', field(detail.cause)],
  ];
  const forensic = field(detail.forensic_error);
  if (forensic) lines.push(['证书检查', forensic]);
  const code = field(detail.code);
  if (code) lines.push(['错误代码', code]);
  lines.push(time);
  const extra: [string, string][] = [];
  const message = field(detail.message);
  if (message) extra.push(['message', message]);
  const errorKind = field(detail.error_kind);
  if (errorKind) extra.push(['error_kind', errorKind]);
  return { lines, extra, cert: isRecord(detail.cert) ? (detail.cert as CertSummary) : null };
}

/** The text "复制错误信息" puts on the clipboard. */
export function errorCopyText(error: LoadError, details: ErrorDetails): string {
  return [['网址', error.url] as [string, string], ...details.lines, ...details.extra]
    .map(([label, value]) => `${label}: ${value}`)
    .join('\n');
}

async function toast(winId: string, button: HTMLElement, text: string): Promise<void> {
  const r = button.getBoundingClientRect();
  try {
    await invoke('open_toast_popup', {
      req: {
        winId,
        rid: 'openpopup',
        rect: { x: r.left, y: r.top, w: r.width, h: r.height },
        payload: { toast: { text }, innerH: window.innerHeight },
      },
    });
  } catch (e) {
    console.error('[chrome] toast failed', e);
  }
}

export function ErrorPage({
  winId,
  error,
  url,
  retry,
}: {
  winId: string;
  error: LoadError | undefined;
  url: string;
  retry: () => void;
}) {
  const retryRef = useRef<HTMLButtonElement>(null);
  const [showCert, setShowCert] = useState(false);
  const loadError: LoadError = error ?? { url, reason: '', ctime: 0 };
  const details = errorDetails(loadError);

  useEffect(() => {
    retryRef.current?.focus();
  }, [loadError.url, loadError.ctime]);

  const copy = async (e: Event) => {
    const button = e.currentTarget as HTMLElement;
    let ok = false;
    try {
      await navigator.clipboard.writeText(errorCopyText(loadError, details));
      ok = true;
    } catch {
      ok = false;
    }
    await toast(winId, button, ok ? '已复制到剪贴板' : '复制失败');
  };

  return (
    <div id="error-page" class="error-page">
      <h1>无法访问此网站</h1>
      <p id="error-url" class="error-url">
        {loadError.url || url}
      </p>
      <dl class="error-lines">
        {details.lines.map(([label, value]) => (
          <div class="error-line" key={label} data-line={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <div class="error-actions">
        <button type="button" id="error-retry" ref={retryRef} onClick={retry}>
          重试
        </button>
        <button type="button" id="error-copy" onClick={copy}>
          复制错误信息
        </button>
        {details.cert && (
          <button type="button" id="error-cert" onClick={() => setShowCert((v) => !v)}>
            查看证书
          </button>
        )}
      </div>
      {showCert && details.cert && <CertView cert={details.cert} />}
    </div>
  );
}
