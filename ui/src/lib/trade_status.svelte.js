// The one line where the page answers for its trading commands (orders from the ticket and the
// hotkeys, closes, cancels, account switches): the order ticket's status line.
//   - Every refusal is shown there as "Error: " and the back end's text, whenever it arrives, and
//     stays until the next trading action begins: no refusal is left to the console.
//   - An accepted command shows its text (the ticket's "Sent") only while it is still the latest
//     action and no refusal is shown; its clearing timer clears only its own text.
// A newer action therefore never has its result replaced by an older, slower command's success.
import { errorText } from './errors.js';

export const SENT_SHOWN_MS = 2000;

export class TradeStatus {
  text = $state.raw('');
  #latest = 0;
  #refusalShown = false;
  #timer = null;
  #timers;

  constructor(timers = { set: (f, ms) => setTimeout(f, ms), clear: (t) => clearTimeout(t) }) {
    this.#timers = timers;
  }

  #stopTimer() {
    if (this.#timer !== null) this.#timers.clear(this.#timer);
    this.#timer = null;
  }

  // A new trading action: whatever the line showed for earlier ones goes. Answers the action's id.
  begin(pending = '') {
    this.#stopTimer();
    this.#refusalShown = false;
    this.text = pending;
    return ++this.#latest;
  }

  accepted(id, sent = null) {
    if (id !== this.#latest || this.#refusalShown) return;
    this.#stopTimer();
    this.text = sent ?? '';
    if (sent) {
      this.#timer = this.#timers.set(() => {
        this.#timer = null;
        if (id === this.#latest && !this.#refusalShown) this.text = '';
      }, SENT_SHOWN_MS);
    }
  }

  refused(e) {
    this.#stopTimer();
    this.#refusalShown = true;
    this.text = 'Error: ' + errorText(e);
  }

  // A trading action the page refuses itself, nothing sent: a new action showing its refusal at once.
  refuse(text) {
    this.begin();
    this.refused(text);
  }

  // Runs one trading command (`start` invokes it): begins an action showing `pending`, then shows
  // `sent` when it is accepted or the refusal. Answers whether it was accepted; never rejects.
  track(start, { pending = '', sent = null } = {}) {
    const id = this.begin(pending);
    let call;
    try {
      call = Promise.resolve(start());
    } catch (e) {
      call = Promise.reject(e);
    }
    return call.then(
      () => {
        this.accepted(id, sent);
        return true;
      },
      (e) => {
        this.refused(e);
        return false;
      },
    );
  }
}

export const tradeStatus = new TradeStatus();
