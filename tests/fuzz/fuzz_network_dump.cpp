// The network dump reader (shape checked against the weights before allocating).
#include "fuzz_common.h"
#include "engine/neural/neural.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ConsoleCapture quiet;
  auto net = nerva::Unmarshal(zoltfuzz::Text(data, size));
  if (!net.err) {
    std::string text;
    (void)nerva::Unmarshal(zoltfuzz::Text(data, size), &text);
  }
  return 0;
}
