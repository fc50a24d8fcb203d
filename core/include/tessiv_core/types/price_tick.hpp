// The price step of the orders this system sends.
#pragma once

namespace tessiv_core {

// `price` on the tick the brokers take for a stock: a whole cent from 1 up, 0.0001 below 1.
// It is rounded as the decimal it reads as (its shortest text), halves away from zero, so
// binary noise goes (188.57000000000002 gives 188.57) and 1.005 gives 1.01. A price that is not
// finite or not above 0 is answered unchanged: it is no price, and the broker's refusal says so.
double round_to_tick(double price);

}  // namespace tessiv_core
