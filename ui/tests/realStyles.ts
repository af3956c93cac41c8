// The program's own stylesheets, put into the test document, for tests where layout is the
// behaviour (what is shown, what sits above what). The shared stylesheet always comes first; the
// others are named from ui/src ("pages/sqlite/sqlite.css"). Returns a function that takes them out.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

export function useRealStyles(...pageCss: string[]): () => void {
  const styles = ['styles/main.css', ...pageCss].map((name) => {
    const style = document.createElement('style');
    style.textContent = readFileSync(resolve(__dirname, '../src', name), 'utf8');
    document.head.appendChild(style);
    return style;
  });
  return () => styles.forEach((s) => s.remove());
}
