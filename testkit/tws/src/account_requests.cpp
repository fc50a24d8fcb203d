// The test TWS's answers to the account and order requests clients send at connect: next ids,
// current time, the open orders of the asking client, account updates, executions, P&L and
// completed orders.

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "fake_tws_internal.hpp"

namespace testkit::tws {

namespace {

// The summary value of this tag for this account, as a number (0 when there is none).
double summary_number(const std::vector<SummaryRow>& summary, const std::string& account, const std::string& tag) {
  for (const auto& s : summary) {
    if (s.account == account && s.tag == tag) return std::atof(s.value.c_str());
  }
  return 0.0;
}


}  // namespace

void FakeTws::answer_account_request(Conn& c, Request& r) {
  const std::string& id = r.text(0);
  if (id == "8") {  // next ids: 8, version, number of ids
    std::int32_t next = 0;
    {
      std::lock_guard g(m_);
      next = next_id_;
    }
    send_to(c, {"9", "1", str(next)});
  } else if (id == "49") {  // current time
    send_to(c, {"49", "1", str(unix_now())});
  } else if (id == "5") {  // the open orders this client placed (TWS's own for client id 0)
    std::vector<OpenOrderRow> mine;
    {
      std::lock_guard g(m_);
      std::copy_if(opt_.open_orders.begin(), opt_.open_orders.end(), std::back_inserter(mine),
                   [&](const OpenOrderRow& o) { return o.client_id == c.client_id; });
    }
    for (const auto& o : mine) send_to(c, open_order_fields(o));
    send_to(c, {"53", "1"});
  } else if (id == "6") {  // account updates: 6, version, subscribe, account code
    if (r.integer(2) == 0) return;  // unsubscribed: nothing more is sent
    std::string account = r.text(3);
    if (account.empty()) account = opt_.accounts.substr(0, opt_.accounts.find(','));
    std::vector<SummaryRow> values;
    {
      std::lock_guard g(m_);
      std::copy_if(opt_.summary.begin(), opt_.summary.end(), std::back_inserter(values),
                   [&](const SummaryRow& s) { return s.account == account; });
    }
    for (const auto& v : values) send_to(c, {"6", "2", v.tag, v.value, v.currency, account});
    send_to(c, {"8", "1", utc_now("%H:%M")});
    send_to(c, {"54", "1", account});
  } else if (id == "76") {  // account updates, multi form: 76, version, request id, account, model
                             // code, ledger and NLV only; the values, then their end (74)
    const std::int32_t request = r.id(2);
    const std::string account = r.text(3);
    const std::string model = r.size() > 4 ? r.text(4) : std::string();
    std::vector<SummaryRow> values;
    {
      std::lock_guard g(m_);
      std::copy_if(opt_.summary.begin(), opt_.summary.end(), std::back_inserter(values),
                   [&](const SummaryRow& s) { return account.empty() || s.account == account; });
    }
    for (const auto& v : values) send_to(c, {"73", "1", str(request), v.account, model, v.tag, v.value, v.currency});
    send_to(c, {"74", "1", str(request)});
  } else if (id == "7") {  // executions: 7, version, request id, filter (client id, account, time,
                           // symbol, security type, exchange, side); empty filter fields match all
    const std::int32_t request = r.id(2);
    const std::int32_t client = r.size() > 3 ? r.integer_or_zero(3) : 0;
    const std::string account = r.size() > 4 ? r.text(4) : std::string();
    const std::string symbol = r.size() > 6 ? r.text(6) : std::string();
    std::vector<Fill> matching;
    {
      std::lock_guard g(m_);
      std::copy_if(fills_.begin(), fills_.end(), std::back_inserter(matching), [&](const Fill& f) {
        return (client == 0 || f.execution.client_id == client) &&
               (account.empty() || f.execution.account == account) && (symbol.empty() || f.execution.symbol == symbol);
      });
    }
    for (const auto& f : matching) {
      send_to(c, execution_fields(request, f.execution));
      send_to(c, commission_fields(f.execution.execution_id, f.commission));
    }
    send_to(c, {"55", "1", str(request)});
  } else if (id == "92") {  // P&L: 92, request id, account, model code
    const std::int32_t request = r.id(1);
    const std::string& account = r.text(2);
    if (!opt_.answer_pnl) return;
    double unrealized = 0, realized = 0;
    {
      std::lock_guard g(m_);
      unrealized = summary_number(opt_.summary, account, "UnrealizedPnL");
      realized = summary_number(opt_.summary, account, "RealizedPnL");
    }
    send_to(c, {"94", str(request), money(unrealized + realized), money(unrealized), money(realized)});
  } else if (id == "99") {  // completed orders: none are kept, so only their end
    send_to(c, {"102"});
  }
}

}  // namespace testkit::tws
