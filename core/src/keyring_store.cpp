#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <keyutils.h>

#include "tessiv_core/credential_store.hpp"

namespace tessiv_core {

namespace {

std::string os_message(int err) { return std::system_category().message(err); }

std::string description(std::string_view service, std::string_view name) {
  return std::string(service) + ":" + std::string(name);
}

bool means_no_entry(int err) { return err == ENOKEY || err == EKEYEXPIRED || err == EKEYREVOKED; }

}  // namespace

// Where the keys live: the user's persistent keyring, which belongs to the user rather than to a
// login session, so the credentials survive logging out and back in; the kernel drops it only
// after it has gone unused for its expiry time (persistent_keyring_expiry, three days by default;
// every use here restarts that clock) or at a reboot. It is linked into this process's keyring,
// which gives the process possession of the keys (they are created readable by possessors only).
// On kernels built without persistent keyrings the user keyring serves instead: it lives while any
// process of the user runs.
StoreResult<std::int32_t> KeyringCredentialStore::keyring() const {
  if (fixed_keyring_) return *fixed_keyring_;
  key_serial_t persistent = keyctl_get_persistent(-1, KEY_SPEC_PROCESS_KEYRING);
  if (persistent >= 0) return persistent;
  key_serial_t user = keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 1);
  if (user >= 0) {
    // Linked into the process keyring too, so the process possesses (and may read) its keys
    // whatever the login session's keyring holds.
    keyctl_link(user, KEY_SPEC_PROCESS_KEYRING);
    return user;
  }
  return tl::unexpected(no_access_text(os_message(errno)));
}

StoreResult<void> KeyringCredentialStore::open(std::string_view, std::string_view) {
  auto ring = keyring();
  if (!ring) return tl::unexpected(ring.error());
  return {};
}

StoreResult<std::string> KeyringCredentialStore::read(std::string_view service, std::string_view name) {
  auto ring = keyring();
  if (!ring) return tl::unexpected(ring.error());
  const std::string desc = description(service, name);
  long id = keyctl_search(*ring, "user", desc.c_str(), 0);
  if (id < 0) {
    int err = errno;
    if (means_no_entry(err)) return tl::unexpected(std::string(kNoEntryText));
    return tl::unexpected(platform_failure_text(os_message(err)));
  }
  void* buf = nullptr;
  long len = keyctl_read_alloc(static_cast<key_serial_t>(id), &buf);
  if (len < 0) {
    int err = errno;
    if (means_no_entry(err)) return tl::unexpected(std::string(kNoEntryText));
    return tl::unexpected(platform_failure_text(os_message(err)));
  }
  std::string value(static_cast<const char*>(buf), static_cast<std::size_t>(len));
  explicit_bzero(buf, static_cast<std::size_t>(len));
  std::free(buf);
  return value;
}

StoreResult<void> KeyringCredentialStore::write(std::string_view service, std::string_view name,
                                                std::string_view secret) {
  auto ring = keyring();
  if (!ring) return tl::unexpected(ring.error());
  const std::string desc = description(service, name);
  // add_key replaces the payload of a key with the same type and description in that keyring.
  key_serial_t id = add_key("user", desc.c_str(), secret.data(), secret.size(), *ring);
  if (id < 0) return tl::unexpected(platform_failure_text(os_message(errno)));
  return {};
}

}  // namespace tessiv_core
