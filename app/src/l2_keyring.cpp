// The relay API key in the credential store.
#include "tessiv2/config.hpp"

namespace tessiv2::config {

namespace {

// Answers nullopt both when the entry cannot be opened and when it holds no key; the store's error
// is dropped.
std::optional<std::string> read_key(tessiv_core::CredentialStore& store, std::string_view service) {
  auto entry = tessiv_core::open_entry(store, service, kL2KeyEntry);
  if (!entry) return std::nullopt;
  auto key = entry->get();
  if (!key) return std::nullopt;
  return std::move(*key);
}

}  // namespace

std::optional<std::string> l2_keyring_get(tessiv_core::CredentialStore& store) {
  // The fallback service is consulted only when the primary service yields no key.
  if (auto key = read_key(store, kL2KeyService)) return key;
  return read_key(store, kL2KeyFallbackService);
}

std::optional<std::string> l2_keyring_get() { return l2_keyring_get(tessiv_core::default_credential_store()); }

// Writes only under the primary service, never the fallback.
tessiv_core::StoreResult<void> l2_keyring_set(tessiv_core::CredentialStore& store, std::string_view key) {
  auto entry = tessiv_core::open_entry(store, kL2KeyService, kL2KeyEntry);
  if (!entry) return tl::unexpected(entry.error());
  return entry->set(key);
}

tessiv_core::StoreResult<void> l2_keyring_set(std::string_view key) {
  return l2_keyring_set(tessiv_core::default_credential_store(), key);
}

}  // namespace tessiv2::config
