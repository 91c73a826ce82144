#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

namespace zolt::platform {
namespace {

constexpr int kTagLen = 16;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The algorithms fetched from the provider once: OpenSSL 3 looks them up (with
// locks) on every use of Gcm() or Md5(), which cost a model
// read several microseconds.
const EVP_CIPHER* Gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}
const EVP_MD* Md5() {
  static EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return m;
}

}  // namespace

std::string Md5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, Md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  Result<std::string> r;
  r.value.resize(n);
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(r.value.data()), static_cast<int>(n)) != 1) {
    r.value.clear();
    r.err = Error::Of("crypto/rand: cannot read random bytes");
  }
  return r;
}

Result<std::string> AesGcmSeal(const std::string& key32, const std::string& nonce12, const std::string& plain) {
  Result<std::string> r;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || key32.size() != 32 || nonce12.size() != 12 ||
      EVP_EncryptInit_ex(ctx.get(), Gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key32), U(nonce12)) != 1) {
    r.err = Error::Of("cipher: cannot set up AES-256-GCM");
    return r;
  }
  std::string out(plain.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, total = 0;
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), o, &len, U(plain), static_cast<int>(plain.size())) != 1) {
    r.err = Error::Of("cipher: encryption failed");
    return r;
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, o + plain.size()) != 1) {
    r.err = Error::Of("cipher: encryption failed");
    return r;
  }
  r.value = std::move(out);
  return r;
}

namespace {

// The decryption context of this thread with its key set. Every model read
// opens with the same key, and setting a context up for a key (provider
// context, key schedule, hash tables) cost a read about as much as
// decrypting the model: the key stays, each message only sets its nonce.
EVP_CIPHER_CTX* OpeningContext(std::string_view key32) {
  thread_local CipherCtx ctx(nullptr, EVP_CIPHER_CTX_free);
  thread_local std::string key;
  if (ctx && key == key32) return ctx.get();
  ctx.reset(EVP_CIPHER_CTX_new());
  key.clear();
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), Gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key32), nullptr) != 1) {
    ctx.reset();
    return nullptr;
  }
  key.assign(key32);
  return ctx.get();
}

}  // namespace

Result<std::string> AesGcmOpen(std::string_view key32, std::string_view nonce12, std::string_view sealed) {
  Result<std::string> r;
  if (sealed.size() < static_cast<size_t>(kTagLen)) {
    r.err = Error::Of("cipher: message authentication failed");
    return r;
  }
  EVP_CIPHER_CTX* ctx = key32.size() == 32 && nonce12.size() == 12 ? OpeningContext(key32) : nullptr;
  if (!ctx || EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, U(nonce12)) != 1) {
    r.err = Error::Of("cipher: cannot set up AES-256-GCM");
    return r;
  }
  size_t n = sealed.size() - kTagLen;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx, o, &len, U(sealed), static_cast<int>(n)) != 1) {
    r.err = Error::Of("cipher: message authentication failed");
    return r;
  }
  // The control call copies the tag; it does not write through the pointer.
  void* tag = const_cast<char*>(sealed.data() + n);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, o + len, &len) != 1) {
    r.err = Error::Of("cipher: message authentication failed");
    return r;
  }
  r.value = std::move(out);
  return r;
}

}  // namespace zolt::platform
