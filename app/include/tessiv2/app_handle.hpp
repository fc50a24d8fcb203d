// What the application needs of its window shell, kept narrow so that commands and their tests
// never depend on the real windowing toolkit.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tessiv2/command.hpp"

namespace tessiv2 {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends the named event with its payload to every page; the shell's error text on failure.
  // Callable from any thread; events and answers reach the page in the order they were issued.
  virtual tl::expected<void, std::string> emit(std::string_view event, const Json& payload) = 0;

  // The same with a payload already written as JSON text, for payloads whose number forms are
  // written by hand. By default the text is read back and sent through emit().
  virtual tl::expected<void, std::string> emit_json(std::string_view event, std::string payload_json);

  // The window labelled `label` when the shell has it and it holds only web views of its own
  // label; false otherwise.
  virtual bool has_window(std::string_view label) = 0;

  // Sets the title of the window `label`; the shell's error text when refused.
  virtual tl::expected<void, std::string> set_title(std::string_view label, std::string_view title) = 0;

  // Closes the window `label`; closing the last window ends the process.
  virtual tl::expected<void, std::string> close_window(std::string_view label) = 0;
};

// The main window's title, when the main window exists; the outcome is ignored.
void set_main_window_title(AppHandle& app, std::string_view title);

// Sends "hotkeys-updated" (payload null) to every page; callers ignore the result.
tl::expected<void, std::string> emit_hotkeys_updated(AppHandle& app);

}  // namespace tessiv2
