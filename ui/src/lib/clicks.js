// Buttons that send a command. A clicked button keeps the keyboard focus, and the engine turns a
// later Enter or Space on it into one more click: the same command again. These buttons give the
// focus back to the page when they act, so the next key is a hotkey or nothing. (The toolbar's
// account select keeps the keyboard instead: keys typed into it never fire hotkeys, and it handles
// its keys itself so that none of them switches the account but Enter.)
export function releasingFocus(run) {
  return (e) => {
    e?.currentTarget?.blur?.();
    return run(e);
  };
}
