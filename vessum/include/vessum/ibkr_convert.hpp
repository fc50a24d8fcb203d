#pragma once
// How TWS's market data becomes the feed records: pure functions, no I/O, no locale.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <platform/tws/records.hpp>

#include "vessum/book.hpp"
#include "vessum/l2_types.hpp"

namespace vessum::ibkr {

// A size as a whole number: the fraction cut off toward zero, saturating at the int64 limits
// (infinities included); NaN gives 0.
std::int64_t size_to_i64(double size);

// A depth row (plain or level 2): operation 0 and 2 kept, any other value 1; side 1 is the bid,
// any other side the ask; exchange = the market maker of a level-2 row, empty for a plain one.
book::DepthUpdate depth_update(const platform::tws::DepthRow& row);

// "HH:MM:SS" of a Unix time in UTC, whatever the machine's time zone.
std::string utc_time_of_day(std::int64_t unix_seconds);

// A tick-by-tick trade: time of day in UTC, price, size as a whole number, exchange.
l2_types::TradeUpdate trade_update(const platform::tws::TradeTick& tick);

// A floating-point number written as a whole text: optional sign, then digits with an optional
// decimal point (digits on at least one side) and an optional exponent, or one of the words inf,
// infinity and nan in any letter case. No blanks; empty fails.
std::optional<double> parse_float(std::string_view text);

// The VWAP of an RT-volume text "price;size;time;total volume;VWAP;single-trade flag": its fifth
// ";"-piece, when there is one and it reads as a number.
std::optional<double> rt_volume_vwap(std::string_view text);

// A market-data tick as an RT-volume record: a volume size tick (8) gives {size, 0}, an RT-volume
// string tick (48) with a readable VWAP gives {0, vwap}; every other tick gives nothing.
std::optional<l2_types::RtVolumeUpdate> rt_volume_update(const platform::tws::MarketTick& tick);

}  // namespace vessum::ibkr
