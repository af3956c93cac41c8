// The huddle window (app-huddle): the room list with the create and join forms, and a room with
// its members, messages, cards, pictures and files. The room's state is roomReducer's (room.ts);
// this view runs what the reducer hands back and the user's own steps. Everything that comes from
// a room is shown as text; pictures only through <img> from the bytes the native side hands over.
import { useEffect, useRef, useState } from 'preact/hooks';
import { dialog, invoke, listen, type CommandArgList, type CommandName, type CommandReply } from '../../bridge';
import { StatusLine, useStatus } from '../../components/StatusLine';
import {
  failureText,
  isGroupNo,
  isRoomPassword,
  joinAddress,
  ProbeThrottle,
  shareText,
  type FileItem,
  type GroupSummary,
  type ProbeHit,
  type RosterMember,
} from './model';
import { INITIAL_ROOM_STATE, roomReducer, type RoomAction, type RoomEffect, type RoomEvent } from './room';
import { RoomList, type CreateFields, type JoinFields, type JoinTarget } from './RoomList';
import { RoomScreen } from './RoomScreen';
import './huddle.css';

interface Prefill {
  url: string | null;
  title: string | null;
}

interface Confirm {
  text: string;
  onYes: () => void;
}

const MAX_INLINE_BYTES = 32 * 1024 * 1024;
const throttle = new ProbeThrottle();

function ConfirmBar({ confirm, close }: { confirm: Confirm; close: () => void }) {
  return (
    <div class="huddle-confirm" id="huddle-confirm" role="alertdialog">
      <span>{confirm.text}</span>
      <button
        type="button"
        class="btn btn-primary"
        id="huddle-confirm-yes"
        onClick={() => {
          close();
          confirm.onYes();
        }}
      >
        确定
      </button>
      <button type="button" class="btn" id="huddle-confirm-no" onClick={close}>
        取消
      </button>
    </div>
  );
}

export function HuddleView() {
  const [rooms, setRooms] = useState<GroupSummary[]>([]);
  const [prefill, setPrefill] = useState<Prefill | null>(null);
  // The room state lives in a ref as well, so that events arriving together each see the state
  // the one before left.
  const [state, setState] = useState(INITIAL_ROOM_STATE);
  const live = useRef(INITIAL_ROOM_STATE);
  // Notices and errors share one line that keeps its room above the room and clears itself.
  const [status, showStatus] = useStatus();
  const setStatus = (text: string) => showStatus(text ? { text } : null);
  const setError = (text: string) => {
    if (text) showStatus({ text, error: true });
  };
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [join, setJoin] = useState<JoinTarget | null>(null);
  const [create, setCreate] = useState<CreateFields>({ name: '', nick: '', password: '' });
  const [joinFields, setJoinFields] = useState<JoinFields>({ huddleNo: '', addr: '', nick: '', password: '' });
  const [draft, setDraft] = useState('');
  const [renameTo, setRenameTo] = useState('');

  const refresh = () =>
    invoke('huddle_list').then(
      (list) => setRooms(Array.isArray(list) ? list : []),
      (e: unknown) => setError(failureText(e)),
    );

  const dispatch = (action: RoomAction) => {
    const step = roomReducer(live.current, action);
    live.current = step.state;
    setState(step.state);
    for (const effect of step.effects) runEffect(effect);
  };

  const fetchImage = async (no: string, file: FileItem, fetchIfMissing: boolean) => {
    try {
      const data = await invoke('huddle_file_data', { groupNo: no, fileId: file.fileId, name: file.name });
      if (data) {
        dispatch({ type: 'image', fileId: file.fileId, src: `data:${data.mime};base64,${data.dataBase64}` });
      } else if (fetchIfMissing && file.size <= MAX_INLINE_BYTES) {
        await invoke('huddle_download', { ...file, groupNo: no, dest: ':cache' });
      }
    } catch {
      // A picture that cannot be shown stays a file entry.
    }
  };

  const runEffect = (effect: RoomEffect) => {
    switch (effect.kind) {
      case 'status':
        setStatus(effect.text);
        return;
      case 'error':
        setError(effect.text);
        return;
      case 'refresh':
        void refresh();
        return;
      case 'fetch-image':
        void fetchImage(effect.groupNo, effect.file, effect.fetchIfMissing);
        return;
      case 'ask-transfer':
        setConfirm({
          text: `${effect.fromNick} 想把群转让给你，是否接受？`,
          onYes: () => void invoke('huddle_transfer_reply', { groupNo: effect.groupNo, accept: true }),
        });
        return;
      case 'pack':
        invoke('huddle_transfer_pack', { groupNo: effect.groupNo }).then(
          (name) => setStatus(`正在发送群数据包：${name}`),
          (e: unknown) => {
            dispatch({ type: 'handover-dropped' });
            setError(failureText(e));
          },
        );
        return;
      case 'delete-handed-over':
        invoke('huddle_delete', { groupNo: effect.groupNo }).then(
          () => dispatch({ type: 'back', message: '群已转让' }),
          (e: unknown) => setError(failureText(e)),
        );
        return;
      case 'take-over': {
        const { groupNo, fileId, nick } = effect;
        void (async () => {
          await invoke('huddle_leave', { groupNo }).catch(() => {});
          try {
            dispatch({ type: 'connecting', huddleNo: groupNo });
            await invoke('huddle_transfer_apply', { groupNo, fileId, nick });
          } catch (e) {
            dispatch({ type: 'back', message: failureText(e) });
          }
        })();
        return;
      }
    }
  };

  useEffect(() => {
    const stop = listen<RoomEvent>('huddle://event', (p) => {
      if (p && typeof p === 'object') dispatch({ type: 'event', event: p, nowSecs: Math.floor(Date.now() / 1000) });
    });
    invoke('huddle_take_prefill').then(setPrefill, () => {});
    void refresh();
    return stop;
  }, []);

  const enter = (no: string, name: string, isHost: boolean, nick: string) => {
    setStatus('');
    dispatch({ type: 'enter', huddleNo: no, name, isHost, nick });
  };

  /** Calls a command of the room; a failure shows on the status line and is thrown on. */
  const run = async <K extends CommandName>(command: K, ...args: CommandArgList<K>): Promise<CommandReply[K]> => {
    try {
      return await invoke(command, ...args);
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
      dispatch({ type: 'enter-failed' });
    }
  };

  const probe = async (no: string): Promise<ProbeHit | null> => {
    try {
      const hit = await invoke('huddle_probe', { groupNo: no });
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
        dispatch({ type: 'enter-failed' });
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
      dispatch({ type: 'enter-failed' });
    }
  };

  // The steps below act on the room shown when the user took them.
  const currentNo = () => live.current.room?.huddleNo ?? null;

  const leave = () => {
    const no = currentNo();
    if (no) void invoke('huddle_leave', { groupNo: no }).catch(() => {});
    dispatch({ type: 'back' });
  };

  const askDelete = () => {
    const no = currentNo();
    if (no === null) return;
    setConfirm({
      text: '解散并删除该群？聊天记录与文件将一并删除，不可恢复。',
      onYes: () => void run('huddle_delete', { groupNo: no }).then(() => dispatch({ type: 'back' }), () => {}),
    });
  };

  const send = async () => {
    const no = currentNo();
    if (no === null || !draft.trim()) return;
    try {
      await run('huddle_chat_send', { groupNo: no, text: draft });
      setDraft('');
    } catch {
      // the text stays in the box
    }
  };

  const onPaste = (e: ClipboardEvent) => {
    const no = currentNo();
    const item = [...(e.clipboardData?.items ?? [])].find((i) => i.type.startsWith('image/'));
    const file = item?.getAsFile();
    if (no === null || !file) return;
    e.preventDefault();
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? '');
      const b64 = url.slice(url.indexOf(',') + 1);
      const ext = file.type.split('/')[1] || 'png';
      void run('huddle_img_send', { groupNo: no, dataBase64: b64, name: `paste.${ext}` }).catch(() => {});
    };
    reader.readAsDataURL(file);
  };

  const sendFile = async () => {
    const no = currentNo();
    if (no === null) return;
    const picked = await dialog.open({ title: '选择要发送的文件' }).catch(() => null);
    const path = typeof picked === 'string' ? picked : null;
    if (!path) return;
    const name = path.split(/[\\/]/).pop() ?? path;
    const msg = /\.(png|jpe?g|gif|webp|svg)$/i.test(name) ? 'img' : 'file';
    void run('huddle_upload', { groupNo: no, path, name, msg }).catch(() => {});
  };

  const saveFile = async (file: FileItem) => {
    const no = currentNo();
    if (no === null) return;
    const folder = await dialog.open({ title: '保存到文件夹', directory: true }).catch(() => null);
    if (typeof folder !== 'string') return;
    void run('huddle_download', { ...file, groupNo: no, dest: folder }).catch(() => {});
  };

  const takeOver = (file: FileItem) => {
    const no = currentNo();
    if (no === null) return;
    dispatch({ type: 'take-over', fileId: file.fileId });
    void run('huddle_download', { ...file, groupNo: no, dest: ':cache' }).catch(() => {});
  };

  const copyLink = async () => {
    const no = currentNo();
    if (no === null) return;
    try {
      const password = await run('huddle_password', { groupNo: no });
      await invoke('clipboard_write', { text: shareText(no, String(password)) });
      setStatus('链接已复制');
    } catch {
      // shown by run()
    }
  };

  const toggleRelay = async () => {
    const no = currentNo();
    if (no === null) return;
    try {
      if (live.current.relayOn) {
        await run('huddle_relay_stop', { groupNo: no });
        dispatch({ type: 'relay', on: false });
      } else {
        await run('huddle_relay_start', { groupNo: no, relayAddr: live.current.relayAddr });
        dispatch({ type: 'relay', on: true });
      }
    } catch {
      // shown by run()
    }
  };

  const offer = (member: RosterMember) => {
    const no = currentNo();
    if (no === null) return;
    setConfirm({
      text: `把群转让给 ${member.nick}？`,
      onYes: () => {
        dispatch({ type: 'offer', targetConnId: member.connId });
        void run('huddle_transfer_offer', { groupNo: no, targetConnId: member.connId }).catch(() =>
          dispatch({ type: 'handover-dropped' }),
        );
      },
    });
  };

  const notices = (
    <>
      {confirm && <ConfirmBar confirm={confirm} close={() => setConfirm(null)} />}
      <StatusLine id="huddle-status" class="huddle-status" status={status} />
    </>
  );

  const { room } = state;
  if (room) {
    const shared = prefill?.url ? { url: prefill.url, title: prefill.title ?? '' } : null;
    return (
      <RoomScreen
        room={room}
        connecting={state.connecting !== ''}
        notices={notices}
        onLeave={leave}
        onDelete={askDelete}
        onSync={() => setStatus('画面同步：功能开发中')}
        owner={{
          relayOn: state.relayOn,
          relayAddr: state.relayAddr,
          renameTo,
          setRenameTo,
          onOffer: offer,
          onCopyLink: () => void copyLink(),
          onJoinGate: (open) => void run('huddle_join_gate', { groupNo: room.huddleNo, open }).catch(() => {}),
          onRelayAddr: (addr) => dispatch({ type: 'relay-addr', addr }),
          onToggleRelay: () => void toggleRelay(),
          onRename: () =>
            void run('huddle_rename', { groupNo: room.huddleNo, name: renameTo }).then(
              () => setRenameTo(''),
              () => {},
            ),
        }}
        chat={{
          draft,
          images: state.images,
          setDraft,
          onSend: () => void send(),
          onPaste,
          onSendFile: () => void sendFile(),
          onShare: shared
            ? () => void run('huddle_card_send', { groupNo: room.huddleNo, ...shared }).catch(() => {})
            : null,
          onSave: (file) => void saveFile(file),
          onTakeOver: takeOver,
        }}
      />
    );
  }

  return (
    <RoomList
      rooms={rooms}
      notices={notices}
      create={create}
      setCreate={setCreate}
      join={join}
      joinFields={joinFields}
      setJoinFields={setJoinFields}
      onOpen={(g) => void openListed(g)}
      onCreate={() => void submitCreate()}
      onJoin={() => void submitJoin()}
      onCancelJoin={() => setJoin(null)}
    />
  );
}

export default HuddleView;
