// Refusals of the back end arrive as plain error texts. Anything else that rejects (a script error,
// a missing bridge) is turned into its message, so the page never shows "Error: Error: ...".
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// The text the toolbar and the connect hotkey show for a refusal.
export function refusalStatus(e) {
  return 'Error: ' + errorText(e);
}
