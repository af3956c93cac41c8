// What the huddle page decides without the screen: the texts of the failure codes, which
// addresses a card may open, which file is a hand-over package, when the old owner deletes a room
// it handed over, and how often a listed room is probed.

export const CODE_TEXTS: Readonly<Record<string, string>> = {
  huddle_no_invalid: '群号须为 8 位数字',
  huddle_gone: '会话已失效',
  huddle_io: '操作失败，请重试',
  huddle_pwd: '口令错误或群不匹配',
  huddle_conn: '连接失败',
  huddle_timeout: '连接超时（群主可能离线）',
  huddle_full: '群已满（上限 16 人）',
  huddle_ver: '协议版本不符，请升级后重试',
  huddle_join_gate: '群主已停止加入',
  huddle_data_missing: '群数据缺失',
  huddle_data_corrupt: '群数据损坏',
  huddle_port: '连接端口错误',
  huddle_no_busy: '该群号已被占用',
};

/** The text shown for a command's failure or an event's code: a code's own text, any other text as it stands. */
export function failureText(e: unknown): string {
  const text = typeof e === 'string' ? e : e == null ? '' : String(e);
  if (!text) return '未知错误';
  return CODE_TEXTS[text] ?? text;
}

export interface GroupSummary {
  huddleNo: string;
  name: string;
  nick: string;
  createdAt: number;
  isOwner: boolean;
  corrupt: boolean;
}

export interface ProbeHit {
  huddleNo: string;
  name: string;
  nick: string;
  addr: string;
}

export interface RosterMember {
  connId: string;
  nick: string;
  isHost: boolean;
}

export interface FileItem {
  fileId: string;
  name: string;
  size: number;
  sha256: string;
  sender: string;
  createdAt: number;
}

export interface ChatEvent {
  seq: number;
  kind: string;
  sender: string;
  createdAt: number;
  payload: Record<string, unknown>;
}

export function isGroupNo(text: string): boolean {
  return /^[0-9]{8}$/.test(text);
}

export function isRoomPassword(text: string): boolean {
  return /^[0-9]{4}$/.test(text);
}

/** A card or link opens only as a web page, in a browser tab. */
export function openableUrl(url: unknown): string | null {
  if (typeof url !== 'string') return null;
  return /^https?:\/\//i.test(url.trim()) ? url.trim() : null;
}

/** The hand-over package the owner shares: "transfer_<no>_<secs>.zip". */
export function isHandoverPackage(name: string): boolean {
  return name.startsWith('transfer_') && name.endsWith('.zip');
}

/** The address typed into the join form as the peer dials it: "<ip>:<port>" or "relay:ws(s)://…". */
export function joinAddress(typed: string): string | null {
  const text = typed.trim();
  if (/^wss?:\/\//.test(text)) return `relay:${text}`;
  if (text.startsWith('relay:') && /^relay:wss?:\/\//.test(text)) return text;
  if (/^[^\s:/]+:[0-9]{1,5}$/.test(text)) return text;
  return null;
}

/** The share text that "复制链接" puts on the clipboard. */
export function shareText(huddleNo: string, password: string): string {
  return `huddle_${huddleNo}_${password}`;
}

/**
 * The old owner's side of a hand-over. The room is deleted only once the member it was offered
 * to said yes, the package finished uploading, and that member left.
 */
export interface Handover {
  targetConnId: string;
  accepted: boolean;
  packageUploaded: boolean;
  targetLeft: boolean;
}

export function startHandover(targetConnId: string): Handover {
  return { targetConnId, accepted: false, packageUploaded: false, targetLeft: false };
}

export function handoverDeleteDue(h: Handover | null): boolean {
  return !!h && h.accepted && h.packageUploaded && h.targetLeft;
}

/** At most one probe every 15 s per listed room. */
export class ProbeThrottle {
  private last = new Map<string, number>();
  constructor(private readonly intervalMs = 15000) {}
  take(huddleNo: string, now: number): boolean {
    const at = this.last.get(huddleNo);
    if (at !== undefined && now - at < this.intervalMs) return false;
    this.last.set(huddleNo, now);
    return true;
  }
}

/** The line a room event shows as; every part is plain text. */
export function eventLine(e: ChatEvent): string {
  const p = e.payload ?? {};
  const text = (k: string) => (typeof p[k] === 'string' ? (p[k] as string) : '');
  switch (e.kind) {
    case 'chat':
      return text('text');
    case 'card':
      return text('title') || text('url');
    case 'sys':
      if (text('type') === 'join') return `${text('nick')} 加入了群`;
      if (text('type') === 'leave') return `${text('nick')} 离开了群`;
      if (text('type') === 'renamed') return `群名已改为「${text('name')}」`;
      return text('type');
    case 'img':
    case 'file':
      return text('name');
    default:
      return '';
  }
}

/**
 * A room's log as this page shows it. The hub records a member's join after it welcomed the
 * member and tells everyone but the member, so the member's own welcome ends with the lines
 * before it came (the owner's join, or its own earlier leave): the page adds its own join line.
 * A window opened again over the room joins anew and ends its earlier connection; that
 * connection's leave is no one's departure and is not shown.
 */
export interface RoomLog {
  events: ChatEvent[];
  selfNick: string;
  selfConnId: string;
  /** This page's own earlier connections still in the roster it was welcomed with. */
  ownEarlier: string[];
  /** Leave lines to pass over: one for each own earlier connection that went. */
  leavesToDrop: number;
}

type LogPayload = Record<string, unknown> & { kind?: string };

/** A payload member as text: empty when it is not a string. */
export function textOf(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

/** A room event as it came from the native side, or null when the payload is none. */
export function chatEventOf(p: LogPayload): ChatEvent | null {
  if (typeof p.seq !== 'number') return null;
  return {
    seq: p.seq,
    kind: textOf(p.kind),
    sender: textOf(p.sender),
    createdAt: typeof p.createdAt === 'number' ? p.createdAt : 0,
    payload: (p.payload && typeof p.payload === 'object' ? p.payload : {}) as Record<string, unknown>,
  };
}

function isSysLine(e: ChatEvent, type: string, nick: string): boolean {
  return e.kind === 'sys' && e.payload.type === type && e.payload.nick === nick;
}

/** The log of a room entered and not yet welcomed. */
export function emptyLog(selfNick: string): RoomLog {
  return { events: [], selfNick, selfConnId: '', ownEarlier: [], leavesToDrop: 0 };
}

/** The log a welcome starts: its history, then this page's own join. */
export function welcomedLog(welcome: LogPayload, nowSecs: number): RoomLog {
  const history = (Array.isArray(welcome.history) ? (welcome.history as LogPayload[]) : [])
    .map(chatEventOf)
    .filter((e): e is ChatEvent => !!e);
  const selfNick = textOf(welcome.nick);
  const selfConnId = textOf(welcome.selfConnId);
  const roster = Array.isArray(welcome.roster) ? (welcome.roster as RosterMember[]) : [];
  const events = [...history];
  const last = events[events.length - 1];
  if (selfNick && !(last && isSysLine(last, 'join', selfNick))) {
    events.push({
      // Between the hub's numbers: the hub gave the join the next one, which never reaches us.
      seq: (last ? last.seq : 0) + 0.5,
      kind: 'sys',
      sender: '',
      createdAt: nowSecs,
      payload: { type: 'join', nick: selfNick },
    });
  }
  const ownEarlier = roster.filter((m) => m.nick === selfNick && m.connId !== selfConnId).map((m) => m.connId);
  return { events, selfNick, selfConnId, ownEarlier, leavesToDrop: 0 };
}

/** The log after one more event of the room (presence, chat, card, sys, file). */
export function loggedEvent(log: RoomLog, p: LogPayload): RoomLog {
  if (p.kind === 'presence') {
    const member = p.member as RosterMember | undefined;
    if (p.joinKind !== 'leave' || !member || !log.ownEarlier.includes(member.connId)) return log;
    return {
      ...log,
      ownEarlier: log.ownEarlier.filter((c) => c !== member.connId),
      leavesToDrop: log.leavesToDrop + 1,
    };
  }
  const e = chatEventOf(p);
  if (!e) return log;
  if (log.leavesToDrop > 0 && isSysLine(e, 'leave', log.selfNick)) {
    return { ...log, leavesToDrop: log.leavesToDrop - 1 };
  }
  return { ...log, events: [...log.events, e] };
}
