import { afterEach, describe, expect, it } from 'vitest';
import { invoke, listen } from '../src/lib/bridge.js';
import { getVersion } from '../src/lib/api.js';

// A stand-in for the shell's bridge: answers from a table, records listeners.
function fakeShell(answers) {
  const calls = [];
  const listeners = [];
  globalThis.window = {
    __SHELL__: {
      invoke(command, args) {
        calls.push([command, args]);
        const a = answers[command];
        return a && 'error' in a ? Promise.reject(a.error) : Promise.resolve(a ? a.value : null);
      },
      listen(event, handler) {
        listeners.push([event, handler]);
        return Promise.resolve(() => {});
      },
    },
  };
  return { calls, listeners };
}

afterEach(() => {
  delete globalThis.window;
});

describe('bridge', () => {
  it('passes answers and error texts through unchanged', async () => {
    const { calls } = fakeShell({
      get_version: { value: '0.1.1154 (5815e764)' },
      save_config: { error: 'Failed to save config: disk full' },
    });
    await expect(getVersion()).resolves.toBe('0.1.1154 (5815e764)');
    await expect(invoke('save_config', { config: { a: 1 } })).rejects.toBe(
      'Failed to save config: disk full',
    );
    expect(calls).toEqual([
      ['get_version', {}],
      ['save_config', { config: { a: 1 } }],
    ]);
  });

  it('hands every payload to the listener', async () => {
    const { listeners } = fakeShell({});
    const seen = [];
    const stop = await listen('hotkeys-updated', (p) => seen.push(p));
    expect(typeof stop).toBe('function');
    listeners[0][1](null);
    listeners[0][1]({ x: '</script>\u2028' });
    expect(seen).toEqual([null, { x: '</script>\u2028' }]);
  });

  it('rejects with a text when the shell bridge is missing', async () => {
    await expect(invoke('get_version')).rejects.toMatch(/bridge is missing/);
    await expect(listen('x', () => {})).rejects.toMatch(/bridge is missing/);
  });
});
