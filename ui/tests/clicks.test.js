import { describe, expect, it } from 'vitest';
import { releasingFocus } from '../src/lib/clicks.js';

// A control as the engine hands it to a handler: it records whether it held the focus when the
// command ran.
function control(tag) {
  const seen = [];
  const el = {
    tagName: tag,
    focused: true,
    blur() {
      this.focused = false;
    },
  };
  return { el, seen };
}

describe('a command control', () => {
  it.each([
    ['a clicked button', 'BUTTON', 'click'],
    ['a chosen select', 'SELECT', 'change'],
  ])('%s gives the focus back before its command runs, once per event', (_what, tag, type) => {
    const { el, seen } = control(tag);
    const handler = releasingFocus((e) => seen.push([e.type, el.focused]));
    handler({ type, currentTarget: el });
    expect(seen).toEqual([[type, false]]);
    expect(el.focused).toBe(false);
  });
});
