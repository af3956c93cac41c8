// The salt file and the derivation of the vault key. The only file that speaks to libargon2.
#include <argon2.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "data/data.h"
#include "mod_passwords/store.h"
#include "mod_passwords/store_internal.h"
#include "util/random.h"

namespace kes::mod_passwords::store {

namespace {

using detail::errno_text;

// The raw hash does not carry its parameters, so changing any of these three derives another key
// from the same password and salt, and vaults made before would no longer open.
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kMemoryKiB = 32768;
constexpr std::uint32_t kLanes = 1;

// Writes all of `bytes` to a new file (never over an existing one), 0600, then syncs it.
Result<void> write_new_file(const std::filesystem::path& path,
                            std::span<const std::uint8_t> bytes) {
  // With O_EXCL an existing path, even a symbolic link, fails here, so the unlink at the end is
  // reached only after this call has created the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text(errno));
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  const int write_err = errno;
  Result<void> done;
  if (written < 0) {
    done = fail(errno_text(write_err));
  } else if (static_cast<std::size_t>(written) != bytes.size()) {
    done = fail("short write (" + std::to_string(written) + " of " + std::to_string(bytes.size()) +
                " bytes)");
  } else if (::fsync(fd) != 0) {
    done = fail(errno_text(errno));
  }
  ::close(fd);
  // A half-written salt would lock every later vault out: leave no file rather than a bad one.
  if (!done) ::unlink(path.c_str());
  return done;
}

}  // namespace

// Moving an array only copies it, so the source is wiped by hand; otherwise a second copy of the
// key would linger until that object is destroyed.
MasterKey::MasterKey(MasterKey&& other) noexcept : bytes(other.bytes) {
  OPENSSL_cleanse(other.bytes.data(), other.bytes.size());
}

MasterKey::~MasterKey() {
  // A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

Result<std::filesystem::path> salt_pool_path(PasswordsState& state) {
  auto dir = data::versioned_data_dir(state);
  if (!dir) return fail(std::move(dir).error());
  return *dir / "user" / kSaltFileName;
}

Result<void> ensure_salt_pool(PasswordsState& state) {
  auto path = salt_pool_path(state);
  if (!path) return fail(std::move(path).error());
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present. If the status
  // can't be read, the path counts as free and the exclusive create in write_new_file has the last
  // word.
  if (std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) {
    return {};  // whatever is there stays
  }
  std::array<std::uint8_t, kSaltLength> salt{};
  secure_random(salt);
  auto written = write_new_file(*path, salt);
  // Wiped before the result is looked at, so that both outcomes pass through here.
  OPENSSL_cleanse(salt.data(), salt.size());
  if (!written) return fail("盐池写入失败: " + written.error());
  return {};
}

Result<MasterKey> derive_key_with_salt(std::string_view password,
                                       std::span<const std::uint8_t> salt) {
  MasterKey key;
  // libargon2 itself accepts far shorter salts; the rule of exactly kSaltLength bytes is kept by
  // derive_master_key, not here.
  const int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, password.data(), password.size(),
                                   salt.data(), salt.size(), key.bytes.data(), key.bytes.size());
  if (rc != ARGON2_OK) return fail(std::string("主密钥派生失败: ") + argon2_error_message(rc));
  return key;
}

Result<MasterKey> derive_master_key(PasswordsState& state, std::string_view password) {
  auto path = salt_pool_path(state);
  if (!path) return fail(std::move(path).error());
  std::vector<std::uint8_t> salt;
  {
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("读取盐池失败: " + errno_text(errno));
    std::uint8_t buffer[4096];
    // A read may return fewer bytes than asked for, so the loop goes on until 0 marks the end of
    // the file.
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        // Copied because close may overwrite errno.
        const int err = errno;
        if (err == EINTR) continue;
        ::close(fd);
        return fail("读取盐池失败: " + errno_text(err));
      }
      if (n == 0) break;
      salt.insert(salt.end(), buffer, buffer + n);
    }
    ::close(fd);
  }
  // A shortened or extended salt would still derive a key, just the wrong one, and the damage
  // would look like a mistyped password; the length check tells the two apart.
  if (salt.size() != kSaltLength) {
    return fail("盐池文件损坏（长度 " + std::to_string(salt.size()) + " ≠ " +
                std::to_string(kSaltLength) + "）");
  }
  auto key = derive_key_with_salt(password, salt);
  OPENSSL_cleanse(salt.data(), salt.size());
  return key;
}

}  // namespace kes::mod_passwords::store
