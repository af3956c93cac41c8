// One line of a room's log: a card as its title and a link, a picture or file with its buttons,
// anything else as its text. Everything from the room is text; a picture only from the bytes the
// native side handed over.
import { invoke } from '../../bridge';
import { eventLine, isHandoverPackage, openableUrl, textOf, type ChatEvent, type FileItem } from './model';

export interface EventBodyProps {
  event: ChatEvent;
  image?: string;
  canTakeOver: boolean;
  onSave: (file: FileItem) => void;
  onTakeOver: (file: FileItem) => void;
}

export function EventBody({ event, image, canTakeOver, onSave, onTakeOver }: EventBodyProps) {
  const p = event.payload;
  if (event.kind === 'card') {
    // The title and the address on lines of their own; a web address is a link that opens in a
    // browser window, any other stays text (it names something on the sender's machine).
    const href = openableUrl(p.url);
    const title = textOf(p.title);
    const address = textOf(p.url);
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
        {canTakeOver && event.kind === 'file' && isHandoverPackage(textOf(p.name)) && (
          <button type="button" class="btn btn-small" onClick={() => onTakeOver(file)}>
            接管群
          </button>
        )}
      </span>
    );
  }
  return <span class="huddle-text">{eventLine(event)}</span>;
}

