// The requests this client sends, field by field, for a server at kServerVersion.

#include "platform/tws/codec.hpp"

namespace platform::tws::wire {

namespace {

// conId, symbol, secType, expiry, strike, right, multiplier, exchange, primary exchange,
// currency, local symbol, trading class: the contract as most requests carry it.
void contract_fields(FrameWriter& w, const ContractSpec& c) {
  w.integer(c.contract_id)
      .text(c.symbol)
      .text(c.security_type)
      .text(c.expiry)
      .number(c.strike)
      .text(c.right)
      .text(c.multiplier)
      .text(c.exchange)
      .text(c.primary_exchange)
      .text(c.currency)
      .text(c.local_symbol)
      .text(c.trading_class);
}

}  // namespace

tl::expected<std::string, Error> start_api(std::int32_t client_id, std::string_view optional_capabilities) {
  FrameWriter w;
  w.integer(out::kStartApi).integer(2).integer(client_id).text(optional_capabilities);
  return std::move(w).finish();
}

tl::expected<std::string, Error> request_managed_accounts() {
  FrameWriter w;
  w.integer(out::kReqManagedAccounts).integer(1);
  return std::move(w).finish();
}

tl::expected<std::string, Error> request_current_time() {
  FrameWriter w;
  w.integer(out::kReqCurrentTime).integer(1);
  return std::move(w).finish();
}

tl::expected<std::string, Error> place_order(std::int32_t order_id, const ContractSpec& c, const OrderTicket& o) {
  FrameWriter w;
  w.integer(out::kPlaceOrder).integer(order_id);
  contract_fields(w, c);
  w.text(c.security_id_type).text(c.security_id);
  // Main order fields.
  w.text(o.action).number(o.total_quantity).text(o.order_type).number(o.limit_price).number(o.aux_price);
  // Extended fields.
  w.text(o.time_in_force)
      .empty()  // OCA group
      .text(o.account)
      .empty()     // open/close
      .integer(0)  // origin: customer
      .text(o.order_ref)
      .boolean(o.transmit)
      .integer(o.parent_id)
      .boolean(false)  // block order
      .boolean(false)  // sweep to fill
      .empty()         // display size
      .integer(0)      // trigger method
      .boolean(o.outside_regular_hours)
      .boolean(false)  // hidden
      .empty()         // shares allocation (no longer used)
      .number(0.0)     // discretionary amount
      .empty()         // good after time
      .empty()         // good till date
      .empty()         // FA group
      .empty()         // FA method
      .empty()         // FA percentage
      .empty()         // FA profile
      .empty()         // model code
      .integer(0)      // short sale slot
      .empty()         // designated location
      .integer(-1)     // exempt code
      .integer(0)      // OCA type
      .empty()         // rule 80A
      .empty()         // settling firm
      .boolean(false)  // all or none
      .empty()         // minimum quantity
      .empty()         // percent offset
      .boolean(false)  // e-trade only
      .boolean(false)  // firm quote only
      .empty()         // NBBO price cap
      .integer(0)      // auction strategy
      .empty()         // starting price
      .empty()         // stock reference price
      .empty()         // delta
      .empty()         // stock range lower
      .empty()         // stock range upper
      .boolean(false)  // override percentage constraints
      .empty()         // volatility
      .empty()         // volatility type
      .empty()         // delta-neutral order type (none: no delta-neutral fields follow)
      .empty()         // delta-neutral aux price
      .boolean(false)  // continuous update
      .empty()         // reference price type
      .empty()         // trail stop price
      .empty()         // trailing percent
      .empty()         // scale: initial level size
      .empty()         // scale: subsequent level size
      .empty()         // scale: price increment (none: no further scale fields)
      .empty()         // scale table
      .empty()         // active start time
      .empty()         // active stop time
      .empty()         // hedge type (none: no hedge parameter)
      .boolean(false)  // opt out of smart routing
      .empty()         // clearing account
      .empty()         // clearing intent
      .boolean(false)  // not held
      .boolean(false)  // no delta-neutral contract
      .empty()         // algo strategy (none: no parameters)
      .empty()         // algo id
      .boolean(false)  // what-if
      .empty()         // miscellaneous options
      .boolean(false)  // solicited
      .boolean(false)  // randomize size
      .boolean(false)  // randomize price
      .integer(0)      // conditions: none
      .empty()         // adjusted order type
      .empty()         // trigger price
      .empty()         // limit price offset
      .empty()         // adjusted stop price
      .empty()         // adjusted stop limit price
      .empty()         // adjusted trailing amount
      .integer(0)      // adjustable trailing unit
      .empty()         // external operator
      .empty()         // soft dollar tier name
      .empty()         // soft dollar tier value
      .empty()         // cash quantity
      .empty()         // MiFID II decision maker
      .empty()         // MiFID II decision algo
      .empty()         // MiFID II execution trader
      .empty()         // MiFID II execution algo
      .boolean(false)  // don't use auto price for hedge
      .boolean(false)  // OMS container
      .boolean(false)  // discretionary up to limit price
      .empty()         // use price management algo
      .empty()         // duration
      .empty()         // post to ATS
      .boolean(false)  // auto cancel parent
      .empty()         // advanced error override
      .empty();        // manual order time
  if (c.exchange == "IBKRATS") {
    w.empty().empty().empty().empty().empty();  // minimum trade / compete sizes and mid offsets
  }
  return std::move(w).finish();
}

tl::expected<std::string, Error> cancel_order(std::int32_t order_id, std::string_view manual_cancel_time) {
  FrameWriter w;
  w.integer(out::kCancelOrder).integer(1).integer(order_id).text(manual_cancel_time);
  return std::move(w).finish();
}

tl::expected<std::string, Error> request_all_open_orders() {
  FrameWriter w;
  w.integer(out::kReqAllOpenOrders).integer(1);
  return std::move(w).finish();
}

tl::expected<std::string, Error> request_positions() {
  FrameWriter w;
  w.integer(out::kReqPositions).integer(1);
  return std::move(w).finish();
}

tl::expected<std::string, Error> cancel_positions() {
  FrameWriter w;
  w.integer(out::kCancelPositions).integer(1);
  return std::move(w).finish();
}

tl::expected<std::string, Error> request_account_summary(std::int32_t request_id, std::string_view group,
                                                         std::string_view tags) {
  FrameWriter w;
  w.integer(out::kReqAccountSummary).integer(1).integer(request_id).text(group).text(tags);
  return std::move(w).finish();
}

tl::expected<std::string, Error> cancel_account_summary(std::int32_t request_id) {
  FrameWriter w;
  w.integer(out::kCancelAccountSummary).integer(1).integer(request_id);
  return std::move(w).finish();
}

tl::expected<std::string, Error> request_pnl(std::int32_t request_id, std::string_view account,
                                             std::string_view model_code) {
  FrameWriter w;
  w.integer(out::kReqPnl).integer(request_id).text(account).text(model_code);
  return std::move(w).finish();
}

tl::expected<std::string, Error> cancel_pnl(std::int32_t request_id) {
  FrameWriter w;
  w.integer(out::kCancelPnl).integer(request_id);
  return std::move(w).finish();
}

tl::expected<std::string, Error> request_matching_symbols(std::int32_t request_id, std::string_view pattern) {
  FrameWriter w;
  w.integer(out::kReqMatchingSymbols).integer(request_id).text(pattern);
  return std::move(w).finish();
}

tl::expected<std::string, Error> request_contract_details(std::int32_t request_id, const ContractSpec& c) {
  FrameWriter w;
  w.integer(out::kReqContractData).integer(8).integer(request_id);
  contract_fields(w, c);
  w.boolean(c.include_expired).text(c.security_id_type).text(c.security_id).text(c.issuer_id);
  return std::move(w).finish();
}

tl::expected<std::string, Error> request_market_depth(std::int32_t request_id, const ContractSpec& c, std::int32_t rows,
                                                      bool smart_depth) {
  FrameWriter w;
  w.integer(out::kReqMarketDepth).integer(5).integer(request_id);
  contract_fields(w, c);
  w.integer(rows).boolean(smart_depth).empty();  // no depth options
  return std::move(w).finish();
}

tl::expected<std::string, Error> cancel_market_depth(std::int32_t request_id, bool smart_depth) {
  FrameWriter w;
  w.integer(out::kCancelMarketDepth).integer(1).integer(request_id).boolean(smart_depth);
  return std::move(w).finish();
}

tl::expected<std::string, Error> request_tick_by_tick(std::int32_t request_id, const ContractSpec& c,
                                                      std::string_view kind, std::int32_t number_of_ticks,
                                                      bool ignore_size) {
  FrameWriter w;
  w.integer(out::kReqTickByTick).integer(request_id);
  contract_fields(w, c);
  w.text(kind).integer(number_of_ticks).boolean(ignore_size);
  return std::move(w).finish();
}

tl::expected<std::string, Error> cancel_tick_by_tick(std::int32_t request_id) {
  FrameWriter w;
  w.integer(out::kCancelTickByTick).integer(request_id);
  return std::move(w).finish();
}

tl::expected<std::string, Error> request_market_data(std::int32_t request_id, const ContractSpec& c,
                                                     std::string_view generic_ticks, bool snapshot,
                                                     bool regulatory_snapshot) {
  FrameWriter w;
  w.integer(out::kReqMarketData).integer(11).integer(request_id);
  contract_fields(w, c);
  w.boolean(false)  // no delta-neutral contract
      .text(generic_ticks)
      .boolean(snapshot)
      .boolean(regulatory_snapshot)
      .empty();  // no market-data options
  return std::move(w).finish();
}

tl::expected<std::string, Error> cancel_market_data(std::int32_t request_id) {
  FrameWriter w;
  w.integer(out::kCancelMarketData).integer(2).integer(request_id);
  return std::move(w).finish();
}

}  // namespace platform::tws::wire
