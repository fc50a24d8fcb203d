// Texts from the broker and the feed reach the window as text, never as markup: no view inserts
// HTML, whatever the payload holds.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? sources(path) : /\.(svelte|js)$/.test(name) ? [path] : [];
  });
}

describe('the page source', () => {
  const files = sources(new URL('../src', import.meta.url).pathname);
  it.each(files)('%s inserts no markup', (file) => {
    const text = readFileSync(file, 'utf8');
    expect(text).not.toMatch(/\{@html|innerHTML|outerHTML|insertAdjacentHTML|document\.write|DOMParser|createContextualFragment/);
  });
});
