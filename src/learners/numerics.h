#pragma once
// Shared numeric routines of the learners: unit-range scaling and the min/max
// string that carries the training ranges to prediction time, the logarithm
// transform, standard deviation, rounding, clock-seeded random values, and the
// forecast accuracy that judges every regression model.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/parse.h"

namespace zolt::learners::numerics {

using Row = std::vector<double>;
using Rows = std::vector<Row>;

// "No usable accuracy": nothing could be scored, or training failed.
inline constexpr double kNoAccuracy = -9999999999.0;
// "No earlier model": the starting accuracy of a stored model that does not exist.
inline constexpr double kNoStoredModel = -9999999.0;

// ---- unit-range scaling ---------------------------------------------------

struct ScaledRows {
  std::string minmax;  // "min:max" per feature with three decimals, joined by commas
  Rows rows;
};
struct ScaledPoint {
  double min = 0;
  double max = 0;
  Row values;
};

// Scales every column of `rows` to the unit range. Rows whose length differs from
// the first row's are left out. The rows are scaled with the extremes as the
// min/max string carries them (read back from it), the same path every later
// prediction takes, so a model is served exactly the inputs it was trained on.
ScaledRows NormalizeBetween01(std::span<const Row> rows);
// The same over a list of columns; the scaled columns come back in input order.
ScaledRows NormalizeBetween01Cols(std::span<const Row> cols);
// (v - min) / (max - min); a constant list scales to zeros. NaN never becomes an extreme.
ScaledPoint NormalizeBetween01Point(std::span<const double> values);
// Scales one raw row with the extremes read back from `minmax`. When the item count
// differs from the row length, prints the mismatch line and returns the row unchanged.
Row NormalizeBetween01PointMinMax(std::span<const double> row, std::string_view minmax);
// The minimum and maximum of each feature named by a min/max text, in order
// (an item without a colon reads as 0:0, as scaling reads it).
std::vector<std::pair<double, double>> MinMaxBounds(std::string_view minmax);
// The same for a row given as one-value columns (the first value of each is scaled).
Rows NormalizeBetween01PointMinMaxCols(std::span<const Row> cols, std::string_view minmax);
// The min/max item text of one feature: "1.500:10.000". An item whose rounding to
// three decimals would collapse its range or move an extreme by more than 1 % of
// the range is written in the shortest form that reads back exactly ("0.0001:0.0009").
std::string MinmaxItem(double min, double max);

// ---- transforms and small numerics ----------------------------------------

// Natural logarithms; empty as soon as one result is not finite.
Row Dolog(std::span<const double> values);
Rows DologCols(std::span<const Row> cols);
// Population standard deviation; 0 for an empty list.
double GetStd(std::span<const double> values);
// `num` rounded to `precision` decimals, halves away from zero.
double ToFixed(double num, int precision);

// The raw input text of a prediction request: comma-separated values, a piece
// that does not parse reads as 0.
Row ParseInputRow(std::string_view inputdata);
// The input preparation every linear learner's prediction shares: min/max scaling
// when `minmax` is not empty, then the logarithm when `transformtype` (lower-cased,
// split at "-") has exactly two parts and the second is "log". The logarithm is
// never applied without a min/max string.
Row PrepareInput(std::span<const double> raw, std::string_view minmax, std::string_view transformtype);
// Whether `transformtype` asks for the logarithm: lower-cased, exactly two parts
// at "-", the second "log" ("minmax-log").
bool IsLogTransform(std::string_view transformtype);

// The min/max string and transform read once for many rows: Prepare gives
// each row exactly what PrepareInput gives it (the same bounds, the same
// arithmetic), without reading the string again per row.
class RowPreparer {
 public:
  RowPreparer(std::string_view minmax, std::string_view transformtype);
  // Whether rows of `width` values are prepared here. A min/max string with
  // another number of items leaves PrepareInput's row unscaled with a console
  // line per row, which only the row-by-row path reproduces.
  bool Fits(size_t width) const { return !scale_ || bounds_.size() == width; }
  // `raw` prepared into `out`; empty when the logarithm of a value is not finite.
  void Prepare(std::span<const double> raw, Row& out) const;
  // Whether rows are log-transformed after scaling.
  bool TakesLogarithm() const { return log_; }
  // The first feature of `raw` (a row that Fits) whose scaled value has no
  // finite logarithm, or raw.size() when every one has.
  size_t FirstWithoutLogarithm(std::span<const double> raw) const;
  // The training minimum and maximum of feature `f` (scaling rows only).
  std::pair<double, double> Bounds(size_t f) const { return bounds_[f]; }

 private:
  bool scale_ = false;
  bool log_ = false;
  std::vector<std::pair<double, double>> bounds_;  // min, max per feature
};

// ---- model files -----------------------------------------------------------

// The algorithm key of a training file: its last path element (after the last slash
// or backslash) without its last extension, followed by "_json".
std::string AlgorithmKey(std::string_view csvpath);
// A learner's model file: folder + "/deploy/" + key when `usedeploy` is not 0,
// else folder + "/" + key.
std::string ModelFilePath(std::string_view folder, std::string_view key, int usedeploy);
// A parameter file "name,value,mape,value" (one line): the second and the fourth
// piece. Missing file, or fewer than four pieces: error (the learner's first run).
struct StoredParams {
  double value = 0;
  double accuracy = 0;
};
// Fails with kNotFound when the file is missing (a first training), kCorrupt
// when its line has fewer than four pieces, kIo when it cannot be read.
platform::Result<StoredParams> ReadParamFile(const std::string& path);
// Writes "name,<value %.3f>,mape,<accuracy %.3f>" without a line end.
platform::Error WriteParamFile(const std::string& path, std::string_view name, double value, double accuracy);

// A JSON object whose members are numbers or arrays of numbers, as the linear
// learners' model files are. Parsing it directly is several times faster than a
// general JSON parse, which matters when a model file is read per prediction.
// Returns false for any other text (including valid JSON of another shape, which
// callers then hand to the general parser); `out` is then unspecified.
struct NumberMember {
  std::string key;
  bool is_array = false;
  std::vector<double> values;  // one value when not an array
};
bool ParseNumberObject(std::string_view text, std::vector<NumberMember>& out);
// The member named `key`, or null.
const NumberMember* FindMember(const std::vector<NumberMember>& members, std::string_view key);

// ---- clock-seeded random values -------------------------------------------

// Reseed the process-wide generator with the clock, then draw n values in [min, max).
std::vector<double> RandFloats(double min, double max, int n);
double RandFloatsSingle(double min, double max);
// A fresh clock-seeded generator: the integers min..max inclusive in random order.
std::vector<int> RandInts(int min, int max);
int RandIntsSingle(int min, int max);

// ---- forecast accuracy and acceptance -------------------------------------

// Mean over the scorable rows of 1 - |(actual - predicted) / actual|; rows with a zero
// actual, with an error above 100 % or with a NaN score are left out. kNoAccuracy when
// nothing could be scored. Prints its console lines; `searchtuner` only shows in them.
double Forecastaccuracy(std::span<const double> ytrue, std::span<const double> ypred, double searchtuner);
// The same mean without any console line (for scoring many times over, as
// permutation importance does); none when nothing could be scored.
std::optional<double> MeanForecastAccuracy(std::span<const double> ytrue, std::span<const double> ypred);

// 1 - squared error / spread of the actual values; NaN when it cannot be told
// (no rows, lengths that differ, constant actual values, or an error that is
// not finite).
double RSquared(std::span<const double> actual, std::span<const double> predicted);

// A newly trained model replaces the stored one only when strictly more accurate.
inline bool ReplacesStored(double new_accuracy, double stored_accuracy) { return new_accuracy > stored_accuracy; }
// The threshold is a percentage ("minaccuracy"); the winner must not stay below
// threshold / 100.
bool MeetsThreshold(double accuracy, double threshold_percent);
// "Prediction Accuracy of Model=0.42, Threshold Accuracy=0.50"
std::string ThresholdDetails(double accuracy, double threshold_percent);
// "TrainClassifier Prediction Accuracy below threshold skipping model: Prediction Accuracy of
// Model=0.42, Threshold Accuracy=0.50"
std::string BelowThresholdMessage(double accuracy, double threshold_percent);
// The accuracy stored with a kept model: three decimals, halves away from zero.
// A threshold text read as a float; empty or anything else is 0.
double ParseThreshold(const std::string& text);
// A finite decimal number written as digits (platform/parse).
using platform::ParseFiniteDecimal;

// The header labels joined by commas (the record's Fieldnames).
std::string JoinLabels(std::span<const std::string> labels);

inline double StoredAccuracy(double accuracy) { return ToFixed(accuracy, 3); }

}  // namespace zolt::learners::numerics
