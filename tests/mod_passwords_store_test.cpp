/*
 * Checks the password vault from key derivation through locking and entries to CSV import and
 * export. A typical vault test prepares the salt and vault files, brings the vault into a lock
 * state, calls the store and compares the result, the state and the recorded events. The state and
 * the data folder come from the fixture, and `take_events()` is called before the step under test
 * to drop what the preparation announced. Pure functions such as origin and CSV parsing are tested
 * on plain values without a vault. For the file formats a command-line tool or Python reads the
 * files in a process of its own.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "events/events.h"
#include "mod_passwords/csv.h"
#include "mod_passwords/store.h"
#include "mod_passwords/vault_state.h"
#include "support/vault_fixture.h"
#include "util/guarded.h"

namespace kes {
namespace {

namespace store = mod_passwords::store;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

using test::counting_salt;
using test::kLockedEvent;
using test::kUnlockedEvent;

// Writes the high half of a byte first and always two digits: 0x67 is 103, 103 >> 4 gives 6 and
// 103 & 15 gives 7, while 0x0b keeps its leading zero.
std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// "password" over the salt of bytes i mod 256.
constexpr std::string_view kPasswordKeyHex =
    "679cec5708eb227861955ede41480ee2601a09808e0578b1c9a5a45d3955428b";

// Pins the derivation to fixed results. A vault opens only with the key it was made with, so a
// change in one of these values would shut existing vaults for good. The cases cover an empty
// password, which is accepted, a password outside ASCII, and a second salt that gives the same
// password another key.
TEST(VaultKdf, DerivesTheKnownKeys) {
  struct Case {
    std::string password;
    std::vector<std::uint8_t> salt;
    std::string_view key_hex;
  };
  const Case cases[] = {
      {"password", counting_salt(), kPasswordKeyHex},
      {"", counting_salt(), "d83d68697859de1bbfd31a763b933ae44ef19a65eddbfb13c749390d9cce5d66"},
      {"密码", counting_salt(), "3c7e28ee51b36dd646a1ea2c7615b58e8798f11f0d9268fb44fa925fef9228c0"},
      {"password", std::vector<std::uint8_t>(1024, 'a'),
       "a1d39c319953d1c485ff18f99aeed6b0e4ee724b883f1e150b5ee5a4cdf037aa"},
  };
  for (const auto& c : cases) {
    auto key = store::derive_key_with_salt(c.password, c.salt);
    // gtest evaluates the text after `<<` only when the check fails, so `error()` is not called on
    // a success.
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(hex_of(key->bytes), c.key_hex) << c.password;
  }
  // The bytes as received: a trailing blank is part of the password.
  auto padded = store::derive_key_with_salt("password ", counting_salt());
  ASSERT_TRUE(padded);
  EXPECT_NE(hex_of(padded->bytes), kPasswordKeyHex);
}

// ---- a data folder and a window table of one window per test ---------------------------------

// The vault's part of the state over a window table of one browser window.
struct OneWindowState : mod_passwords::PasswordsState {
  // The expected event texts name this label. With a single window each announcement is recorded
  // once, which lets the tests count changes by counting events.
  std::vector<std::string> window_labels() override { return {"win-1"}; }
};

// Supplies the gtest base and the `state` that `VaultFixture` is laid over.
struct OneWindowFixture : ::testing::Test {
  OneWindowState state;
};

class VaultTest : public test::VaultFixture<OneWindowFixture> {};

// The second call has to leave the bytes alone: the key depends on the salt, so a new salt would
// make an existing vault unreadable even with the right password.
TEST_F(VaultTest, SaltFileIsMadeOnceWithModeSixHundred) {
  EXPECT_EQ(*store::salt_pool_path(state), user("salt.pool"));
  auto made = store::ensure_salt_pool(state);
  ASSERT_TRUE(made) << made.error();
  const std::string first = read_file(user("salt.pool"));
  EXPECT_EQ(first.size(), 1024u);
  struct stat st {};
  ASSERT_EQ(::stat(user("salt.pool").c_str(), &st), 0);
  // The mask leaves just the permission bits, since `st_mode` also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(store::ensure_salt_pool(state));
  EXPECT_EQ(read_file(user("salt.pool")), first);
}

// Derivation needs a salt file of exactly 1024 bytes and neither creates nor repairs one. The
// cases are no file, a file one byte short, and a folder in its place, for which only the start of
// the message is compared.
TEST_F(VaultTest, DerivationReadsTheSaltFileOrSaysWhyNot) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string expected;  // a prefix
  };
  const Case cases[] = {
      {"missing", [] {}, "读取盐池失败: No such file or directory (os error 2)"},
      {"short", [&] { write_file(user("salt.pool"), std::vector<std::uint8_t>(1023, 7)); },
       "盐池文件损坏（长度 1023 ≠ 1024）"},
      {"folder", [&] { fs::create_directory(user("salt.pool")); }, "读取盐池失败: "},
  };
  for (const auto& c : cases) {
    // `remove_all` accepts a missing path as well as a folder, so the loop can clear whatever the
    // case before left.
    fs::remove_all(user("salt.pool"));
    c.prepare();
    auto key = store::derive_master_key(state, "password");
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().substr(0, c.expected.size()), c.expected)
        << c.name << ": " << key.error();
    // Set-up passes the text on and changes nothing.
    auto made = store::setup_vault(state, "password");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), key.error());
    EXPECT_EQ(status(), "unconfigured");
  }
}

// Runs one trigger per case from a known start and compares the result, the state and the events.
// Set-up refuses once a vault exists, whether locked or not. Unlocking creates a vault while there
// is none and announces itself even when the vault was already open. A wrong password changes
// nothing, so an open vault stays open. Locking succeeds without an event when there is nothing to
// lock.
TEST_F(VaultTest, LockStatesFollowTheirTriggers) {
  enum class Start { Unconfigured, Locked, Unlocked };
  struct Case {
    std::string name;
    Start start;
    std::function<Result<void>(mod_passwords::PasswordsState&)> trigger;
    std::string result;  // "" for success, else a prefix of the error
    std::string state_after;
    Strings events;
  };
  // The returned lambda keeps the bare pointer, which is fine for the string literals passed below
  // because they live as long as the program.
  auto setup = [](const char* pw) {
    return [pw](mod_passwords::PasswordsState& s) { return store::setup_vault(s, pw); };
  };
  auto unlock = [](const char* pw) {
    return [pw](mod_passwords::PasswordsState& s) { return store::unlock_vault(s, pw); };
  };
  auto lock = [](mod_passwords::PasswordsState& s) { return store::lock_vault(s); };
  // The library's own words, not the "out of memory" the schema batch would give.
  const std::string wrong = "密码库建表失败（密钥不符或文件损坏）: file is not a database";
  const std::string exists(store::kAlreadyExistsText);
  const Case cases[] = {
      {"setup while unconfigured",
       Start::Unconfigured,
       setup("password"),
       "",
       "unlocked",
       {std::string(kUnlockedEvent)}},
      {"unlock while unconfigured creates",
       Start::Unconfigured,
       unlock("password"),
       "",
       "unlocked",
       {std::string(kUnlockedEvent)}},
      {"unlock while locked",
       Start::Locked,
       unlock("password"),
       "",
       "unlocked",
       {std::string(kUnlockedEvent)}},
      {"unlock while unlocked",
       Start::Unlocked,
       unlock("password"),
       "",
       "unlocked",
       {std::string(kUnlockedEvent)}},
      {"setup while locked", Start::Locked, setup("password"), exists, "locked", {}},
      {"setup while unlocked", Start::Unlocked, setup("password"), exists, "unlocked", {}},
      {"lock while unlocked", Start::Unlocked, lock, "", "locked", {std::string(kLockedEvent)}},
      {"lock while locked", Start::Locked, lock, "", "locked", {}},
      {"lock while unconfigured", Start::Unconfigured, lock, "", "unconfigured", {}},
      {"wrong password while locked", Start::Locked, unlock("px"), wrong, "locked", {}},
      {"wrong password while unlocked", Start::Unlocked, unlock("px"), wrong, "unlocked", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store::lock_vault(state);
    // The vault is locked before its file is removed, so the store no longer has the file open
    // when the next case starts.
    fs::remove_all(user("passwords.sdb"));
    write_counting_salt();
    // Looks at the files again. With the vault file gone the state becomes unconfigured, whatever
    // the case before left behind, and the start state is built up from there.
    ASSERT_TRUE(store::init_step(state));
    if (c.start != Start::Unconfigured) {
      ASSERT_TRUE(store::setup_vault(state, "password"));
    }
    if (c.start == Start::Locked) {
      ASSERT_TRUE(store::lock_vault(state));
    }
    // Drops the events of the preparation, so that only the trigger's own are compared below.
    take_events();

    auto outcome = c.trigger(state);
    if (c.result.empty()) {
      EXPECT_TRUE(outcome) << outcome.error();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().substr(0, c.result.size()), c.result) << outcome.error();
    }
    EXPECT_EQ(status(), c.state_after);
    EXPECT_EQ(take_events(), c.events);
    // The vault still opens with its own password afterwards.
    if (c.state_after != "unconfigured") {
      EXPECT_TRUE(store::unlock_vault(state, "password"));
    }
  }
}

// Unlocking creates a vault only while the state is unconfigured. Here the state is locked and the
// file is gone, so the call has to fail on opening: a new empty vault in its place would hide the
// loss of the old one.
TEST_F(VaultTest, UnlockNeverRecreatesAVaultThatVanished) {
  unlocked_vault();
  ASSERT_TRUE(store::lock_vault(state));
  fs::remove(user("passwords.sdb"));
  take_events();
  auto outcome = store::unlock_vault(state, "password");
  ASSERT_FALSE(outcome);
  // `rfind` with position 0 can match only at the start, which makes it a prefix test without
  // searching the rest of the text.
  EXPECT_EQ(outcome.error().rfind("密码库打开失败: ", 0), 0u) << outcome.error();
  EXPECT_FALSE(fs::exists(user("passwords.sdb")));
  EXPECT_EQ(status(), "locked");
  EXPECT_TRUE(take_events().empty());
}

TEST_F(VaultTest, VaultFileIsEncryptedAndPrivate) {
  unlocked_vault();
  ASSERT_TRUE(store::save_entry(state, "https://a.test", "ann", "s3cret-text", std::nullopt));
  // Locked first, so the bytes are read after the store has closed the vault.
  ASSERT_TRUE(store::lock_vault(state));
  const std::string bytes = read_file(user("passwords.sdb"));
  ASSERT_GT(bytes.size(), 0u);
  // A plain SQLite database starts with this text, so its absence shows that the header is
  // encrypted too. The next check looks for the saved password itself.
  EXPECT_NE(bytes.rfind("SQLite format 3", 0), 0u);
  EXPECT_EQ(bytes.find("s3cret-text"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(user("passwords.sdb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The start-up result follows from two files. Without a vault, or with an empty one, the state is
// unconfigured and a missing salt file is made. With both present the vault is locked. A vault
// without its salt can't be opened again, as its key can't be derived, so it is moved aside rather
// than deleted and a new salt is made.
TEST_F(VaultTest, StartUpRule) {
  // No files: a salt file is made and the vault is unconfigured.
  EXPECT_EQ(store::init_vault(state), mod_passwords::VaultKind::Unconfigured);
  EXPECT_EQ(fs::file_size(user("salt.pool")), 1024u);

  // A 0-byte vault counts as missing and stays; set-up writes the vault into it.
  write_file(user("passwords.sdb"), {});
  EXPECT_EQ(store::init_vault(state), mod_passwords::VaultKind::Unconfigured);
  EXPECT_TRUE(fs::exists(user("passwords.sdb")));
  ASSERT_TRUE(store::init_step(state));
  ASSERT_TRUE(store::setup_vault(state, "pw"));
  EXPECT_GT(fs::file_size(user("passwords.sdb")), 0u);
  ASSERT_TRUE(store::lock_vault(state));
  take_events();  // start-up itself tells nobody

  // The salt file kept: the vault is locked.
  const std::string salt = read_file(user("salt.pool"));
  EXPECT_EQ(store::init_vault(state), mod_passwords::VaultKind::Locked);
  // The salt must be the same bytes as before, or the locked vault could not be opened any more.
  EXPECT_EQ(read_file(user("salt.pool")), salt);

  // The salt file lost: the vault moves aside with its bytes, twice under two names.
  const std::string vault = read_file(user("passwords.sdb"));
  for (int round = 0; round < 2; ++round) {
    fs::remove(user("salt.pool"));
    // Copies the file set aside in the first round back, which again gives a vault without a salt.
    // The two rounds usually fall in the same second, so the second move needs a name of its own
    // to keep from overwriting the first.
    if (round == 1) fs::copy_file(user(orphans().front()), user("passwords.sdb"));
    EXPECT_EQ(store::init_vault(state), mod_passwords::VaultKind::Unconfigured);
    EXPECT_FALSE(fs::exists(user("passwords.sdb")));
    EXPECT_EQ(fs::file_size(user("salt.pool")), 1024u);
  }
  const Strings names = orphans();
  ASSERT_EQ(names.size(), 2u);
  // Both files must hold the bytes of the vault as it was before the first round, as the second
  // was a copy of the first.
  for (const auto& name : names) EXPECT_EQ(read_file(user(name)), vault) << name;
  // passwords.sdb.orphaned-YYYYmmdd-HHMMSS, then the same with "-1" when taken in that second.
  EXPECT_EQ(names[0].size(), std::string("passwords.sdb.orphaned-20260101-000000").size());
  EXPECT_TRUE(names[1] == names[0] + "-1" || names[1].size() == names[0].size()) << names[1];
  EXPECT_TRUE(take_events().empty());
}

// ---- the file format ------------------------------------------------------------------------

class VaultFileTest : public VaultTest {
 protected:
  // `status` stays -1 when the process could not be started. Otherwise it is the raw value from
  // `pclose`, which is 0 for a normal exit with code 0, so the tests compare it with 0 and nothing
  // else.
  struct Run {
    int status = -1;
    std::string out;
  };
  // kes-sqlcipher DB KEY SQL, its exit status and standard output.
  Run sqlcipher(const fs::path& db, std::string_view key, std::string_view sql) {
    // The path stands in single quotes and the SQL in double quotes. SQL passed here may therefore
    // contain single quotes, but no double quotes, dollar signs or backticks, which the shell
    // would act on. Error output is thrown away, so a failure shows only in the status.
    const std::string command = std::string(KES_BINARY_DIR) + "/kes-sqlcipher '" + db.string() +
                                "' " + std::string(key) + " \"" + std::string(sql) +
                                "\" 2>/dev/null";
    Run run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    run.status = ::pclose(pipe);
    return run;
  }
};

// Ties the file to the derivation: the tool is given the key pinned for "password" at the top, not
// the password, and has to open what the store wrote. Any other key, and "-" in the key's place,
// must end with a non-zero status.
TEST_F(VaultFileTest, TheToolReadsWhatTheVaultWroteOnlyWithItsKey) {
  unlocked_vault();
  ASSERT_TRUE(store::lock_vault(state));
  auto tables = sqlcipher(user("passwords.sdb"), kPasswordKeyHex,
                          "select name from sqlite_master where type='table' order by name");
  EXPECT_EQ(tables.status, 0);
  // The tool prints each row as a JSON array on a line of its own.
  EXPECT_EQ(tables.out, "[\"never_save\"]\n[\"password_entries\"]\n");
  auto wrong =
      sqlcipher(user("passwords.sdb"), std::string(64, '0'), "select 1 from sqlite_master");
  EXPECT_NE(wrong.status, 0);
  auto plain = sqlcipher(user("passwords.sdb"), "-", "select 1 from sqlite_master");
  EXPECT_NE(plain.status, 0);
}

// The tool first writes a vault with the six older columns, encrypted with the key that "password"
// gives. Unlocking then has to add the other five without touching the stored row. The second
// unlock shows that the columns are looked for first, because SQLite refuses to add a column that
// is already there.
TEST_F(VaultFileTest, OlderFileGainsTheFiveColumnsOnce) {
  write_counting_salt();
  ASSERT_EQ(
      sqlcipher(user("passwords.sdb"), kPasswordKeyHex,
                "CREATE TABLE password_entries (id TEXT PRIMARY KEY, origin TEXT NOT NULL, "
                "username TEXT NOT NULL, password TEXT NOT NULL, created_at INTEGER NOT NULL, "
                "updated_at INTEGER NOT NULL); INSERT INTO password_entries VALUES "
                "('e1', 'https://old.test', 'ann', 'pw', 5, 6);")
          .status,
      0);
  // Has to come after the file is written, since the locked state is worked out from the files
  // found.
  ASSERT_TRUE(store::init_step(state));
  EXPECT_EQ(status(), "locked");
  ASSERT_TRUE(store::unlock_vault(state, "password"));
  auto list = store::list_entries(state);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  // The added columns read as null and the old times stay 5 and 6. A listed entry carries no
  // password, so the text has no such key; `get_entry` is the way to it.
  EXPECT_EQ(json::write((*list)[0]),
            R"({"id":"e1","origin":"https://old.test","url":null,"username":"ann","title":null,)"
            R"("note":null,"otpauth":null,"last_used_at":null,"created_at":5,"updated_at":6})");
  ASSERT_TRUE(store::lock_vault(state));
  ASSERT_TRUE(store::unlock_vault(state, "password"));  // nothing left to add
  ASSERT_TRUE(store::lock_vault(state));
  // `cid` is the column's position, so this order shows the new columns appended after the old
  // ones.
  EXPECT_EQ(sqlcipher(user("passwords.sdb"), kPasswordKeyHex,
                      "SELECT name FROM pragma_table_info('password_entries') ORDER BY cid")
                .out,
            "[\"id\"]\n[\"origin\"]\n[\"username\"]\n[\"password\"]\n[\"created_at\"]\n"
            "[\"updated_at\"]\n[\"url\"]\n[\"title\"]\n[\"note\"]\n[\"otpauth\"]\n"
            "[\"last_used_at\"]\n");
}

// ---- entries --------------------------------------------------------------------------------

TEST_F(VaultTest, EveryEntryOperationIsGuarded) {
  write_counting_salt();
  ASSERT_TRUE(store::init_step(state));
  // Called once before the vault exists and once while it is locked. The two states have different
  // texts, so a caller can tell whether a vault has to be created or unlocked.
  auto guarded = [&](const std::string& expected) {
    EXPECT_EQ(store::list_entries(state).error(), expected);
    EXPECT_EQ(store::get_entry(state, "x").error(), expected);
    EXPECT_EQ(store::delete_entry(state, "x").error(), expected);
    EXPECT_EQ(store::list_never_save(state).error(), expected);
    EXPECT_EQ(store::add_never_save(state, "https://a").error(), expected);
    EXPECT_EQ(store::remove_never_save(state, "https://a").error(), expected);
    EXPECT_EQ(store::save_entry(state, "https://a", "u", "p", std::nullopt).error(), expected);
    EXPECT_EQ(store::update_entry(state, {"x", "u", "p"}).error(), expected);
    store::touch_last_used(state, "x");  // silent
  };
  guarded(std::string(store::kNotCreatedText));
  ASSERT_TRUE(store::setup_vault(state, "password"));
  ASSERT_TRUE(store::lock_vault(state));
  take_events();
  guarded(std::string(store::kLockedText));
  // A refused operation must not announce a change.
  EXPECT_TRUE(take_events().empty());
}

// A save is matched to a stored entry by the exact origin and user name. A match is updated in
// place and keeps its id, anything else becomes a new entry. Only a save with both user name and
// password empty is refused.
TEST_F(VaultTest, SavesUpdateTheNewestEntryOfOriginAndUserName) {
  unlocked_vault();
  EXPECT_EQ(store::save_entry(state, "https://a", "", "", std::nullopt).error(),
            store::kBothEmptyText);
  auto first = store::save_entry(state, "https://a", "ann", "one", std::string("https://a/login"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->id.size(), 36u);
  EXPECT_EQ(first->created_at, first->updated_at);
  EXPECT_FALSE(first->title || first->note || first->otpauth || first->last_used_at);
  // `save_entry` takes no title, note or time of last use, so they are written straight into the
  // table. The next save then has something to preserve.
  exec("UPDATE password_entries SET title = 'T', note = 'N', last_used_at = 9, updated_at = 100");

  auto second = store::save_entry(state, "https://a", "ann", "two", std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->password, "two");
  EXPECT_FALSE(second->url);  // an absent url clears the stored one
  EXPECT_EQ(second->title, "T");
  EXPECT_EQ(second->note, "N");
  EXPECT_EQ(second->last_used_at, 9);
  EXPECT_EQ(second->created_at, first->created_at);

  // User names are compared with their case, so "Ann" does not match "ann" and gets an entry of
  // its own.
  auto other_case = store::save_entry(state, "https://a", "Ann", "x", std::nullopt);
  ASSERT_TRUE(other_case);
  EXPECT_NE(other_case->id, first->id);
  // An empty user name alone is fine as long as there is a password.
  auto empty_name = store::save_entry(state, "https://a", "", "only-pw", std::nullopt);
  ASSERT_TRUE(empty_name);

  // Two rows of one origin and user name: only the newer one changes.
  exec(
      "INSERT INTO password_entries (id, origin, username, password, created_at, updated_at) "
      "VALUES ('old', 'https://b', 'bo', 'p0', 1, 1), ('new', 'https://b', 'bo', 'p1', 1, 50)");
  // The row 'new' was updated at 50 and 'old' at 1, so "p2" goes to 'new' and 'old' keeps "p0".
  auto b = store::save_entry(state, "https://b", "bo", "p2", std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, "new");
  // The result has two layers: the outer one fails when the vault can't be read, the inner one is
  // empty when there is no such id.
  EXPECT_EQ(store::get_entry(state, "old")->value().password, "p0");

  // Five saves succeeded, so there are five events in call order. The refused first save and the
  // direct SQL add none.
  EXPECT_EQ(take_events(),
            (Strings{R"(tab://password-changed win-1 {"origin":"https://a","username":"ann"})",
                     R"(tab://password-changed win-1 {"origin":"https://a","username":"ann"})",
                     R"(tab://password-changed win-1 {"origin":"https://a","username":"Ann"})",
                     R"(tab://password-changed win-1 {"origin":"https://a","username":""})",
                     R"(tab://password-changed win-1 {"origin":"https://b","username":"bo"})"}));
}

// An edit replaces the optional texts as a whole: one that is absent or blank clears what is
// stored. An empty password is the exception and keeps the old one, so a form need not send the
// password back to change something else.
TEST_F(VaultTest, EditsTrimTheirTextsAndKeepAnEmptyPassword) {
  unlocked_vault();
  auto saved = store::save_entry(state, "https://a", "ann", "one", std::string("https://a/x"));
  ASSERT_TRUE(saved);
  exec("UPDATE password_entries SET otpauth = 'stored', last_used_at = 7");
  take_events();

  // The fields are id, user name, password, url, title, note and otpauth. U+3000 and U+00A0 count
  // as blanks when trimming, so the url and the note end up empty, while the user name keeps its
  // blanks.
  store::EntryEdit edit{saved->id,
                        " ann ",
                        "",
                        std::string(" \t\u3000 "),
                        std::string("  Title "),
                        std::string("\u00a0\n"),
                        std::nullopt};
  auto edited = store::update_entry(state, edit);
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edited->username, " ann ");
  EXPECT_EQ(edited->password, "one");
  EXPECT_FALSE(edited->url);
  EXPECT_EQ(edited->title, "Title");
  EXPECT_FALSE(edited->note);
  EXPECT_FALSE(edited->otpauth);  // absent clears the stored one
  EXPECT_EQ(edited->origin, "https://a");
  EXPECT_EQ(edited->last_used_at, 7);
  EXPECT_EQ(edited->created_at, saved->created_at);
  // The returned entry has to be the stored one, not merely the edit echoed back.
  EXPECT_EQ(json::write(*edited), json::write(store::get_entry(state, saved->id)->value()));

  edit.password = "two";
  edit.url = "https://elsewhere.test/";
  auto again = store::update_entry(state, edit);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->password, "two");
  EXPECT_EQ(again->origin, "https://a");  // the url does not move the entry

  // With the user name empty too, an empty password is refused although it alone would mean
  // "keep".
  EXPECT_EQ(store::update_entry(state, {saved->id, "", ""}).error(), store::kBothEmptyText);
  EXPECT_EQ(store::update_entry(state, {"nope", "u", ""}).error(), "条目不存在: nope");
  // Two edits succeeded and two were refused, hence two events. They carry the user name with its
  // blanks, as stored.
  EXPECT_EQ(take_events(),
            (Strings{R"(tab://password-changed win-1 {"origin":"https://a","username":" ann "})",
                     R"(tab://password-changed win-1 {"origin":"https://a","username":" ann "})"}));
}

TEST_F(VaultTest, DeletesAndLastUse) {
  unlocked_vault();
  auto saved = store::save_entry(state, "https://a", "ann", "one", std::nullopt);
  ASSERT_TRUE(saved);
  take_events();
  // Sets the time of last use alone. Leaving `updated_at` as it was matters because that column
  // decides which entry is the newest. An unknown id is passed over, and neither call sends an
  // event.
  store::touch_last_used(state, saved->id);
  store::touch_last_used(state, "nope");
  auto touched = store::get_entry(state, saved->id);
  ASSERT_TRUE(touched && *touched);
  EXPECT_TRUE((*touched)->last_used_at);
  EXPECT_EQ((*touched)->updated_at, saved->updated_at);
  EXPECT_TRUE(take_events().empty());

  EXPECT_TRUE(store::delete_entry(state, saved->id));
  EXPECT_EQ(store::delete_entry(state, saved->id).error(), "条目不存在: " + saved->id);
  // Only the delete that removed a row is announced, and its event leaves the user name empty.
  EXPECT_EQ(take_events(),
            (Strings{R"(tab://password-changed win-1 {"origin":"https://a","username":""})"}));
  auto gone = store::get_entry(state, saved->id);
  // A missing id is not an error here: the call succeeds with an empty optional.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(store::list_entries(state)->size(), 0u);
}

TEST_F(VaultTest, NeverSaveListIsSortedByBytesAndQuiet) {
  unlocked_vault();
  for (const char* origin : {"https://b", "http://z", "https://A", "https://b", "https://ab"})
    ASSERT_TRUE(store::add_never_save(state, origin));
  EXPECT_TRUE(store::remove_never_save(state, "https://not-listed"));
  EXPECT_EQ(*store::list_never_save(state),
            (Strings{"http://z", "https://A", "https://ab", "https://b"}));
  ASSERT_TRUE(store::remove_never_save(state, "https://ab"));
  EXPECT_EQ(store::list_never_save(state)->size(), 3u);
  EXPECT_TRUE(take_events().empty());
}

// SQLite keeps text in an INTEGER column when it doesn't look like a number, so 'soon' really ends
// up in the row. One such row has to fail the whole list, since leaving it out would make an entry
// vanish unnoticed. One of the columns is always filled, the other may be null.
TEST_F(VaultTest, StrictRowsFailTheWholeList) {
  for (const char* column : {"created_at", "last_used_at"}) {
    SCOPED_TRACE(column);
    (void)store::lock_vault(state);
    // Each round starts with a new vault, because the row damaged in the first round would make
    // the second fail for the wrong reason.
    fs::remove_all(user("passwords.sdb"));
    unlocked_vault();
    ASSERT_TRUE(store::save_entry(state, "https://a", "ann", "one", std::nullopt));
    ASSERT_TRUE(store::save_entry(state, "https://b", "bo", "two", std::nullopt));
    exec("UPDATE password_entries SET " + std::string(column) +
         " = 'soon' WHERE origin = 'https://b'");
    auto list = store::list_entries(state);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().rfind("密码库操作失败: Invalid column type Text", 0), 0u)
        << list.error();
  }
}

// After the lock nothing is left to answer from but the file, so entries and the never-save list
// have to come from disk.
TEST_F(VaultTest, EntriesSurviveLockAndReopen) {
  unlocked_vault();
  ASSERT_TRUE(store::save_entry(state, "https://a", "ann", "one", std::nullopt));
  ASSERT_TRUE(store::add_never_save(state, "https://n"));
  ASSERT_TRUE(store::lock_vault(state));
  ASSERT_TRUE(store::init_step(state));  // as a new start
  EXPECT_EQ(status(), "locked");
  ASSERT_TRUE(store::unlock_vault(state, "password"));
  EXPECT_EQ(store::list_entries(state)->size(), 1u);
  EXPECT_EQ(*store::list_never_save(state), (Strings{"https://n"}));
}

// ---- origins --------------------------------------------------------------------------------

TEST(VaultOrigins, FollowTheUrlStandardForHttpAndHttpsOnly) {
  // Expected values as `node -e 'new URL(u).origin'` gives them; none for every other scheme.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"HTTPS://Example.COM/a?b#c", "https://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"http://example.com:443/", "http://example.com:443"},
      {"http://example.com:80/x", "http://example.com"},
      {"https://user:pw@example.com/", "https://example.com"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"https://[2001:DB8::1]/", "https://[2001:db8::1]"},
      {"https://bücher.de/", "https://xn--bcher-kva.de"},
      {"https://xn--bcher-kva.de:8443/", "https://xn--bcher-kva.de:8443"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"https://example.com./", "https://example.com."},
      {"ftp://example.com/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"about:blank", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  // A port is dropped only when it is the default of its own scheme, so http on 443 keeps it. Host
  // letters become lower case, a host outside ASCII becomes its xn-- form, and a final dot stays.
  // User info, path, query and fragment are left out. Other schemes and text that is no URL give
  // no origin.
  for (const auto& [url, origin] : cases) EXPECT_EQ(store::origin_of(url), origin) << url;
}

// These three lookups have no way to report an error. When the vault isn't unlocked they answer
// false, an empty list or nothing, which reads the same as "not stored".
TEST_F(VaultTest, LookupsByOriginAreSilentUnlessUnlocked) {
  write_counting_salt();
  ASSERT_TRUE(store::init_step(state));
  EXPECT_FALSE(store::is_never_save(state, "https://a"));
  EXPECT_TRUE(store::list_for_origin(state, "https://a").empty());
  EXPECT_FALSE(store::find_by_origin_username(state, "https://a", "ann"));

  ASSERT_TRUE(store::setup_vault(state, "password"));
  ASSERT_TRUE(store::add_never_save(state, "https://n"));
  auto ann = store::save_entry(state, "https://a", "ann", "one", std::nullopt);
  ASSERT_TRUE(store::save_entry(state, "https://b", "ann", "two", std::nullopt));
  ASSERT_TRUE(store::save_entry(state, "https://a", "bo", "three", std::nullopt));
  exec("UPDATE password_entries SET updated_at = 10 WHERE username = 'ann'");
  EXPECT_TRUE(store::is_never_save(state, "https://n"));
  EXPECT_FALSE(store::is_never_save(state, "https://N"));
  Strings names;
  for (const auto& e : store::list_for_origin(state, "https://a")) names.push_back(e.username);
  EXPECT_EQ(names, (Strings{"bo", "ann"}));
  auto found = store::find_by_origin_username(state, "https://a", "ann");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, ann->id);
  EXPECT_EQ(found->password, "one");
  EXPECT_FALSE(store::find_by_origin_username(state, "https://a", "Ann"));

  ASSERT_TRUE(store::lock_vault(state));
  // This origin is on the list and was found a moment ago, so nothing read while the vault was
  // open may still be used to answer.
  EXPECT_FALSE(store::is_never_save(state, "https://n"));
  EXPECT_TRUE(store::list_for_origin(state, "https://a").empty());
}

// ---- CSV files ------------------------------------------------------------------------------

namespace csv = mod_passwords::csv;

// Collects records until the reader returns an empty optional, which marks the end of the text. An
// error ends the loop and drops the records read so far.
Result<std::vector<csv::Record>> read_all(std::string_view text) {
  csv::Reader reader(text);
  std::vector<csv::Record> out;
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(std::move(next).error());
    if (!*next) return out;
    out.push_back(std::move(**next));
  }
}

TEST(PasswordCsv, ReaderTakesQuotesLineEndsAndRaggedRecords) {
  using Records = std::vector<csv::Record>;
  // LF, CR LF and a lone CR each end a record, and blank lines yield none, so "a\r1\r\r\n\n2"
  // gives three records. Blanks belong to the field, and "a,," is three fields with two of them
  // empty. Records may differ in length, so whoever uses one has to check its size. An empty text
  // has no records.
  const std::pair<std::string_view, Records> cases[] = {
      {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"a\r1\r\r\n\n2", {{"a"}, {"1"}, {"2"}}},
      {"\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}},
      {"\"line\none\",z\n", {{"line\none", "z"}}},
      {" a , b \n", {{" a ", " b "}}},
      {"a,b,c\n1\n1,2,3,4\n", {{"a", "b", "c"}, {"1"}, {"1", "2", "3", "4"}}},
      {"a,,\n", {{"a", "", ""}}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) {
    auto records = read_all(text);
    ASSERT_TRUE(records) << text;
    EXPECT_EQ(*records, expected) << text;
  }
  // The quote is never closed, so the line end after it counts as part of the field and the text
  // runs out inside it.
  auto open = read_all("a,b\n\"never closed,1\n");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), "unterminated quoted field");
}

// The records Python's csv module reads from the same text (csv.reader, strict=True where it
// refuses): a double quote opens quoting only as the first character of a field.
TEST(PasswordCsv, QuotesOpenOnlyAtTheStartOfAFieldAsPythonsCsvReadsThem) {
  using Records = std::vector<csv::Record>;
  // `""""` is an opening quote, a doubled one read as a character, and a closing one, which leaves
  // a single quote. In `"ab"c"d` the quoted part ends after ab. What follows is plain text in
  // which a quote is a character again, so the field is `abc"d`.
  const std::pair<std::string_view, Records> cases[] = {
      // At the start, with a doubled quote inside.
      {"\"ab\"\"cd\",x\n", {{"ab\"cd", "x"}}},
      {"\"\",\"\"\"\"\n", {{"", "\""}}},
      // Inside or at the end of an unquoted field: a character, doubled ones too.
      {"ab\"cd\"ef,x\n", {{"ab\"cd\"ef", "x"}}},
      {"x\"y,z\n", {{"x\"y", "z"}}},
      {"abc\",d\n", {{"abc\"", "d"}}},
      {"pw\"\"x,\"q\"\n", {{"pw\"\"x", "q"}}},
      {" \"a\",b\n", {{" \"a\"", "b"}}},
      // After the closing quote the field goes on unquoted.
      {"\"ab\"cd,e\n", {{"abcd", "e"}}},
      {"\"ab\"c\"d,e\n", {{"abc\"d", "e"}}},
  };
  for (const auto& [text, expected] : cases) {
    auto records = read_all(text);
    ASSERT_TRUE(records) << text << ": " << records.error();
    EXPECT_EQ(*records, expected) << text;
  }
  // Unterminated at the end of the file: refused, as in strict mode, rather than taking the rest
  // of the file as one field.
  for (std::string_view open : {"a,\"open\n", "a,\"x\"\"\n", "\"\n"}) {
    // In the second text the doubled quote after x is a character, not an end, so that field is
    // still open when the text runs out.
    auto records = read_all(open);
    ASSERT_FALSE(records) << open;
    EXPECT_EQ(records.error(), "unterminated quoted field");
  }
}

// Commas, quotes, LF and CR make the writer quote a field. CR has to be among them, because the
// reader ends a record at a lone CR. Empty fields are written bare, and a record ends with LF.
TEST(PasswordCsv, WriterQuotesOnlyWhereNeeded) {
  EXPECT_EQ(csv::record_text({"plain", "a,b", "say \"hi\"", "two\nlines", "cr\r", ""}),
            "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\"cr\r\",\n");
  // " spaced " needs no quotes to survive, since the reader keeps blanks. The other fields would
  // fall apart if they were written bare.
  const csv::Record fields = {"x,y", "\"", "a\r\nb", " spaced "};
  auto back = read_all(csv::record_text(fields));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<csv::Record>{fields});
}

TEST(PasswordCsv, TimesAndColumns) {
  // Seconds and milliseconds are told apart by size. 99999999999 is taken as seconds and stays,
  // while 100000000000 is divided by 1000 and gives 100000000. The division drops the rest, so
  // 1700000000123 becomes 1700000000. A sign and blanks around the number are allowed. A fraction,
  // a letter, a blank inside or a number too large for 64 bits gives no time.
  const std::pair<std::string_view, std::optional<std::int64_t>> times[] = {
      {"1700000000", 1700000000},
      {"1700000000123", 1700000000},
      {"99999999999", 99999999999},
      {"100000000000", 100000000},
      {"+7", 7},
      {"-5", -5},
      {" 42 ", 42},
      {"1.5e9", std::nullopt},
      {"12a", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, value] : times) EXPECT_EQ(csv::parse_time(text), value) << text;

  // The url column appears twice and the first one counts, so the result is not "second". Values
  // are trimmed. A blank value, a record too short to reach the column and an unknown column all
  // give nothing, so callers can't tell these apart.
  const Strings headers = {"url", "name", "url", "note"};
  const csv::Record record = {" https://a \u3000", "\u00a0 ", "second"};
  EXPECT_EQ(csv::field_by_header(headers, record, "url"), "https://a");
  EXPECT_EQ(csv::field_by_header(headers, record, "name"), std::nullopt);  // blank
  EXPECT_EQ(csv::field_by_header(headers, record, "note"), std::nullopt);  // short record
  EXPECT_EQ(csv::field_by_header(headers, record, "password"), std::nullopt);

  // A title counts only when it isn't empty. Otherwise the name is the origin without scheme and
  // port, and text that isn't an origin is shown as it is. The brackets of an IPv6 address stay.
  records::PasswordEntry e;
  e.origin = "https://example.com:8443";
  EXPECT_EQ(csv::display_name(e), "example.com");
  e.title = "";
  EXPECT_EQ(csv::display_name(e), "example.com");
  e.title = "Mine";
  EXPECT_EQ(csv::display_name(e), "Mine");
  e.title.reset();
  e.origin = "http://[::1]:8080";
  EXPECT_EQ(csv::display_name(e), "[::1]");
  e.origin = "not an origin";
  EXPECT_EQ(csv::display_name(e), "not an origin");
}

TEST_F(VaultTest, ExportWritesEachLayoutAsPythonReadsIt) {
  // No vault exists yet, but the first call reports the format: the format is checked before the
  // vault, and its name has to match in case.
  EXPECT_EQ(csv::export_csv(state, user("x.csv").string(), "Firefox").error(), "不支持的导出格式");
  EXPECT_EQ(csv::export_csv(state, user("x.csv").string(), "firefox").error(),
            store::kNotCreatedText);
  unlocked_vault();
  ASSERT_TRUE(store::save_entry(state, "https://a.test:8443", "ann", "p,w\"1", std::nullopt));
  auto b =
      store::save_entry(state, "https://b.test", "bo", "two", std::string("https://b.test/in"));
  ASSERT_TRUE(b);
  // Fixed times and texts are written directly, as the save stamps its own times and has no title
  // or note.
  exec(
      "UPDATE password_entries SET title = 'Bee', note = 'line1\nline2', otpauth = 'otp', "
      "last_used_at = 12, created_at = 10, updated_at = 11 WHERE username = 'bo'");
  exec("UPDATE password_entries SET created_at = 5, updated_at = 6 WHERE username = 'ann'");

  // `utf-8-sig` drops the byte-order mark, and `newline=""` hands line ends to the csv module
  // unchanged, so a line break inside a note survives. The rows are sorted, which makes the order
  // of the export irrelevant.
  const std::string reader =
      "python3 -c 'import csv, json, sys; f = open(sys.argv[1], encoding=\"utf-8-sig\", "
      "newline=\"\"); print(json.dumps(sorted(csv.reader(f)), ensure_ascii=False))' ";
  // If Python can't be started the result is an empty string, which fails the comparison instead
  // of passing unnoticed.
  auto read_back = [&](const fs::path& file) {
    std::string out;
    FILE* pipe = ::popen((reader + "'" + file.string() + "'").c_str(), "r");
    char buffer[4096];
    std::size_t n;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pipe) ::pclose(pipe);
    return out;
  };
  // The rows stand in sorted order, so the header is found among the data. "ann" has neither url
  // nor title, so the origin and the host take their places. Firefox times are in milliseconds: 5
  // seconds becomes "5000", and the missing time of last use stays empty.
  const std::pair<std::string, std::string> layouts[] = {
      {"safari", R"([["Bee", "https://b.test/in", "bo", "two", "line1\nline2", "otp"], )"
                 R"(["Title", "URL", "Username", "Password", "Notes", "OTPAuth"], )"
                 R"(["a.test", "https://a.test:8443", "ann", "p,w\"1", "", ""]])"},
      {"firefox",
       R"([["https://a.test:8443", "ann", "p,w\"1", "", "", "ID-ANN", "5000", "", "6000"], )"
       R"(["https://b.test/in", "bo", "two", "", "", "ID-BO", "10000", "12000", "11000"], )"
       R"(["url", "username", "password", "httpRealm", "formActionOrigin", "guid", "timeCreated", )"
       R"("timeLastUsed", "timePasswordChanged"]])"},
      {"chromium", R"([["Bee", "https://b.test/in", "bo", "two", "line1\nline2"], )"
                   R"(["a.test", "https://a.test:8443", "ann", "p,w\"1", ""], )"
                   R"(["name", "url", "username", "password", "note"]])"},
  };
  std::string ann_id, bo_id;
  auto listed = store::list_entries(state);
  ASSERT_TRUE(listed);
  // Ids are made when an entry is saved, so they are read from the list and put in place of ID-ANN
  // and ID-BO below.
  for (const auto& e : *listed) (e.username == "ann" ? ann_id : bo_id) = e.id;
  for (const auto& [format, expected] : layouts) {
    SCOPED_TRACE(format);
    const fs::path file = user("out-" + format + ".csv");
    // The file exists already with other text, which shows that an export replaces a file rather
    // than adding to it.
    std::ofstream(file) << "old content that must go";
    auto written = csv::export_csv(state, file.string(), format);
    ASSERT_TRUE(written) << written.error();
    // The count is of entries and leaves the header out.
    EXPECT_EQ(*written, 2u);
    const std::string bytes = read_file(file);
    EXPECT_EQ(bytes.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_EQ(bytes.back(), '\n');
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The export holds passwords as plain text, so only the owner may read it, even though the
    // file it replaced was made with the default mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string want = expected;
    const std::pair<std::string, std::string> ids[] = {{"ID-ANN", ann_id}, {"ID-BO", bo_id}};
    for (const auto& [from, to] : ids) {
      // Only the firefox layout has ids. In the others the search finds nothing and the text stays
      // as it is.
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    }
    EXPECT_EQ(read_back(file), want + "\n");
  }
  // A failed write leaves no temporary file and the folder as it was.
  EXPECT_EQ(csv::export_csv(state, (root_ / "missing" / "x.csv").string(), "safari")
                .error()
                .rfind("创建导出文件失败: ", 0),
            0u);
  // The three exports above went to this folder, so the check covers them too: none may have left
  // its temporary file.
  for (const auto& e : fs::directory_iterator(root_ / "1" / "user"))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

// A file whose quotes sit inside its fields imports them as written, and the export writes them
// so that they read back byte for byte.
TEST_F(VaultTest, QuotesInsideAPasswordSurviveImportAndExport) {
  unlocked_vault();
  const fs::path file = user("quotes.csv");
  std::ofstream(file, std::ios::binary) << "name,url,username,password\n"
                                        << "A,https://q.test/,ann,ab\"cd\"ef\n"
                                        << "B,https://r.test/,bo,x\"y\n";
  auto preview = csv::parse_import(state, file.string());
  ASSERT_TRUE(preview) << preview.error();
  // The vault is empty, so both rows are new and go in without being chosen. The list passed here
  // names only conflicts to accept.
  ASSERT_TRUE(csv::apply_import(state, {}));
  auto ann = store::find_by_origin_username(state, "https://q.test", "ann");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->password, "ab\"cd\"ef");
  for (std::string format : {"chromium", "firefox", "safari"}) {
    SCOPED_TRACE(format);
    const fs::path out = user("out.csv");
    ASSERT_TRUE(csv::export_csv(state, out.string(), format));
    const std::string bytes = read_file(out);
    // The commas on both sides show that the password forms one whole field, with its inner quotes
    // doubled. It has a neighbour on either side in each of the three layouts.
    EXPECT_NE(bytes.find(",\"ab\"\"cd\"\"ef\","), std::string::npos) << bytes;
    // Reads the bytes only and compares nothing with the vault, so the rows are what another
    // importer would see.
    auto back = csv::read_import(bytes);
    ASSERT_TRUE(back) << back.error();
    Strings passwords;
    for (const auto& r : back->rows) passwords.push_back(r.row.username + " " + r.row.password);
    std::sort(passwords.begin(), passwords.end());
    EXPECT_EQ(passwords, (Strings{"ann ab\"cd\"ef", "bo x\"y"}));
  }
}

// The file size limit stands in for a full disk: writes past it fail as they would there.
class FileSizeLimit {
 public:
  // Holds for the whole process until the object is destroyed, so its scope should cover just the
  // call under test. SIGXFSZ would end the process by default; when it is ignored, a write past
  // the limit fails with an error instead.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    // Only the soft limit is lowered. An ordinary process can't raise its hard limit again, so the
    // destructor could not have undone that.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // The limit goes back first. With the handler restored before it, a write in between could still
  // end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

// A disk that fills up leaves the file that was there as it was and no export beside it: a full
// disk met by the CSV writer while it empties its buffer is told as its failure, one met by the
// final flush as the file's.
TEST_F(VaultTest, AFullDiskFailsTheExportAndLeavesNoPartialFile) {
  unlocked_vault();
  ASSERT_TRUE(store::save_entry(state, "https://a.test", "ann", "pw", std::nullopt));
  const fs::path out = user("export.csv");
  struct Case {
    const char* what;
    int more_entries;  // beyond the one saved
    std::string error;
  };
  const std::string too_large = "File too large (os error 27)";
  // Both exports are longer than the 16 bytes allowed below, and they differ in when the first
  // write happens. A single entry stays in the buffer until the final flush. 401 entries overflow
  // the buffer while records are still being written, so the CSV writer meets the error.
  const Case cases[] = {
      {"a file that fits one buffer", 0, "写入导出文件失败: " + too_large},
      {"a file of many buffers", 400, "CSV 处理失败: " + too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.more_entries) {
      // Counts i from 1 to 400 and adds one row for each value, with ids 'id-1' to 'id-400'.
      // Saving them one by one through the store would derive nothing new for this test.
      exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(c.more_entries) +
           ") INSERT INTO password_entries (id, origin, url, username, password, note, created_at, "
           "updated_at) SELECT 'id-' || i, 'https://many.test', NULL, 'user-' || i, "
           "'password-' || i, 'a note long enough to fill the buffers quickly', 1, 1 FROM n");
    }
    std::ofstream(out) << "the previous export";
    // The starting value is only there so that the result can be assigned inside the block and
    // checked after it.
    Result<std::uint64_t> written = 0;
    {
      // The block ends right after the export, so the checks below, and whatever gtest prints to a
      // redirected output, are written without the limit.
      FileSizeLimit limit(16);
      written = csv::export_csv(state, out.string(), "chromium");
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
    // The old export must be intact, so the new content can't have been written over it directly.
    EXPECT_EQ(read_file(out), "the previous export");
    Strings left;
    for (const auto& e : fs::directory_iterator(out.parent_path()))
      if (e.path().filename().string().ends_with(".tmp")) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
  }
  // With room again the same export is whole.
  auto whole = csv::export_csv(state, out.string(), "chromium");
  ASSERT_TRUE(whole) << whole.error();
  // The entry saved first plus the 400 added for the second case, which are still in the vault.
  EXPECT_EQ(*whole, 401u);
}

// ---- importing password files ----------------------------------------------------------------

// One row of a read file as "index origin|url|user|pw|title|note|otp|created|used|changed".
std::string row_text(const csv::IndexedRow& r) {
  auto o = [](const auto& v) {
    // The choice has to be made at compile time, because `std::to_string` doesn't accept a string
    // and the branch not taken must not be compiled for that type.
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<std::string>>)
      return v ? *v : std::string("-");
    else
      return v ? std::to_string(*v) : std::string("-");
  };
  const auto& w = r.row;
  return std::to_string(r.index) + " " + w.origin + "|" + o(w.url) + "|" + w.username + "|" +
         w.password + "|" + o(w.title) + "|" + o(w.note) + "|" + o(w.otpauth) + "|" +
         o(w.created_at) + "|" + o(w.last_used_at) + "|" + o(w.updated_at);
}

TEST(PasswordImportFiles, EachLayoutReadsAsItsBrowserWritesIt) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string format;
    Strings rows;
  };
  // The index counts records with the header as 1. The first row is 2 although its note spans two
  // lines, and rows left out still use up their number, so "Blank" is 5. Rows without an http or
  // https address are left out. User names are trimmed but passwords are not: "Blank" has an empty
  // name and a password of one blank. Missing fields read as empty or absent, and extra ones are
  // ignored.
  const Case cases[] = {
      {"chromium with a byte-order mark, quoted comma and line break",
       "\xEF\xBB\xBFname,url,username,password,note\n"
       "Site,https://A.test/login,ann,\" p,w \",\"two\nlines\"\n"
       "App,android://hash@com.example/,bob,x,\n"
       ",,nobody,pw,\n"
       "Blank,https://b.test/, , ,\n"
       "Short,https://c.test/,cat\n"
       "Long,https://d.test/,dan,pw,note,extra,fields\n",
       "chromium",
       {"2 https://a.test|https://A.test/login|ann| p,w |Site|two\nlines|-|-|-|-",
        "5 https://b.test|https://b.test/|| |Blank|-|-|-|-|-",
        "6 https://c.test|https://c.test/|cat||Short|-|-|-|-|-",
        "7 https://d.test|https://d.test/|dan|pw|Long|note|-|-|-|-"}},
      {"firefox in mixed case with milliseconds",
       " URL ,UserName,PASSWORD,HttpRealm,formActionOrigin,guid,timeCreated,timeLastUsed,"
       "timePasswordChanged\r\n"
       "http://e.test:8080/x,eve,pw,,,{g},1700000000123,,1700000005000\r\n",
       "firefox",
       {"2 http://e.test:8080|http://e.test:8080/x|eve|pw|-|-|-|1700000000|-|1700000005"}},
      {"safari with notes and an OTP text",
       "Title,URL,Username,Password,Notes,OTPAuth\n"
       "Mine,https://f.test,fay,pw,n,otpauth://totp/x\n",
       "safari",
       {"2 https://f.test|https://f.test|fay|pw|Mine|n|otpauth://totp/x|-|-|-"}},
      {"firefox wins over the others",
       "name,title,url,username,password,httprealm\n",
       "firefox",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Headers are matched without regard to case or surrounding blanks, which the firefox case
    // relies on. An `httprealm` column decides for firefox even when name and title are there too.
    auto file = csv::read_import(c.bytes);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->format, c.format);
    Strings rows;
    for (const auto& r : file->rows) rows.push_back(row_text(r));
    EXPECT_EQ(rows, c.rows);
  }
  // Recognising a format needs an address column, so name, user name and password are not enough.
  // Text that isn't UTF-8 is refused as a whole, not converted. A broken header has its own
  // message, while a broken row is named by its record number.
  const std::pair<std::string, std::string> refused[] = {
      {"", "无法识别的密码文件格式"},
      {"name,username,password\n", "无法识别的密码文件格式"},
      // "用户名" in GBK.
      {"name,url,username,password\nA,https://a.test/,\xD3\xC3\xBB\xA7\xC3\xFB,pw\n",
       "导入文件不是 UTF-8 文本"},
      {"name,url,username,password\nA,https://a.test/,ann,\"pw\n",
       "CSV 第 2 行解析失败: "
       "unterminated quoted field"},
      {"\"name,url\n", "CSV 表头解析失败: unterminated quoted field"},
  };
  for (const auto& [bytes, error] : refused) {
    auto file = csv::read_import(bytes);
    ASSERT_FALSE(file) << bytes;
    EXPECT_EQ(file.error(), error);
  }
}

// Follows one file through parsing and applying. Parsing changes no entry. It sorts the rows into
// new ones, ones already stored and conflicts, and keeps them for one later apply. The rows have
// the indexes 2 to 6: ann is new, sam is stored as he is, tom's "fresh" and bo's padded password
// conflict, and tom's "old2" matches his older stored row.
TEST_F(VaultTest, ImportSortsAgainstTheVaultAndAppliesOnce) {
  const fs::path file = user("in.csv");
  std::ofstream(file) << "name,url,username,password,note\n"
                      << "New,https://n.test/,ann,pw,\n"
                      << "Same,https://s.test/,sam,same,\n"
                      << ",https://t.test/,tom,fresh, \n"
                      << "Blank,https://b.test/,bo, padded ,\n"
                      << "Again,https://t.test/,tom,old2,\n";
  EXPECT_EQ(csv::parse_import(state, file.string()).error(), store::kNotCreatedText);
  EXPECT_EQ(csv::apply_import(state, {}).error(), "没有待导入的数据（请先选择文件解析）");
  EXPECT_EQ(csv::parse_import(state, user("missing.csv").string())
                .error()
                .rfind("读取导入文件失败: No such file or directory", 0),
            0u);
  unlocked_vault();
  ASSERT_TRUE(store::save_entry(state, "https://s.test", "sam", "same", std::nullopt));
  ASSERT_TRUE(store::save_entry(state, "https://b.test", "bo", "padded", std::nullopt));
  ASSERT_TRUE(store::save_entry(state, "https://t.test", "tom", "old1", std::nullopt));
  // Gives tom's newest row texts that the file lacks, so it shows later whether an import wipes
  // them.
  exec(
      "UPDATE password_entries SET title = 'Kept', note = 'keep me', otpauth = 'otp', "
      "last_used_at = 9, updated_at = 20 WHERE username = 'tom'");
  // A second stored row of the same login, older.
  exec(
      "INSERT INTO password_entries (id, origin, url, username, password, title, note, otpauth, "
      "last_used_at, created_at, updated_at) VALUES ('old-tom', 'https://t.test', NULL, 'tom', "
      "'old2', NULL, NULL, NULL, 3, 1, 10)");

  auto preview = csv::parse_import(state, file.string());
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->format, "chromium");
  ASSERT_EQ(preview->pending.size(), 1u);
  EXPECT_EQ(preview->pending[0].username, "ann");
  // A second row of a login already named is matched as well, and against every password the
  // login is stored with, not only the newest.
  ASSERT_EQ(preview->skipped.size(), 2u);
  EXPECT_EQ(preview->skipped[0].username, "sam");
  EXPECT_EQ(preview->skipped[1].title, "Again");
  // The padded password is kept as written, so it is not the stored "padded".
  ASSERT_EQ(preview->conflicts.size(), 2u);
  EXPECT_EQ(preview->conflicts[0].index, 4u);
  EXPECT_EQ(preview->conflicts[0].current.updated_at, 20) << "the newest stored row";
  EXPECT_EQ(preview->conflicts[0].current.last_used_at, 9);
  EXPECT_EQ(preview->conflicts[1].index, 5u);
  EXPECT_EQ(preview->conflicts[1].incoming.password, " padded ");

  // Index 4 accepts tom's conflict. 99 names no row and is passed over without an error or a
  // count, and 5 is left out, so bo's stored password stays.
  auto result = csv::apply_import(state, {4, 99});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->imported, 1u);
  EXPECT_EQ(result->skipped, 2u);
  EXPECT_EQ(result->conflict_imported, 1u);
  // Applying uses up the parsed rows, so the same file can't be imported twice by calling again.
  EXPECT_EQ(csv::apply_import(state, {}).error(), "没有待导入的数据（请先选择文件解析）");
  Strings tom;
  auto listed = store::list_entries(state);
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) {
    if (e.username != "tom") continue;
    // Listed entries carry no password, so each of tom's rows is fetched in full.
    auto full = store::get_entry(state, e.id)->value();
    tom.push_back(full.password + " " + full.title.value_or("-") + " " + full.note.value_or("-") +
                  " " + full.otpauth.value_or("-") + " " +
                  (full.last_used_at ? std::to_string(*full.last_used_at) : "-") + " " +
                  full.url.value_or("-"));
  }
  std::sort(tom.begin(), tom.end());
  // Both stored rows take the file's password and address; what the file leaves out stays.
  EXPECT_EQ(tom,
            (Strings{"fresh - - - 3 https://t.test/", "fresh Kept keep me otp 9 https://t.test/"}));
  auto bo = store::find_by_origin_username(state, "https://b.test", "bo");
  EXPECT_EQ(bo->password, "padded") << "a conflict not chosen stays";
  Strings changed;
  for (const auto& e : take_events())
    if (e.starts_with("tab://password-changed")) changed.push_back(e);
  // The import ends with an event that has empty fields, as it may touch many origins. Only the
  // last event is compared, since the saves made while preparing announced theirs too.
  EXPECT_EQ(changed.back(), R"(tab://password-changed win-1 {"origin":"","username":""})");

  // A failed parse keeps an earlier pending import; locking between parse and apply loses it.
  ASSERT_TRUE(csv::parse_import(state, file.string()));
  std::ofstream(user("bad.csv")) << "nothing,here\n";
  EXPECT_EQ(csv::parse_import(state, user("bad.csv").string()).error(), "无法识别的密码文件格式");
  ASSERT_TRUE(store::lock_vault(state));
  // While the vault is locked that is the error given. That the parsed rows are gone shows only
  // after unlocking, in the last call.
  EXPECT_EQ(csv::apply_import(state, {}).error(), store::kLockedText);
  ASSERT_TRUE(store::unlock_vault(state, "password"));
  EXPECT_EQ(csv::apply_import(state, {}).error(), "没有待导入的数据（请先选择文件解析）");
}

}  // namespace
}  // namespace kes
