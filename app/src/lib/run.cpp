#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tessiv2/build_info.hpp"
#include "tessiv2/config.hpp"
#include "tessiv2/l2_cmds.hpp"
#include "tessiv2/shell_binding.hpp"
#include "tessiv2/startup.hpp"
#include "trading/service.hpp"

namespace tessiv2 {

namespace {

constexpr std::size_t kSettingsStack = 8 * 1024 * 1024;

struct SettingsJob {
  const std::function<platform::shell::Settings()>* make;
  std::optional<platform::shell::Settings> settings;
  std::string failure;
};

void* build_settings(void* raw) {
  auto* job = static_cast<SettingsJob*>(raw);
  pthread_setname_np(pthread_self(), "shell-settings");
  try {
    job->settings = (*job->make)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

// The shell settings are built on their own thread with exactly 8 MiB of stack.
platform::shell::Settings settings_on_big_stack(const std::function<platform::shell::Settings()>& make) {
  SettingsJob job{&make, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSettingsStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_settings, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (!job.settings) {
    std::cerr << "thread 'shell-settings' failed at app/src/lib/run.cpp:\n"
              << job.failure << "\n"
              << "the generated window shell settings failed during creation" << std::endl;
    std::fflush(stdout);
    std::_Exit(101);
  }
  return std::move(*job.settings);
}

}  // namespace

void run(const std::function<platform::shell::Settings()>& make_settings) {
  auto config = config::Tessiv2Config::load();
  spdlog::info("Starting tessiv2 v{}", kBuildText);

  auto dispatcher = std::make_shared<const Dispatcher>(runtime);
  platform::shell::Builder builder;
  builder.setup(startup_hook(std::move(config)))
      .invoke_handler(command_handler(dispatcher, l2_cmds::make_market_data_service()));

  auto settings = settings_on_big_stack(make_settings);
  // Only our commands reach the dispatcher.
  settings.commands = command_names();
  auto app = builder.build(std::move(settings));
  if (!app) fatal("running the application failed: " + app.error());
  if (auto ran = app->run(); !ran) fatal("running the application failed: " + ran.error());
  // The last window closed: the order log gets its shutdown and a short while to write what is
  // queued; then the process ends at once. Nothing else is stopped, joined or saved.
  if (auto state = app->handle()->state<CombinedState>()) {
    (void)trading::flush_order_log(*state, std::chrono::seconds(2));
  }
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace tessiv2
