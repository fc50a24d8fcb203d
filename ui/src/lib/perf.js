// Render timing of trading-state updates, for measurements in the real window. Off unless the page
// has globalThis.__tessivPerf set (a test sets it through WebDriver), so a long session keeps no
// performance entries. Each update gives one measure "state-update" from its arrival to the moment
// its DOM changes are in place, and one "state-update-frame" to just after the next frame.
import { tick } from 'svelte';

let count = 0;

export function measureStateUpdate(apply) {
  if (!globalThis.__tessivPerf || typeof performance === 'undefined') {
    apply();
    return;
  }
  const mark = `state-update:${++count}`;
  performance.mark(mark);
  apply();
  tick().then(() => {
    performance.measure('state-update', mark);
    requestAnimationFrame(() =>
      setTimeout(() => {
        performance.measure('state-update-frame', mark);
        performance.clearMarks(mark);
      }, 0),
    );
  });
}
