// The normalised broker records and their JSON forms.
#pragma once

#include "tessiv_core/types/account.hpp"
#include "tessiv_core/types/convert.hpp"
#include "tessiv_core/types/instrument.hpp"
#include "tessiv_core/types/json.hpp"
#include "tessiv_core/types/order.hpp"
#include "tessiv_core/types/raw_json.hpp"
#include "tessiv_core/types/short_locate.hpp"
