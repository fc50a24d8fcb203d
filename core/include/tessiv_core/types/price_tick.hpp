// The price step of the orders this system sends.
#pragma once

#include <optional>
#include <string>

namespace tessiv_core {

// `price` on the tick the brokers take for a stock: a whole cent from 1 up, 0.0001 below 1.
// It is rounded as the decimal it reads as (its shortest text), halves away from zero, so
// binary noise goes (188.57000000000002 gives 188.57) and 1.005 gives 1.01. A price that is not
// finite or not above 0 is answered unchanged: it is no price, and the broker's refusal says so.
// The page rounds with the same rule (ui/src/lib/prices.js); both are checked against one table
// of cases (core/tests/data/price_ticks.json).
double round_to_tick(double price);

// Why a price cannot go out on the tick: a positive price below half the smallest tick would go
// out as 0, which a broker takes as "any price". Answers "price 0.00004 is below the smallest tick
// 0.0001" (the price as its shortest decimal text) for such a price, nothing for any other (a price
// of 0 or less, or one that is not finite, is left to the usual checks).
std::optional<std::string> below_smallest_tick(double price);

// The shortest decimal text that reads back as `value`, never with an exponent: "0.00004",
// "188.57", "150".
std::string plain_decimal(double value);

}  // namespace tessiv_core
