// The SFTP credentials file reader.
#include "fuzz_common.h"
#include "store/sftp.h"

using namespace zolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = zoltfuzz::Scratch() + "/creds.txt";
  if (!zoltfuzz::Put(path, zoltfuzz::Text(data, size))) return 0;
  platform::ConsoleCapture quiet;
  // Crashes and sanitizer reports are the findings: a port of -1 is both the
  // failure mark and a value a file may state, so fields are not cross-checked.
  (void)store::sftp::readcreds(path);
  return 0;
}
