// The network dump reader (shape checked against the weights before allocating).
#include "fuzz_common.h"
#include "engine/neural/neural.h"

using namespace zolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ConsoleCapture quiet;
  auto net = engine::neural::Unmarshal(zoltfuzz::Text(data, size));
  if (!net.err) {
    std::string text;
    (void)engine::neural::Unmarshal(zoltfuzz::Text(data, size), &text);
  }
  return 0;
}
