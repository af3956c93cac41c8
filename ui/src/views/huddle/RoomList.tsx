// The huddle window's start page: the rooms this machine knows, the create form and the join form
// (for a typed room, or for one picked from the list and found on the network).
import type { ComponentChildren } from 'preact';
import type { GroupSummary } from './model';

export interface CreateFields {
  name: string;
  nick: string;
  password: string;
}

export interface JoinFields {
  huddleNo: string;
  addr: string;
  nick: string;
  password: string;
}

/** A listed room found on the network, to be joined with a nick and the password. */
export interface JoinTarget {
  huddleNo: string;
  addr: string;
  name: string;
}

interface Props {
  rooms: GroupSummary[];
  /** The confirm bar and the status line, above the forms. */
  notices: ComponentChildren;
  create: CreateFields;
  setCreate: (fields: CreateFields) => void;
  join: JoinTarget | null;
  joinFields: JoinFields;
  setJoinFields: (fields: JoinFields) => void;
  onOpen: (room: GroupSummary) => void;
  onCreate: () => void;
  onJoin: () => void;
  onCancelJoin: () => void;
}

export function RoomList({
  rooms,
  notices,
  create,
  setCreate,
  join,
  joinFields,
  setJoinFields,
  onOpen,
  onCreate,
  onJoin,
  onCancelJoin,
}: Props) {
  return (
    <div class="settings-page huddle" id="huddle-start">
      <div class="settings-main">
        {notices}
        <fieldset class="settings-group" data-group="rooms">
          <legend class="settings-group-title">我的群</legend>
          {rooms.length === 0 && <p class="muted">还没有群</p>}
          <ul class="huddle-rooms" id="huddle-rooms">
            {rooms.map((g) => (
              <li key={g.huddleNo} data-group-no={g.huddleNo}>
                <button type="button" class="btn huddle-room-open" disabled={g.corrupt} onClick={() => onOpen(g)}>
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
            <button type="button" class="btn btn-primary" id="huddle-create" onClick={onCreate}>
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
            <button type="button" class="btn btn-primary" id="huddle-join" onClick={onJoin}>
              加入
            </button>
            {join && (
              <button type="button" class="btn" onClick={onCancelJoin}>
                取消
              </button>
            )}
          </div>
        </fieldset>
      </div>
    </div>
  );
}
