import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { ReportBugPage, prefillUrl, sysinfoText, type SysInfo } from '../src/pages/reportbug/ReportBugPage';
import { mockBridge } from './mockBridge';

const INFO: SysInfo = {
  os: 'linux',
  os_version: 'Debian GNU/Linux 12',
  arch: 'x86_64',
  cpu_cores: 8,
  physical_memory: '16.0 GB',
  logical_memory: '18.0 GB',
  gpus: [{ name: 'card0', vram: '' }],
  webview: 'WebKitGTK 2.46.0',
};

const q = (root: ParentNode, sel: string) => root.querySelector(sel) as HTMLElement;

afterEach(cleanup);

describe('report page helpers', () => {
  it.each([
    [{ url: 'https://x.test/' }, 'https://x.test/'],
    [{ url: 'file:///tmp/a.txt' }, 'file:///tmp/a.txt'],
    [{ url: 'about:blank' }, ''],
    [{ url: 'HTTP://x.test/' }, ''],
    [{ url: '' }, ''],
    [{ url: null }, ''],
    [null, ''],
  ])('payload %o prefills %s', (payload, want) => {
    expect(prefillUrl(payload)).toBe(want);
  });

  it('sends only the selected system fields, as JSON text', () => {
    expect(sysinfoText(INFO, new Set(['os', 'gpus']))).toBe('{"os":"linux","gpus":[{"name":"card0","vram":""}]}');
    expect(sysinfoText(INFO, new Set())).toBe('');
    expect(sysinfoText(null, new Set(['os']))).toBe('');
  });
});

describe('report page', () => {
  function open(over: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
    const mock = mockBridge('app-report-bug', {
      bug_report_take_payload: () => ({ url: 'https://x.test/p' }),
      sys_info: () => INFO,
      ...over,
    });
    return { mock, ...render(<ReportBugPage />) };
  }

  it('takes the payload once and submits the trimmed report with the checked fields', async () => {
    const { mock, container } = open({ bug_report_submit: () => ({ reportId: 'R-1' }) });
    await waitFor(() => expect((q(container, '#report-url') as HTMLInputElement).value).toBe('https://x.test/p'));
    await waitFor(() => expect(container.querySelectorAll('.report-sysinfo')).toHaveLength(8));
    fireEvent.input(q(container, '#report-description'), { target: { value: '  白屏了  ' } });
    fireEvent.click(q(container, 'input[value="major"]'));
    fireEvent.click(q(container, '[data-symptom="white"]'));
    fireEvent.click(q(container, '[data-symptom="crash"]'));
    for (const field of ['os_version', 'arch', 'cpu_cores', 'physical_memory', 'logical_memory', 'gpus', 'webview'])
      fireEvent.click(q(container, `[data-field="${field}"] input`));
    fireEvent.click(q(container, '#report-submit'));
    await waitFor(() => expect(q(container, '#report-id').textContent).toBe('R-1'));
    expect(mock.argsOf('bug_report_take_payload')).toHaveLength(1);
    expect(mock.argsOf('bug_report_submit')).toEqual([
      {
        severity: 'major',
        symptoms: 'crash,white',
        description: '白屏了',
        pageUrl: 'https://x.test/p',
        sysinfo: '{"os":"linux"}',
        attachments: [],
      },
    ]);
  });

  it('reads attachments through the file dialog and shows errors as they come', async () => {
    const { container } = open({
      'plugin:dialog|open': () => ['/tmp/a.png', '/tmp/big.bin'],
      bug_attachment_read: (args) => {
        if (args.path === '/tmp/big.bin') throw '文件超过 10MB（上限 10485760 字节）';
        return { name: 'a.png', size: 3, dataBase64: 'AAAA' };
      },
      bug_report_submit: () => {
        throw '问题描述不能为空';
      },
    });
    fireEvent.click(q(container, '#report-add-file'));
    await waitFor(() => expect(q(container, '#report-error').textContent).toBe('文件超过 10MB（上限 10485760 字节）'));
    fireEvent.click(q(container, '#report-submit'));
    await waitFor(() => expect(q(container, '#report-error').textContent).toBe('问题描述不能为空'));
  });
});
