// One wrapper per back-end command the page uses. Each passes its argument object and returns the
// command's promise unchanged: the JSON answer, or the back end's error text. None of them catches,
// retries or logs: the caller decides. A value left undefined is left out of the JSON, which the
// back end reads as absent.
import { invoke } from './bridge.js';

export const connectBroker = () => invoke('connect_broker');
export const disconnectBroker = () => invoke('disconnect_broker');
export const switchAccount = (accountId) => invoke('switch_account', { accountId });
export const placeOrder = ({ symbol, side, orderType, quantity, price, tif }) =>
  invoke('place_order', { symbol, side, orderType, quantity, price, tif });
export const cancelOrder = (orderChainId) => invoke('cancel_order', { orderChainId });
export const closeSymbolPosition = ({ symbol, fraction, price }) =>
  invoke('close_symbol_position', { symbol, fraction, price });
export const searchSymbol = (query) => invoke('search_symbol', { query });
export const refresh = () => invoke('refresh');
export const connectL1 = (symbol) => invoke('connect_l1', { symbol });
export const connectSymbol = (symbol) => invoke('connect_symbol', { symbol });
export const getShortLocateDestinations = () => invoke('get_short_locate_destinations');
// The quantity goes out as a whole number, halves rounded upward.
export const requestShortLocate = ({ symbol, quantity, destination }) =>
  invoke('request_short_locate', { symbol, quantity: Math.round(quantity), destination });
export const acceptShortLocate = (locateId) => invoke('accept_short_locate', { locateId });
export const declineShortLocate = (locateId) => invoke('decline_short_locate', { locateId });
export const getConfig = () => invoke('get_config');
export const saveConfig = (config) => invoke('save_config', { config });
export const getL2Settings = () => invoke('get_l2_settings');
// The settings record itself is the argument object.
export const saveL2Settings = ({ remote, apiKey, protocol, quicUrl, tunnelQuicUrl, tunnelIbkrHost, brokerTunnel }) =>
  invoke('save_l2_settings', { remote, apiKey, protocol, quicUrl, tunnelQuicUrl, tunnelIbkrHost, brokerTunnel });
export const getHotkeys = () => invoke('get_hotkeys');
export const getVersion = () => invoke('get_version');
export const closeWindow = () => invoke('close_window');
export const getUiSettings = () => invoke('get_ui_settings');
export const getOrderSettings = () => invoke('get_order_settings');
export const saveOrderSettings = (settings) => invoke('save_order_settings', { settings });
export const saveHotkeys = (hotkeys) => invoke('save_hotkeys', { hotkeys });
