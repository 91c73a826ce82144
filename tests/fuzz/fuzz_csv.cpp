// The CSV reader and the training-file loader on arbitrary bytes.
#include "fuzz_common.h"
#include "data/dataset.h"
#include "platform/utf8.h"

using namespace zolt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = zoltfuzz::Text(data, size);
  data::csv::Reader reader(text);
  std::vector<std::string_view> fields;
  platform::Error err;
  size_t total = 0;
  while (reader.Next(fields, err))
    for (std::string_view f : fields) {
      total += f.size();
      (void)platform::utf8::EqualFold(f, "Sales");
      (void)platform::utf8::Printable(f);
    }
  if (total > text.size()) __builtin_trap();  // fields are pieces of the text
  // The loader on the same bytes, as a file.
  platform::ConsoleCapture quiet;
  const std::string path = zoltfuzz::Scratch() + "/train.csv";
  if (zoltfuzz::Put(path, text)) (void)data::LoadDataFromCSVCol(path, "Sales", 0.75);
  return 0;
}
