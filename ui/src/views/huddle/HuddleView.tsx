// The huddle window (app-huddle): the room list with the create and join forms, and a room with
// its members, messages, cards, pictures and files. Everything that comes from a room is shown as
// text; pictures only through <img> from the bytes the native side hands over.
import { useEffect, useRef, useState } from 'preact/hooks';
import { dialog, invoke, listen } from '../../bridge';
import { StatusLine, useStatus } from '../../components/StatusLine';
import {
  eventLine,
  failureText,
  handoverDeleteDue,
  isGroupNo,
  isHandoverPackage,
  isRoomPassword,
  joinAddress,
  openableUrl,
  ProbeThrottle,
  shareText,
  startHandover,
  chatEventOf,
  emptyLog,
  loggedEvent,
  welcomedLog,
  type ChatEvent,
  type FileItem,
  type RoomLog,
  type GroupSummary,
  type Handover,
  type ProbeHit,
  type RosterMember,
} from './model';
import './huddle.css';

interface Prefill {
  url: string | null;
  title: string | null;
}

interface Room {
  huddleNo: string;
  name: string;
  isHost: boolean;
  selfConnId: string;
  roster: RosterMember[];
  log: RoomLog;
  joinGate: boolean;
}

interface JoinForm {
  huddleNo: string;
  addr: string;
  name: string;
}

interface Confirm {
  text: string;
  onYes: () => void;
}

type Payload = Record<string, unknown> & { kind?: string };

const MAX_INLINE_BYTES = 32 * 1024 * 1024;
const throttle = new ProbeThrottle();

function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}


export function HuddleView() {
  const [rooms, setRooms] = useState<GroupSummary[]>([]);
  const [prefill, setPrefill] = useState<Prefill | null>(null);
  const [room, setRoom] = useState<Room | null>(null);
  const [connecting, setConnecting] = useState('');
  // Notices and errors share one line that keeps its room above the room and clears itself.
  const [status, showStatus] = useStatus();
  const setStatus = (text: string) => showStatus(text ? { text } : null);
  const setError = (text: string) => {
    if (text) showStatus({ text, error: true });
  };
  // Whether this page's own connection has been welcomed: a conn-down without a failure text
  // before that is the normal end of an earlier connection of the room (a window opened again
  // rejoins, which ends the old one), not this page's.
  const welcomed = useRef(false);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [images, setImages] = useState<Record<string, string>>({});
  const [relayAddr, setRelayAddr] = useState('');
  const [relayOn, setRelayOn] = useState(false);
  const [join, setJoin] = useState<JoinForm | null>(null);
  const [create, setCreate] = useState({ name: '', nick: '', password: '' });
  const [joinFields, setJoinFields] = useState({ huddleNo: '', addr: '', nick: '', password: '' });
  const [draft, setDraft] = useState('');
  const [renameTo, setRenameTo] = useState('');
  const roomRef = useRef<Room | null>(null);
  const handover = useRef<Handover | null>(null);
  const takeovers = useRef(new Map<string, string>());
  const nickRef = useRef('');
  roomRef.current = room;

  const refresh = () =>
    invoke<GroupSummary[]>('huddle_list').then(
      (list) => setRooms(Array.isArray(list) ? list : []),
      (e: unknown) => setError(failureText(e)),
    );

  const backToList = (message = '') => {
    welcomed.current = false;
    setRoom(null);
    setConnecting('');
    setImages({});
    setRelayOn(false);
    handover.current = null;
    if (message) setError(message);
    void refresh();
  };

  const fetchImage = async (no: string, file: FileItem, fetchIfMissing: boolean) => {
    try {
      const data = await invoke<{ mime: string; dataBase64: string } | null>('huddle_file_data', {
        groupNo: no,
        fileId: file.fileId,
        name: file.name,
      });
      if (data) {
        setImages((m) => ({ ...m, [file.fileId]: `data:${data.mime};base64,${data.dataBase64}` }));
      } else if (fetchIfMissing && file.size <= MAX_INLINE_BYTES) {
        await invoke('huddle_download', { ...file, groupNo: no, dest: ':cache' });
      }
    } catch {
      // A picture that cannot be shown stays a file entry.
    }
  };

  const onEvent = (p: Payload) => {
    const current = roomRef.current;
    switch (p.kind) {
      case 'conn-up':
        setRoom((r) => (r ? { ...r, selfConnId: str(p.selfConnId) } : r));
        return;
      case 'welcome': {
        welcomed.current = true;
        const next: Room = {
          huddleNo: str(p.huddleNo),
          name: str(p.name),
          isHost: p.role === 'host',
          selfConnId: str(p.selfConnId),
          roster: Array.isArray(p.roster) ? (p.roster as RosterMember[]) : [],
          log: welcomedLog(p, Math.floor(Date.now() / 1000)),
          joinGate: p.joinGate !== false,
        };
        // Events that come right behind the welcome belong to this room already.
        roomRef.current = next;
        setRoom(next);
        setConnecting('');
        for (const e of next.log.events) if (e.kind === 'img') void fetchImage(next.huddleNo, e.payload as unknown as FileItem, true);
        return;
      }
      case 'conn-down':
        if (typeof p.detail === 'string' && p.detail) {
          backToList(failureText(p.detail));
        } else if (welcomed.current) {
          backToList('与群的连接已断开');
        }
        return;
      case 'room-closed':
        backToList('群已关闭');
        return;
      case 'presence': {
        const member = p.member as RosterMember | undefined;
        if (!member || !current) return;
        setRoom((r) => {
          if (!r) return r;
          const others = r.roster.filter((m) => m.connId !== member.connId);
          return { ...r, roster: p.joinKind === 'leave' ? others : [...others, member], log: loggedEvent(r.log, p) };
        });
        const h = handover.current;
        if (p.joinKind === 'leave' && h && h.targetConnId === member.connId) {
          h.targetLeft = true;
          maybeFinishHandover();
        }
        return;
      }
      case 'group-renamed':
        if (current) setRoom((r) => (r ? { ...r, name: str(p.name) } : r));
        return;
      case 'join-gate':
        if (current) setRoom((r) => (r ? { ...r, joinGate: p.open !== false } : r));
        return;
      case 'error':
        setError(str(p.detail) || failureText(p.code));
        return;
      case 'relay-down':
        setRelayOn(false);
        setError(str(p.detail) || '公网通道异常');
        return;
      // A room reopened while its relay exit runs: the switch shows it open, with its address.
      case 'relay-up':
        setRelayOn(true);
        setRelayAddr(str(p.relayAddr));
        return;
      case 'transfer-req':
        if (current && str(p.targetConnId) === current.selfConnId) {
          setConfirm({
            text: `${str(p.fromNick)} 想把群转让给你，是否接受？`,
            onYes: () => void invoke('huddle_transfer_reply', { groupNo: current.huddleNo, accept: true }),
          });
        }
        return;
      case 'transfer-ans': {
        const h = handover.current;
        if (!current || !h) return;
        if (p.accept !== true) {
          handover.current = null;
          setStatus(`${str(p.targetNick)} 拒绝了转让`);
          return;
        }
        h.accepted = true;
        invoke<string>('huddle_transfer_pack', { groupNo: current.huddleNo }).then(
          (name) => setStatus(`正在发送群数据包：${name}`),
          (e: unknown) => {
            handover.current = null;
            setError(failureText(e));
          },
        );
        return;
      }
      case 'upload-done':
        setStatus(`上传完成：${str(p.name)}`);
        if (handover.current?.accepted && isHandoverPackage(str(p.name))) {
          handover.current.packageUploaded = true;
          maybeFinishHandover();
        }
        return;
      case 'upload-error':
        setError(`上传失败：${str(p.detail)}`);
        return;
      case 'download-done': {
        const path = str(p.path);
        const fileId = str(p.fileId);
        if (!path.includes('huddle/cache')) {
          setStatus(`已保存到：${path}`);
          return;
        }
        const takeover = takeovers.current.get(fileId);
        if (takeover && current) {
          takeovers.current.delete(fileId);
          const no = current.huddleNo;
          void (async () => {
            await invoke('huddle_leave', { groupNo: no }).catch(() => {});
            try {
              setConnecting(no);
              await invoke('huddle_transfer_apply', { groupNo: no, fileId, nick: takeover });
            } catch (e) {
              backToList(failureText(e));
            }
          })();
          return;
        }
        const file = current?.log.events.find((e) => e.kind === 'img' && str(e.payload.fileId) === fileId);
        if (current && file) void fetchImage(current.huddleNo, file.payload as unknown as FileItem, false);
        return;
      }
      case 'download-error':
        setError(`下载失败：${str(p.detail)}`);
        return;
      default: {
        const e = chatEventOf(p);
        if (!e || !current) return;
        // From the latest state: events that arrive together must all stay.
        setRoom((r) => (r ? { ...r, log: loggedEvent(r.log, p) } : r));
        if (e.kind === 'img') void fetchImage(current.huddleNo, e.payload as unknown as FileItem, true);
      }
    }
  };

  const maybeFinishHandover = () => {
    const current = roomRef.current;
    if (!current || !handoverDeleteDue(handover.current)) return;
    handover.current = null;
    invoke('huddle_delete', { groupNo: current.huddleNo }).then(
      () => backToList('群已转让'),
      (e: unknown) => setError(failureText(e)),
    );
  };

  useEffect(() => {
    const stop = listen<Payload>('huddle://event', (p) => p && typeof p === 'object' && onEvent(p));
    invoke<Prefill | null>('huddle_take_prefill').then(setPrefill, () => {});
    void refresh();
    return stop;
  }, []);

  const enter = (no: string, name: string, isHost: boolean, nick: string) => {
    nickRef.current = nick;
    welcomed.current = false;
    setStatus('');
    setConnecting(no);
    setRoom({ huddleNo: no, name, isHost, selfConnId: '', roster: [], log: emptyLog(nick), joinGate: true });
  };

  const run = async (command: string, args: Record<string, unknown>) => {
    try {
      return await invoke(command, args);
    } catch (e) {
      setError(failureText(e));
      throw e;
    }
  };

  const submitCreate = async () => {
    const name = create.name.trim();
    const nick = create.nick.trim();
    if (!isRoomPassword(create.password)) {
      setError('口令须为 4 位数字');
      return;
    }
    enter('', name, true, nick);
    try {
      await run('huddle_create', { name, nick, password: create.password });
      void refresh();
    } catch {
      setRoom(null);
      setConnecting('');
    }
  };

  const probe = async (no: string): Promise<ProbeHit | null> => {
    try {
      const hit = await invoke<ProbeHit | null>('huddle_probe', { groupNo: no });
      return hit && hit.addr ? hit : null;
    } catch (e) {
      setError(failureText(e));
      return null;
    }
  };

  const openListed = async (g: GroupSummary) => {
    if (g.isOwner && !g.corrupt) {
      const nick = g.nick || '群主';
      enter(g.huddleNo, g.name, true, nick);
      try {
        await run('huddle_restore', { groupNo: g.huddleNo, nick });
      } catch {
        setRoom(null);
        setConnecting('');
      }
      return;
    }
    if (!throttle.take(g.huddleNo, Date.now())) {
      setJoin({ huddleNo: g.huddleNo, addr: '', name: g.name });
      return;
    }
    const hit = await probe(g.huddleNo);
    if (!hit) {
      setError('群主离线，暂不可进');
      return;
    }
    setJoin({ huddleNo: g.huddleNo, addr: hit.addr, name: hit.name || g.name });
  };

  const submitJoin = async () => {
    const no = join?.huddleNo ?? joinFields.huddleNo.trim();
    let addr = join?.addr || '';
    if (!addr && joinFields.addr.trim()) {
      const typed = joinAddress(joinFields.addr);
      if (!typed) {
        setError('地址须为 IP:端口 或 ws:// / wss:// 中继地址');
        return;
      }
      addr = typed;
    }
    if (!isGroupNo(no)) {
      setError(failureText('huddle_no_invalid'));
      return;
    }
    if (!addr) {
      const hit = await probe(no);
      if (!hit) {
        setError('未找到该群（群主离线或群号不存在）');
        return;
      }
      addr = hit.addr;
    }
    const nick = joinFields.nick.trim();
    enter(no, join?.name ?? '', false, nick);
    setJoin(null);
    try {
      await run('huddle_join', { groupNo: no, password: joinFields.password, nick, addr });
    } catch {
      setRoom(null);
      setConnecting('');
    }
  };

  const leave = () => {
    const current = roomRef.current;
    if (current?.huddleNo) void invoke('huddle_leave', { groupNo: current.huddleNo }).catch(() => {});
    backToList();
  };

  const askDelete = () => {
    const current = roomRef.current;
    if (!current) return;
    setConfirm({
      text: '解散并删除该群？聊天记录与文件将一并删除，不可恢复。',
      onYes: () =>
        void run('huddle_delete', { groupNo: current.huddleNo }).then(() => backToList(), () => {}),
    });
  };

  const send = async () => {
    const current = roomRef.current;
    if (!current || !draft.trim()) return;
    try {
      await run('huddle_chat_send', { groupNo: current.huddleNo, text: draft });
      setDraft('');
    } catch {
      // the text stays in the box
    }
  };

  const onPaste = (e: ClipboardEvent) => {
    const current = roomRef.current;
    const item = [...(e.clipboardData?.items ?? [])].find((i) => i.type.startsWith('image/'));
    const file = item?.getAsFile();
    if (!current || !file) return;
    e.preventDefault();
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? '');
      const b64 = url.slice(url.indexOf(',') + 1);
      const ext = file.type.split('/')[1] || 'png';
      void run('huddle_img_send', { groupNo: current.huddleNo, dataBase64: b64, name: `paste.${ext}` }).catch(() => {});
    };
    reader.readAsDataURL(file);
  };

  const sendFile = async () => {
    const current = roomRef.current;
    if (!current) return;
    const picked = await dialog.open({ title: '选择要发送的文件' }).catch(() => null);
    const path = typeof picked === 'string' ? picked : null;
    if (!path) return;
    const name = path.split(/[\\/]/).pop() ?? path;
    const msg = /\.(png|jpe?g|gif|webp|svg)$/i.test(name) ? 'img' : 'file';
    void run('huddle_upload', { groupNo: current.huddleNo, path, name, msg }).catch(() => {});
  };

  const saveFile = async (file: FileItem) => {
    const current = roomRef.current;
    if (!current) return;
    const folder = await dialog.open({ title: '保存到文件夹', directory: true }).catch(() => null);
    if (typeof folder !== 'string') return;
    void run('huddle_download', { ...file, groupNo: current.huddleNo, dest: folder }).catch(() => {});
  };

  const takeOver = (file: FileItem) => {
    const current = roomRef.current;
    if (!current) return;
    takeovers.current.set(file.fileId, nickRef.current);
    void run('huddle_download', { ...file, groupNo: current.huddleNo, dest: ':cache' }).catch(() => {});
  };

  const copyLink = async () => {
    const current = roomRef.current;
    if (!current) return;
    try {
      const password = await run('huddle_password', { groupNo: current.huddleNo });
      await invoke('clipboard_write', { text: shareText(current.huddleNo, String(password)) });
      setStatus('链接已复制');
    } catch {
      // shown by run()
    }
  };

  const toggleRelay = async () => {
    const current = roomRef.current;
    if (!current) return;
    try {
      if (relayOn) {
        await run('huddle_relay_stop', { groupNo: current.huddleNo });
        setRelayOn(false);
      } else {
        await run('huddle_relay_start', { groupNo: current.huddleNo, relayAddr });
        setRelayOn(true);
      }
    } catch {
      // shown by run()
    }
  };

  const offer = (member: RosterMember) => {
    const current = roomRef.current;
    if (!current) return;
    setConfirm({
      text: `把群转让给 ${member.nick}？`,
      onYes: () => {
        handover.current = startHandover(member.connId);
        void run('huddle_transfer_offer', { groupNo: current.huddleNo, targetConnId: member.connId }).catch(
          () => (handover.current = null),
        );
      },
    });
  };

  const confirmBar = confirm && (
    <div class="huddle-confirm" id="huddle-confirm" role="alertdialog">
      <span>{confirm.text}</span>
      <button
        type="button"
        class="btn btn-primary"
        id="huddle-confirm-yes"
        onClick={() => {
          const c = confirm;
          setConfirm(null);
          c.onYes();
        }}
      >
        确定
      </button>
      <button type="button" class="btn" id="huddle-confirm-no" onClick={() => setConfirm(null)}>
        取消
      </button>
    </div>
  );
  const messages = <StatusLine id="huddle-status" class="huddle-status" status={status} />;

  if (room) {
    const isHost = room.isHost;
    return (
      <div class="settings-page huddle" id="huddle-room" data-group-no={room.huddleNo}>
        <div class="huddle-header">
          <button type="button" class="btn" id="huddle-back" title="返回群列表" onClick={leave}>
            ←
          </button>
          <span class="huddle-title" id="huddle-room-name">
            {room.name}
          </span>
          <span class="muted" id="huddle-room-no">
            {room.huddleNo}
          </span>
          {connecting && <span class="hint-text">连接中…</span>}
          <span class="huddle-spacer" />
          <button type="button" class="btn" id="huddle-sync" onClick={() => setStatus('画面同步：功能开发中')}>
            画面同步
          </button>
          {!isHost && (
            <button type="button" class="btn" id="huddle-quit" onClick={leave}>
              退出
            </button>
          )}
          <button type="button" class="btn" id="huddle-delete" onClick={askDelete}>
            {isHost ? '解散群…' : '退出群…'}
          </button>
        </div>
        {confirmBar}
        {messages}
        <div class="huddle-body">
          <aside class="huddle-side settings-group">
            <div class="settings-group-title">成员（{room.roster.length}）</div>
            <ul class="huddle-roster" id="huddle-roster">
              {room.roster.map((m) => (
                <li key={m.connId} data-conn-id={m.connId}>
                  <span class="huddle-nick">{m.nick}</span>
                  {m.isHost && <span class="muted">群主</span>}
                  {isHost && !m.isHost && (
                    <button type="button" class="btn btn-small" onClick={() => offer(m)}>
                      转让
                    </button>
                  )}
                </li>
              ))}
            </ul>
            {isHost && (
              <div class="huddle-owner" id="huddle-owner">
                <button type="button" class="btn" id="huddle-copy-link" onClick={() => void copyLink()}>
                  复制链接
                </button>
                <label class="setting">
                  <input
                    type="checkbox"
                    id="huddle-join-gate"
                    checked={room.joinGate}
                    onChange={(e) =>
                      void run('huddle_join_gate', {
                        groupNo: room.huddleNo,
                        open: (e.currentTarget as HTMLInputElement).checked,
                      }).catch(() => {})
                    }
                  />
                  允许新成员加入
                </label>
                <label class="setting-label" for="huddle-relay-addr">
                  公网出口（中继）
                </label>
                <input
                  id="huddle-relay-addr"
                  type="text"
                  placeholder="wss://"
                  value={relayAddr}
                  onInput={(e) => setRelayAddr((e.currentTarget as HTMLInputElement).value)}
                />
                <button type="button" class="btn" id="huddle-relay" onClick={() => void toggleRelay()}>
                  {relayOn ? '关闭公网出口' : '开启公网出口'}
                </button>
                <input
                  id="huddle-rename"
                  type="text"
                  placeholder="新群名"
                  value={renameTo}
                  onInput={(e) => setRenameTo((e.currentTarget as HTMLInputElement).value)}
                />
                <button
                  type="button"
                  class="btn"
                  onClick={() =>
                    void run('huddle_rename', { groupNo: room.huddleNo, name: renameTo }).then(
                      () => setRenameTo(''),
                      () => {},
                    )
                  }
                >
                  改名
                </button>
              </div>
            )}
          </aside>
          <section class="huddle-chat">
            <ul class="huddle-messages" id="huddle-messages">
              {room.log.events.map((e) => (
                <li key={e.seq} class={`huddle-msg huddle-msg-${e.kind}`} data-seq={e.seq}>
                  <span class="huddle-sender">{e.sender}</span>
                  <EventBody
                    event={e}
                    image={images[str(e.payload.fileId)]}
                    canTakeOver={!isHost}
                    onSave={saveFile}
                    onTakeOver={takeOver}
                  />
                </li>
              ))}
            </ul>
            <div class="huddle-compose">
              <textarea
                id="huddle-input"
                rows={2}
                value={draft}
                placeholder="输入消息，Enter 发送，可粘贴图片"
                onInput={(e) => setDraft((e.currentTarget as HTMLTextAreaElement).value)}
                onPaste={onPaste}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
                    e.preventDefault();
                    void send();
                  }
                }}
              />
              <div class="huddle-compose-actions">
                <button type="button" class="btn btn-primary" id="huddle-send" onClick={() => void send()}>
                  发送
                </button>
                <button type="button" class="btn" id="huddle-send-file" onClick={() => void sendFile()}>
                  文件…
                </button>
                {prefill?.url && (
                  <button
                    type="button"
                    class="btn"
                    id="huddle-share-page"
                    onClick={() =>
                      void run('huddle_card_send', {
                        groupNo: room.huddleNo,
                        url: prefill.url,
                        title: prefill.title ?? '',
                      }).catch(() => {})
                    }
                  >
                    分享当前页
                  </button>
                )}
              </div>
            </div>
          </section>
        </div>
      </div>
    );
  }

  return (
    <div class="settings-page huddle" id="huddle-start">
      <div class="settings-main">
        {confirmBar}
        {messages}
        <fieldset class="settings-group" data-group="rooms">
          <legend class="settings-group-title">我的群</legend>
          {rooms.length === 0 && <p class="muted">还没有群</p>}
          <ul class="huddle-rooms" id="huddle-rooms">
            {rooms.map((g) => (
              <li key={g.huddleNo} data-group-no={g.huddleNo}>
                <button type="button" class="btn huddle-room-open" disabled={g.corrupt} onClick={() => void openListed(g)}>
                  {g.name || g.huddleNo}
                </button>
                <span class="muted">{g.huddleNo}</span>
                <span class="muted">{g.isOwner ? '我创建的' : `群主 ${g.nick}`}</span>
                {g.corrupt && <span class="error-text">数据损坏</span>}
              </li>
            ))}
          </ul>
        </fieldset>
        <fieldset class="settings-group" data-group="create">
          <legend class="settings-group-title">建群</legend>
          <div class="huddle-form">
            <input id="huddle-create-name" type="text" placeholder="群名" value={create.name}
              onInput={(e) => setCreate({ ...create, name: (e.currentTarget as HTMLInputElement).value })} />
            <input id="huddle-create-nick" type="text" placeholder="我的昵称" value={create.nick}
              onInput={(e) => setCreate({ ...create, nick: (e.currentTarget as HTMLInputElement).value })} />
            <input id="huddle-create-password" type="text" inputMode="numeric" maxLength={4} placeholder="4 位数字口令"
              value={create.password}
              onInput={(e) => setCreate({ ...create, password: (e.currentTarget as HTMLInputElement).value })} />
            <button type="button" class="btn btn-primary" id="huddle-create" onClick={() => void submitCreate()}>
              建群
            </button>
          </div>
        </fieldset>
        <fieldset class="settings-group" data-group="join">
          <legend class="settings-group-title">{join ? `加入「${join.name || join.huddleNo}」` : '加入群'}</legend>
          <div class="huddle-form">
            {!join && (
              <>
                <input id="huddle-join-no" type="text" placeholder="群号（8 位数字）" value={joinFields.huddleNo}
                  onInput={(e) => setJoinFields({ ...joinFields, huddleNo: (e.currentTarget as HTMLInputElement).value })} />
                <input id="huddle-join-addr" type="text" placeholder="地址（可空：局域网查找）" value={joinFields.addr}
                  onInput={(e) => setJoinFields({ ...joinFields, addr: (e.currentTarget as HTMLInputElement).value })} />
              </>
            )}
            <input id="huddle-join-nick" type="text" placeholder="我的昵称" value={joinFields.nick}
              onInput={(e) => setJoinFields({ ...joinFields, nick: (e.currentTarget as HTMLInputElement).value })} />
            <input id="huddle-join-password" type="text" inputMode="numeric" maxLength={4} placeholder="口令"
              value={joinFields.password}
              onInput={(e) => setJoinFields({ ...joinFields, password: (e.currentTarget as HTMLInputElement).value })} />
            <button type="button" class="btn btn-primary" id="huddle-join" onClick={() => void submitJoin()}>
              加入
            </button>
            {join && (
              <button type="button" class="btn" onClick={() => setJoin(null)}>
                取消
              </button>
            )}
          </div>
        </fieldset>
      </div>
    </div>
  );
}

interface EventBodyProps {
  event: ChatEvent;
  image?: string;
  canTakeOver: boolean;
  onSave: (file: FileItem) => void;
  onTakeOver: (file: FileItem) => void;
}

function EventBody({ event, image, canTakeOver, onSave, onTakeOver }: EventBodyProps) {
  const p = event.payload;
  if (event.kind === 'card') {
    // The title and the address on lines of their own; a web address is a link that opens in a
    // browser window, any other stays text (it names something on the sender's machine).
    const href = openableUrl(p.url);
    const title = str(p.title);
    const address = str(p.url);
    return (
      <span class="huddle-card">
        {title && <span class="huddle-card-title">{title}</span>}
        {href ? (
          <a
            class="huddle-card-url"
            href={href}
            onClick={(e) => {
              e.preventDefault();
              void invoke('open_win', { url: href }).catch(() => {});
            }}
          >
            {address}
          </a>
        ) : (
          <span class="huddle-card-url muted">{address}</span>
        )}
      </span>
    );
  }
  if (event.kind === 'img' || event.kind === 'file') {
    const file = p as unknown as FileItem;
    return (
      <span class="huddle-file">
        {event.kind === 'img' && image ? <img class="huddle-img" src={image} alt={file.name} /> : <span>{eventLine(event)}</span>}
        <button type="button" class="btn btn-small" onClick={() => onSave(file)}>
          保存…
        </button>
        {canTakeOver && event.kind === 'file' && isHandoverPackage(str(p.name)) && (
          <button type="button" class="btn btn-small" onClick={() => onTakeOver(file)}>
            接管群
          </button>
        )}
      </span>
    );
  }
  return <span class="huddle-text">{eventLine(event)}</span>;
}

export default HuddleView;
