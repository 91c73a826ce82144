#pragma once
// Checks of PEM files used for TLS clients (OpenSSL): that a certificate and
// its private key load and belong together, and how many certificates a CA
// file holds. Error texts name the file and the reason.
#include <string>

#include "platform/error.h"

namespace zolt::platform {

Error CheckCertificatePair(const std::string& certfile, const std::string& keyfile);
// The number of PEM certificates in `cafile` (an error when none or unreadable).
Result<int> CountPemCertificates(const std::string& cafile);

}  // namespace zolt::platform
