// The huddle window's state: which room is shown and what it holds, turned by the room's events
// (huddle://event) and by the user's own steps. The reducer decides without the screen or the
// bridge; what it cannot do itself (a call, a notice, a picture to fetch) it hands back as
// effects, in order, for the view to run.
import {
  chatEventOf,
  emptyLog,
  failureText,
  handoverDeleteDue,
  isHandoverPackage,
  loggedEvent,
  startHandover,
  textOf,
  welcomedLog,
  type FileItem,
  type Handover,
  type RoomLog,
  type RosterMember,
} from './model';

export interface Room {
  huddleNo: string;
  name: string;
  isHost: boolean;
  selfConnId: string;
  roster: RosterMember[];
  log: RoomLog;
  joinGate: boolean;
}

export interface RoomState {
  room: Room | null;
  /** The room being connected to, until its welcome. */
  connecting: string;
  /** Whether this page's own connection has been welcomed: a conn-down without a failure text
   * before that is the normal end of an earlier connection of the room (a window opened again
   * rejoins, which ends the old one), not this page's. */
  welcomed: boolean;
  /** The owner's nick this page entered the room with (a take-over rejoins with it). */
  nick: string;
  relayOn: boolean;
  relayAddr: string;
  /** The owner's side of a hand-over offered from this page. */
  handover: Handover | null;
  /** Hand-over packages being fetched to take a room over: file id to the nick to rejoin with. */
  takeovers: Record<string, string>;
  /** Pictures shown inline, by file id, as data: addresses. */
  images: Record<string, string>;
}

export type RoomEvent = Record<string, unknown> & { kind?: string };

export type RoomAction =
  | { type: 'event'; event: RoomEvent; nowSecs: number }
  | { type: 'enter'; huddleNo: string; name: string; isHost: boolean; nick: string }
  /** Entering failed before the room answered. */
  | { type: 'enter-failed' }
  | { type: 'back'; message?: string }
  | { type: 'connecting'; huddleNo: string }
  | { type: 'image'; fileId: string; src: string }
  | { type: 'relay-addr'; addr: string }
  | { type: 'relay'; on: boolean }
  | { type: 'offer'; targetConnId: string }
  /** The hand-over ended early (the offer or the package failed). */
  | { type: 'handover-dropped' }
  | { type: 'take-over'; fileId: string };

export type RoomEffect =
  | { kind: 'status'; text: string }
  | { kind: 'error'; text: string }
  /** The room list is read again (the page went back to it). */
  | { kind: 'refresh' }
  | { kind: 'fetch-image'; groupNo: string; file: FileItem; fetchIfMissing: boolean }
  /** Another member offers this page the room: ask, and answer yes when told. */
  | { kind: 'ask-transfer'; groupNo: string; fromNick: string }
  /** The member said yes: pack the room's data and upload it. */
  | { kind: 'pack'; groupNo: string }
  /** Every step of the hand-over is done: the old owner deletes its room. */
  | { kind: 'delete-handed-over'; groupNo: string }
  /** The hand-over package arrived: leave and come back as the room's owner. */
  | { kind: 'take-over'; groupNo: string; fileId: string; nick: string };

export interface RoomStep {
  state: RoomState;
  effects: RoomEffect[];
}

export const INITIAL_ROOM_STATE: RoomState = {
  room: null,
  connecting: '',
  welcomed: false,
  nick: '',
  relayOn: false,
  relayAddr: '',
  handover: null,
  takeovers: {},
  images: {},
};

/** Back to the room list: the room, its pictures, the relay switch and any hand-over go. */
function backToList(state: RoomState, message = ''): RoomStep {
  const effects: RoomEffect[] = [];
  if (message) effects.push({ kind: 'error', text: message });
  effects.push({ kind: 'refresh' });
  return {
    state: { ...state, welcomed: false, room: null, connecting: '', images: {}, relayOn: false, handover: null },
    effects,
  };
}

/** Deletes a handed-over room once every step of the hand-over is done. */
function finishHandover(step: RoomStep): RoomStep {
  const { state } = step;
  if (!state.room || !handoverDeleteDue(state.handover)) return step;
  return {
    state: { ...state, handover: null },
    effects: [...step.effects, { kind: 'delete-handed-over', groupNo: state.room.huddleNo }],
  };
}

function withRoom(state: RoomState, change: (room: Room) => Partial<Room>): RoomStep {
  return { state: state.room ? { ...state, room: { ...state.room, ...change(state.room) } } : state, effects: [] };
}

function onEvent(state: RoomState, p: RoomEvent, nowSecs: number): RoomStep {
  const current = state.room;
  const none: RoomStep = { state, effects: [] };
  switch (p.kind) {
    case 'conn-up':
      return withRoom(state, () => ({ selfConnId: textOf(p.selfConnId) }));
    case 'welcome': {
      const room: Room = {
        huddleNo: textOf(p.huddleNo),
        name: textOf(p.name),
        isHost: p.role === 'host',
        selfConnId: textOf(p.selfConnId),
        roster: Array.isArray(p.roster) ? (p.roster as RosterMember[]) : [],
        log: welcomedLog(p, nowSecs),
        joinGate: p.joinGate !== false,
      };
      const effects: RoomEffect[] = room.log.events
        .filter((e) => e.kind === 'img')
        .map((e) => ({ kind: 'fetch-image', groupNo: room.huddleNo, file: e.payload as unknown as FileItem, fetchIfMissing: true }));
      return { state: { ...state, welcomed: true, room, connecting: '' }, effects };
    }
    case 'conn-down':
      if (typeof p.detail === 'string' && p.detail) return backToList(state, failureText(p.detail));
      if (state.welcomed) return backToList(state, '与群的连接已断开');
      return none;
    case 'room-closed':
      return backToList(state, '群已关闭');
    case 'presence': {
      const member = p.member as RosterMember | undefined;
      if (!member || !current) return none;
      const others = current.roster.filter((m) => m.connId !== member.connId);
      const room = { ...current, roster: p.joinKind === 'leave' ? others : [...others, member], log: loggedEvent(current.log, p) };
      let handover = state.handover;
      if (p.joinKind === 'leave' && handover && handover.targetConnId === member.connId) {
        handover = { ...handover, targetLeft: true };
        return finishHandover({ state: { ...state, room, handover }, effects: [] });
      }
      return { state: { ...state, room }, effects: [] };
    }
    case 'group-renamed':
      return withRoom(state, () => ({ name: textOf(p.name) }));
    case 'join-gate':
      return withRoom(state, () => ({ joinGate: p.open !== false }));
    case 'error':
      return { state, effects: [{ kind: 'error', text: textOf(p.detail) || failureText(p.code) }] };
    case 'relay-down':
      return { state: { ...state, relayOn: false }, effects: [{ kind: 'error', text: textOf(p.detail) || '公网通道异常' }] };
    // A room reopened while its relay exit runs: the switch shows it open, with its address.
    case 'relay-up':
      return { state: { ...state, relayOn: true, relayAddr: textOf(p.relayAddr) }, effects: [] };
    case 'transfer-req':
      if (!current || textOf(p.targetConnId) !== current.selfConnId) return none;
      return { state, effects: [{ kind: 'ask-transfer', groupNo: current.huddleNo, fromNick: textOf(p.fromNick) }] };
    case 'transfer-ans': {
      if (!current || !state.handover) return none;
      if (p.accept !== true) {
        return { state: { ...state, handover: null }, effects: [{ kind: 'status', text: `${textOf(p.targetNick)} 拒绝了转让` }] };
      }
      return {
        state: { ...state, handover: { ...state.handover, accepted: true } },
        effects: [{ kind: 'pack', groupNo: current.huddleNo }],
      };
    }
    case 'upload-done': {
      const step: RoomStep = { state, effects: [{ kind: 'status', text: `上传完成：${textOf(p.name)}` }] };
      if (!state.handover?.accepted || !isHandoverPackage(textOf(p.name))) return step;
      return finishHandover({ ...step, state: { ...state, handover: { ...state.handover, packageUploaded: true } } });
    }
    case 'upload-error':
      return { state, effects: [{ kind: 'error', text: `上传失败：${textOf(p.detail)}` }] };
    case 'download-done': {
      const path = textOf(p.path);
      const fileId = textOf(p.fileId);
      if (!path.includes('huddle/cache')) return { state, effects: [{ kind: 'status', text: `已保存到：${path}` }] };
      const nick = state.takeovers[fileId];
      if (nick !== undefined && current) {
        const takeovers = { ...state.takeovers };
        delete takeovers[fileId];
        return { state: { ...state, takeovers }, effects: [{ kind: 'take-over', groupNo: current.huddleNo, fileId, nick }] };
      }
      const file = current?.log.events.find((e) => e.kind === 'img' && textOf(e.payload.fileId) === fileId);
      if (!current || !file) return none;
      return {
        state,
        effects: [{ kind: 'fetch-image', groupNo: current.huddleNo, file: file.payload as unknown as FileItem, fetchIfMissing: false }],
      };
    }
    case 'download-error':
      return { state, effects: [{ kind: 'error', text: `下载失败：${textOf(p.detail)}` }] };
    default: {
      const e = chatEventOf(p);
      if (!e || !current) return none;
      const room = { ...current, log: loggedEvent(current.log, p) };
      const effects: RoomEffect[] =
        e.kind === 'img' ? [{ kind: 'fetch-image', groupNo: current.huddleNo, file: e.payload as unknown as FileItem, fetchIfMissing: true }] : [];
      return { state: { ...state, room }, effects };
    }
  }
}

export function roomReducer(state: RoomState, action: RoomAction): RoomStep {
  switch (action.type) {
    case 'event':
      return onEvent(state, action.event, action.nowSecs);
    case 'enter':
      return {
        state: {
          ...state,
          nick: action.nick,
          welcomed: false,
          connecting: action.huddleNo,
          room: {
            huddleNo: action.huddleNo,
            name: action.name,
            isHost: action.isHost,
            selfConnId: '',
            roster: [],
            log: emptyLog(action.nick),
            joinGate: true,
          },
        },
        effects: [],
      };
    case 'enter-failed':
      return { state: { ...state, room: null, connecting: '' }, effects: [] };
    case 'back':
      return backToList(state, action.message);
    case 'connecting':
      return { state: { ...state, connecting: action.huddleNo }, effects: [] };
    case 'image':
      return { state: { ...state, images: { ...state.images, [action.fileId]: action.src } }, effects: [] };
    case 'relay-addr':
      return { state: { ...state, relayAddr: action.addr }, effects: [] };
    case 'relay':
      return { state: { ...state, relayOn: action.on }, effects: [] };
    case 'offer':
      return { state: { ...state, handover: startHandover(action.targetConnId) }, effects: [] };
    case 'handover-dropped':
      return { state: { ...state, handover: null }, effects: [] };
    case 'take-over':
      return { state: { ...state, takeovers: { ...state.takeovers, [action.fileId]: state.nick } }, effects: [] };
  }
}
