import { describe, expect, it } from 'vitest';
import { SENT_SHOWN_MS, TradeStatus } from '../src/lib/trade_status.svelte.js';

// Timers that run only when the test says so.
function manualTimers() {
  const armed = new Map();
  let next = 1;
  return {
    set: (f, ms) => {
      armed.set(next, { f, ms });
      return next++;
    },
    clear: (id) => armed.delete(id),
    fireAll() {
      const due = [...armed.values()];
      armed.clear();
      for (const t of due) {
        expect(t.ms).toBe(SENT_SHOWN_MS);
        t.f();
      }
    },
  };
}

// A command whose answer the test gives: ok() or fail(text).
function pending() {
  let ok, fail;
  const promise = new Promise((resolve, reject) => {
    ok = resolve;
    fail = reject;
  });
  return { promise, ok, fail };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const SEND = { pending: 'Sending...', sent: 'Sent' };

describe('trading status line', () => {
  // Each case: commands started in order (ticket sends or other trading actions), then their answers
  // in the given order; the line after each answer, and after every timer armed by then has run.
  it.each([
    [
      'a newer refusal is not replaced by an older, slower "Sent", nor cleared by its timer',
      [SEND, SEND],
      [[1, 'refused: Order refused'], [0, 'ok']],
      ['Error: Order refused', 'Error: Order refused'],
      'Error: Order refused',
    ],
    [
      'an older refusal arriving after a newer "Sent" is shown, and the newer timer leaves it',
      [SEND, SEND],
      [[1, 'ok'], [0, 'refused: Order refused']],
      ['Sent', 'Error: Order refused'],
      'Error: Order refused',
    ],
    [
      'an older "Sent" answering first does not stand for the newer send',
      [SEND, SEND],
      [[0, 'ok'], [1, 'ok']],
      ['Sending...', 'Sent'],
      '',
    ],
    [
      'one accepted send shows "Sent", then nothing',
      [SEND],
      [[0, 'ok']],
      ['Sent'],
      '',
    ],
    [
      'a refused hotkey order after a pending ticket send',
      [SEND, {}],
      [[1, 'refused: No position found for AAPL'], [0, 'ok']],
      ['Error: No position found for AAPL', 'Error: No position found for AAPL'],
      'Error: No position found for AAPL',
    ],
    [
      'an accepted hotkey order clears the line of the ticket before it',
      [SEND, {}],
      [[0, 'ok'], [1, 'ok']],
      ['', ''],
      '',
    ],
  ])('%s', async (_what, starts, answers, lines, finally_) => {
    const timers = manualTimers();
    const status = new TradeStatus(timers);
    const calls = starts.map((opts) => {
      const c = pending();
      status.track(() => c.promise, opts);
      return c;
    });
    const seen = [];
    for (const [i, how] of answers) {
      if (how === 'ok') calls[i].ok(null);
      else calls[i].fail(how.slice('refused: '.length));
      await settle();
      seen.push(status.text);
    }
    expect(seen).toEqual(lines);
    timers.fireAll();
    expect(status.text).toBe(finally_);
  });

  it('keeps a refusal until the next trading action begins', async () => {
    const status = new TradeStatus(manualTimers());
    await status.track(() => Promise.reject('Switch failed: account 4712 is locked'));
    expect(status.text).toBe('Error: Switch failed: account 4712 is locked');
    status.begin();
    expect(status.text).toBe('');
  });

  it('shows a command that throws before it is sent as refused', async () => {
    const status = new TradeStatus(manualTimers());
    const accepted = await status.track(() => {
      throw new Error('no bridge');
    });
    expect([accepted, status.text]).toEqual([false, 'Error: no bridge']);
  });
});
