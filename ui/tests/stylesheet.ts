/// <reference types="node" />
// The program's own stylesheets in the test document, for tests where what is drawn (a page
// hidden or shown) is the behaviour: the cascade then decides as it does in the engine. They are
// read from their files, since the test run hands style imports to modules as empty texts.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

// The suite runs from the front end's folder (where its configuration is).
const read = (name: string) => readFileSync(join(process.cwd(), 'src', 'styles', name), 'utf8');

/** Puts the stylesheets into the document; the returned function takes them out again. */
export function loadStylesheets(): () => void {
  const style = document.createElement('style');
  style.textContent = `${read('main.css')}\n${read('chrome.css')}`;
  document.head.append(style);
  return () => style.remove();
}
