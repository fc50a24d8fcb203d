// The broker login in the credential store: service "tessiv", entries "username" and "password".
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "tessiv_core/credential_store.hpp"
#include "tessiv_core/error.hpp"

namespace tessiv_core {

inline constexpr std::string_view kCredentialService = "tessiv";

// The entry `name` of the broker login's service.
StoreResult<CredentialEntry> get_entry(std::string_view name);
StoreResult<CredentialEntry> get_entry(CredentialStore& store, std::string_view name);

// (user name, password); Error::Config "Failed to load username from keyring: {}" or
// "Failed to load password from keyring: {}".
Result<std::pair<std::string, std::string>> load_credentials();
Result<std::pair<std::string, std::string>> load_credentials(CredentialStore& store);

// Stores the user name, then the password; Error::Config "Failed to save username to keyring: {}"
// or "Failed to save password to keyring: {}" (a user name stored before that stays stored).
Result<void> save_credentials(const std::string& username, const std::string& password);
Result<void> save_credentials(CredentialStore& store, const std::string& username, const std::string& password);

// The settings dialog's form of the save: the user name always, the password only when it is not
// empty (an empty one leaves the stored password in force). Same messages as save_credentials.
Result<void> update_credentials(const std::string& username, const std::string& password);
Result<void> update_credentials(CredentialStore& store, const std::string& username, const std::string& password);

// Every save and load of the pair runs under one process-wide lock, so two saves can never leave
// one login's user name beside another's password, and a load never sees half a save.

}  // namespace tessiv_core
