// A small program that shows the embedded page in the window shell with a few test commands, so
// the end-to-end tests can exercise the shell itself:
//   get_version  -> "harness"
//   echo_event   {name, payload}: sends event `name` with `payload` from a worker thread, then
//                answers the payload (the event must reach the page first)
//   answer_later -> null, answered from a worker thread of its own
//   close_window -> closes the calling window
#include <nlohmann/json.hpp>

#include <cstdio>
#include <thread>

#include "tessiv2_ui/window_settings.hpp"

int main() {
  auto settings = tessiv2::ui::window_shell_settings();
  if (!settings) {
    std::fprintf(stderr, "%s\n", settings.error().c_str());
    return 101;
  }
  settings->commands = {"get_version", "echo_event", "answer_later", "close_window", "dropped"};
  platform::shell::Builder builder;
  builder
      .setup([](const std::shared_ptr<platform::shell::AppHandle>& app) -> platform::shell::Status {
        if (auto w = app->get_window("main")) (void)w->set_title("shell harness");
        return {};
      })
      .invoke_handler([](platform::shell::Invocation& call) {
        if (call.command == "get_version") {
          call.reply.resolve("\"harness\"");
          return true;
        }
        if (call.command == "echo_event") {
          std::thread([reply = std::move(call.reply), app = call.app, args = call.args_json]() mutable {
            auto a = nlohmann::json::parse(args);
            std::string payload = a.value("payload", nlohmann::json()).dump();
            auto sent = app->emit(a.value("name", std::string("echo")), payload);
            if (!sent) {
              reply.reject(sent.error());
              return;
            }
            reply.resolve(payload);
          }).detach();
          return true;
        }
        if (call.command == "answer_later") {
          std::thread([reply = std::move(call.reply)]() mutable { reply.resolve("null"); }).detach();
          return true;
        }
        if (call.command == "close_window") {
          auto w = call.app->get_window(call.window);
          if (!w) {
            call.reply.reject("no window");
          } else if (auto r = w->close(); !r) {
            call.reply.reject(r.error());
          } else {
            call.reply.resolve("null");
          }
          return true;
        }
        return false;  // "dropped": allowed by the shell but not taken
      });
  auto app = builder.build(std::move(*settings));
  if (!app) {
    std::fprintf(stderr, "cannot start the window shell: %s\n", app.error().c_str());
    return 101;
  }
  auto r = app->run();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 101;
  }
  return 0;
}
