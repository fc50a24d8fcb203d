// Pane sizes of the page frame, in pixels, and how a split-handle drag changes them.
export const SIZES = Object.freeze({
  rightPanelWidth: { initial: 380, min: 280, max: 800, sign: -1 }, // dragging right narrows it
  positionsHeight: { initial: 160, min: 60, max: 500, sign: 1 }, // dragging down enlarges it
  timeSalesHeight: { initial: 400, min: 100, max: 800, sign: -1 }, // dragging down shrinks it
});

// The size after a drag of `offset` pixels that began at `start`. Counted from the drag's start, so
// a size held at a limit follows the pointer again as soon as the pointer comes back into range.
export function resized(name, start, offset) {
  const s = SIZES[name];
  return Math.min(s.max, Math.max(s.min, start + s.sign * offset));
}
