// How the application plugs into the window shell: its window services, the start-up hook and
// the handler of the page's commands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <platform/runtime/runtime.hpp>
#include <platform/shell/shell.hpp>

#include "tessiv2/app_handle.hpp"
#include "tessiv2/config.hpp"
#include "tessiv2/dispatcher.hpp"

namespace tessiv_core {
class CredentialStore;
}

namespace tessiv2 {

// The application's window services over the shell's handle.
std::shared_ptr<AppHandle> shell_services(std::shared_ptr<platform::shell::AppHandle> shell);

// Runs once when the event loop is ready: builds the shared state around `config`, registers it
// with the shell and titles the main window. Never fails.
platform::shell::SetupHook startup_hook(config::Tessiv2Config config);

// Hands every call of one of our commands to the dispatcher, with the registered shared state.
// `credentials` is the credential store of the settings commands (null: the system's).
platform::shell::CommandHandler command_handler(std::shared_ptr<const Dispatcher> dispatcher,
                                                std::shared_ptr<MarketDataService> market,
                                                tessiv_core::CredentialStore* credentials = nullptr);

// The names the shell lets through to the handler.
std::vector<std::string> command_names();

// The multi-threaded runtime of the command tasks (workers and a blocking pool), started on first
// use and kept until the process ends.
platform::runtime::Runtime& runtime();

}  // namespace tessiv2
