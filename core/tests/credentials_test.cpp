/*
 * Tests loading, saving and updating the username and password through a CredentialStore, run once
 * against MemoryCredentialStore and once against KeyringCredentialStore on the Linux kernel
 * keyring. Errors are compared by exact text built from kNoEntryText and kEmptySecretText. Further
 * tests use the memory store's hooks to make it unreachable or to fail one write. A slowed store
 * shows that two concurrent saves never interleave their username and password writes, and a
 * forked child running under an unused user id shows that the default keyring keeps a login across
 * a new session.
 */
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <keyutils.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tessiv_core/credentials.hpp"

using namespace tessiv_core;

namespace {

// Copied into std::string so they can be joined with + in the expected texts.
const std::string kNoEntry(kNoEntryText);
const std::string kEmpty(kEmptySecretText);

// Runs each case against the in-memory store and against the kernel keyring. The kernel store
// lives in a keyring made for the test inside a new session keyring of this process, so the
// user's own keys are never read or changed.
class CredentialsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The parameter picks the store; "memory" needs no kernel set-up.
    if (std::string(GetParam()) == "memory") {
      store_ = std::make_unique<MemoryCredentialStore>();
      return;
    }
    // A failure here skips the kernel case instead of failing it.
    if (keyctl_join_session_keyring(nullptr) < 0) {
      GTEST_SKIP() << "kernel key retention service unavailable here (" << std::strerror(errno)
                   << "); the keyring store is not tested";
    }
    // The store is handed this ring, so every key it writes goes there and nowhere else.
    ring_ = add_key("keyring", "tessiv-test", nullptr, 0, KEY_SPEC_SESSION_KEYRING);
    ASSERT_GE(ring_, 0) << std::strerror(errno);
    store_ = std::make_unique<KeyringCredentialStore>(ring_);
  }
  void TearDown() override {
    // ring_ stays -1 for the memory store, so only the kernel case clears its ring.
    if (ring_ >= 0) keyctl_clear(ring_);
  }

  // Puts raw bytes under an entry, bypassing the entry rules.
  void plant(const std::string& service, const std::string& name, const std::string& bytes) {
    if (auto* mem = dynamic_cast<MemoryCredentialStore*>(store_.get())) {
      mem->put(service, name, bytes);
    } else {
      // Kernel keys are of type "user", described as "service:name", the same form the later
      // search for "tessiv:password" expects.
      ASSERT_GE(add_key("user", (service + ":" + name).c_str(), bytes.data(), bytes.size(), ring_), 0);
    }
  }

  std::string read_or_error(const std::string& name) {
    auto e = get_entry(*store_, name);
    // The prefixes tell a failure to open the entry apart from a failure to read it.
    if (!e) return "open: " + e.error();
    auto v = e->get();
    return v ? *v : "error: " + v.error();
  }

  std::unique_ptr<CredentialStore> store_;
  key_serial_t ring_ = -1;
};

}  // namespace

TEST_P(CredentialsTest, LoadTexts) {
  auto none = load_credentials(*store_);
  ASSERT_FALSE(none.has_value());
  // With no entries, the username is reported first and the password is never reached.
  EXPECT_EQ(none.error().to_string(), "config error: Failed to load username from keyring: " + kNoEntry);

  plant("tessiv", "username", "trader");
  EXPECT_EQ(load_credentials(*store_).error().text(), "Failed to load password from keyring: " + kNoEntry);

  // Password bytes that are not UTF-8 are refused on load, even though planting them succeeded.
  plant("tessiv", "password", "p\xff");
  EXPECT_EQ(load_credentials(*store_).error().text(),
            "Failed to load password from keyring: Data is not UTF-8 encoded");

  // Spaces are kept exactly; nothing is trimmed.
  plant("tessiv", "password", " p w ");
  auto pair = load_credentials(*store_);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(*pair, std::make_pair(std::string("trader"), std::string(" p w ")));
}

TEST_P(CredentialsTest, SaveTexts) {
  ASSERT_TRUE(save_credentials(*store_, "u1", "p1").has_value());
  ASSERT_TRUE(save_credentials(*store_, "u2", "p2").has_value());  // replaces
  EXPECT_EQ(*load_credentials(*store_), std::make_pair(std::string("u2"), std::string("p2")));

  // An empty username is refused before anything is written, so the old pair is intact.
  auto empty_user = save_credentials(*store_, "", "p3");
  EXPECT_EQ(empty_user.error().to_string(), "config error: Failed to save username to keyring: " + kEmpty);
  EXPECT_EQ(*load_credentials(*store_), std::make_pair(std::string("u2"), std::string("p2")));

  // The username is written before the empty password is refused, so the stored pair becomes u3
  // with the old p2.
  auto empty_pass = save_credentials(*store_, "u3", "");
  EXPECT_EQ(empty_pass.error().text(), "Failed to save password to keyring: " + kEmpty);
  EXPECT_EQ(*load_credentials(*store_), std::make_pair(std::string("u3"), std::string("p2")));

  // The settings dialog's form keeps the stored password when none is typed.
  ASSERT_TRUE(update_credentials(*store_, "u4", "").has_value());
  EXPECT_EQ(*load_credentials(*store_), std::make_pair(std::string("u4"), std::string("p2")));
  ASSERT_TRUE(update_credentials(*store_, "u5", "p5").has_value());
  EXPECT_EQ(*load_credentials(*store_), std::make_pair(std::string("u5"), std::string("p5")));
  // The empty-password exemption does not extend to the username.
  EXPECT_EQ(update_credentials(*store_, "", "p6").error().text(), "Failed to save username to keyring: " + kEmpty);

  // Entries of other services are separate.
  plant("tessiv2-l2", "username", "other");
  // An entry under another service does not change what the tessiv username reads.
  EXPECT_EQ(read_or_error("username"), "u5");
}

INSTANTIATE_TEST_SUITE_P(Stores, CredentialsTest, ::testing::Values("memory", "kernel"),
                         [](const auto& info) { return std::string(info.param); });

TEST(MemoryCredentialStore, UnreachableAndFailingStore) {
  MemoryCredentialStore store;
  // While the store is unreachable, both load and save fail with the platform text wrapped in the
  // operation's message.
  store.set_unreachable("no session bus");
  EXPECT_EQ(load_credentials(store).error().text(),
            "Failed to load username from keyring: Couldn't access platform secure storage: no session bus");
  EXPECT_EQ(save_credentials(store, "u", "p").error().text(),
            "Failed to save username to keyring: Couldn't access platform secure storage: no session bus");
  store.set_unreachable(std::nullopt);

  store.put("tessiv", "password", "old");
  // Only the password write fails; the username written just before it stays, so this failed save
  // leaves the new username beside the old password.
  store.fail_write("tessiv", "password", platform_failure_text("quota exceeded"));
  EXPECT_EQ(save_credentials(store, "u", "p").error().text(),
            "Failed to save password to keyring: Platform secure storage failure: quota exceeded");
  EXPECT_EQ(store.peek("tessiv", "username"), "u");
  EXPECT_EQ(store.peek("tessiv", "password"), "old");
}

// A store whose writes take long enough for another thread to get in between.
class SlowStore : public MemoryCredentialStore {
 public:
  // Sleeps before each write and logs it under a mutex, so writes from two threads would show up
  // interleaved in the log unless save_credentials keeps each login's two writes together.
  StoreResult<void> write(std::string_view service, std::string_view name, std::string_view secret) override {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    {
      std::lock_guard lock(log_mutex);
      log.emplace_back(std::string(name) + "=" + std::string(secret));
    }
    return MemoryCredentialStore::write(service, name, secret);
  }
  std::mutex log_mutex;
  std::vector<std::string> log;
};

TEST(Credentials, OverlappingSavesNeverMixTwoLogins) {
  SlowStore store;
  std::atomic<bool> go{false};
  auto saver = [&](const std::string& who) {
    while (!go) std::this_thread::yield();
    // 20 saves per thread with two writes each give the 80 log entries checked below.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(save_credentials(store, who, who).has_value());
  };
  std::thread a(saver, "alice"), b(saver, "bob");
  go = true;
  a.join();
  b.join();
  ASSERT_EQ(store.log.size(), 80u);
  // Entries come in pairs: a username write followed by the password write of the same login.
  for (std::size_t i = 0; i < store.log.size(); i += 2) {
    const std::string who = store.log[i].substr(std::string("username=").size());
    EXPECT_EQ(store.log[i + 1], "password=" + who) << "write " << i;
  }
  auto pair = load_credentials(store);
  // Both threads save one name as both username and password, so the last full pair must match
  // itself.
  EXPECT_EQ(pair->first, pair->second);
}

// The store as the application uses it, end to end. It runs in a child process under a user id
// that nobody has, so the keys it creates belong to no real user, and it clears them at the end.
TEST(KeyringCredentialStore, DefaultKeyringOutlivesTheSession) {
  // Changing to an unused user id needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as an unused user id";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uid_t uid = 54321;
    while (::getpwuid(uid)) ++uid;
    // Each failing step exits with its own code so the parent's status names it; 77 marks a skip.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(10);
    if (keyctl_join_session_keyring(nullptr) < 0) ::_exit(77);
    KeyringCredentialStore store;
    if (!save_credentials(store, "u", "p")) ::_exit(11);
    // A new session (as after logging out and in again) still finds the login.
    if (keyctl_join_session_keyring(nullptr) < 0) ::_exit(12);
    auto pair = load_credentials(store);
    int rc = (pair && *pair == std::make_pair(std::string("u"), std::string("p"))) ? 0 : 13;
    // The login is looked for in the persistent keyring when the kernel offers one, otherwise in
    // the user keyring.
    key_serial_t persistent = keyctl_get_persistent(-1, KEY_SPEC_PROCESS_KEYRING);
    key_serial_t ring = persistent >= 0 ? persistent : keyctl_get_keyring_ID(KEY_SPEC_USER_KEYRING, 0);
    if (rc == 0 && keyctl_search(ring, "user", "tessiv:password", 0) < 0) rc = 14;
    // Clears the keys this child created before it exits.
    keyctl_clear(ring);
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // The child's skip code becomes a skip here, not a failure.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "kernel key retention service unavailable here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
