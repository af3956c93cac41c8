import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { App } from '../src/App';
import { resolveRoute } from '../src/router';
import { registerBuiltViews } from '../src/views';
import { registerView } from '../src/views/registry';
import { SCHEMA, SETTINGS, themesPayload } from './fixtures';
import { installFakeTabs } from './fakeTabs';
import { mockBridge } from './mockBridge';

registerBuiltViews();

function chromeBridge(label: string) {
  return mockBridge(label, {
    get_settings_schema: () => SCHEMA,
    get_settings: () => ({ ...SETTINGS }),
    get_themes: () => themesPayload(),
    get_data_root_wizard_payload: () => ({ mode: 'menu-change', defaultRoot: '/r', hint: '', reason: '' }),
  });
}

describe('App', () => {
  it('shows the wizard in the wizard window', async () => {
    chromeBridge('wizard-data-root');
    render(<App route={resolveRoute('wizard-data-root')} />);
    expect(await screen.findByText('选择数据存储位置')).toBeTruthy();
  });

  it('draws the permission notice in a permission popup', async () => {
    chromeBridge('popup-permission-1-win-1');
    const { container } = render(<App route={resolveRoute('popup-permission-1-win-1')} />);
    await waitFor(() => expect(container.querySelector('#permission-popup .dialog-frame-title')?.textContent).toBe('需要屏幕录制权限'));
    expect(container.querySelector('.placeholder-view')).toBeNull();
  });

  it('draws a view that a later module registers', async () => {
    chromeBridge('app-ruler');
    registerView('ruler', async () => () => <p id="ruler-view">ruler</p>);
    render(<App route={resolveRoute('app-ruler')} />);
    expect(await screen.findByText('ruler')).toBeTruthy();
  });

  it('opens the settings page in a tab of the settings window and moves between its pages', async () => {
    const mock = chromeBridge('app-settings');
    installFakeTabs(mock, 'app-settings');
    const { container } = render(<App route={resolveRoute('app-settings')} />);
    expect(await screen.findByText('启动时')).toBeTruthy();
    expect(container.querySelector('#view')?.getAttribute('data-label')).toBe('app-settings');
    expect(mock.argsOf('create_tab')).toEqual([{ winId: 'app-settings', url: 'about:config', active: true }]);
    // The settings window has no navigation buttons, no function bar and keeps its own title.
    expect(container.querySelector('#nav-back')).toBeNull();
    expect(container.querySelector('#func-bar')).toBeNull();
    expect(mock.argsOf('plugin:window|set_title')).toEqual([]);

    fireEvent.click(container.querySelector('#settings-nav button[data-url="about:themes"]')!);
    // The themes page comes from a module of its own.
    expect(await screen.findByText('新建主题')).toBeTruthy();
    expect(mock.argsOf('tab_navigate').at(-1)).toMatchObject({ url: 'about:themes' });
    expect(container.querySelector('#settings-nav button.active')?.textContent).toBe('主题');
  });
});

describe('index.html', () => {
  const html = readFileSync(resolve(__dirname, '../index.html'), 'utf8');
  const doc = new DOMParser().parseFromString(html, 'text/html');

  it('is the one page every window loads', () => {
    expect(doc.documentElement.getAttribute('lang')).toBe('zh-CN');
    expect(doc.title).toBe('Kestrova');
    expect(doc.querySelector('meta[charset]')?.getAttribute('charset')).toBe('UTF-8');
    const root = doc.getElementById('root');
    expect(root?.tagName).toBe('DIV');
    expect(root?.childNodes).toHaveLength(0);
    const scripts = doc.querySelectorAll('script');
    expect(scripts).toHaveLength(1);
    expect(scripts[0].getAttribute('type')).toBe('module');
    expect(scripts[0].textContent).toBe('');
    expect(doc.querySelectorAll('style, [style]')).toHaveLength(0);
  });

  it('allows scripts from its own origin only', () => {
    const csp = doc.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content') ?? '';
    const directives = Object.fromEntries(
      csp.split(';').map((d) => d.trim().split(/\s+/)).map(([name, ...values]) => [name, values]),
    );
    expect(directives['script-src']).toEqual(["'self'"]);
    expect(directives['default-src']).toEqual(["'self'"]);
    expect(directives['object-src']).toEqual(["'none'"]);
    // Tab icons come from the pages' own servers; a plug-in's page shows the files of its cache.
    expect(directives['img-src']).toEqual(["'self'", 'data:', 'blob:', 'http:', 'https:', 'plugin-cache:']);
  });
});

describe('sources', () => {
  function files(dir: string): string[] {
    return readdirSync(dir).flatMap((name) => {
      const path = join(dir, name);
      return statSync(path).isDirectory() ? files(path) : [path];
    });
  }

  it('never put text into the page as HTML', () => {
    // The plug-in viewer shows a plug-in's output, which is HTML by design, in a sandboxed frame
    // that has no origin of the chrome's: the one sanctioned srcdoc.
    const sanctioned = new Set([resolve(__dirname, '../src/pages/plugin/PluginPage.tsx')]);
    const offenders = files(resolve(__dirname, '../src')).filter((f) => !sanctioned.has(f)).filter((f) =>
      /dangerouslySetInnerHTML|\.(inner|outer)HTML\s*=|insertAdjacentHTML|document\.write|srcdoc|createContextualFragment|setHTMLUnsafe/.test(
        readFileSync(f, 'utf8'),
      ),
    );
    expect(offenders).toEqual([]);
  });
});
