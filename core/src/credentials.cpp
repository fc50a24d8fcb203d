/*
 * Stores and loads a username and password pair as two entries under kCredentialService, by
 * default in the process-wide store. A single static mutex is held around every pair load and save
 * here, so within this process a load never sees the username of one save paired with the password
 * of another.
 */
#include "tessiv_core/credentials.hpp"

#include <mutex>

namespace tessiv_core {

namespace {

std::mutex& pair_lock() {
  static std::mutex m;
  return m;
}

// Each call reopens the entry, so an unreachable store fails here with the store's own message.
StoreResult<std::string> read_entry(CredentialStore& store, std::string_view name) {
  auto entry = get_entry(store, name);
  if (!entry) return tl::unexpected(entry.error());
  return entry->get();
}

StoreResult<void> write_entry(CredentialStore& store, std::string_view name, const std::string& secret) {
  auto entry = get_entry(store, name);
  if (!entry) return tl::unexpected(entry.error());
  return entry->set(secret);
}

Result<void> save_pair(CredentialStore& store, const std::string& username, const std::string& password,
                       bool keep_password_when_empty) {
  std::lock_guard lock(pair_lock());
  // The username is written first. If that write fails the password is not touched, but if the
  // password write fails afterwards, the new username stays stored.
  if (auto r = write_entry(store, "username", username); !r) {
    return fail(Error::config("Failed to save username to keyring: " + r.error()));
  }
  // With keep_password_when_empty set, an empty password keeps the stored one. save_credentials
  // passes false, so an empty password reaches CredentialEntry::set and is refused there.
  if (keep_password_when_empty && password.empty()) return {};
  if (auto r = write_entry(store, "password", password); !r) {
    return fail(Error::config("Failed to save password to keyring: " + r.error()));
  }
  return {};
}

}  // namespace

StoreResult<CredentialEntry> get_entry(CredentialStore& store, std::string_view name) {
  return open_entry(store, kCredentialService, name);
}

StoreResult<CredentialEntry> get_entry(std::string_view name) { return get_entry(default_credential_store(), name); }

Result<std::pair<std::string, std::string>> load_credentials(CredentialStore& store) {
  std::lock_guard lock(pair_lock());
  auto username = read_entry(store, "username");
  if (!username) return fail(Error::config("Failed to load username from keyring: " + username.error()));
  auto password = read_entry(store, "password");
  // Both entries must load; a missing password fails the whole pair even when the username was
  // read.
  if (!password) return fail(Error::config("Failed to load password from keyring: " + password.error()));
  return std::make_pair(std::move(*username), std::move(*password));
}

Result<std::pair<std::string, std::string>> load_credentials() { return load_credentials(default_credential_store()); }

Result<void> save_credentials(CredentialStore& store, const std::string& username, const std::string& password) {
  return save_pair(store, username, password, false);
}

Result<void> save_credentials(const std::string& username, const std::string& password) {
  return save_credentials(default_credential_store(), username, password);
}

Result<void> update_credentials(CredentialStore& store, const std::string& username, const std::string& password) {
  return save_pair(store, username, password, true);
}

Result<void> update_credentials(const std::string& username, const std::string& password) {
  return update_credentials(default_credential_store(), username, password);
}

}  // namespace tessiv_core
