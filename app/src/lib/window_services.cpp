/*
 * Default AppHandle behaviour and helpers written only against the AppHandle interface: parsing
 * ready payload text for emit, titling the main window when it exists, and announcing changed
 * hotkeys.
 */
#include "tessiv2/app_handle.hpp"
#include "tessiv2/build_info.hpp"

namespace tessiv2 {

tl::expected<void, std::string> AppHandle::emit_json(std::string_view event, std::string payload_json) {
  Json payload = Json::parse(payload_json, nullptr, false);
  // Text that does not parse as JSON is refused with an error rather than sent.
  if (payload.is_discarded()) return tl::unexpected(std::string("event payload is not JSON"));
  return emit(event, payload);
}

void set_main_window_title(AppHandle& app, std::string_view title) {
  // Nothing happens without the main window, and a failed title change is ignored.
  if (!app.has_window(kMainWindowLabel)) return;
  (void)app.set_title(kMainWindowLabel, title);
}

// The event carries a JSON null payload.
tl::expected<void, std::string> emit_hotkeys_updated(AppHandle& app) { return app.emit("hotkeys-updated", Json()); }

}  // namespace tessiv2
