// Controls that send a command. A clicked button keeps the keyboard focus, and the engine turns a
// later Enter or Space on it into one more click: the same command again; a chosen select keeps it
// too, and later arrow or letter keys choose again. These controls give the focus back to the page
// when they act, so the next key is a hotkey or nothing.
export function releasingFocus(run) {
  return (e) => {
    e?.currentTarget?.blur?.();
    return run(e);
  };
}
