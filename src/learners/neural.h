#pragma once
// Prediction with stored feed-forward networks (model files ending in "_jsonnn").
// The service does not train them: it decrypts the network dump, builds the
// network and predicts one raw row at a time.
//
// Prediction comes in two steps so that callers who predict many rows with one
// model (the prediction endpoint's cache, the optimiser) read, decrypt and build
// the network once: LoadModel, then PredictLoaded as often as needed.
// PredictPlexa composes the two.
#include <span>
#include <string>
#include <string_view>

#include "engine/neural/neural.h"
#include "platform/error.h"

namespace zolt::learners::neural {

// Decrypts the model file at `path` and builds the network from its dump.
platform::Result<engine::neural::Neural> readModel(const std::string& path);

// A network loaded once; PredictLoaded only reads it, so it may be shared
// between threads.
struct LoadedModel {
  engine::neural::Neural net;
  std::string text;  // the network's text form for the diagnostic line
};

// Reads filepathtomodels + "/" + pk, or filepathtomodels + "/deploy/" + pk when
// `usedeploy` is not 0. Failures print their console lines here.
platform::Result<LoadedModel> LoadModel(const std::string& pk, long long usedeploy,
                                        const std::string& filepathtomodels);

// The first output of the network for one comma-separated raw row. With a
// min/max string the row is scaled first, and log-transformed when
// `Transformtype` asks for it. `diagnostics` prints the three "NN ..." console
// lines of a single prediction; bulk callers switch them off. On an error the
// value is −1.
platform::Result<double> PredictLoaded(const LoadedModel& m, std::string_view inputdata, std::string_view Minmax,
                                       std::string_view Transformtype, bool diagnostics = false);
// The same for a row given as its numbers (what the text's pieces read as).
platform::Result<double> PredictLoadedRow(const LoadedModel& m, std::span<const double> raw, std::string_view Minmax,
                                          std::string_view Transformtype, bool diagnostics = false);

// LoadModel followed by PredictLoaded with the diagnostic lines.
platform::Result<double> PredictPlexa(const std::string& pk, std::string_view inputdata, long long usedeploy,
                                      const std::string& filepathtomodels, std::string_view Minmax,
                                      std::string_view Transformtype);

// Texts of the diagnostic lines: a row as "[0.5 0.25]" and as a one-example
// dataset "[{[0.5 0.25] []}]".
std::string RowText(std::span<const double> row);
std::string DatasetText(std::span<const double> row);

}  // namespace zolt::learners::neural
