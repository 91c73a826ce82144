#pragma once
// Training datasets: loading a CSV file into feature rows and dependent values
// with a fixed, unshuffled training/test split, and writing the predictions CSV.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zolt::data {

using Row = std::vector<double>;
using Rows = std::vector<Row>;

// A loaded training file. Rows keep file order; the first `numrows` rows are the
// training rows and the rest the test rows (never shuffled).
struct Dataset {
  Rows x;                             // one row per data record: every feature value, in column order
  Row y;                              // the dependent value of every data record
  Rows xcols;                         // per feature, its values over the training rows
  Rows xtestcols;                     // per feature, its values over the test rows
  std::vector<std::string> labels;    // header fields without the dependent one; column 0's first
  std::vector<std::string> thedates;  // column-0 text (row identifier) of every data record
  size_t numrows = 0;                 // number of training rows: ceil(rows x split)

  // Views into `x` and `y`; they stay valid as long as the dataset is alive and unchanged.
  std::span<const Row> XTrain() const { return {x.data(), numrows}; }
  std::span<const Row> XTest() const { return {x.data() + numrows, x.size() - numrows}; }
  std::span<const double> YTrain() const { return {y.data(), numrows}; }
  std::span<const double> YTest() const { return {y.data() + numrows, y.size() - numrows}; }
  // Identifiers of the test rows, in order (what the predictions file is written with).
  std::span<const std::string> TestDates() const { return {thedates.data() + numrows, thedates.size() - numrows}; }
  size_t Features() const { return x.empty() ? 0 : x.front().size(); }
};

// Loads `filepath` (a regular file of at most the data files' read limit,
// platform::ReadCallerFile with FileKind::kData): the header record names the columns, column 0 is the row
// identifier, the column whose header equals `depvar` ignoring case is the
// dependent variable and every other column is a feature. On failure the
// dataset is empty and the error is set.
platform::Result<Dataset> LoadDataFromCSVCol(const std::string& filepath, const std::string& depvar, double split);

// Writes the predictions file: header `labels` + "Actuals" + "Predicted", then per row
// of `x` its identifier, its values, y[i] and ypred[i]. Numbers are the shortest texts
// that read back at 32-bit precision (64-bit when `highPrecision`).
platform::Error SaveDataToCSVCol(const std::string& filepath, std::span<const Row> x, std::span<const double> y,
                                 std::span<const double> ypred, bool highPrecision, std::span<const std::string> labels,
                                 std::span<const std::string> thedates);

// Standard CSV (comma separator, double-quote quoting) over an in-memory text.
namespace csv {

// Yields records one at a time. Blank lines are skipped; "\r\n" ends a line like "\n",
// and so does a "\r" at the very end of the text.
// Field views stay valid until the next call of Next.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  // False at end of input or on an error (then `err` is set and names the line).
  bool Next(std::vector<std::string_view>& fields, platform::Error& err);
  // Line number (1-based) where the last record returned by Next began.
  size_t Line() const { return record_line_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t record_line_ = 0;
  std::string scratch_;  // unescaped quoted fields
  struct Span {
    bool in_scratch;
    size_t begin, len;
  };
  std::vector<Span> spans_;
};

// Whether a field must be quoted: it holds a comma, a double quote or a line
// break, or it begins with a blank.
bool NeedsQuotes(std::string_view field);
// Appends `field` to `out`, quoted and with doubled quotes when needed.
void AppendField(std::string& out, std::string_view field);

}  // namespace csv

}  // namespace zolt::data
