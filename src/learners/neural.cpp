#include "learners/neural.h"

#include <cmath>
#include <utility>

#include "learners/numerics.h"
#include "store/sealing.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/numfmt.h"

namespace zolt::learners::neural {

using store::ModelPassphrase;
namespace {

using platform::Error;
using platform::Level;
using platform::Result;
using platform::Stamp;

Result<double> Failed(Error err) {
  Result<double> r;
  r.value = -1;
  r.err = std::move(err);
  return r;
}

}  // namespace

std::string RowText(std::span<const double> row) {
  std::string s = "[";
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) s += ' ';
    platform::AppendShortest(s, row[i]);
  }
  return s + "]";
}

std::string DatasetText(std::span<const double> row) { return "[{" + RowText(row) + " []}]"; }

namespace {

// Decrypts and builds; `text`, when given, receives the network's text form.
Result<engine::neural::Neural> Read(const std::string& path, std::string* text) {
  Result<engine::neural::Neural> r;
  auto plain = store::sealing::DecryptFile(path, ModelPassphrase());
  if (plain.err) {
    platform::Log(Level::Error, Stamp::Long, "readModel neuralzol - " + plain.err.text());
    r.err = plain.err;
    return r;
  }
  // A wrong passphrase or a damaged file decrypts to nothing, which is no dump.
  return engine::neural::Unmarshal(plain.value, text);
}

}  // namespace

Result<engine::neural::Neural> readModel(const std::string& path) { return Read(path, nullptr); }

Result<LoadedModel> LoadModel(const std::string& pk, long long usedeploy, const std::string& filepathtomodels) {
  Result<LoadedModel> r;
  const std::string path = filepathtomodels + (usedeploy != 0 ? "/deploy/" : "/") + pk;
  auto net = Read(path, &r.value.text);
  if (net.err) {
    platform::Log(Level::Error, Stamp::Long, "PredictPlexa neuralzol - " + net.err.text());
    r.value = LoadedModel{};
    r.err = net.err;
    return r;
  }
  r.value.net = std::move(net.value);
  return r;
}

Result<double> PredictLoaded(const LoadedModel& m, std::string_view inputdata, std::string_view Minmax,
                             std::string_view Transformtype, bool diagnostics) {
  const auto raw = learners::numerics::ParseInputRow(inputdata);
  return PredictLoadedRow(m, raw, Minmax, Transformtype, diagnostics);
}

Result<double> PredictLoadedRow(const LoadedModel& m, std::span<const double> raw, std::string_view Minmax,
                                std::string_view Transformtype, bool diagnostics) {
  // "NaN" and "Inf" read as numbers; a network fed with them answers NaN,
  // which must not pass for a prediction. Both refusals are the row's values
  // (kInvalidInput), not the network's.
  for (double v : raw) {
    if (!std::isfinite(v)) return Failed(Error::InvalidInput("Neural net input data is not a finite number"));
  }
  const auto x = learners::numerics::PrepareInput(raw, Minmax, Transformtype);
  if (diagnostics) {
    // Three console lines in one write, built in a text kept per thread (the
    // model line carries every weight: kilobytes per prediction).
    thread_local std::string lines;
    lines.clear();
    lines += platform::FormatLine(Level::Info, Stamp::Long, "NN XTEST=" + RowText(x));
    lines += platform::FormatLine(Level::Info, Stamp::Long, "NN dataset=" + DatasetText(x));
    lines += platform::FormatLine(Level::Info, Stamp::Long, "NN MODEL=" + (m.text.empty() ? m.net.String() : m.text));
    platform::PrintRaw(lines);
    if (lines.capacity() > (1 << 20)) std::string().swap(lines);
  }
  auto out = m.net.Evaluate(x);
  if (out.err) return Failed(out.err);
  if (out.value.empty()) return Failed(Error::Of("Neural net output layer has no neurons"));
  if (!std::isfinite(out.value[0])) return Failed(Error::InvalidInput("Neural net prediction is not a finite number"));
  Result<double> r;
  r.value = out.value[0];
  return r;
}

Result<double> PredictPlexa(const std::string& pk, std::string_view inputdata, long long usedeploy,
                            const std::string& filepathtomodels, std::string_view Minmax,
                            std::string_view Transformtype) {
  auto loaded = LoadModel(pk, usedeploy, filepathtomodels);
  if (loaded.err) return Failed(loaded.err);
  return PredictLoaded(loaded.value, inputdata, Minmax, Transformtype, true);
}

}  // namespace zolt::learners::neural
