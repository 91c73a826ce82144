// Every family's model file reader. The first byte picks the family; the rest
// is the model's plain content, sealed in the file layout training writes, so
// the parsers behind the decryption see arbitrary text. Family 7 reads the
// bytes unsealed (a damaged or foreign file). The key is derived once and the
// nonce is fixed: sealing is set-up, the reading side (file read, key, cipher,
// parser) runs in full on every input.
#include "fuzz_common.h"
#include "store/sealing.h"
#include "learners/programs.h"
#include "learners/linear_gradient.h"
#include "learners/least_squares.h"
#include "learners/logistic.h"
#include "learners/neural.h"
#include "learners/ridge.h"
#include "store/settings.h"
#include "platform/crypto.h"

using namespace zolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int family = data[0] % 8;
  const std::string plain = zoltfuzz::Text(data + 1, size - 1);
  const std::string models = zoltfuzz::Scratch() + "/models";
  const std::string name = "m_json";
  const std::string path = models + "/" + name;
  platform::ConsoleCapture quiet;
  if (family == 7) {
    if (!zoltfuzz::Put(path, plain)) return 0;
    (void)store::sealing::DecryptFile(path, store::ModelPassphrase());
    return 0;
  }
  static const std::string key = store::sealing::createHash(store::ModelPassphrase());
  static const std::string nonce(12, 'n');
  auto sealed = platform::AesGcmSeal(key, nonce, plain);
  if (sealed.err || !zoltfuzz::Put(path, nonce + sealed.value)) return 0;
  switch (family) {
    case 0: (void)learners::least_squares::LoadModel(path); break;
    case 1: (void)learners::linear_gradient::LoadModel(path); break;
    case 2: (void)learners::ridge::LoadModel(path); break;
    case 3: (void)learners::programs::LoadModel(path); break;
    case 4: (void)learners::logistic::LoadModel(name, 0, models); break;
    case 5: (void)learners::neural::LoadModel(name, 0, models); break;
    default: (void)learners::programs::LoadModel(path); break;  // gradient-boosting programs share the reader
  }
  return 0;
}
