#pragma once
// Model files are sealed with AES-256-GCM: 12-byte nonce, ciphertext, 16-byte tag.
// The key is the 32-character lower-case hex MD5 of the passphrase.
#include <string>

#include "platform/error.h"

namespace zolt::store::sealing {

std::string createHash(const std::string& passphrase);
// Nonce + ciphertext + tag; the error is set when the random source or cipher fails.
platform::Result<std::string> encrypt(const std::string& plain, const std::string& passphrase);
// Plain bytes, or empty bytes when the text cannot be authenticated.
std::string decrypt(const std::string& sealed, const std::string& passphrase);
// Creates or truncates `path` (0666 before umask) with the encrypted bytes.
platform::Error EncryptFile(const std::string& path, const std::string& plain, const std::string& passphrase);
// Reads and decrypts `path`; a damaged file or wrong passphrase gives empty bytes, no error.
platform::Result<std::string> DecryptFile(const std::string& path, const std::string& passphrase);

}  // namespace zolt::store::sealing
