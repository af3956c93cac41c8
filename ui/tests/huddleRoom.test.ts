import { describe, expect, it } from 'vitest';
import { INITIAL_ROOM_STATE, roomReducer, type RoomAction, type RoomEffect, type RoomState } from '../src/views/huddle/room';

const NOW = 1_700_000_000;
const ev = (event: Record<string, unknown>): RoomAction => ({ type: 'event', event, nowSecs: NOW });

const ROOM = '34567890';
const picture = { fileId: 'f1', name: 'a.png', size: 3, sha256: 'ab', sender: '阿明', createdAt: 1 };
const owner = { connId: 'c0', nick: '阿明', isHost: true };
const guest = { connId: 'c1', nick: '小红', isHost: false };
const hostWelcome = ev({
  kind: 'welcome',
  huddleNo: ROOM,
  name: '茶话会',
  role: 'host',
  nick: '阿明',
  selfConnId: 'c0',
  roster: [owner],
  history: [],
  joinGate: true,
});
const guestWelcome = ev({
  kind: 'welcome',
  huddleNo: ROOM,
  name: '茶话会',
  role: 'member',
  nick: '小红',
  selfConnId: 'c1',
  roster: [owner, guest],
  history: [{ seq: 1, kind: 'img', sender: '阿明', createdAt: 1, payload: picture }],
  joinGate: false,
});
const enterAsOwner: RoomAction = { type: 'enter', huddleNo: ROOM, name: '茶话会', isHost: true, nick: '阿明' };
const enterAsGuest: RoomAction = { type: 'enter', huddleNo: ROOM, name: '', isHost: false, nick: '小红' };
const chat = (seq: number, text: string) => ev({ kind: 'chat', seq, sender: '小红', createdAt: 2, payload: { text } });
const presence = (member: typeof guest, joinKind: 'join' | 'leave') => ev({ kind: 'presence', joinKind, member });
const PACKAGE = `transfer_${ROOM}_100.zip`;

function play(actions: RoomAction[]): { state: RoomState; effects: RoomEffect[] } {
  let state = INITIAL_ROOM_STATE;
  const effects: RoomEffect[] = [];
  for (const action of actions) {
    const step = roomReducer(state, action);
    state = step.state;
    effects.push(...step.effects);
  }
  return { state, effects };
}

interface Case {
  name: string;
  actions: RoomAction[];
  /** Checks on the state the stream ends in. */
  state?: (s: RoomState) => void;
  effects?: RoomEffect[];
}

const BACK_TO_LIST = (s: RoomState) => {
  expect(s.room).toBeNull();
  expect(s.connecting).toBe('');
  expect(s.welcomed).toBe(false);
  expect(s.handover).toBeNull();
  expect(s.relayOn).toBe(false);
  expect(s.images).toEqual({});
};

const cases: Case[] = [
  {
    name: 'a room entered shows itself connecting until the welcome',
    actions: [enterAsOwner],
    state: (s) => {
      expect(s.connecting).toBe(ROOM);
      expect(s.room).toMatchObject({ huddleNo: ROOM, isHost: true, roster: [] });
    },
    effects: [],
  },
  {
    name: 'the welcome fills the room and the events right behind it stay',
    actions: [enterAsOwner, { type: 'event', event: { kind: 'conn-up', selfConnId: 'c0' }, nowSecs: NOW }, hostWelcome, presence(guest, 'join'), chat(1, '你好'), chat(2, '在吗')],
    state: (s) => {
      expect(s.connecting).toBe('');
      expect(s.welcomed).toBe(true);
      expect(s.room?.roster.map((m) => m.nick)).toEqual(['阿明', '小红']);
      expect(s.room?.log.events.map((e) => e.payload.text ?? e.payload.type)).toEqual(['join', '你好', '在吗']);
    },
    effects: [],
  },
  {
    name: 'a member welcomed with a picture fetches it; a cached copy arriving fetches it again, once',
    actions: [enterAsGuest, guestWelcome, ev({ kind: 'download-done', path: '/d/huddle/cache/f1', fileId: 'f1' })],
    state: (s) => expect(s.room?.joinGate).toBe(false),
    effects: [
      { kind: 'fetch-image', groupNo: ROOM, file: picture, fetchIfMissing: true },
      { kind: 'fetch-image', groupNo: ROOM, file: picture, fetchIfMissing: false },
    ],
  },
  {
    name: 'the end of an earlier connection before the welcome is not this page’s',
    actions: [enterAsOwner, ev({ kind: 'conn-down' })],
    state: (s) => expect(s.room?.huddleNo).toBe(ROOM),
    effects: [],
  },
  {
    name: 'a lost connection after the welcome goes back to the list',
    actions: [enterAsOwner, hostWelcome, { type: 'relay', on: true }, { type: 'image', fileId: 'f', src: 'data:' }, ev({ kind: 'conn-down' })],
    state: BACK_TO_LIST,
    effects: [{ kind: 'error', text: '与群的连接已断开' }, { kind: 'refresh' }],
  },
  {
    name: 'a failed connection shows its code’s text even before a welcome',
    actions: [enterAsGuest, ev({ kind: 'conn-down', detail: 'huddle_pwd' })],
    state: BACK_TO_LIST,
    effects: [{ kind: 'error', text: '口令错误或群不匹配' }, { kind: 'refresh' }],
  },
  {
    name: 'a closed room goes back to the list',
    actions: [enterAsGuest, guestWelcome, ev({ kind: 'room-closed' })],
    state: BACK_TO_LIST,
    effects: [
      { kind: 'fetch-image', groupNo: ROOM, file: picture, fetchIfMissing: true },
      { kind: 'error', text: '群已关闭' },
      { kind: 'refresh' },
    ],
  },
  {
    name: 'room events without a room change nothing',
    actions: [presence(guest, 'join'), chat(1, 'x'), ev({ kind: 'group-renamed', name: 'y' }), ev({ kind: 'transfer-req', targetConnId: '' })],
    state: (s) => expect(s).toEqual(INITIAL_ROOM_STATE),
    effects: [],
  },
  {
    name: 'renames, the join gate and members leaving change the room',
    actions: [enterAsOwner, hostWelcome, presence(guest, 'join'), ev({ kind: 'group-renamed', name: '新名' }), ev({ kind: 'join-gate', open: false }), presence(guest, 'leave')],
    state: (s) => {
      expect(s.room).toMatchObject({ name: '新名', joinGate: false, roster: [owner] });
    },
    effects: [],
  },
  {
    name: 'the relay follows its events and keeps its address',
    actions: [enterAsOwner, hostWelcome, ev({ kind: 'relay-up', relayAddr: 'wss://relay.test' }), ev({ kind: 'relay-down' })],
    state: (s) => {
      expect(s.relayOn).toBe(false);
      expect(s.relayAddr).toBe('wss://relay.test');
    },
    effects: [{ kind: 'error', text: '公网通道异常' }],
  },
  {
    name: 'errors and transfers of files become notices',
    actions: [
      ev({ kind: 'error', code: 'huddle_full' }),
      ev({ kind: 'error', detail: '细节', code: 'huddle_full' }),
      ev({ kind: 'upload-error', detail: 'x' }),
      ev({ kind: 'download-error', detail: 'y' }),
      ev({ kind: 'download-done', path: '/home/u/a.txt', fileId: 'f' }),
      ev({ kind: 'upload-done', name: 'a.txt' }),
    ],
    effects: [
      { kind: 'error', text: '群已满（上限 16 人）' },
      { kind: 'error', text: '细节' },
      { kind: 'error', text: '上传失败：x' },
      { kind: 'error', text: '下载失败：y' },
      { kind: 'status', text: '已保存到：/home/u/a.txt' },
      { kind: 'status', text: '上传完成：a.txt' },
    ],
  },
  {
    name: 'a hand-over deletes the room once accepted, uploaded and the member left',
    actions: [
      enterAsOwner,
      hostWelcome,
      presence(guest, 'join'),
      { type: 'offer', targetConnId: 'c1' },
      ev({ kind: 'transfer-ans', accept: true, targetNick: '小红' }),
      ev({ kind: 'upload-done', name: PACKAGE }),
      presence(guest, 'leave'),
    ],
    state: (s) => expect(s.handover).toBeNull(),
    effects: [
      { kind: 'pack', groupNo: ROOM },
      { kind: 'status', text: `上传完成：${PACKAGE}` },
      { kind: 'delete-handed-over', groupNo: ROOM },
    ],
  },
  {
    name: 'a member who leaves before the package is up waits for the upload',
    actions: [
      enterAsOwner,
      hostWelcome,
      presence(guest, 'join'),
      { type: 'offer', targetConnId: 'c1' },
      ev({ kind: 'transfer-ans', accept: true }),
      presence(guest, 'leave'),
      ev({ kind: 'upload-done', name: 'other.zip' }),
    ],
    state: (s) => expect(s.handover).toEqual({ targetConnId: 'c1', accepted: true, packageUploaded: false, targetLeft: true }),
    effects: [{ kind: 'pack', groupNo: ROOM }, { kind: 'status', text: '上传完成：other.zip' }],
  },
  {
    name: 'an upload and a departure before any yes delete nothing',
    actions: [enterAsOwner, hostWelcome, presence(guest, 'join'), { type: 'offer', targetConnId: 'c1' }, ev({ kind: 'upload-done', name: PACKAGE }), presence(guest, 'leave')],
    state: (s) => expect(s.handover).toMatchObject({ accepted: false, packageUploaded: false, targetLeft: true }),
    effects: [{ kind: 'status', text: `上传完成：${PACKAGE}` }],
  },
  {
    name: 'a refused hand-over ends it',
    actions: [enterAsOwner, hostWelcome, { type: 'offer', targetConnId: 'c1' }, ev({ kind: 'transfer-ans', accept: false, targetNick: '小红' })],
    state: (s) => expect(s.handover).toBeNull(),
    effects: [{ kind: 'status', text: '小红 拒绝了转让' }],
  },
  {
    name: 'an answer with no offer of this page is passed over',
    actions: [enterAsOwner, hostWelcome, ev({ kind: 'transfer-ans', accept: true })],
    effects: [],
  },
  {
    name: 'an offer to this page is asked; one to another member is not',
    actions: [enterAsGuest, guestWelcome, ev({ kind: 'transfer-req', targetConnId: 'c9', fromNick: '阿明' }), ev({ kind: 'transfer-req', targetConnId: 'c1', fromNick: '阿明' })],
    effects: [
      { kind: 'fetch-image', groupNo: ROOM, file: picture, fetchIfMissing: true },
      { kind: 'ask-transfer', groupNo: ROOM, fromNick: '阿明' },
    ],
  },
  {
    name: 'the new owner takes the room over with the nick it entered with, once the package is cached',
    actions: [
      enterAsGuest,
      guestWelcome,
      { type: 'take-over', fileId: 'pkg' },
      ev({ kind: 'download-done', path: '/d/huddle/cache/pkg', fileId: 'pkg' }),
      ev({ kind: 'download-done', path: '/d/huddle/cache/pkg', fileId: 'pkg' }),
      { type: 'connecting', huddleNo: ROOM },
    ],
    state: (s) => {
      expect(s.takeovers).toEqual({});
      expect(s.connecting).toBe(ROOM);
    },
    effects: [
      { kind: 'fetch-image', groupNo: ROOM, file: picture, fetchIfMissing: true },
      { kind: 'take-over', groupNo: ROOM, fileId: 'pkg', nick: '小红' },
    ],
  },
  {
    name: 'leaving keeps the relay address for the next room',
    actions: [enterAsOwner, hostWelcome, { type: 'relay-addr', addr: 'wss://r' }, { type: 'relay', on: true }, { type: 'back' }],
    state: (s) => {
      BACK_TO_LIST(s);
      expect(s.relayAddr).toBe('wss://r');
    },
    effects: [{ kind: 'refresh' }],
  },
];

describe('huddle room state', () => {
  it.each(cases)('$name', ({ actions, state, effects }) => {
    const result = play(actions);
    state?.(result.state);
    if (effects) expect(result.effects).toEqual(effects);
  });
});
