// A desktop window shell: native windows (GTK3), each holding one web view (WebKitGTK 4.1) that
// shows a page served from memory. The page talks to its host only through two bridges:
//
//   window.__SHELL__.invoke(command, args)  -> Promise of the JSON answer, or rejected with an error text
//   window.__SHELL__.listen(event, handler) -> Promise of an "unlisten" function; handler(payload)
//
// Nothing here knows the application: command names, assets, titles and sizes come from the caller.
//
// Threads: every GTK/WebKit call happens on the thread that runs Application::run (the main thread).
// Replies, events, title changes and closes may be requested from any thread; they all pass through
// one FIFO onto the main thread, so they reach the page in the order they were issued.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

namespace platform::shell {

// Success or an error text.
using Status = tl::expected<void, std::string>;

// One page file compiled into the program, compressed with Brotli. Served decompressed.
struct EmbeddedAsset {
  std::string_view path;                 // the path the web view asks for, e.g. "/index.html"
  std::span<const std::uint8_t> brotli;  // the compressed bytes
};

struct WindowSettings {
  std::string label;                 // how the application finds the window again
  std::string title;                 // initial title
  std::string page = "/index.html";  // path of the page the window loads (one of the assets)
  int width = 800;                   // logical pixels
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
};

// A window icon: width x height pixels, RGBA, 4 bytes a pixel, rows top to bottom.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Everything the shell needs to know of the application, handed over whole before the loop runs.
struct Settings {
  std::string product_name;             // application name shown by the desktop
  std::string version;                  // package version (semantic version text)
  std::string identifier;               // reverse-domain id; names the per-user data folders of the web view
  std::string scheme = "app";           // URI scheme the pages are served under (<scheme>://localhost/...)
  std::string content_security_policy;  // sent with every page file
  std::vector<WindowSettings> windows;  // created in this order when the loop is ready
  std::vector<std::string> commands;    // the only command names that reach the handler
  std::vector<EmbeddedAsset> assets;
  std::optional<Icon> icon;
  // Lets a WebDriver session (WebKitWebDriver) drive the windows. Off unless a test asks for it.
  bool automation = false;
};

// The answer channel of one invoke call. Answered at most once, from any thread; later answers are
// ignored. A Reply destroyed unanswered rejects the call, so the page never waits forever.
class Reply {
 public:
  // Receives (ok, text): ok with JSON text, or !ok with the error text. Called at most once.
  using Sink = std::function<void(bool ok, std::string text)>;

  Reply() = default;
  explicit Reply(Sink sink);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Resolves the page's promise with a JSON value given as JSON text ("null", "\"0.1\"", "{...}").
  // Text that is not JSON rejects the call instead (with an error naming that fault).
  void resolve(std::string json_text);
  // Rejects the page's promise with an error text.
  void reject(std::string error_text);
  bool answered() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Labels of the web views the window holds (one web view per window: its own label).
  virtual std::vector<std::string> webview_labels() const = 0;
  // Both are queued onto the main thread; the error says the window no longer exists.
  virtual Status set_title(std::string title) = 0;
  virtual Status close() = 0;
};

// What the application sees of the running shell. The real one drives GTK; MemoryShell
// (memory_shell.hpp) records everything for headless tests. Thread-safe.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends event `name` with `payload_json` (JSON text) to every page. Text that is not JSON is refused.
  virtual Status emit(std::string_view name, std::string payload_json) = 0;
  // The window labelled `label`, when it exists.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Queues `fn` onto the main thread (the same FIFO as replies and events).
  virtual void run_on_main_thread(std::function<void()> fn) = 0;

  // Shared state by type. The first registration of a type wins: a later one is dropped and false
  // is answered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(std::type_index(typeid(T)), std::move(value));
  }
  // The registered state of type T, or null.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state_erased(std::type_index type) const;

  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// One invoke call of a page, as the handler receives it.
struct Invocation {
  std::string command;
  std::string args_json;  // the page's argument object as JSON text ("{}" when none was given)
  std::string window;     // label of the calling window
  Reply reply;
  std::shared_ptr<AppHandle> app;
};

// Called on the main thread for every call whose name is one of Settings::commands. Must not block.
// Returns true when it took the call (it then owns invocation.reply and answers it, now or later,
// from any thread); false leaves the reply untouched and the shell answers "Command <name> not found".
using CommandHandler = std::function<bool(Invocation& invocation)>;

// Runs once on the main thread after the windows exist and before the loop handles the first call.
// An error stops Application::run.
using SetupHook = std::function<Status(const std::shared_ptr<AppHandle>& app)>;

class Application {
 public:
  Application(Application&&) noexcept;
  Application& operator=(Application&&) noexcept;
  ~Application();

  std::shared_ptr<AppHandle> handle() const;

  // Creates the windows, runs the setup hook, then runs the event loop on the calling thread until
  // the last window closes. An error: the hook failed or a window could not be created.
  Status run();

 private:
  friend class Builder;
  struct Impl;
  explicit Application(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Builder {
 public:
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // Opens the display and prepares the web context. Fails without a display or with settings that
  // cannot be served (no window, a window page missing from the assets, an unusable scheme...).
  tl::expected<Application, std::string> build(Settings settings);

 private:
  SetupHook hook_;
  CommandHandler handler_;
};

// The text "Command <name> not found" the shell answers for a name it does not pass on.
std::string command_not_found(std::string_view name);

}  // namespace platform::shell
