// The trading side's events to the page: "connection-status" and "state-update".
#include <tessiv_core/snapshot.hpp>

#include "trading/service.hpp"

namespace tessiv2::trading {

void emit_connection_status(AppHandle& app, bool connected, const std::optional<std::string>& account,
                            const std::string& status) {
  // Payload {connected, account, status}; a missing account is JSON null, and the emit's result is
  // discarded, so a failed emit goes unnoticed.
  Json payload = Json::object();
  payload["connected"] = connected;
  payload["account"] = account ? Json(*account) : Json(nullptr);
  payload["status"] = status;
  (void)app.emit("connection-status", payload);
}

void emit_order_log_status(AppHandle& app, bool ok, const std::string& message) {
  Json payload = Json::object();
  payload["ok"] = ok;
  // The message is sent only on failure; ok=true gives {"ok":true,"message":null}.
  payload["message"] = ok ? Json(nullptr) : Json(message);
  (void)app.emit("order-log-status", payload);
}

std::string state_update_text(const tessiv_core::AppState& state) {
  std::string out;
  // Writes {"state": snapshot} straight into text with the core writer, never building a Json
  // tree.
  tessiv_core::JsonWriter w(out);
  w.begin_object();
  w.key("state");
  tessiv_core::write_snapshot(w, state);
  w.end_object();
  return out;
}

void emit_state_update(AppHandle& app, const tessiv_core::AppState& state) {
  (void)app.emit_json("state-update", state_update_text(state));
}

}  // namespace tessiv2::trading
