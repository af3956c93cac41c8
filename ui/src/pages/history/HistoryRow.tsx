// One visit as the history views show it: the page icon, the title and the address each on a
// line of their own, cut with an ellipsis, and the row's delete button. A script address is
// shown as text and never opened.
import type { ComponentChildren } from 'preact';
import { Icon } from '../../components/Icon';
import { isScriptUrl } from '../../urls';
import { displayTitle, historyApi, type HistoryEntry } from './model';

interface Props {
  entry: HistoryEntry;
  onDelete: () => void;
  /** Before the page icon: the visit's time in about:history. */
  lead?: ComponentChildren;
}

export function HistoryRow({ entry, onDelete, lead }: Props) {
  const text = (
    <>
      <span class="history-title">{displayTitle(entry)}</span>
      <span class="history-url">{entry.url}</span>
    </>
  );
  return (
    <li class="history-row" data-history-id={String(entry.id)}>
      {lead}
      <Icon name="globe" class="history-icon" />
      {isScriptUrl(entry.url) ? (
        <span class="history-open history-inert" data-tip={entry.url}>
          {text}
        </span>
      ) : (
        <button type="button" class="history-open" data-tip={entry.url} onClick={() => void historyApi.open(entry.url)}>
          {text}
        </button>
      )}
      <button type="button" class="history-delete icon-button" data-tip="删除" aria-label="删除" onClick={onDelete}>
        <Icon name="trash" />
      </button>
    </li>
  );
}
