// Small JSON text helpers of the shell (the JSON library stays inside reply.cpp).
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace platform::shell {

bool is_json(std::string_view text);
// `text` as a JSON string literal.
std::string json_string(std::string_view text);
// What the page's bridge receives as the answer of a call: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}. `text` is JSON text when ok, an error text otherwise.
std::string reply_envelope(bool ok, std::string_view text);

// The page's bridge posts ["<command>", "<args as JSON text>"].
struct InvokeMessage {
  std::string command;
  std::string args_json;
};
tl::expected<InvokeMessage, std::string> parse_invoke_message(std::string_view text);

}  // namespace platform::shell
