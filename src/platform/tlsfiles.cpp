/*
 * Checks TLS PEM files through OpenSSL. OpenPem opens a file whose handle closes itself, the check
 * functions read from it, and each failure returns an Error naming the file. OpenSslReason adds
 * OpenSSL's queued reason and clears the queue, so one failure's codes never reach a later
 * message.
 */
#include "platform/tlsfiles.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/fileio.h"

namespace zolt::platform {
namespace {

using File = std::unique_ptr<FILE, decltype(&std::fclose)>;

Result<File> OpenPem(const std::string& path) {
  // The result starts with a null handle already paired with fclose, because the deleter type
  // needs its function even when no file opened.
  Result<File> r{File(nullptr, &std::fclose), {}};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    r.err = Error::Of("open " + path + ": " + ErrnoText(errno));
    return r;
  }
  r.value.reset(f);
  return r;
}

std::string OpenSslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  // An empty queue after a failed read means no PEM block was found rather than a parse failure,
  // so that text is given instead of a code.
  if (!e) return "no PEM data found";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

Error CheckCertificatePair(const std::string& certfile, const std::string& keyfile) {
  auto cf = OpenPem(certfile);
  if (cf.err) return cf.err;
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(cf.value.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  if (!cert) return Error::Of("tls: failed to find certificate PEM data in " + certfile + ": " + OpenSslReason());
  auto kf = OpenPem(keyfile);
  if (kf.err) return kf.err;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PrivateKey(kf.value.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return Error::Of("tls: failed to find key PEM data in " + keyfile + ": " + OpenSslReason());
  // X509_check_private_key returns 1 only on a match; its failure leaves codes queued, so they are
  // cleared before returning.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error::Of("tls: private key does not match public key");
  }
  return {};
}

Result<int> CountPemCertificates(const std::string& cafile) {
  Result<int> r;
  auto f = OpenPem(cafile);
  if (f.err) {
    r.err = f.err;
    return r;
  }
  // Counts until PEM_read_X509 returns null, freeing each certificate; a file of three blocks
  // yields 3, and a bad block ends the count at the blocks before it.
  while (X509* c = PEM_read_X509(f.value.get(), nullptr, nullptr, nullptr)) {
    X509_free(c);
    ++r.value;
  }
  ERR_clear_error();  // the end of the file reads as an error
  if (r.value == 0) r.err = Error::Of("no certificate PEM data in " + cafile);
  return r;
}

}  // namespace zolt::platform
