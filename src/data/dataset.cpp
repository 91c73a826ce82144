/*
 * Reads a CSV training file into a Dataset and writes the predictions CSV. csv::Reader walks the
 * text once, record by record, handing out views into the text or into its scratch buffer;
 * LoadDataFromCSVCol takes the header, finds the dependent column ignoring case, parses every
 * field after column 0 as a finite number, and splits the rows into a training prefix and a test
 * suffix, also copied per feature. SaveDataToCSVCol builds the whole output in memory, quoting
 * through AppendField, and writes it with one call.
 */
#include "data/dataset.h"

#include <sys/stat.h>

#include <fast_float/fast_float.h>
#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/consolelog.h"
#include "platform/fileio.h"
#include "platform/numfmt.h"
#include "platform/parse.h"
#include "platform/utf8.h"

namespace zolt::data {

// ---------------------------------------------------------------------------
// CSV reader: one pass over the whole text; unquoted fields are views into the
// text, quoted fields are unescaped into a scratch buffer.
// ---------------------------------------------------------------------------
namespace csv {

namespace {
platform::Error QuoteError(size_t line, std::string_view what) {
  return platform::Error::InvalidInput("line " + std::to_string(line) + ": " + std::string(what));
}
}  // namespace

// The scratch buffer is cleared and reused, so views from the previous call go stale here.
bool Reader::Next(std::vector<std::string_view>& fields, platform::Error& err) {
  fields.clear();
  spans_.clear();
  scratch_.clear();
  const char* data = text_.data();
  const size_t n = text_.size();

  // Skip blank lines ("\n" or "\r\n" alone).
  for (;;) {
    if (pos_ >= n) return false;
    if (data[pos_] == '\n') {
      ++pos_;
      ++line_;
    } else if (data[pos_] == '\r' && (pos_ + 1 == n || data[pos_ + 1] == '\n')) {
      // A "\r" followed by anything but "\n" is not a blank line: it begins the record's first
      // field.
      pos_ += pos_ + 1 == n ? 1 : 2;  // a carriage return ending the text ends the line
      ++line_;
    } else {
      break;
    }
  }
  // Taken after the blank lines, so Line() names where the record starts even when a quoted field
  // spans lines.
  record_line_ = line_;

  for (;;) {  // one field per pass
    if (pos_ < n && data[pos_] == '"') {
      ++pos_;
      // An offset and not a pointer: scratch_ may reallocate as later fields are appended, so
      // views are only built at the end.
      size_t begin = scratch_.size();
      for (;;) {
        if (pos_ >= n) {
          err = QuoteError(record_line_, "quoted field is not closed");
          return false;
        }
        char c = data[pos_];
        if (c == '"') {
          // A doubled quote stands for one quote: "a""b" reads as a"b.
          if (pos_ + 1 < n && data[pos_ + 1] == '"') {
            scratch_.push_back('"');
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        if (c == '\n') {
          // Line feeds stay in the field but are counted, so later errors name the right line.
          ++line_;
        } else if (c == '\r' && pos_ + 1 < n && data[pos_ + 1] == '\n') {
          // A CRLF inside a quoted field reads as a line feed.
          ++pos_;
          // Skips only the "\r"; the "\n" is pushed on the next pass. A "\r" not followed by "\n"
          // is kept as it is.
          continue;
        }
        scratch_.push_back(c);
        ++pos_;
      }
      spans_.push_back({true, begin, scratch_.size() - begin});
      // After the closing quote only a separator or the end of the line may follow.
      if (pos_ >= n) break;
      char c = data[pos_];
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == '\n') {
        ++pos_;
        ++line_;
        break;
      }
      if (c == '\r' && (pos_ + 1 == n || data[pos_ + 1] == '\n')) {
        pos_ += pos_ + 1 == n ? 1 : 2;
        ++line_;
        break;
      }
      // "ab"c or "ab" followed by a blank is refused, not read as two pieces.
      err = QuoteError(line_, "extraneous text after the closing quote of a quoted field");
      return false;
    }

    size_t begin = pos_;
    size_t i = pos_;
    while (i < n) {
      char c = data[i];
      // A "\r" does not stop the scan; it is trimmed below only when it ends the line.
      if (c == ',' || c == '\n' || c == '"') break;
      ++i;
    }
    // Any quote inside an unquoted field fails the read, e.g. ab"c.
    if (i < n && data[i] == '"') {
      err = QuoteError(line_, "bare double quote in an unquoted field");
      return false;
    }
    size_t end = i;
    // "\r\n" ends a line like "\n", and so does a "\r" that ends the text.
    if ((i >= n || data[i] == '\n') && end > begin && data[end - 1] == '\r') --end;
    spans_.push_back({false, begin, end - begin});
    // The last field needs no line break. "a," at the end of the text gives two fields, "a" and an
    // empty one, because the loop runs once more after the comma.
    if (i >= n) {
      pos_ = n;
      break;
    }
    pos_ = i + 1;
    if (data[i] == '\n') {
      ++line_;
      break;
    }
  }

  // Views are built only now that scratch_ will not grow again.
  fields.reserve(spans_.size());
  for (const Span& s : spans_)
    fields.emplace_back(s.in_scratch ? std::string_view(scratch_).substr(s.begin, s.len)
                                     : text_.substr(s.begin, s.len));
  return true;
}

bool NeedsQuotes(std::string_view field) {
  // An empty field is written as nothing between separators; only a leading blank or tab forces
  // quotes, not a trailing one.
  if (field.empty()) return false;
  if (field.front() == ' ' || field.front() == '\t') return true;
  for (char c : field)
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  return false;
}

void AppendField(std::string& out, std::string_view field) {
  if (!NeedsQuotes(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    // Each quote is doubled: a"b is written as "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace csv

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------
namespace {

// The column whose header is not valid UTF-8, or ncols: such a name could be
// trained on but never written to or read from the model's JSON files.
size_t FirstNonUtf8(const std::vector<std::string_view>& header) {
  for (size_t i = 0; i < header.size(); ++i)
    if (!platform::utf8::Valid(header[i])) return i;
  return header.size();
}

// The whole field must be an ordinary decimal or exponent number. NaN and
// infinities are refused: one of them poisons every learner's arithmetic.
platform::Error ParseNumber(std::string_view field, size_t line, size_t column, double& out) {
  const char* first = field.data();
  const char* last = first + field.size();
  // A leading '+' is skipped only when a character other than another sign follows it, so "+5"
  // parses but "+", "++5" and "+-5" are refused.
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-' && first[1] != '+') ++first;
  auto res = fast_float::from_chars(first, last, out);
  // res.ptr != last refuses trailing text such as "1.5x" or "1 ".
  if (field.empty() || res.ec != std::errc() || res.ptr != last) {
    return platform::Error::InvalidInput("line " + std::to_string(line) + ", column " + std::to_string(column + 1) +
                                         ": cannot parse \"" + std::string(field) + "\" as a number");
  }
  // Catches whatever texts fast_float reads as NaN or an infinity.
  if (!std::isfinite(out)) {
    return platform::Error::InvalidInput("line " + std::to_string(line) + ", column " + std::to_string(column + 1) +
                                         ": \"" + std::string(field) + "\" is not a finite number");
  }
  return {};
}

const char* const kNoExamples = "ERROR: Training set has no valid examples (either for x or y or both)";

}  // namespace

platform::Result<Dataset> LoadDataFromCSVCol(const std::string& filepath, const std::string& depvar, double split) {
  platform::Result<Dataset> r;
  struct stat st {};
  // A path that cannot be stat'ed fails before reading, with the errno text printed.
  if (::stat(filepath.c_str(), &st) != 0) {
    r.err = platform::ErrnoError("stat " + filepath, errno);
    platform::PrintRaw("ERROR:  " + r.err.text() + "\n");
    return r;
  }
  auto file = platform::ReadCallerFile(filepath, platform::FileKind::kData);
  if (file.err) {
    r.err = file.err;
    platform::PrintRaw("ERROR Opening File:  " + r.err.text() + "\n");
    return r;
  }

  csv::Reader reader(file.value);
  std::vector<std::string_view> fields;
  platform::Error err;
  if (!reader.Next(fields, err)) {
    // A file empty or holding only blank lines fails with "EOF"; a reader error is passed on as it
    // is.
    r.err = err ? err : platform::Error::InvalidInput("EOF");
    return r;
  }

  if (size_t bad = FirstNonUtf8(fields); bad < fields.size()) {
    r.err = platform::Error::InvalidInput("ERROR: header column " + std::to_string(bad + 1) + " (\"" +
                                          platform::utf8::Printable(fields[bad]) + "\") is not valid UTF-8");
    return r;
  }

  Dataset d;
  const size_t ncols = fields.size();
  size_t depcol = ncols;  // none yet
  for (size_t i = 0; i < ncols; ++i) {
    // Only the first matching header becomes the dependent variable; a later column with the same
    // name stays a feature. labels keeps column 0's header.
    if (depcol == ncols && platform::utf8::EqualFold(fields[i], depvar)) {
      depcol = i;
    } else {
      d.labels.emplace_back(fields[i]);
    }
  }
  if (depcol == ncols) {
    r.err = platform::Error::InvalidInput("ERROR: Dependent variable not found");
    return r;
  }

  // A reserve hint only: columns less the identifier and the dependent one, e.g. 4 columns with
  // the dependent at 2 give 2. Column 0 is never parsed below, so a dependent at column 0 leaves y
  // empty.
  const size_t nfeatures = ncols >= 2 ? ncols - 2 + (depcol == 0 ? 1 : 0) : 0;
  // One record per line at most: reserving for the line count avoids regrowth.
  {
    // Line feeds plus one bound the record count (header included), so the push_backs below never
    // regrow.
    size_t lines = static_cast<size_t>(std::count(file.value.begin(), file.value.end(), '\n')) + 1;
    d.x.reserve(lines);
    d.y.reserve(lines);
    d.thedates.reserve(lines);
  }

  while (reader.Next(fields, err)) {
    const size_t line = reader.Line();
    // The error names the line where the record began.
    if (fields.size() != ncols) {
      r.err = platform::Error::InvalidInput("line " + std::to_string(line) + ": record has " +
                                            std::to_string(fields.size()) + " fields, the header has " +
                                            std::to_string(ncols));
      return r;
    }
    // Column 0 is kept as text and never parsed.
    d.thedates.emplace_back(fields[0]);
    Row row;
    row.reserve(nfeatures);
    for (size_t j = 1; j < ncols; ++j) {
      double v = 0;
      // The first unparsable field ends the whole load; its column is reported 1-based.
      if (auto perr = ParseNumber(fields[j], line, j, v)) {
        r.err = perr;
        return r;
      }
      if (j == depcol) {
        d.y.push_back(v);
      } else {
        row.push_back(v);
      }
    }
    d.x.push_back(std::move(row));
  }
  // Next returns false both at the end and on an error; only a set err tells them apart.
  if (err) {
    r.err = err;
    return r;
  }

  // Fails when there are no data rows, when the only columns are the identifier and the dependent
  // one, or when y stayed empty.
  if (d.x.empty() || d.x.front().empty() || d.y.empty()) {
    r.err = platform::Error::InvalidInput(kNoExamples);
    return r;
  }

  const size_t n = d.y.size();
  // 10 rows with split 0.75 give ceil(7.5) = 8 training rows and 2 test rows; split <= 0 gives
  // none, split >= 1 gives all.
  double want = std::ceil(static_cast<double>(n) * split);
  if (!(want > 0)) want = 0;  // also NaN
  d.numrows = want >= static_cast<double>(n) ? n : static_cast<size_t>(want);

  const size_t nf = d.x.front().size();
  // Per-feature copies of the same values as x, split at numrows.
  d.xcols.assign(nf, Row{});
  d.xtestcols.assign(nf, Row{});
  for (size_t k = 0; k < nf; ++k) {
    d.xcols[k].reserve(d.numrows);
    d.xtestcols[k].reserve(n - d.numrows);
  }
  for (size_t j = 0; j < n; ++j) {
    Rows& cols = j < d.numrows ? d.xcols : d.xtestcols;
    const Row& row = d.x[j];
    for (size_t k = 0; k < nf; ++k) cols[k].push_back(row[k]);
  }
  r.value = std::move(d);
  return r;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------
platform::Error SaveDataToCSVCol(const std::string& filepath, std::span<const Row> x, std::span<const double> y,
                                 std::span<const double> ypred, bool highPrecision, std::span<const std::string> labels,
                                 std::span<const std::string> thedates) {
  struct stat st {};
  // ENOENT is accepted because the file may not exist yet; any other stat failure stops before
  // writing.
  if (::stat(filepath.c_str(), &st) != 0 && errno != ENOENT) {
    auto e = platform::ErrnoError("stat " + filepath, errno);
    platform::PrintRaw(e.text() + "\n");
    return e;
  }
  // y, ypred and thedates may be longer than x; only their first x.size() entries are written.
  if (y.size() < x.size() || ypred.size() < x.size() || thedates.size() < x.size()) {
    auto e = platform::Error::Of("predictions file " + filepath +
                                 ": every row needs an identifier, an actual and a predicted value");
    platform::PrintRaw(e.text() + "\n");
    return e;
  }
  auto num = [highPrecision](double v) {
    return highPrecision ? platform::Shortest(v, platform::FloatStyle::General)
                         : platform::Shortest32(v, platform::FloatStyle::General);
  };

  std::string out;
  // A capacity hint of about 12 bytes per number, not a bound.
  out.reserve(64 + x.size() * (x.empty() ? 0 : x.front().size() + 3) * 12);
  // Each label is followed by a comma, so "Actuals,Predicted" continues the header directly; the
  // label count is not checked against the row width.
  for (const auto& l : labels) {
    csv::AppendField(out, l);
    out.push_back(',');
  }
  out += "Actuals,Predicted\n";
  for (size_t i = 0; i < x.size(); ++i) {
    // The identifier is quoted when needed; numbers are written as they come.
    csv::AppendField(out, thedates[i]);
    for (double v : x[i]) {
      out.push_back(',');
      out += num(v);
    }
    out.push_back(',');
    out += num(y[i]);
    out.push_back(',');
    out += num(ypred[i]);
    out.push_back('\n');
  }
  // 0666 is the mode passed for the new file; a failure is printed and returned.
  if (auto e = platform::WriteFile(filepath, out, 0666)) {
    platform::PrintRaw(e.text() + "\n");
    return e;
  }
  return {};
}

}  // namespace zolt::data
