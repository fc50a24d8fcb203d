/*
 * Keeps the callback that answers one command call and runs it at most once. The sink sits in a
 * heap State behind a mutex. resolve and reject each take it out under the lock and call it after
 * the lock is released, so whichever runs first answers and any later call finds an empty sink. A
 * Reply that is destroyed, or assigned over, while still unanswered rejects its call. The free
 * helpers build the JSON envelope around an answer and split an incoming invoke message into
 * command name and argument text.
 */
#include <nlohmann/json.hpp>

#include "platform/shell/shell.hpp"
#include "json_text.hpp"

namespace platform::shell {

struct Reply::State {
  std::mutex mutex;
  Sink sink;  // emptied once used
};

Reply::Reply(Sink sink) : state_(std::make_unique<State>()) { state_->sink = std::move(sink); }

// A moved-from Reply has no State, so resolve and reject do nothing on it and answered reports
// true; its destructor then answers nothing.
Reply::Reply(Reply&&) noexcept = default;

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    reject("the call was dropped without an answer");
    state_ = std::move(other.state_);
  }
  return *this;
}

Reply::~Reply() { reject("the call was dropped without an answer"); }

namespace {
void deliver(Reply::Sink sink, bool ok, std::string text) {
  if (sink) sink(ok, std::move(text));
}
}  // namespace

void Reply::resolve(std::string json_text) {
  if (!state_) return;
  Sink sink;
  {
    std::lock_guard lock(state_->mutex);
    sink = std::move(state_->sink);
    state_->sink = nullptr;
  }
  if (!sink) return;
  // Text that is not JSON is turned into a failure, so the caller never receives a broken value.
  if (!is_json(json_text)) {
    deliver(std::move(sink), false, "the command answered with text that is not JSON");
    return;
  }
  deliver(std::move(sink), true, std::move(json_text));
}

void Reply::reject(std::string error_text) {
  if (!state_) return;
  Sink sink;
  {
    std::lock_guard lock(state_->mutex);
    sink = std::move(state_->sink);
    state_->sink = nullptr;
  }
  deliver(std::move(sink), false, std::move(error_text));
}

bool Reply::answered() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->sink;
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool is_json(std::string_view text) { return nlohmann::json::accept(text); }

std::string json_string(std::string_view text) {
  // Invalid UTF-8 is replaced rather than refused: an error text must always get through.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string reply_envelope(bool ok, std::string_view text) {
  // The value text goes in as it stands and must already be JSON; only error texts are quoted.
  if (ok) return "{\"ok\":true,\"value\":" + std::string(text) + "}";
  return "{\"ok\":false,\"error\":" + json_string(text) + "}";
}

tl::expected<InvokeMessage, std::string> parse_invoke_message(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array() || doc.size() != 2 || !doc[0].is_string() || !doc[1].is_string()) {
    return tl::unexpected(std::string("malformed invoke message"));
  }
  InvokeMessage msg{doc[0].get<std::string>(), doc[1].get<std::string>()};
  auto args = nlohmann::json::parse(msg.args_json, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    return tl::unexpected("invalid args for command " + msg.command + ": not a JSON object");
  }
  return msg;
}

}  // namespace platform::shell
