/*
 * Binds the dispatcher to the window shell. The setup hook builds the combined state once from the
 * configuration and titles the main window; the command handler turns each shell invocation into a
 * dispatcher call whose callback resolves or rejects the page's promise with JSON text.
 * ShellServices adapts the shell's handle to the AppHandle interface the commands use for events
 * and windows. The runtime that runs command tasks is one process-long instance sized from the
 * hardware's thread count.
 */
#include "tessiv2/shell_binding.hpp"

#include <algorithm>
#include <thread>

#include "tessiv2/build_info.hpp"
#include "tessiv2/combined_state.hpp"

namespace tessiv2 {

namespace {

class ShellServices : public AppHandle {
 public:
  // Keeps a shared reference to the shell handle; each window call looks the window up again by
  // label, so a window closed in the meantime yields the not-found error.
  explicit ShellServices(std::shared_ptr<platform::shell::AppHandle> shell) : shell_(std::move(shell)) {}

  tl::expected<void, std::string> emit(std::string_view event, const Json& payload) override {
    // Compact text with invalid UTF-8 replaced instead of throwing, so a bad string in the payload
    // cannot make the emit throw.
    return shell_->emit(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  tl::expected<void, std::string> emit_json(std::string_view event, std::string payload_json) override {
    // Text that is already serialised goes to the shell as is, skipping the parse that the base
    // emit_json does.
    return shell_->emit(event, std::move(payload_json));
  }

  bool has_window(std::string_view label) override {
    auto window = shell_->get_window(label);
    if (!window) return false;
    const auto views = window->webview_labels();
    // True only when every webview carries the window's own label, e.g. window "main" with one
    // webview "main"; a window with no webviews also passes, since all_of is true on an empty
    // range.
    return std::all_of(views.begin(), views.end(), [&](const std::string& v) { return v == window->label(); });
  }

  tl::expected<void, std::string> set_title(std::string_view label, std::string_view title) override {
    auto window = shell_->get_window(label);
    if (!window) return tl::unexpected("window " + std::string(label) + " not found");
    return window->set_title(std::string(title));
  }

  tl::expected<void, std::string> close_window(std::string_view label) override {
    auto window = shell_->get_window(label);
    if (!window) return tl::unexpected("window " + std::string(label) + " not found");
    return window->close();
  }

 private:
  std::shared_ptr<platform::shell::AppHandle> shell_;
};

}  // namespace

std::shared_ptr<AppHandle> shell_services(std::shared_ptr<platform::shell::AppHandle> shell) {
  return std::make_shared<ShellServices>(std::move(shell));
}

platform::shell::SetupHook startup_hook(config::Tessiv2Config config) {
  // The hook consumes the configuration: it can run only once.
  auto owned = std::make_shared<std::optional<config::Tessiv2Config>>(std::move(config));
  return [owned](const std::shared_ptr<platform::shell::AppHandle>& shell) -> platform::shell::Status {
    // Later runs find the optional empty and succeed without doing anything.
    if (!owned->has_value()) return {};
    // The first * opens the shared_ptr, the second the optional; the configuration moves into the
    // state and the optional is reset right after.
    auto state = std::make_shared<CombinedState>(std::move(**owned));
    owned->reset();
    shell->manage<CombinedState>(std::move(state));
    // A stack adapter is enough: it is only needed for the title call below.
    ShellServices services(shell);
    set_main_window_title(services, kWindowTitle);
    return {};
  };
}

platform::shell::CommandHandler command_handler(std::shared_ptr<const Dispatcher> dispatcher,
                                                std::shared_ptr<MarketDataService> market,
                                                tessiv_core::CredentialStore* credentials) {
  return [dispatcher = std::move(dispatcher), market = std::move(market),
          credentials](platform::shell::Invocation& call) -> bool {
    // Names missing from the table are declined with false before any parsing, leaving the call to
    // the shell.
    if (!is_command(call.command)) return false;
    // The shell hands over an object; anything unreadable counts as no arguments at all.
    Json args = Json::parse(call.args_json, nullptr, false);
    if (args.is_discarded()) args = Json::object();
    // Moved into a shared_ptr so the copyable callback can carry the reply into the spawned task
    // and answer it later.
    auto reply = std::make_shared<platform::shell::Reply>(std::move(call.reply));
    Invocation inv{call.command, std::move(args), call.window, [reply](CommandResult result) {
                     // A value resolves the call with its JSON text, replacing invalid UTF-8; an
                     // error rejects it with the message.
                     if (result) {
                       reply->resolve(result->dump(-1, ' ', false, Json::error_handler_t::replace));
                     } else {
                       reply->reject(std::move(result.error()));
                     }
                   }};
    // ctx.window is filled by dispatch from the invocation, not here.
    CommandContext ctx{call.app->state<CombinedState>(), shell_services(call.app), market, {}, credentials};
    return dispatcher->dispatch(inv, std::move(ctx));
  };
}

std::vector<std::string> command_names() {
  const auto& names = command_names_in_order();
  // Copies the table's views into owned strings for the shell's settings.
  return {names.begin(), names.end()};
}

platform::runtime::Runtime& runtime() {
  // Lives until the process ends; its threads are never joined.
  static auto* rt = new platform::runtime::Runtime(std::max(2u, std::thread::hardware_concurrency()), 8);
  return *rt;
}

}  // namespace tessiv2
