/*
 * Stores and looks up AppHandle's shared state by type, under one mutex, so any thread may call
 * either.
 */
#include "platform/shell/shell.hpp"

namespace platform::shell {

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mutex_);
  // try_emplace keeps an existing entry and reports false, so the first registration wins.
  return states_.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  std::lock_guard lock(state_mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

}  // namespace platform::shell
