#include "store/sealing.h"

#include <utility>

#include "platform/consolelog.h"
#include "platform/crypto.h"
#include "platform/fileio.h"

namespace zolt::store::sealing {

constexpr size_t kNonceLen = 12;

std::string createHash(const std::string& passphrase) { return platform::Md5Hex(passphrase); }

namespace {

// The key of the passphrase used last on this thread: every model read uses
// the same passphrase, so the digest is made once per thread, not per file.
const std::string& KeyOf(const std::string& passphrase) {
  thread_local std::string last_passphrase;
  thread_local std::string key;
  if (key.empty() || last_passphrase != passphrase) {
    key = createHash(passphrase);
    last_passphrase = passphrase;
  }
  return key;
}

}  // namespace

platform::Result<std::string> encrypt(const std::string& plain, const std::string& passphrase) {
  platform::Result<std::string> r;
  auto nonce = platform::RandomBytes(kNonceLen);
  if (nonce.err) {
    r.err = nonce.err;
    return r;
  }
  auto sealed = platform::AesGcmSeal(KeyOf(passphrase), nonce.value, plain);
  if (sealed.err) {
    r.err = sealed.err;
    return r;
  }
  r.value = nonce.value + sealed.value;
  return r;
}

std::string decrypt(const std::string& sealed, const std::string& passphrase) {
  if (sealed.size() < kNonceLen) return {};
  const std::string_view text(sealed);
  auto opened = platform::AesGcmOpen(KeyOf(passphrase), text.substr(0, kNonceLen), text.substr(kNonceLen));
  if (opened.err) return {};
  return std::move(opened.value);  // a member is copied unless moved: a second buffer per model read
}

platform::Error EncryptFile(const std::string& path, const std::string& plain, const std::string& passphrase) {
  auto sealed = encrypt(plain, passphrase);
  if (sealed.err) return sealed.err;
  return platform::WriteFile(path, sealed.value, 0666);
}

platform::Result<std::string> DecryptFile(const std::string& path, const std::string& passphrase) {
  platform::Result<std::string> r;
  auto data = platform::ReadFile(path);
  if (data.err) {
    platform::PrintRaw("ERROR: Cannot read file:  " + data.err.text() + "\n");
    r.err = data.err;
    return r;
  }
  r.value = decrypt(data.value, passphrase);
  return r;
}

}  // namespace zolt::store::sealing
