// The window shell over GTK3 and WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "asset_store.hpp"
#include "bridge_script.hpp"
#include "json_text.hpp"
#include "main_queue.hpp"
#include "platform/shell/shell.hpp"

namespace platform::shell {
namespace {

// One open window: its label, the top-level GTK window and the web view inside it.
// reloads_after_crash counts the automatic reloads made by on_crash, which stop after three.
struct View {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int reloads_after_crash = 0;
};

// A reply object of WebKit with the script context it belongs to. Used on the main thread only, and
// released there: the last reference may go on the thread that answered the call, and WebKit and
// JavaScriptCore tear their objects down on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Takes its own reference on both objects, so the reply stays usable after the signal handler
  // that delivered it has returned.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // May run on whichever thread drops the last shared_ptr. Both pointers go into a heap Held,
  // which is released at once when this thread owns the default main context, or else by an idle
  // callback on that context; the callback returns G_SOURCE_REMOVE, so it runs only once.
  ~PendingReply() {
    struct Held {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
    };
    const GSourceFunc release = [](gpointer data) -> gboolean {
      auto* held = static_cast<Held*>(data);
      webkit_script_message_reply_unref(held->reply);
      g_object_unref(held->context);
      delete held;
      return G_SOURCE_REMOVE;
    };
    auto* held = new Held{reply, context};
    if (g_main_context_is_owner(g_main_context_default()))
      release(held);  // on the main thread, inside the loop
    else
      g_idle_add_full(G_PRIORITY_DEFAULT, release, held, nullptr);
  }
  // Wraps the envelope as a JS string in the reply's own context and hands it to WebKit as the
  // answer to the page's port.postMessage. Main thread only, which handle_invoke ensures by
  // posting this call through queue_.
  void send(const std::string& envelope) {
    JSCValue* v = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

// A scheme passes only if it starts with a lowercase letter, holds only lowercase letters, digits,
// '+', '-' or '.', and is not one of the listed built-in schemes; e.g. "app" passes, while "App",
// "1app" and "https" fail.
bool valid_scheme(std::string_view s) {
  static constexpr std::string_view reserved[] = {"http", "https",      "file", "about", "data",
                                                  "blob", "javascript", "ws",   "wss",   "ftp"};
  if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return false;
    }
  }
  return std::find(std::begin(reserved), std::end(reserved), s) == std::end(reserved);
}

void respond(WebKitURISchemeRequest* request, guint status, const char* reason, const std::string& content_type,
             const std::string& body, const std::string& csp) {
  // g_bytes_new copies the body, so the caller's string need not outlive the response.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // These headers replace whatever set_content_type said, so the type goes in here as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  // Every answer, error pages included, carries nosniff and no-store. The policy header is added
  // only when csp is non-empty, and on_scheme passes it only for 200 answers.
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

class GtkShell : public AppHandle, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(Settings settings, SetupHook hook, CommandHandler handler)
      : settings_(std::move(settings)),
        assets_(settings_.assets),
        hook_(std::move(hook)),
        handler_(std::move(handler)),
        queue_([this] { g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::on_queue, this, nullptr); }),
        origin_prefix_(settings_.scheme + "://localhost/") {}

  // Callable from any thread. The payload is checked for JSON here, then delivery to every view is
  // posted to the main thread; the closure holds a shared_ptr, so the shell lives until it runs.
  // Success means queued, not delivered.
  Status emit(std::string_view name, std::string payload_json) override {
    if (!is_json(payload_json)) return tl::unexpected(std::string("event payload is not JSON"));
    queue_.post([self = shared_from_this(), name = std::string(name), payload = std::move(payload_json)] {
      self->deliver_event(name, payload);
    });
    return {};
  }

  std::shared_ptr<Window> get_window(std::string_view label) override;

  void run_on_main_thread(std::function<void()> fn) override { queue_.post(std::move(fn)); }

  // Reads live_ under its mutex, so any thread may ask, unlike views_, which belongs to the main
  // thread.
  bool window_open(std::string_view label) const {
    std::lock_guard lock(live_mutex_);
    return std::find(live_.begin(), live_.end(), label) != live_.end();
  }

  // on_scheme and the automation handler receive the raw this, so the shell must outlive the
  // context's use of them. Marking the scheme secure and CORS-enabled lets its pages act as a
  // secure origin.
  Status init_context() {
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context_, settings_.scheme.c_str(), &GtkShell::on_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, settings_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, settings_.scheme.c_str());
    if (settings_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
    }
    return {};
  }

  Status run() {
    // Windows are created before the hook runs, so the hook can already get_window any declared
    // label.
    for (const auto& w : settings_.windows) create_window(w);
    if (hook_) {
      auto r = hook_(shared_from_this());
      // A failing hook returns before gtk_main, with the windows already shown.
      if (!r) return tl::unexpected("the start-up hook failed: " + r.error());
    }
    // gtk_main returns when window_destroyed quits after the last window goes, which is when run
    // reports success.
    if (!views_.empty()) gtk_main();
    return {};
  }

  // Main thread only from here on.
  void set_title(const std::string& label, const std::string& title) {
    // An unknown or already destroyed label is ignored.
    if (View* v = find_view(label)) gtk_window_set_title(GTK_WINDOW(v->window), title.c_str());
  }
  void close(const std::string& label) {
    if (View* v = find_view(label)) gtk_widget_destroy(v->window);
  }

 private:
  View* find_view(std::string_view label) {
    for (auto& v : views_) {
      if (v.label == label) return &v;
    }
    return nullptr;
  }

  void create_window(const WindowSettings& w) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge goes into the top frame at document start, so window.__SHELL__ exists before any
    // of the page's own scripts. Registering the handler with reply makes the page's postMessage
    // return a promise.
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kInvokeHandlerName, nullptr);
    // One heap copy of the label is the user data of on_invoke, on_crash and on_window_destroy.
    auto* label_copy = new std::string(w.label);  // lives as long as the process
    // on_invoke finds the shell through this data, because its user-data slot carries the label.
    g_object_set_data(G_OBJECT(content), "shell", this);
    std::string signal = std::string("script-message-with-reply-received::") + kInvokeHandlerName;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkShell::on_invoke), label_copy);

    WebKitSettings* web_settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE,
        // Under automation (tests) the page's console goes to standard output for the test log.
        "enable-write-console-messages-to-stdout", settings_.automation ? TRUE : FALSE, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              content, "settings", web_settings, "is-controlled-by-automation",
                                              settings_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(web_settings);
    g_object_unref(content);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    // A minimum-size hint is set only when some minimum is given.
    if (w.min_width > 0 || w.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = w.min_width;
      geometry.min_height = w.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    // The icon is used only when the buffer holds exactly width*height*4 RGBA bytes, e.g. 4096 for
    // 32x32; otherwise the window silently gets no icon. The pixbuf reads 8 bits per channel with
    // alpha and a row stride of width*4.
    if (settings_.icon && settings_.icon->width > 0 && settings_.icon->height > 0 &&
        settings_.icon->rgba.size() == static_cast<std::size_t>(settings_.icon->width) * settings_.icon->height * 4) {
      GBytes* pixels = g_bytes_new(settings_.icon->rgba.data(), settings_.icon->rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, settings_.icon->width,
                                                    settings_.icon->height, settings_.icon->width * 4);
      gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(pixels);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_object_set_data(G_OBJECT(view), "shell", this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(&GtkShell::on_permission), nullptr);
    g_signal_connect(view, "close", G_CALLBACK(&GtkShell::on_view_close), window);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkShell::on_crash), label_copy);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_window_destroy), label_copy);
    g_object_set_data(G_OBJECT(window), "shell", this);

    // live_ mirrors views_ under the lock, because other threads read it through window_open.
    views_.push_back(View{w.label, window, view});
    {
      std::lock_guard lock(live_mutex_);
      live_.push_back(w.label);
    }
    std::string page = w.page.empty() || w.page[0] != '/' ? w.page : w.page.substr(1);
    webkit_web_view_load_uri(view, (origin_prefix_ + page).c_str());
    gtk_widget_show_all(window);
  }

  // Name and payload reach __SHELL_DISPATCH__ as string arguments in a GVariant dict, so the
  // payload never becomes script text. Each view gets its own call, and failures are only
  // collected by on_script_done.
  void deliver_event(const std::string& name, const std::string& payload) {
    for (auto& v : views_) {
      GVariantDict dict;
      g_variant_dict_init(&dict, nullptr);
      g_variant_dict_insert(&dict, "name", "s", name.c_str());
      g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
      webkit_web_view_call_async_javascript_function(v.view, kDispatchCall, -1, g_variant_dict_end(&dict), nullptr,
                                                     nullptr, nullptr, &GtkShell::on_script_done, nullptr);
    }
  }

  void handle_invoke(const std::string& window_label, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    // The reply and its context are held from here on, so the answer can come later and from any
    // thread.
    auto pending = std::make_shared<PendingReply>(raw_reply, jsc_value_get_context(value));
    std::weak_ptr<GtkShell> weak = weak_from_this();
    // The answer hands the reply on to the main thread, keeping no reference of its own.
    Reply reply([weak, pending = std::move(pending)](bool ok, std::string text) mutable {
      std::string envelope = reply_envelope(ok, text);
      if (auto self = weak.lock()) {
        self->queue_.post([pending = std::move(pending), envelope = std::move(envelope)] { pending->send(envelope); });
      }
    });
    if (!jsc_value_is_string(value)) {
      reply.reject("malformed invoke message");
      return;
    }
    // A null string is treated as empty text and left to parse_invoke_message to reject.
    char* raw = jsc_value_to_string(value);
    auto message = parse_invoke_message(raw ? raw : "");
    g_free(raw);
    if (!message) {
      reply.reject(message.error());
      return;
    }
    const auto& allowed = settings_.commands;
    // A command must be in settings_.commands and a handler must be set. Both failures give the
    // same command_not_found answer, so the page cannot tell an unlisted command from an unhandled
    // one.
    if (!handler_ || std::find(allowed.begin(), allowed.end(), message->command) == allowed.end()) {
      reply.reject(command_not_found(message->command));
      return;
    }
    Invocation invocation{message->command, std::move(message->args_json), window_label, std::move(reply),
                          shared_from_this()};
    // A false return means the handler did not take the command, and the reply still held by the
    // invocation is rejected.
    if (!handler_(invocation)) invocation.reply.reject(command_not_found(invocation.command));
  }

  // Drops the window from both lists. When the last one goes, gtk_main quits and run returns.
  void window_destroyed(const std::string& label) {
    views_.erase(std::remove_if(views_.begin(), views_.end(), [&](const View& v) { return v.label == label; }),
                 views_.end());
    {
      std::lock_guard lock(live_mutex_);
      live_.erase(std::remove(live_.begin(), live_.end(), label), live_.end());
    }
    if (views_.empty()) gtk_main_quit();
  }

  // GTK/WebKit callbacks.
  static gboolean on_queue(gpointer self) {
    // Runs one batch per idle call. CONTINUE keeps the idle source while more closures have
    // arrived; REMOVE ends it once the queue is empty, after which the next post schedules a new
    // one through wake.
    return static_cast<GtkShell*>(self)->queue_.drain_once() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<tl::expected<ServedFile, std::string>> found;
    if (uri && path && std::string_view(uri).starts_with(self->origin_prefix_)) {
      found = self->assets_.find(path);
    }
    if (!found) {
      respond(request, 404, "Not Found", "text/plain; charset=utf-8", "Not found", {});
    } else if (!*found) {
      // A decompression failure goes to stderr and also becomes the body of the 500 answer.
      std::fprintf(stderr, "[shell] %s\n", found->error().c_str());
      respond(request, 500, "Internal Server Error", "text/plain; charset=utf-8", found->error(), {});
    } else {
      respond(request, 200, "OK", (*found)->content_type, (*found)->body, self->settings_.content_security_policy);
    }
  }

  static gboolean on_invoke(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer label) {
    auto* self = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(content), "shell"));
    // The label comes from the signal's user data and the shell from the content manager's data.
    // Returning TRUE tells WebKit the reply is answered later.
    self->handle_invoke(*static_cast<std::string*>(label), value, reply);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    // Requests to open a new window are always refused.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Navigations stay inside origin_prefix_; links to any other address do nothing. Other
      // decision types return FALSE and get WebKit's default handling.
      if (uri && std::string_view(uri).starts_with(self->origin_prefix_)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    return FALSE;
  }

  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Every permission request from a page is denied.
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // A page's window.close() destroys the GTK window, which in turn runs on_window_destroy.
  static void on_view_close(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

  static void on_window_destroy(GtkWidget* window, gpointer label) {
    auto* self = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(window), "shell"));
    self->window_destroyed(*static_cast<std::string*>(label));
  }

  static void on_crash(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer label) {
    auto* self = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(view), "shell"));
    std::fprintf(stderr, "[shell] the page of window %s stopped (reason %d)\n",
                 static_cast<std::string*>(label)->c_str(), static_cast<int>(reason));
    View* v = self->find_view(*static_cast<std::string*>(label));
    // Reloads a stopped page at most three times over the whole life of the window. A termination
    // asked for through the API is not reloaded, and after the third reload the page stays down.
    if (v && reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && v->reloads_after_crash < 3) {
      ++v->reloads_after_crash;
      webkit_web_view_reload(view);
    }
  }

  static void on_script_done(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    // The result and the error are only freed, never used.
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);  // a page that is loading or gone misses the event
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->settings_.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // The version is read as "major.minor.micro" with missing parts left at 0, e.g. "2.5" gives
    // 2.5.0 and a non-numeric text gives 0.0.0.
    std::sscanf(self->settings_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_create_web_view), self_ptr);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    // A session asking for a web view gets the first open window's view, or null when none is
    // open.
    return self->views_.empty() ? nullptr : self->views_.front().view;
  }

  Settings settings_;
  AssetStore assets_;
  SetupHook hook_;
  CommandHandler handler_;
  // Its wake function holds the raw this, scheduling on_queue with it.
  MainQueue queue_;
  std::string origin_prefix_;
  WebKitWebContext* context_ = nullptr;
  std::vector<View> views_;  // main thread only
  // mutable so that the const window_open can lock it.
  mutable std::mutex live_mutex_;
  std::vector<std::string> live_;  // labels of the open windows, for any thread
};

namespace {

// A window handle that callers may keep on any thread. It holds the shell weakly and posts title
// and close changes to the main thread, so success means queued. If the window closes between the
// check and the run, the main-thread call finds no view and does nothing.
class GtkWindowHandle : public Window {
 public:
  GtkWindowHandle(std::weak_ptr<GtkShell> shell, std::string label)
      : shell_(std::move(shell)), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  std::vector<std::string> webview_labels() const override { return {label_}; }
  Status set_title(std::string title) override {
    auto shell = open_shell();
    if (!shell) return tl::unexpected("window " + label_ + " no longer exists");
    shell->run_on_main_thread([shell, label = label_, title = std::move(title)] { shell->set_title(label, title); });
    return {};
  }
  Status close() override {
    auto shell = open_shell();
    if (!shell) return tl::unexpected("window " + label_ + " no longer exists");
    shell->run_on_main_thread([shell, label = label_] { shell->close(label); });
    return {};
  }

 private:
  std::shared_ptr<GtkShell> open_shell() const {
    auto shell = shell_.lock();
    // Null when the shell is gone or the label is no longer in live_.
    return shell && shell->window_open(label_) ? shell : nullptr;
  }
  std::weak_ptr<GtkShell> shell_;
  std::string label_;
};

}  // namespace

// Null for an unknown or closed label. The handle does not keep the shell alive.
std::shared_ptr<Window> GtkShell::get_window(std::string_view label) {
  if (!window_open(label)) return nullptr;
  return std::make_shared<GtkWindowHandle>(weak_from_this(), std::string(label));
}

struct Application::Impl {
  std::shared_ptr<GtkShell> shell;
};

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;
Application::~Application() = default;

std::shared_ptr<AppHandle> Application::handle() const { return impl_->shell; }

// Blocks in the GTK loop until the last window is destroyed.
Status Application::run() { return impl_->shell->run(); }

Builder& Builder::setup(SetupHook hook) {
  hook_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

// Checks everything before touching GTK: at least one window, a usable scheme, non-empty and
// pairwise distinct labels, and an embedded page for each window. Only then are the program and
// application names set and GTK initialised.
tl::expected<Application, std::string> Builder::build(Settings settings) {
  if (settings.windows.empty()) return tl::unexpected(std::string("no window is declared"));
  if (!valid_scheme(settings.scheme)) {
    return tl::unexpected("unusable URI scheme \"" + settings.scheme + "\"");
  }
  AssetStore assets(settings.assets);
  for (std::size_t i = 0; i < settings.windows.size(); ++i) {
    const auto& w = settings.windows[i];
    if (w.label.empty()) return tl::unexpected(std::string("a window has no label"));
    for (std::size_t j = 0; j < i; ++j) {
      if (settings.windows[j].label == w.label) {
        return tl::unexpected("two windows are labelled " + w.label);
      }
    }
    if (!assets.contains(w.page)) {
      return tl::unexpected("the page " + w.page + " of window " + w.label + " is not embedded");
    }
  }
  if (!settings.identifier.empty()) g_set_prgname(settings.identifier.c_str());
  if (!settings.product_name.empty()) g_set_application_name(settings.product_name.c_str());
  // Fails when no display can be opened. The message then names $DISPLAY, or says it is unset.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return tl::unexpected("cannot open the display " +
                          std::string(display && *display ? display : "(DISPLAY is not set)"));
  }
  // The hook and handler are moved out of the Builder, so a second build from it gets neither. The
  // shell is made a shared_ptr before init_context, because later callbacks rely on
  // shared_from_this.
  auto shell = std::make_shared<GtkShell>(std::move(settings), std::move(hook_), std::move(handler_));
  if (auto r = shell->init_context(); !r) return tl::unexpected(r.error());
  return Application(std::make_unique<Application::Impl>(Application::Impl{std::move(shell)}));
}

}  // namespace platform::shell
