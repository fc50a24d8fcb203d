// One call of the page into the back end, as the window shell hands it over, and its answer.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace tessiv2 {

// JSON at the page boundary keeps the key order we write.
using Json = nlohmann::ordered_json;

// A command's answer: a JSON value, or the error text the page's call is rejected with.
using CommandResult = tl::expected<Json, std::string>;

inline tl::unexpected<std::string> command_error(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

struct Invocation {
  std::string command;
  Json args;           // the page's argument object
  std::string window;  // label of the window the call came from
  // Answers the page's pending call; called at most once, from any thread.
  std::function<void(CommandResult)> respond;
};

}  // namespace tessiv2
