// The SFTP credentials file reader.
#include "fuzz_common.h"
#include "mainzol/zolftp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = zoltfuzz::Scratch() + "/creds.txt";
  if (platform::WriteFile(path, zoltfuzz::Text(data, size))) return 0;
  platform::ConsoleCapture quiet;
  auto c = mainzol::zolftp::readcreds(path);
  if (c.port == -1 && !(c.host.empty() && c.user.empty() && c.password.empty())) __builtin_trap();
  return 0;
}
