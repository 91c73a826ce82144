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
    (void)mainzol::encryption::DecryptFile(path, mainzol::ModelPassphrase());
    return 0;
  }
  static const std::string key = mainzol::encryption::createHash(mainzol::ModelPassphrase());
  static const std::string nonce(12, 'n');
  auto sealed = platform::AesGcmSeal(key, nonce, plain);
  if (sealed.err || !zoltfuzz::Put(path, nonce + sealed.value)) return 0;
  switch (family) {
    case 0: (void)mainzol::linearregression::LoadModel(path); break;
    case 1: (void)mainzol::lineargradient::LoadModel(path); break;
    case 2: (void)mainzol::ridgereg::LoadModel(path); break;
    case 3: (void)mainzol::kelvo::LoadModel(path); break;
    case 4: (void)mainzol::logisticregression::LoadModel(name, 0, models); break;
    case 5: (void)mainzol::neuralzol::LoadModel(name, 0, models); break;
    default: (void)mainzol::kelvo::LoadModel(path); break;  // gradient-boosting programs share the reader
  }
  return 0;
}
