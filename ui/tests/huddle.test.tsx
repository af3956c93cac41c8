import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { STATUS_CLEAR_MS } from '../src/components/StatusLine';
import { HuddleView } from '../src/views/huddle/HuddleView';
import { huddlePage } from '../src/views/huddle/button';
import {
  failureText,
  handoverDeleteDue,
  joinAddress,
  openableUrl,
  ProbeThrottle,
  startHandover,
} from '../src/views/huddle/model';
import type { TabInfo } from '../src/chrome/tabs';
import { mockBridge } from './mockBridge';
import { useRealStyles } from './realStyles';

const q = (root: ParentNode, sel: string) => root.querySelector(sel) as HTMLElement;

afterEach(cleanup);

describe('huddle page rules', () => {
  it.each([
    ['huddle_no_invalid', '群号须为 8 位数字'],
    ['huddle_gone', '会话已失效'],
    ['huddle_io', '操作失败，请重试'],
    ['huddle_pwd', '口令错误或群不匹配'],
    ['huddle_conn', '连接失败'],
    ['huddle_timeout', '连接超时（群主可能离线）'],
    ['huddle_full', '群已满（上限 16 人）'],
    ['huddle_ver', '协议版本不符，请升级后重试'],
    ['huddle_join_gate', '群主已停止加入'],
    ['huddle_data_missing', '群数据缺失'],
    ['huddle_data_corrupt', '群数据损坏'],
    ['huddle_port', '连接端口错误'],
    ['huddle_no_busy', '该群号已被占用'],
    ['绑定端口失败: x', '绑定端口失败: x'],
    ['', '未知错误'],
    [undefined, '未知错误'],
  ])('code %s reads %s', (code, text) => {
    expect(failureText(code)).toBe(text);
  });

  it('deletes a handed-over room only after acceptance, the upload and the departure', () => {
    expect(handoverDeleteDue(null)).toBe(false);
    const h = startHandover('c1');
    for (const step of ['targetLeft', 'packageUploaded'] as const) {
      h[step] = true;
      expect(handoverDeleteDue(h)).toBe(false);
    }
    h.accepted = true;
    expect(handoverDeleteDue(h)).toBe(true);
  });

  it('opens only web cards and reads typed addresses', () => {
    expect(openableUrl('https://a.test/')).toBe('https://a.test/');
    expect(openableUrl('javascript:alert(1)')).toBeNull();
    expect(openableUrl('file:///etc/passwd')).toBeNull();
    expect(joinAddress(' 192.168.1.5:4000 ')).toBe('192.168.1.5:4000');
    expect(joinAddress('wss://relay.test')).toBe('relay:wss://relay.test');
    expect(joinAddress('http://x')).toBeNull();
  });

  it('probes a listed room at most once every 15 s', () => {
    const t = new ProbeThrottle();
    expect(t.take('12345678', 0)).toBe(true);
    expect(t.take('12345678', 14999)).toBe(false);
    expect(t.take('87654321', 1)).toBe(true);
    expect(t.take('12345678', 15000)).toBe(true);
  });

  it('hands the function bar page only for web and file addresses', () => {
    const tab = (url: string, title: string) => ({ url, title }) as TabInfo;
    expect(huddlePage(tab('https://a.test/', 'A'))).toEqual({ pageUrl: 'https://a.test/', pageTitle: 'A' });
    expect(huddlePage(tab('file:///tmp/x', ' '))).toEqual({ pageUrl: 'file:///tmp/x', pageTitle: undefined });
    expect(huddlePage(tab('about:blank', 'x'))).toEqual({});
    expect(huddlePage(null)).toEqual({});
  });
});

/** The welcome the owner's own peer reports for the room 茶话会 hosted by 阿明. */
const hostWelcome = {
  kind: 'welcome',
  huddleNo: '34567890',
  name: '茶话会',
  role: 'host',
  selfConnId: 'c0',
  roster: [{ connId: 'c0', nick: '阿明', isHost: true }],
  history: [],
  files: [],
  joinGate: true,
};

describe('huddle page', () => {
  it('lists rooms, creates one and shows peers text as text', async () => {
    const mock = mockBridge('app-huddle', {
      huddle_take_prefill: () => ({ url: 'https://a.test/', title: 'A' }),
      huddle_list: () => [
        { huddleNo: '12345678', name: '<b>x</b>', nick: 'n', createdAt: 1, isOwner: true, corrupt: false },
        { huddleNo: '23456789', name: '', nick: '', createdAt: 0, isOwner: true, corrupt: true },
      ],
      huddle_create: () => null,
      huddle_chat_send: () => null,
      huddle_card_send: () => null,
    });
    const { container } = render(<HuddleView />);
    await waitFor(() => expect(q(container, '#huddle-rooms').textContent).toContain('<b>x</b>'));
    expect(container.querySelector('#huddle-rooms b')).toBeNull();
    expect(q(container, '#huddle-rooms').textContent).toContain('数据损坏');

    fireEvent.input(q(container, '#huddle-create-name'), { target: { value: ' 茶话会 ' } });
    fireEvent.input(q(container, '#huddle-create-nick'), { target: { value: '阿明' } });
    fireEvent.input(q(container, '#huddle-create-password'), { target: { value: '12a4' } });
    fireEvent.click(q(container, '#huddle-create'));
    await waitFor(() => expect(q(container, '#huddle-status').textContent).toBe('口令须为 4 位数字'));
    fireEvent.input(q(container, '#huddle-create-password'), { target: { value: '1234' } });
    fireEvent.click(q(container, '#huddle-create'));
    await waitFor(() => expect(mock.argsOf('huddle_create')).toEqual([{ name: '茶话会', nick: '阿明', password: '1234' }]));

    mock.emit('huddle://event', { kind: 'conn-up', selfConnId: 'c0' });
    mock.emit('huddle://event', hostWelcome);
    await waitFor(() => expect(q(container, '#huddle-roster').textContent).toContain('阿明'));
    expect(q(container, '#huddle-room-name').textContent).toBe('茶话会');
    mock.emit('huddle://event', {
      kind: 'chat',
      seq: 1,
      sender: '<i>eve</i>',
      createdAt: 1,
      payload: { text: '<img src=x onerror=alert(1)>' },
    });
    await waitFor(() => expect(q(container, '#huddle-messages').textContent).toContain('<img src=x'));
    expect(container.querySelector('#huddle-messages img')).toBeNull();
    expect(container.querySelector('#huddle-messages i')).toBeNull();

    fireEvent.click(q(container, '#huddle-share-page'));
    await waitFor(() =>
      expect(mock.argsOf('huddle_card_send')).toEqual([{ groupNo: '34567890', url: 'https://a.test/', title: 'A' }]),
    );
    mock.emit('huddle://event', { kind: 'conn-down', detail: 'huddle_timeout' });
    await waitFor(() => expect(q(container, '#huddle-status').textContent).toBe('连接超时（群主可能离线）'));
    expect(container.querySelector('#huddle-start')).not.toBeNull();
  });

  it('rejoins past the end of the earlier connection, keeps one cleared status line and shows a card as title and link', async () => {
    const dropStyles = useRealStyles('views/huddle/huddle.css');
    try {
      const mock = mockBridge('app-huddle', {
        huddle_take_prefill: () => null,
        huddle_list: () => [{ huddleNo: '34567890', name: '茶话会', nick: '阿明', createdAt: 1, isOwner: true, corrupt: false }],
        // A window opened again: the room's earlier connection ends as the new one starts.
        huddle_restore: () => {
          mock.emit('huddle://event', { kind: 'conn-down' });
          return null;
        },
        huddle_password: () => '1234',
        clipboard_write: () => null,
        open_win: () => null,
      });
      const { container } = render(<HuddleView />);
      await waitFor(() => expect(q(container, '#huddle-rooms').textContent).toContain('茶话会'));
      fireEvent.click(q(container, '#huddle-rooms .huddle-room-open'));
      await waitFor(() => expect(mock.argsOf('huddle_restore')).toHaveLength(1));
      mock.emit('huddle://event', { kind: 'conn-up', selfConnId: 'c0' });
      mock.emit('huddle://event', hostWelcome);
      await waitFor(() => expect(q(container, '#huddle-roster').textContent).toContain('阿明'));
      expect(container.querySelector('#huddle-room')).not.toBeNull();
      const status = q(container, '#huddle-status');
      expect(status.textContent).toBe('');
      expect(getComputedStyle(status).height).not.toBe('');

      // A notice takes the kept line, which stays one element before the room, and clears.
      const body = container.querySelector('.huddle-body')!;
      const order = [...body.parentElement!.children];
      vi.useFakeTimers({ shouldAdvanceTime: true });
      try {
        fireEvent.click(q(container, '#huddle-copy-link'));
        await waitFor(() => expect(status.textContent).toBe('链接已复制'));
        expect([...body.parentElement!.children]).toEqual(order);
        vi.advanceTimersByTime(STATUS_CLEAR_MS + 1);
        await waitFor(() => expect(status.textContent).toBe(''));
      } finally {
        vi.useRealTimers();
      }

      const card = (seq: number, url: string) => ({ kind: 'card', seq, sender: 'b', createdAt: 1, payload: { url, title: 'utf8.txt' } });
      mock.emit('huddle://event', card(1, 'https://a.test/x'));
      mock.emit('huddle://event', card(2, 'file:///tmp/utf8.txt'));
      await waitFor(() => expect(container.querySelectorAll('.huddle-card').length).toBe(2));
      const [web, local] = [...container.querySelectorAll('.huddle-card')];
      expect(web.querySelector('.huddle-card-title')!.textContent).toBe('utf8.txt');
      expect(web.querySelector('a.huddle-card-url')!.textContent).toBe('https://a.test/x');
      expect(getComputedStyle(web).flexDirection).toBe('column');
      fireEvent.click(web.querySelector('a.huddle-card-url')!);
      await waitFor(() => expect(mock.argsOf('open_win')).toEqual([{ url: 'https://a.test/x' }]));
      expect(local.querySelector('a')).toBeNull();
      expect(local.querySelector('.huddle-card-url')!.textContent).toBe('file:///tmp/utf8.txt');

      // The room's own connection ending after its welcome goes back to the list, without 未知错误.
      mock.emit('huddle://event', { kind: 'conn-down' });
      await waitFor(() => expect(container.querySelector('#huddle-start')).not.toBeNull());
      expect(q(container, '#huddle-status').textContent).toBe('与群的连接已断开');
    } finally {
      dropStyles();
    }
  });

  it('a room reopened while its relay exit runs shows the exit open, and a stop closes it', async () => {
    const mock = mockBridge('app-huddle', {
      huddle_take_prefill: () => null,
      huddle_list: () => [{ huddleNo: '34567890', name: '茶话会', nick: '阿明', createdAt: 1, isOwner: true, corrupt: false }],
      huddle_restore: () => {
        mock.emit('huddle://event', { kind: 'relay-up', relayAddr: 'wss://relay.test' });
        return null;
      },
      huddle_relay_stop: () => null,
    });
    const { container } = render(<HuddleView />);
    await waitFor(() => expect(q(container, '#huddle-rooms').textContent).toContain('茶话会'));
    fireEvent.click(q(container, '#huddle-rooms .huddle-room-open'));
    await waitFor(() => expect(mock.argsOf('huddle_restore')).toHaveLength(1));
    mock.emit('huddle://event', hostWelcome);
    await waitFor(() => expect(q(container, '#huddle-relay').textContent).toBe('关闭公网出口'));
    expect((q(container, '#huddle-relay-addr') as HTMLInputElement).value).toBe('wss://relay.test');
    fireEvent.click(q(container, '#huddle-relay'));
    await waitFor(() => expect(q(container, '#huddle-relay').textContent).toBe('开启公网出口'));
    expect(mock.argsOf('huddle_relay_stop')).toEqual([{ groupNo: '34567890' }]);
  });
});

describe('huddle log lines', () => {
  type Stream = Record<string, unknown>[];
  const sys = (seq: number, type: 'join' | 'leave', nick: string) => ({
    kind: 'sys',
    seq,
    sender: '',
    createdAt: seq,
    payload: { type, nick },
  });
  const chat = (seq: number, sender: string, text: string) => ({ kind: 'chat', seq, sender, createdAt: seq, payload: { text } });
  const member = (connId: string, nick: string, isHost = false) => ({ connId, nick, isHost });
  const welcome = (nick: string, selfConnId: string, roster: unknown[], history: unknown[], role = 'guest') => ({
    kind: 'welcome',
    huddleNo: '34567890',
    name: '茶话会',
    role,
    nick,
    selfConnId,
    roster,
    history,
    files: [],
    joinGate: true,
  });
  const owner = member('c0', '阿明', true);

  const cases: [string, Stream, string[]][] = [
    [
      'a guest welcomed after the owner',
      [welcome('小红', 'c1', [owner, member('c1', '小红')], [sys(1, 'join', '阿明'), chat(2, '阿明', '你好')])],
      ['阿明 加入了群', '阿明你好', '小红 加入了群'],
    ],
    [
      'the owner when another joins and leaves',
      [
        welcome('阿明', 'c0', [owner], [], 'host'),
        { kind: 'presence', joinKind: 'join', member: member('c1', '小红') },
        sys(2, 'join', '小红'),
        { kind: 'presence', joinKind: 'leave', member: member('c1', '小红') },
        sys(3, 'leave', '小红'),
      ],
      ['阿明 加入了群', '小红 加入了群', '小红 离开了群'],
    ],
    [
      'a guest back after it left',
      [welcome('小红', 'c2', [owner, member('c2', '小红')], [sys(1, 'join', '阿明'), sys(2, 'join', '小红'), sys(3, 'leave', '小红')])],
      ['阿明 加入了群', '小红 加入了群', '小红 离开了群', '小红 加入了群'],
    ],
    [
      'a guest whose window opened again ends its earlier connection',
      [
        welcome('小红', 'c3', [owner, member('c1', '小红'), member('c3', '小红')], [sys(1, 'join', '阿明'), sys(2, 'join', '小红')]),
        { kind: 'presence', joinKind: 'leave', member: member('c1', '小红') },
        sys(4, 'leave', '小红'),
        chat(5, '阿明', '在吗'),
      ],
      ['阿明 加入了群', '小红 加入了群', '阿明在吗'],
    ],
    [
      'another member leaving',
      [
        welcome('小红', 'c1', [owner, member('c1', '小红'), member('c2', '小红二')], [sys(1, 'join', '阿明')]),
        { kind: 'presence', joinKind: 'leave', member: member('c2', '小红二') },
        sys(3, 'leave', '小红二'),
      ],
      ['阿明 加入了群', '小红 加入了群', '小红二 离开了群'],
    ],
  ];

  it.each(cases)('%s', async (_name, stream, lines) => {
    const mock = mockBridge('app-huddle', { huddle_take_prefill: () => null, huddle_list: () => [] });
    const { container } = render(<HuddleView />);
    await waitFor(() => expect(mock.argsOf('huddle_list').length).toBeGreaterThan(0));
    for (const p of stream) mock.emit('huddle://event', p);
    await waitFor(() =>
      expect([...container.querySelectorAll('#huddle-messages li')].map((li) => li.textContent)).toEqual(lines),
    );
  });
});
