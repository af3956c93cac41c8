// A room in the huddle window: its header, the members (with the owner's controls) and the chat
// with its compose box. What the buttons do is the window's; these views only draw.
import type { ComponentChildren } from 'preact';
import { EventBody } from './EventBody';
import { textOf, type FileItem, type RosterMember } from './model';
import type { Room } from './room';

export interface OwnerActions {
  onOffer: (member: RosterMember) => void;
  onCopyLink: () => void;
  onJoinGate: (open: boolean) => void;
  onRelayAddr: (addr: string) => void;
  onToggleRelay: () => void;
  onRename: () => void;
  setRenameTo: (name: string) => void;
}

export interface ChatActions {
  setDraft: (text: string) => void;
  onSend: () => void;
  onPaste: (e: ClipboardEvent) => void;
  onSendFile: () => void;
  /** Shares the page the window was opened over; absent when it was opened over none. */
  onShare: (() => void) | null;
  onSave: (file: FileItem) => void;
  onTakeOver: (file: FileItem) => void;
}

interface Props {
  room: Room;
  connecting: boolean;
  /** The confirm bar and the status line, under the header. */
  notices: ComponentChildren;
  onLeave: () => void;
  onDelete: () => void;
  onSync: () => void;
  owner: OwnerActions & { relayOn: boolean; relayAddr: string; renameTo: string };
  chat: ChatActions & { draft: string; images: Record<string, string> };
}

export function RoomScreen({ room, connecting, notices, onLeave, onDelete, onSync, owner, chat }: Props) {
  const isHost = room.isHost;
  return (
    <div class="settings-page huddle" id="huddle-room" data-group-no={room.huddleNo}>
      <div class="huddle-header">
        <button type="button" class="btn" id="huddle-back" title="返回群列表" onClick={onLeave}>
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
        <button type="button" class="btn" id="huddle-sync" onClick={onSync}>
          画面同步
        </button>
        {!isHost && (
          <button type="button" class="btn" id="huddle-quit" onClick={onLeave}>
            退出
          </button>
        )}
        <button type="button" class="btn" id="huddle-delete" onClick={onDelete}>
          {isHost ? '解散群…' : '退出群…'}
        </button>
      </div>
      {notices}
      <div class="huddle-body">
        <aside class="huddle-side settings-group">
          <Roster room={room} onOffer={owner.onOffer} />
          {isHost && <OwnerControls room={room} {...owner} />}
        </aside>
        <Chat room={room} {...chat} />
      </div>
    </div>
  );
}

function Roster({ room, onOffer }: { room: Room; onOffer: (member: RosterMember) => void }) {
  return (
    <>
      <div class="settings-group-title">成员（{room.roster.length}）</div>
      <ul class="huddle-roster" id="huddle-roster">
        {room.roster.map((m) => (
          <li key={m.connId} data-conn-id={m.connId}>
            <span class="huddle-nick">{m.nick}</span>
            {m.isHost && <span class="muted">群主</span>}
            {room.isHost && !m.isHost && (
              <button type="button" class="btn btn-small" onClick={() => onOffer(m)}>
                转让
              </button>
            )}
          </li>
        ))}
      </ul>
    </>
  );
}

function OwnerControls({
  room,
  relayOn,
  relayAddr,
  renameTo,
  onCopyLink,
  onJoinGate,
  onRelayAddr,
  onToggleRelay,
  onRename,
  setRenameTo,
}: OwnerActions & { room: Room; relayOn: boolean; relayAddr: string; renameTo: string }) {
  return (
    <div class="huddle-owner" id="huddle-owner">
      <button type="button" class="btn" id="huddle-copy-link" onClick={onCopyLink}>
        复制链接
      </button>
      <label class="setting">
        <input
          type="checkbox"
          id="huddle-join-gate"
          checked={room.joinGate}
          onChange={(e) => onJoinGate((e.currentTarget as HTMLInputElement).checked)}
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
        onInput={(e) => onRelayAddr((e.currentTarget as HTMLInputElement).value)}
      />
      <button type="button" class="btn" id="huddle-relay" onClick={onToggleRelay}>
        {relayOn ? '关闭公网出口' : '开启公网出口'}
      </button>
      <input
        id="huddle-rename"
        type="text"
        placeholder="新群名"
        value={renameTo}
        onInput={(e) => setRenameTo((e.currentTarget as HTMLInputElement).value)}
      />
      <button type="button" class="btn" onClick={onRename}>
        改名
      </button>
    </div>
  );
}

function Chat({
  room,
  draft,
  images,
  setDraft,
  onSend,
  onPaste,
  onSendFile,
  onShare,
  onSave,
  onTakeOver,
}: ChatActions & { room: Room; draft: string; images: Record<string, string> }) {
  return (
    <section class="huddle-chat">
      <ul class="huddle-messages" id="huddle-messages">
        {room.log.events.map((e) => (
          <li key={e.seq} class={`huddle-msg huddle-msg-${e.kind}`} data-seq={e.seq}>
            <span class="huddle-sender">{e.sender}</span>
            <EventBody
              event={e}
              image={images[textOf(e.payload.fileId)]}
              canTakeOver={!room.isHost}
              onSave={onSave}
              onTakeOver={onTakeOver}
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
              onSend();
            }
          }}
        />
        <div class="huddle-compose-actions">
          <button type="button" class="btn btn-primary" id="huddle-send" onClick={onSend}>
            发送
          </button>
          <button type="button" class="btn" id="huddle-send-file" onClick={onSendFile}>
            文件…
          </button>
          {onShare && (
            <button type="button" class="btn" id="huddle-share-page" onClick={onShare}>
              分享当前页
            </button>
          )}
        </div>
      </div>
    </section>
  );
}
