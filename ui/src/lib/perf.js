// Render timing of the back end's events, for measurements in the real window. Off unless the page
// has globalThis.__tessivPerf set (a test sets it through WebDriver), so a long session keeps no
// performance entries. Each measured event gives one measure named after the event from its arrival
// to the moment its DOM changes are in place, and one named after the event followed by "-frame" to
// just after the next frame.
import { tick } from 'svelte';

let count = 0;

export function measureUpdate(name, apply) {
  if (!globalThis.__tessivPerf || typeof performance === 'undefined') {
    apply();
    return;
  }
  const mark = `${name}:${++count}`;
  performance.mark(mark);
  apply();
  tick().then(() => {
    performance.measure(name, mark);
    const frame = () => {
      performance.measure(`${name}-frame`, mark);
      performance.clearMarks(mark);
    };
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(frame, 0));
    else frame();
  });
}
