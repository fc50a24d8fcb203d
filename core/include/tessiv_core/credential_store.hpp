// The operating system's credential store, reached through a small interface: a text stored
// under a (service, entry name) pair is read back under the same pair. The real store is the
// kernel key retention service; an in-memory store stands in for it in tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace tessiv_core {

// Message texts of the store; they reach the user inside the callers' messages.
inline constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";
inline constexpr std::string_view kNotUtf8Text = "Data is not UTF-8 encoded";
inline constexpr std::string_view kEmptySecretText = "Attribute secret is invalid: cannot be empty";
std::string platform_failure_text(std::string_view cause);  // "Platform secure storage failure: {}"
std::string no_access_text(std::string_view cause);         // "Couldn't access platform secure storage: {}"

template <class T>
using StoreResult = tl::expected<T, std::string>;  // the error is the store's message text

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Reaches the store for one entry: fails when the store cannot be reached at all.
  virtual StoreResult<void> open(std::string_view service, std::string_view name) = 0;
  // The stored bytes; kNoEntryText when nothing is stored.
  virtual StoreResult<std::string> read(std::string_view service, std::string_view name) = 0;
  // Replaces whatever was stored; `secret` is never empty here.
  virtual StoreResult<void> write(std::string_view service, std::string_view name, std::string_view secret) = 0;
};

// One entry of a store, as open_entry gives it.
class CredentialEntry {
 public:
  CredentialEntry(CredentialStore& store, std::string service, std::string name)
      : store_(&store), service_(std::move(service)), name_(std::move(name)) {}
  // The stored text; kNotUtf8Text when the stored bytes are not UTF-8.
  StoreResult<std::string> get() const;
  // Stores `secret` unchanged; the empty text is refused with kEmptySecretText.
  StoreResult<void> set(std::string_view secret) const;

 private:
  CredentialStore* store_;
  std::string service_;
  std::string name_;
};

StoreResult<CredentialEntry> open_entry(CredentialStore& store, std::string_view service, std::string_view name);

// The kernel key retention service: keys of type "user" described as "<service>:<name>".
class KeyringCredentialStore : public CredentialStore {
 public:
  // The user's long-lived keyring (see the source for which one).
  KeyringCredentialStore() = default;
  // A given keyring, by its serial number: tests pass a throw-away keyring.
  explicit KeyringCredentialStore(std::int32_t keyring) : fixed_keyring_(keyring) {}

  StoreResult<void> open(std::string_view service, std::string_view name) override;
  StoreResult<std::string> read(std::string_view service, std::string_view name) override;
  StoreResult<void> write(std::string_view service, std::string_view name, std::string_view secret) override;

 private:
  StoreResult<std::int32_t> keyring() const;
  std::optional<std::int32_t> fixed_keyring_;
};

// A store in memory, with failures that tests can inject.
class MemoryCredentialStore : public CredentialStore {
 public:
  StoreResult<void> open(std::string_view service, std::string_view name) override;
  StoreResult<std::string> read(std::string_view service, std::string_view name) override;
  StoreResult<void> write(std::string_view service, std::string_view name, std::string_view secret) override;

  // Test controls. An unreachable store fails every open; the per-entry failures answer their text.
  void set_unreachable(std::optional<std::string> cause);
  void fail_read(std::string service, std::string name, std::string message);
  void fail_write(std::string service, std::string name, std::string message);
  // Raw access that bypasses the entry rules (e.g. to plant bytes that are not UTF-8).
  void put(std::string service, std::string name, std::string bytes);
  std::optional<std::string> peek(const std::string& service, const std::string& name) const;
  int writes() const;

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::string> entries_;
  std::map<Key, std::string> read_failures_;
  std::map<Key, std::string> write_failures_;
  std::optional<std::string> unreachable_;
  int writes_ = 0;
};

// The process's credential store: the kernel keyring.
CredentialStore& default_credential_store();

}  // namespace tessiv_core
