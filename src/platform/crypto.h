#pragma once
// Thin layer over OpenSSL EVP: MD5, AES-256-GCM and the system CSPRNG.
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zolt::platform {

// Lower-case hex MD5 digest of `data`.
std::string Md5Hex(const std::string& data);
// Cryptographically random bytes.
Result<std::string> RandomBytes(size_t n);
// AES-256-GCM, no additional data. Returns ciphertext followed by the 16-byte tag.
Result<std::string> AesGcmSeal(const std::string& key32, const std::string& nonce12, const std::string& plain);
// Opens ciphertext+tag; the error is set when authentication fails.
Result<std::string> AesGcmOpen(std::string_view key32, std::string_view nonce12, std::string_view sealed);

}  // namespace zolt::platform
