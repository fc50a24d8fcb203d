// Decoder of the messages TWS sends, for a server at kServerVersion.

#include "field_reader.hpp"
#include "platform/tws/codec.hpp"

namespace platform::tws::wire {

namespace {

using detail::FieldReader;

std::vector<std::string> split_nonempty(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) at = s.size();
    if (at > start) out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

// conId, symbol, secType, expiry, strike, right, multiplier, exchange, currency, local symbol,
// trading class: the contract of order, position and execution messages.
void read_contract(FieldReader& r, ContractRef& c) {
  c.contract_id = r.int32();
  c.symbol = r.text();
  c.security_type = r.text();
  c.expiry = r.text();
  c.strike = r.number();
  c.right = r.text();
  c.multiplier = r.text();
  c.exchange = r.text();
  c.currency = r.text();
  c.local_symbol = r.text();
  c.trading_class = r.text();
}

Notice read_error(FieldReader& r) {
  Notice n;
  r.skip();  // version
  n.id = r.int32();
  n.code = r.int32();
  n.message = r.text();
  if (!r.at_end()) n.advanced_reject_json = r.text();
  return n;
}

OrderStatusRecord read_order_status(FieldReader& r) {
  OrderStatusRecord s;
  s.order_id = r.int32();
  s.status = r.text();
  s.filled = r.number();
  s.remaining = r.number();
  s.average_fill_price = r.number();
  s.perm_id = r.int64();
  s.parent_id = r.int32();
  s.last_fill_price = r.number();
  s.client_id = r.int32();
  s.why_held = r.text();
  s.market_cap_price = r.number();
  return s;
}

// Order conditions: a type, then fields that depend on it. Nothing of them is kept.
void skip_condition(FieldReader& r) {
  switch (r.int32()) {
    case 1:
      r.skip(6);
      break;  // price: conjunction, is more, price, conId, exchange, trigger method
    case 3:
      r.skip(3);
      break;  // time: conjunction, is more, time
    case 4:
      r.skip(3);
      break;  // margin: conjunction, is more, percent
    case 5:
      r.skip(4);
      break;  // execution: conjunction, sec type, exchange, symbol
    case 6:
      r.skip(5);
      break;  // volume: conjunction, is more, volume, conId, exchange
    case 7:
      r.skip(5);
      break;  // percent change: conjunction, is more, change, conId, exchange
    default:
      r.fail("an order condition of unknown type");
      break;
  }
}

OpenOrderRecord read_open_order(FieldReader& r) {
  OpenOrderRecord o;
  o.order_id = r.int32();
  read_contract(r, o.contract);
  o.action = r.text();
  o.total_quantity = r.number();
  o.order_type = r.text();
  o.limit_price = r.optional_number();
  o.aux_price = r.optional_number();
  o.time_in_force = r.text();
  o.oca_group = r.text();
  o.account = r.text();
  o.open_close = r.text();
  o.origin = r.int32();
  o.order_ref = r.text();
  o.client_id = r.int32();
  o.perm_id = r.int64();
  o.outside_regular_hours = r.boolean();
  o.hidden = r.boolean();
  r.skip();  // discretionary amount
  o.good_after_time = r.text();
  r.skip();   // shares allocation (no longer used)
  r.skip(4);  // FA group, method, percentage, profile
  r.skip();   // model code
  o.good_till_date = r.text();
  r.skip(3);  // rule 80A, percent offset, settling firm
  r.skip(3);  // short sale slot, designated location, exempt code
  r.skip();   // auction strategy
  r.skip(3);  // starting price, stock reference price, delta
  r.skip(2);  // stock range lower and upper
  r.skip();   // display size
  r.skip(5);  // block order, sweep to fill, all or none, min quantity, OCA type
  r.skip(3);  // e-trade only, firm quote only, NBBO price cap
  o.parent_id = r.int32();
  r.skip();                                // trigger method
  r.skip(2);                               // volatility, volatility type
  bool delta_neutral = !r.view().empty();  // delta-neutral order type
  r.skip();                                // delta-neutral aux price
  if (delta_neutral) r.skip(8);            // its contract id, settling firm, clearing, open/close, short sale fields
  r.skip(2);                               // continuous update, reference price type
  r.skip(2);                               // trail stop price, trailing percent
  r.skip(2);                               // basis points, basis points type
  r.skip();                                // combo legs description
  auto legs = r.count(8);
  r.skip(legs * 8);  // conId, ratio, action, exchange, open/close, short sale slot, location, exempt code
  auto leg_prices = r.count(1);
  r.skip(leg_prices);
  auto routing = r.count(2);
  r.skip(routing * 2);
  r.skip(2);  // scale initial and subsequent level sizes
  auto increment = r.optional_number();
  if (increment && *increment > 0.0) r.skip(7);  // scale price adjustment, profit offset, auto reset, ...
  if (!r.view().empty()) r.skip();               // hedge type, then its parameter
  r.skip();                                      // opt out of smart routing
  r.skip(2);                                     // clearing account, clearing intent
  r.skip();                                      // not held
  if (r.boolean()) r.skip(3);                    // delta-neutral contract: conId, delta, price
  o.algo_strategy = r.text();
  if (!o.algo_strategy.empty()) {
    auto params = r.count(2);
    r.skip(params * 2);
  }
  r.skip();  // solicited
  o.what_if = r.boolean();
  o.status = r.text();
  r.skip(9);  // margins before, change and after (initial, maintenance, equity with loan)
  o.commission = r.optional_number();
  o.min_commission = r.optional_number();
  o.max_commission = r.optional_number();
  o.commission_currency = r.text();
  o.warning_text = r.text();
  r.skip(2);  // randomize size, randomize price
  if (o.order_type == "PEG BENCH") r.skip(5);
  auto conditions = r.count(4);
  for (std::size_t i = 0; i < conditions && r.ok(); ++i) skip_condition(r);
  if (conditions > 0) r.skip(2);  // conditions ignore RTH, conditions cancel order
  r.skip(8);  // adjusted order type, trigger, trail stop, limit offset, adjusted stop/limit/trailing, unit
  r.skip(3);  // soft dollar tier name, value, display name
  r.skip();   // cash quantity
  r.skip(4);  // don't use auto price for hedge, OMS container, discretionary up to limit, price mgmt algo
  r.skip(3);  // duration, post to ATS, auto cancel parent
  r.skip(5);  // min trade qty, min compete size, compete offset, mid offsets at whole and half
  return o;
}

ExecutionRecord read_execution(FieldReader& r) {
  ExecutionRecord e;
  e.request_id = r.int32();
  e.order_id = r.int32();
  read_contract(r, e.contract);
  e.execution_id = r.text();
  e.time = r.text();
  e.account = r.text();
  e.exchange = r.text();
  e.side = r.text();
  e.shares = r.number();
  e.price = r.number();
  e.perm_id = r.int64();
  e.client_id = r.int32();
  e.liquidation = r.int32();
  e.cumulative_quantity = r.number();
  e.average_price = r.number();
  e.order_ref = r.text();
  e.ev_rule = r.text();
  e.ev_multiplier = r.optional_number();
  e.model_code = r.text();
  e.last_liquidity = r.int32();
  return e;
}

ContractInfo read_contract_info(FieldReader& r) {
  ContractInfo d;
  d.request_id = r.int32();
  d.contract.symbol = r.text();
  d.contract.security_type = r.text();
  d.contract.expiry = r.text();
  d.contract.strike = r.number();
  d.contract.right = r.text();
  d.contract.exchange = r.text();
  d.contract.currency = r.text();
  d.contract.local_symbol = r.text();
  d.market_name = r.text();
  d.contract.trading_class = r.text();
  d.contract.contract_id = r.int32();
  d.min_tick = r.number();
  d.contract.multiplier = r.text();
  d.order_types = r.text();
  d.valid_exchanges = r.text();
  d.price_magnifier = r.int32();
  d.underlying_contract_id = r.int32();
  d.long_name = r.text();
  d.primary_exchange = r.text();
  d.contract_month = r.text();
  d.industry = r.text();
  d.category = r.text();
  d.subcategory = r.text();
  d.time_zone_id = r.text();
  d.trading_hours = split_nonempty(r.view(), ';');
  d.liquid_hours = split_nonempty(r.view(), ';');
  d.ev_rule = r.text();
  d.ev_multiplier = r.optional_number();
  auto ids = r.count(2);
  for (std::size_t i = 0; i < ids && r.ok(); ++i) {
    auto tag = r.text();
    auto value = r.text();
    d.security_ids.emplace_back(std::move(tag), std::move(value));
  }
  d.aggregation_group = r.int32();
  d.underlying_symbol = r.text();
  d.underlying_security_type = r.text();
  d.market_rule_ids = r.text();
  d.real_expiration_date = r.text();
  d.stock_type = r.text();
  d.min_size = r.optional_number();
  d.size_increment = r.optional_number();
  d.suggested_size_increment = r.optional_number();
  return d;
}

PositionRecord read_position(FieldReader& r) {
  PositionRecord p;
  auto version = r.int32();
  p.account = r.text();
  p.contract.contract_id = r.int32();
  p.contract.symbol = r.text();
  p.contract.security_type = r.text();
  p.contract.expiry = r.text();
  p.contract.strike = r.number();
  p.contract.right = r.text();
  p.contract.multiplier = r.text();
  p.contract.exchange = r.text();
  p.contract.currency = r.text();
  p.contract.local_symbol = r.text();
  if (version >= 2) p.contract.trading_class = r.text();
  p.position = r.number();
  if (version >= 3) p.average_cost = r.number();
  return p;
}

SymbolMatches read_symbol_samples(FieldReader& r) {
  SymbolMatches s;
  s.request_id = r.int32();
  auto n = r.count(8);
  s.matches.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    SymbolMatch m;
    m.contract_id = r.int32();
    m.symbol = r.text();
    m.security_type = r.text();
    m.primary_exchange = r.text();
    m.currency = r.text();
    auto types = r.count(1);
    for (std::size_t k = 0; k < types && r.ok(); ++k) m.derivative_security_types.push_back(r.text());
    m.description = r.text();
    m.issuer_id = r.text();
    s.matches.push_back(std::move(m));
  }
  return s;
}

std::optional<Message> read_tick_by_tick(FieldReader& r) {
  auto request_id = r.int32();
  auto type = r.int32();
  auto time = r.int64();
  if (type == 1 || type == 2) {
    TradeTick t;
    t.request_id = request_id;
    t.kind = type == 1 ? "Last" : "AllLast";
    t.time = time;
    t.price = r.number();
    t.size = r.number();
    auto mask = r.int32();
    t.past_limit = (mask & 1) != 0;
    t.unreported = (mask & 2) != 0;
    t.exchange = r.text();
    t.special_conditions = r.text();
    return Message(std::move(t));
  }
  QuoteTick q;
  q.request_id = request_id;
  q.time = time;
  if (type == 3) {
    q.kind = "BidAsk";
    q.bid_price = r.number();
    q.ask_price = r.number();
    q.bid_size = r.number();
    q.ask_size = r.number();
    r.skip();  // attribute mask
  } else if (type == 4) {
    q.kind = "MidPoint";
    q.mid_point = r.number();
  } else {
    return std::nullopt;  // a kind we do not know: nothing to deliver
  }
  return Message(std::move(q));
}

}  // namespace

tl::expected<ServerHello, Error> decode_server_hello(std::string_view payload) {
  FieldReader r(payload);
  ServerHello h;
  h.version = r.int32();
  if (!r.ok() || h.version <= 0)
    return tl::unexpected(Error(ErrorKind::Handshake, "TWS sent no valid server version in its greeting"));
  if (!r.at_end()) h.connection_time = r.text();
  return h;
}

tl::expected<Decoded, Error> decode(std::string_view payload) {
  FieldReader r(payload);
  Decoded d;
  d.message_id = r.int32();
  if (!r.ok()) return tl::unexpected(Error(ErrorKind::Protocol, "message without a valid message id"));
  std::optional<Message> m;
  switch (d.message_id) {
    case in::kTickPrice: {
      r.skip();
      MarketTick t;
      t.kind = MarketTick::Kind::Price;
      t.request_id = r.int32();
      t.tick_type = r.int32();
      t.price = r.number();
      t.size = r.optional_number();
      t.attributes = r.int32();
      m = std::move(t);
      break;
    }
    case in::kTickSize: {
      r.skip();
      MarketTick t;
      t.kind = MarketTick::Kind::Size;
      t.request_id = r.int32();
      t.tick_type = r.int32();
      t.size = r.optional_number();
      m = std::move(t);
      break;
    }
    case in::kTickGeneric: {
      r.skip();
      MarketTick t;
      t.kind = MarketTick::Kind::Generic;
      t.request_id = r.int32();
      t.tick_type = r.int32();
      t.price = r.number();
      m = std::move(t);
      break;
    }
    case in::kTickString: {
      r.skip();
      MarketTick t;
      t.kind = MarketTick::Kind::String;
      t.request_id = r.int32();
      t.tick_type = r.int32();
      t.text = r.text();
      m = std::move(t);
      break;
    }
    case in::kOrderStatus:
      m = read_order_status(r);
      break;
    case in::kError:
      m = read_error(r);
      break;
    case in::kOpenOrder:
      m = read_open_order(r);
      break;
    case in::kNextValidId: {
      r.skip();
      m = NextValidId{r.int32()};
      break;
    }
    case in::kContractData:
      m = read_contract_info(r);
      break;
    case in::kExecutionData:
      m = read_execution(r);
      break;
    case in::kMarketDepth: {
      r.skip();
      DepthRow row;
      row.request_id = r.int32();
      row.position = r.int32();
      row.operation = r.int32();
      row.side = r.int32();
      row.price = r.number();
      row.size = r.number();
      m = std::move(row);
      break;
    }
    case in::kMarketDepthL2: {
      r.skip();
      DepthRow row;
      row.level2 = true;
      row.request_id = r.int32();
      row.position = r.int32();
      row.market_maker = r.text();
      row.operation = r.int32();
      row.side = r.int32();
      row.price = r.number();
      row.size = r.number();
      row.smart_depth = r.boolean();
      m = std::move(row);
      break;
    }
    case in::kManagedAccounts: {
      r.skip();
      m = ManagedAccounts{split_nonempty(r.view(), ',')};
      break;
    }
    case in::kCurrentTime: {
      r.skip();
      m = CurrentTime{r.int64()};
      break;
    }
    case in::kContractDataEnd: {
      r.skip();
      m = ContractInfoEnd{r.int32()};
      break;
    }
    case in::kOpenOrderEnd:
      m = OpenOrdersEnd{};
      break;
    case in::kCommissionReport: {
      r.skip();
      CommissionRecord c;
      c.execution_id = r.text();
      c.commission = r.number();
      c.currency = r.text();
      c.realized_pnl = r.optional_number();
      c.yield = r.optional_number();
      c.yield_redemption_date = r.int32();
      m = std::move(c);
      break;
    }
    case in::kPositionData:
      m = read_position(r);
      break;
    case in::kPositionEnd:
      m = PositionsEnd{};
      break;
    case in::kAccountSummary: {
      r.skip();
      AccountValue v;
      v.request_id = r.int32();
      v.account = r.text();
      v.tag = r.text();
      v.value = r.text();
      v.currency = r.text();
      m = std::move(v);
      break;
    }
    case in::kAccountSummaryEnd: {
      r.skip();
      m = AccountSummaryEnd{r.int32()};
      break;
    }
    case in::kSymbolSamples:
      m = read_symbol_samples(r);
      break;
    case in::kPnl: {
      PnlUpdate p;
      p.request_id = r.int32();
      p.daily = r.number();
      p.unrealized = r.optional_number();
      p.realized = r.optional_number();
      m = std::move(p);
      break;
    }
    case in::kTickByTick:
      m = read_tick_by_tick(r);
      break;
    default:
      return d;  // a kind this client does not use: the frame is skipped whole
  }
  if (!r.ok()) {
    return tl::unexpected(Error(ErrorKind::Protocol, "message " + std::to_string(d.message_id) +
                                                         " malformed at field " + std::to_string(r.index()) + ": " +
                                                         r.failure()));
  }
  d.message = std::move(m);
  return d;
}

}  // namespace platform::tws::wire
