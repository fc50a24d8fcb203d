/*
 * Puts named entries on top of a CredentialStore and provides an in-memory store whose failures
 * can be set. open_entry asks the store to open a service and name pair and, on success, returns a
 * CredentialEntry. That entry's get rejects secrets that are not UTF-8, and its set rejects empty
 * secrets. MemoryCredentialStore keeps its entries in a map keyed by service and name under one
 * mutex, and it can be told to fail opens, reads or writes with chosen messages.
 */
#include "tessiv_core/credential_store.hpp"

#include <platform/text/utf8.hpp>

namespace tessiv_core {

std::string platform_failure_text(std::string_view cause) {
  return "Platform secure storage failure: " + std::string(cause);
}

std::string no_access_text(std::string_view cause) {
  return "Couldn't access platform secure storage: " + std::string(cause);
}

StoreResult<std::string> CredentialEntry::get() const {
  auto bytes = store_->read(service_, name_);
  // A store failure is passed back unchanged.
  if (!bytes) return bytes;
  if (!platform::text::is_valid_utf8(*bytes)) return tl::unexpected(std::string(kNotUtf8Text));
  return bytes;
}

StoreResult<void> CredentialEntry::set(std::string_view secret) const {
  // An empty secret is refused before the store is touched.
  if (secret.empty()) return tl::unexpected(std::string(kEmptySecretText));
  return store_->write(service_, name_, secret);
}

StoreResult<CredentialEntry> open_entry(CredentialStore& store, std::string_view service, std::string_view name) {
  auto opened = store.open(service, name);
  if (!opened) return tl::unexpected(opened.error());
  // The entry keeps its own copies of service and name but refers to the store, so the store must
  // outlive the entry.
  return CredentialEntry(store, std::string(service), std::string(name));
}

StoreResult<void> MemoryCredentialStore::open(std::string_view, std::string_view) {
  std::lock_guard lock(mutex_);
  if (unreachable_) return tl::unexpected(no_access_text(*unreachable_));
  return {};
}

StoreResult<std::string> MemoryCredentialStore::read(std::string_view service, std::string_view name) {
  std::lock_guard lock(mutex_);
  Key key{std::string(service), std::string(name)};
  // A failure set by fail_read for a key wins over any stored entry for that key.
  if (auto f = read_failures_.find(key); f != read_failures_.end()) return tl::unexpected(f->second);
  auto it = entries_.find(key);
  if (it == entries_.end()) return tl::unexpected(std::string(kNoEntryText));
  return it->second;
}

StoreResult<void> MemoryCredentialStore::write(std::string_view service, std::string_view name,
                                               std::string_view secret) {
  std::lock_guard lock(mutex_);
  Key key{std::string(service), std::string(name)};
  if (auto f = write_failures_.find(key); f != write_failures_.end()) return tl::unexpected(f->second);
  // Only a successful write is counted by writes(); put stores bytes without counting them and
  // without the failure checks.
  entries_[key] = std::string(secret);
  ++writes_;
  return {};
}

// Passing nullopt makes open succeed again.
void MemoryCredentialStore::set_unreachable(std::optional<std::string> cause) {
  std::lock_guard lock(mutex_);
  unreachable_ = std::move(cause);
}

void MemoryCredentialStore::fail_read(std::string service, std::string name, std::string message) {
  std::lock_guard lock(mutex_);
  read_failures_[{std::move(service), std::move(name)}] = std::move(message);
}

void MemoryCredentialStore::fail_write(std::string service, std::string name, std::string message) {
  std::lock_guard lock(mutex_);
  write_failures_[{std::move(service), std::move(name)}] = std::move(message);
}

void MemoryCredentialStore::put(std::string service, std::string name, std::string bytes) {
  std::lock_guard lock(mutex_);
  entries_[{std::move(service), std::move(name)}] = std::move(bytes);
}

std::optional<std::string> MemoryCredentialStore::peek(const std::string& service, const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({service, name});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

int MemoryCredentialStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

CredentialStore& default_credential_store() {
  // One process-wide keyring store, built on first use.
  static KeyringCredentialStore store;
  return store;
}

}  // namespace tessiv_core
