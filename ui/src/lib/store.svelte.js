// The page store: the one shared reactive state of the page. The back end's events fill it and every
// view reads it. A property is always replaced whole (never changed in place), so every reader sees
// each change; large values are held raw (no deep proxies) for the same reason.
import { listen as shellListen } from './bridge.js';
import * as reduce from './reducers.js';
import { measureUpdate } from './perf.js';
import { rememberSymbol } from './storage.js';

export class PageStore {
  brokerConnected = $state.raw(false);
  brokerAccount = $state.raw(null);
  brokerStatus = $state.raw('Disconnected');
  tradingState = $state.raw(null);
  l2Connected = $state.raw(false);
  l2Symbol = $state.raw(null);
  l2Protocol = $state.raw(null);
  l2Status = $state.raw('Disconnected');
  depthData = $state.raw(null);
  // The symbol of the connected level-2 feed whose depth updates are taken, or null.
  depthFeed = $state.raw(null);
  trades = $state.raw([]);
  companyInfo = $state.raw(null);
  dataLevel = $state.raw(null);
  depthStatus = $state.raw(null);
  luldData = $state.raw(null);
  borrowStatus = $state.raw(null);
  shortLocateDestinations = $state.raw([]);
  shortLocateRequests = $state.raw([]);
  configModalOpen = $state.raw(false);
  version = $state.raw('');
  brokerType = $state.raw(null);
  // The order log's trouble while it is not writing (shown in the status bar), else null.
  orderLogWarning = $state.raw(null);

  apply(patch) {
    Object.assign(this, patch);
  }

  // The handlers of the eleven events, in the order they are subscribed.
  handlers() {
    return [
      ['connection-status', (p) => this.apply(reduce.connectionStatus(p))],
      ['state-update', (p) => measureUpdate('state-update', () => this.apply(reduce.stateUpdate(p, this.l2Symbol)))],
      [
        'l2-connection-status',
        (p) => {
          this.apply(reduce.l2ConnectionStatus(p, this.l2Status));
          const symbol = reduce.symbolToRemember(p);
          if (symbol) rememberSymbol(symbol);
        },
      ],
      [
        'depth-update',
        (p) =>
          measureUpdate('depth-update', () => {
            const patch = reduce.depthUpdate(this.depthFeed, p);
            if (patch) this.apply(patch);
          }),
      ],
      ['trade-update', (p) => measureUpdate('trade-update', () => this.apply(reduce.tradeUpdate(this.trades, p)))],
      ['company-info', (p) => this.apply({ companyInfo: p })],
      ['depth-status', (p) => this.apply({ depthStatus: p })],
      ['luld-update', (p) => this.apply(reduce.luldUpdate(p))],
      ['short-locate-update', (p) => this.apply(reduce.shortLocateUpdate(this.shortLocateRequests, p))],
      ['short-locate-destinations', (p) => this.apply(reduce.shortLocateDestinations(p))],
      ['order-log-status', (p) => this.apply(reduce.orderLogStatus(p))],
    ];
  }

  // Subscribes to the eleven events without waiting for the subscriptions; a failed one is not reported
  // (that event is then never heard).
  initListeners(listen = shellListen) {
    for (const [event, handler] of this.handlers()) {
      try {
        Promise.resolve(listen(event, handler)).catch(() => {});
      } catch {
        // not reported either
      }
    }
  }
}

export const store = new PageStore();
