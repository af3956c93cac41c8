// about:history/delete: clears the visits older than a chosen span, or all of them.
import { useState } from 'preact/hooks';
import { CLEAR_SPANS, historyApi, nowSeconds } from './model';
import './history.css';

export const HISTORY_CLEAR_URL = 'about:history/delete';
export const HISTORY_CLEAR_TITLE = '清除历史记录';

export function HistoryClearView() {
  const [span, setSpan] = useState(CLEAR_SPANS[0].value);
  const [result, setResult] = useState('');
  const [busy, setBusy] = useState(false);

  const clear = () => {
    const before = span === 'all' ? undefined : nowSeconds() - Number(span);
    setBusy(true);
    historyApi.clear(before).then(
      (n) => {
        setBusy(false);
        setResult(`已清除 ${n} 条记录`);
      },
      (error: string) => {
        setBusy(false);
        setResult(error);
      },
    );
  };

  return (
    <div class="history-clear">
      <h1 class="history-heading">{HISTORY_CLEAR_TITLE}</h1>
      <ul class="history-clear-spans">
        {CLEAR_SPANS.map((s) => (
          <li key={s.value}>
            <label>
              <input
                type="radio"
                name="history-clear-span"
                value={s.value}
                checked={span === s.value}
                onChange={() => setSpan(s.value)}
              />
              {s.label}
            </label>
          </li>
        ))}
      </ul>
      <button id="history-clear" type="button" class="btn btn-danger" disabled={busy} onClick={clear}>
        清除
      </button>
      <div id="history-clear-result" class="hint-text">
        {result}
      </div>
    </div>
  );
}

export default HistoryClearView;
