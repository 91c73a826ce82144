// Every family's parameter file reader; the first byte picks the family.
#include "fuzz_common.h"
#include "learners/numerics.h"
#include "learners/programs.h"
#include "learners/logistic.h"
#include "learners/ridge.h"

using namespace zolt;

// Each input is one parameter file, written fresh before the reader runs, so a fuzzed file never
// outlives its input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte modulo 5 picks the reader: a byte of 7 gives 2, the logistic reader. The
  // remaining bytes become the file content.
  const int family = data[0] % 5;
  const std::string text = zoltfuzz::Text(data + 1, size - 1);
  const std::string models = zoltfuzz::Scratch() + "/models";
  // The default case reads this exact path; the other readers are given the folder and the stem
  // p_json instead.
  if (!zoltfuzz::Put(models + "/p_json_.param", text)) return 0;
  platform::ConsoleCapture quiet;
  switch (family) {
    case 0: (void)learners::programs::readparams(models, "p_json"); break;
    case 1: (void)learners::programs::readparamsGB(models, "p_json"); break;
    case 2: (void)learners::logistic::readparams("p_json", models); break;
    case 3: (void)learners::ridge::readparams("p_json", models); break;
    default: (void)learners::numerics::ReadParamFile(models + "/p_json_.param"); break;  // least squares, gradient
  }
  return 0;
}
