// The bug-report window (app-report-bug): what went wrong, on which page, with which parts of
// the system information and which files, sent to the report service in one go.
import { useEffect, useRef, useState } from 'preact/hooks';
import { dialog, invoke } from '../../bridge';
import { StatusLine } from '../../components/StatusLine';
import { failureText, useCommand } from '../../useCommand';
import './reportbug.css';

export interface SysInfo {
  os: string;
  os_version: string;
  arch: string;
  cpu_cores: number;
  physical_memory: string;
  logical_memory: string;
  gpus: { name: string; vram: string }[];
  webview: string;
}

interface Attachment {
  name: string;
  size: number;
  dataBase64: string;
}

export const SYSINFO_FIELDS: readonly { key: keyof SysInfo; label: string }[] = [
  { key: 'os', label: '操作系统' },
  { key: 'os_version', label: '系统版本' },
  { key: 'arch', label: '架构' },
  { key: 'cpu_cores', label: '处理器核心数' },
  { key: 'physical_memory', label: '物理内存' },
  { key: 'logical_memory', label: '虚拟内存' },
  { key: 'gpus', label: '显卡' },
  { key: 'webview', label: '网页引擎' },
];

const SYMPTOMS: readonly { id: string; label: string }[] = [
  { id: 'crash', label: '崩溃' },
  { id: 'unresponsive', label: '无响应' },
  { id: 'white', label: '白屏' },
];

/** The payload's address, when it is one of a web page or a local file. */
export function prefillUrl(payload: unknown): string {
  const url = payload && typeof payload === 'object' ? (payload as { url?: unknown }).url : undefined;
  if (typeof url !== 'string') return '';
  return /^(https?|file):\/\//.test(url) ? url : '';
}

/** The selected fields as the JSON text the service receives. */
export function sysinfoText(info: SysInfo | null, selected: ReadonlySet<string>): string {
  if (!info) return '';
  const out: Record<string, unknown> = {};
  for (const { key } of SYSINFO_FIELDS) if (selected.has(key)) out[key] = info[key];
  return Object.keys(out).length ? JSON.stringify(out) : '';
}

function fieldText(info: SysInfo, key: keyof SysInfo): string {
  const v = info[key];
  if (key === 'gpus') return (v as SysInfo['gpus']).map((g) => (g.vram ? `${g.name}（${g.vram}）` : g.name)).join('；');
  return String(v ?? '');
}

function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

export function ReportBugPage() {
  const [severity, setSeverity] = useState<'minor' | 'major'>('minor');
  const [symptoms, setSymptoms] = useState<Set<string>>(new Set());
  const [description, setDescription] = useState('');
  const [pageUrl, setPageUrl] = useState('');
  const [info, setInfo] = useState<SysInfo | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set(SYSINFO_FIELDS.map((f) => f.key)));
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  // Sending the report; reading the system and the attachments fail on the same line.
  const report = useCommand<null>();
  const { error, pending: busy } = report;
  const setError = (e: unknown) => report.fail(failureText(e));
  const [reportId, setReportId] = useState('');
  const [copied, setCopied] = useState('');
  const sending = useRef(false);

  useEffect(() => {
    // The payload is taken once: a reload of the page keeps what the user typed, not the address.
    invoke('bug_report_take_payload').then(
      (payload) => setPageUrl(prefillUrl(payload)),
      () => {},
    );
    invoke('sys_info').then(setInfo, setError);
  }, []);

  const toggle = (set: Set<string>, id: string, on: boolean) => {
    const next = new Set(set);
    if (on) next.add(id);
    else next.delete(id);
    return next;
  };

  const addFiles = async () => {
    report.clearError();
    try {
      const picked = await dialog.open({ multiple: true, title: '选择附件' });
      const paths = Array.isArray(picked) ? picked : typeof picked === 'string' ? [picked] : [];
      for (const path of paths) {
        const file = await invoke('bug_attachment_read', { path });
        setAttachments((list) => [...list, file]);
      }
    } catch (e) {
      setError(e);
    }
  };

  const submit = async () => {
    if (sending.current) return;
    sending.current = true;
    report.clearError();
    await report.run(async () => {
      const receipt = await invoke('bug_report_submit', {
        severity,
        symptoms: SYMPTOMS.filter((s) => symptoms.has(s.id))
          .map((s) => s.id)
          .join(','),
        description: description.trim(),
        pageUrl,
        sysinfo: sysinfoText(info, selected),
        attachments: attachments.map((a) => ({ name: a.name, dataBase64: a.dataBase64 })),
      });
      setReportId(receipt.reportId);
      return null;
    });
    sending.current = false;
  };

  const copyId = async () => {
    try {
      await invoke('clipboard_write', { text: reportId });
    } catch {
      await navigator.clipboard?.writeText(reportId).catch(() => {});
    }
    setCopied('已复制');
  };

  if (reportId)
    return (
      <div class="settings-page report-bug" id="report-bug">
        <div class="settings-main">
          <fieldset class="settings-group" data-group="receipt">
            <legend class="settings-group-title">报告已提交</legend>
            <p>感谢反馈。报告编号：</p>
            <div class="wizard-row">
              <code id="report-id">{reportId}</code>
              <button type="button" class="btn" id="report-copy" onClick={() => void copyId()}>
                复制编号
              </button>
              <span class="hint-text" role="status">
                {copied}
              </span>
            </div>
          </fieldset>
        </div>
      </div>
    );

  return (
    <div class="settings-page report-bug" id="report-bug">
      <div class="settings-main">
        <fieldset class="settings-group" data-group="problem">
          <legend class="settings-group-title">问题</legend>
          <div class="setting">
            <span class="setting-label">严重程度</span>
            <div class="setting-options" role="radiogroup" aria-label="严重程度">
              {(['minor', 'major'] as const).map((s) => (
                <label key={s}>
                  <input
                    type="radio"
                    name="severity"
                    value={s}
                    checked={severity === s}
                    onChange={() => setSeverity(s)}
                  />
                  {s === 'minor' ? '一般' : '严重'}
                </label>
              ))}
            </div>
          </div>
          <div class="setting">
            <span class="setting-label">现象</span>
            <div class="setting-options">
              {SYMPTOMS.map((s) => (
                <label key={s.id}>
                  <input
                    type="checkbox"
                    data-symptom={s.id}
                    checked={symptoms.has(s.id)}
                    onChange={(e) => setSymptoms(toggle(symptoms, s.id, (e.currentTarget as HTMLInputElement).checked))}
                  />
                  {s.label}
                </label>
              ))}
            </div>
          </div>
          <label class="setting-label" for="report-description">
            问题描述
          </label>
          <textarea
            id="report-description"
            class="report-description"
            rows={8}
            value={description}
            onInput={(e) => setDescription((e.currentTarget as HTMLTextAreaElement).value)}
          />
          <label class="setting-label" for="report-url">
            页面地址
          </label>
          <input
            id="report-url"
            type="text"
            value={pageUrl}
            spellcheck={false}
            onInput={(e) => setPageUrl((e.currentTarget as HTMLInputElement).value)}
          />
        </fieldset>
        <fieldset class="settings-group" data-group="sysinfo">
          <legend class="settings-group-title">系统信息（勾选的项目随报告发送）</legend>
          {info &&
            SYSINFO_FIELDS.map((f) => (
              <label class="setting report-sysinfo" key={f.key} data-field={f.key}>
                <input
                  type="checkbox"
                  checked={selected.has(f.key)}
                  onChange={(e) => setSelected(toggle(selected, f.key, (e.currentTarget as HTMLInputElement).checked))}
                />
                <span class="setting-label">{f.label}</span>
                <span class="setting-desc">{fieldText(info, f.key)}</span>
              </label>
            ))}
        </fieldset>
        <fieldset class="settings-group" data-group="attachments">
          <legend class="settings-group-title">附件</legend>
          <ul class="report-attachments" id="report-attachments">
            {attachments.map((a, i) => (
              <li key={`${i}-${a.name}`}>
                <span>{a.name}</span>
                <span class="muted">{sizeText(a.size)}</span>
                <button
                  type="button"
                  class="btn"
                  onClick={() => setAttachments((list) => list.filter((_, j) => j !== i))}
                >
                  移除
                </button>
              </li>
            ))}
          </ul>
          <button type="button" class="btn" id="report-add-file" onClick={() => void addFiles()}>
            添加附件…
          </button>
        </fieldset>
        {/* The error shares the button's row and keeps its room: nothing moves when it comes. */}
        <div class="wizard-row report-footer">
          <StatusLine id="report-error" class="report-error" status={error ? { text: error, error: true } : null} />
          <button type="button" class="btn btn-primary" id="report-submit" disabled={busy} onClick={() => void submit()}>
            {busy ? '提交中…' : '提交报告'}
          </button>
        </div>
      </div>
    </div>
  );
}

export default ReportBugPage;
