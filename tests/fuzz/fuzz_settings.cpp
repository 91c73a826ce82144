// The settings-file readers: the .env parser and the per-key reader that a
// request's settings file (tarskconfigfile) goes through.
#include "fuzz_common.h"
#include "platform/dotenv.h"
#include "store/settings.h"

using namespace zolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = zoltfuzz::Text(data, size);
  (void)platform::ParseDotenv(text);
  const std::string path = zoltfuzz::Scratch() + "/settings.env";
  if (!zoltfuzz::Put(path, text)) return 0;
  platform::ConsoleCapture quiet;
  for (const char* key : {"KAFKA_CONNECT_BOOTSTRAP_SERVERS", "SASLMECHANISM", "LOGSTREAMTOPIC"})
    (void)store::FileSettingValue(key, path);
  return 0;
}
