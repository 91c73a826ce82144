/*
 * Checks the CSV layer from text to file and back. The reader's cases pin quoting, line ends,
 * blank lines and the line numbers its errors and records report, and the writer's cases pin when
 * a field gets quoted. The fixture gives each test its own temporary directory, in which the
 * loading tests choose the dependent column without regard to case, split off the last rows as the
 * test set and report bad data as invalid input, and the file tests refuse special files and files
 * over the size limit. The writing tests check the predictions file's header, number formats and
 * refusals, and that a loaded test set writes back unchanged.
 */
#include "data/dataset.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/consolelog.h"
#include "platform/fileio.h"

using namespace zolt;

namespace {

using data::csv::Reader;
using Records = std::vector<std::vector<std::string>>;

// ---- reader: quoting cases --------------------------------------------------

struct ReadCase {
  const char* name;
  std::string text;
  Records want;
};

// Next fills f with views of the current record and returns false at the end or on an error, which
// err then holds; each record is copied into owned strings before r goes out of scope.
Records ReadAll(const std::string& text, platform::Error& err) {
  Reader r(text);
  Records out;
  std::vector<std::string_view> f;
  while (r.Next(f, err)) out.emplace_back(f.begin(), f.end());
  return out;
}

TEST(CsvReader, QuotingCases) {
  // A carriage return ends a line only right before a line feed or at the very end of the text;
  // elsewhere outside quotes it is data, and inside quotes CRLF becomes LF.
  const ReadCase cases[] = {
      {"plain", "a,b,c\n", {{"a", "b", "c"}}},
      {"separator inside quotes", "\"a,b\",c\n", {{"a,b", "c"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\",x", {{"say \"hi\"", "x"}}},
      {"line feed inside quotes", "\"line\nbreak\",y\nz,w\n", {{"line\nbreak", "y"}, {"z", "w"}}},
      {"CRLF inside quotes reads as LF", "\"a\r\nb\"\r\n", {{"a\nb"}}},
      {"CRLF line ends", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"blank lines skipped, no final line end", "\n\na,b\n\r\n\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"empty fields", "a,,\n", {{"a", "", ""}}},
      {"no trimming", " a, b ", {{" a", " b "}}},
      {"empty quoted field", "\"\",x\n", {{"", "x"}}},
      {"empty text", "", {}},
      {"carriage return ending the text ends the line", "a,b\nc,5\r", {{"a", "b"}, {"c", "5"}}},
      {"carriage return after a closing quote at the end", "\"a\"\r", {{"a"}}},
      {"lone carriage return at the end is a blank line", "a\n\r", {{"a"}}},
      {"carriage return inside a line is data", "a\rb,c\n", {{"a\rb", "c"}}},
  };
  for (const auto& c : cases) {
    platform::Error err;
    Records got = ReadAll(c.text, err);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CsvReader, BrokenQuotingNamesTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"unterminated,x\n", "line 1:"},
      {"a,\"b\"c\n", "line 1:"},
      {"ok,1\nx,b\"c\n", "line 2:"},
      {"\"multi\nline\",1\n\"bad\"x,2\n", "line 3:"},
  };
  for (const auto& [text, where] : cases) {
    platform::Error err;
    ReadAll(text, err);
    ASSERT_TRUE(err) << text;
    // rfind(where, 0) == 0 tests that the text starts with where.
    EXPECT_EQ(err.text().rfind(where, 0), 0u) << err.text();
  }
}

TEST(CsvReader, LineOfEachRecordCountsBlankAndQuotedLines) {
  std::string text = "h1,h2\n\n\"a\nb\",1\nc,2\n";
  Reader r(text);
  std::vector<std::string_view> f;
  platform::Error err;
  std::vector<size_t> lines;
  while (r.Next(f, err)) lines.push_back(r.Line());
  EXPECT_EQ(lines, (std::vector<size_t>{1, 3, 5}));
}

TEST(CsvWriter, QuotesOnlyWhereNeeded) {
  // A field is quoted for a separator, quote, line feed, carriage return or leading blank; a
  // trailing or inner blank leaves it bare.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"x\"", "\"say \"\"x\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rx", "\"cr\rx\""},
      {" lead", "\" lead\""},
      {"trail ", "trail "},
      {"2022-01-01 10:00", "2022-01-01 10:00"},
  };
  for (const auto& [field, want] : cases) {
    std::string out;
    data::csv::AppendField(out, field);
    EXPECT_EQ(out, want) << field;
  }
}

// ---- loading ------------------------------------------------------------------

class CsvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the new directory's name.
    char tmpl[] = "/tmp/zolt-csv-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    // WriteFile returns an error that is false on success.
    EXPECT_FALSE(platform::WriteFile(p, content));
    return p;
  }
  std::string dir_;
};

TEST_F(CsvFiles, SelectsDependentColumnIgnoringCase) {
  // Column 0 holds identifiers, not features: it goes to thedates and keeps its label, while the
  // dependent column Sales leaves both the labels and x.
  auto p = Write("w.csv", "Date,Temp,Sales\nd1,10,100\nd2,20,200\nd3,30,300\nd4,40,400\n");
  auto r = data::LoadDataFromCSVCol(p, "sales", 0.75);
  ASSERT_FALSE(r.err) << r.err.text();
  const auto& d = r.value;
  EXPECT_EQ(d.labels, (std::vector<std::string>{"Date", "Temp"}));
  EXPECT_EQ(d.x, (data::Rows{{10}, {20}, {30}, {40}}));
  EXPECT_EQ(d.y, (data::Row{100, 200, 300, 400}));
  EXPECT_EQ(d.thedates, (std::vector<std::string>{"d1", "d2", "d3", "d4"}));
  // numrows counts the training rows: ceil(0.75 × 4) = 3, leaving one test row.
  ASSERT_EQ(d.numrows, 3u);
  EXPECT_EQ(d.XTest().size(), 1u);
  EXPECT_EQ(d.XTest()[0], (data::Row{40}));  // the last rows of the file, never shuffled
  EXPECT_EQ(d.YTest()[0], 400);
  EXPECT_EQ(d.TestDates()[0], "d4");
  // xcols holds the training rows by column: one feature, three values.
  EXPECT_EQ(d.xcols, (data::Rows{{10, 20, 30}}));
  EXPECT_EQ(d.xtestcols, (data::Rows{{40}}));
}

TEST_F(CsvFiles, SplitIsTheCeilingOfThreeQuarters) {
  // ceil(0.75 × 10) = 8, ceil(0.75 × 4) = 3, ceil(0.75 × 3) = ceil(2.25) = 3 and ceil(0.75 × 1) =
  // 1, so the last two cases leave no test rows.
  const std::pair<int, size_t> cases[] = {{10, 8}, {4, 3}, {3, 3}, {1, 1}};
  for (auto [rows, train] : cases) {
    std::string text = "Id,A,B,Y\n";
    for (int i = 0; i < rows; ++i)
      text += "r" + std::to_string(i) + "," + std::to_string(i) + "," + std::to_string(2 * i) + "," +
              std::to_string(i + 1) + "\n";
    auto r = data::LoadDataFromCSVCol(Write("s.csv", text), "Y", 0.75);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.numrows, train) << rows;
    EXPECT_EQ(r.value.XTrain().size() + r.value.XTest().size(), static_cast<size_t>(rows));
    EXPECT_EQ(r.value.xcols.size(), 2u);
    EXPECT_EQ(r.value.xcols[1].size(), train);
    EXPECT_EQ(r.value.xtestcols[1].size(), rows - train);
  }
}

TEST_F(CsvFiles, QuotedFieldsExponentsAndCrlf) {
  // Quoted labels and numbers, an exponent (1.5e3 = 1500), a bare leading point, a plus sign and a
  // blank CRLF line must all load.
  auto p = Write("q.csv", "\"Date, time\",A,\"Y\"\r\n\"2022-01-01, 10:00\",1.5e3,\"-2\"\r\n\r\nx,-.25,+3\r\n");
  auto r = data::LoadDataFromCSVCol(p, "y", 0.75);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.labels, (std::vector<std::string>{"Date, time", "A"}));
  EXPECT_EQ(r.value.thedates[0], "2022-01-01, 10:00");
  EXPECT_EQ(r.value.x, (data::Rows{{1500}, {-0.25}}));
  EXPECT_EQ(r.value.y, (data::Row{-2, 3}));
}

TEST_F(CsvFiles, BadFilesFailWithTheirErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string depvar;
    std::string want;  // exact error, or a prefix ending in "*"
  };
  const std::string noex = "ERROR: Training set has no valid examples (either for x or y or both)";
  // Each case pins the exact message; file-level failures carry no line number, while parse
  // failures give the line and the 1-based column.
  const Case cases[] = {
      {"empty file", "", "Y", "EOF"},
      {"only blank lines", "\n\n", "Y", "EOF"},
      {"header only", "Date,A,Y\n", "Y", noex},
      {"no dependent column", "Date,A,B\nd,1,2\n", "Y", "ERROR: Dependent variable not found"},
      {"dependent is column 0", "Y,A,B\n1,2,3\n", "y", noex},
      {"no feature column", "Date,Y\nd,1\nd,2\n", "Y", noex},
      {"non-numeric feature", "Date,A,Y\nd,1,2\nd,n/a,3\n", "Y", "line 3, column 2: cannot parse \"n/a\" as a number"},
      {"non-numeric dependent", "Date,A,Y\nd,1,abc\n", "Y", "line 2, column 3: cannot parse \"abc\" as a number"},
      {"empty field", "Date,A,Y\nd,,2\n", "Y", "line 2, column 2: cannot parse \"\" as a number"},
      {"blank in a number", "Date,A,Y\nd, 1,2\n", "Y", "line 2, column 2: cannot parse \" 1\" as a number"},
      {"NaN", "Date,A,Y\nd,nan,2\n", "Y", "line 2, column 2: \"nan\" is not a finite number"},
      {"overflow", "Date,A,Y\nd,1,1e999\n", "Y", "line 2, column 3: \"1e999\" is not a finite number"},
      {"short record", "Date,A,Y\nd,1,2\n\nd,3\n", "Y", "line 4: record has 2 fields, the header has 3"},
      {"long record", "Date,A,Y\nd,1,2,9\n", "Y", "line 2: record has 4 fields, the header has 3"},
      {"broken quoting", "Date,A,Y\nd,\"1,2\n", "Y", "line 2: *"},
      {"header not UTF-8", "Date,Temp\xff,Y\nd,1,2\n", "Y",
       "ERROR: header column 2 (\"Temp\\xff\") is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = data::LoadDataFromCSVCol(Write("bad.csv", c.text), c.depvar, 0.75);
    ASSERT_TRUE(r.err) << c.name;
    // Every bad file is reported as invalid input, kept apart from errors of the disk.
    EXPECT_EQ(r.err.code(), platform::Error::Code::kInvalidInput) << c.name;  // the data, not the disk
    // A trailing '*' makes the expected text a prefix, for reader messages whose tail is not
    // pinned here.
    if (c.want.back() == '*')
      EXPECT_EQ(r.err.text().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.name << ": " << r.err.text();
    else
      EXPECT_EQ(r.err.text(), c.want) << c.name;
    // A failed load leaves no partial data behind.
    EXPECT_TRUE(r.value.x.empty() && r.value.y.empty() && r.value.labels.empty()) << c.name;
  }
}

TEST_F(CsvFiles, IdentifierColumnIsNeverParsed) {
  // Identifiers like n/a or an empty field would fail as numbers, but column 0 is kept as text.
  auto r = data::LoadDataFromCSVCol(Write("id.csv", "When,A,Y\nn/a,1,2\n,3,4\n"), "Y", 0.75);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.thedates, (std::vector<std::string>{"n/a", ""}));
}

TEST_F(CsvFiles, MissingFilePrintsAndReturnsTheSystemError) {
  platform::ConsoleCapture cap;
  auto r = data::LoadDataFromCSVCol(dir_ + "/none.csv", "Y", 0.75);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "stat " + dir_ + "/none.csv: no such file or directory");
  EXPECT_TRUE(r.err.IsNotFound());
  // The loader also prints the error, after "ERROR:" and two blanks.
  EXPECT_EQ(cap.Text(), "ERROR:  " + r.err.text() + "\n");
}

TEST_F(CsvFiles, DependentColumnMatchIgnoresCaseBeyondAscii) {
  // The file's header holds an upper-case U with umlaut and the request the lower-case one, both
  // in UTF-8; they must match.
  auto r = data::LoadDataFromCSVCol(Write("u.csv", "Date,A,\xc3\x9cMSATZ\nd,1,2\nd,3,4\n"), "\xc3\xbcmsatz", 0.75);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.y, (data::Row{2, 4}));
}

TEST_F(CsvFiles, OnlyRegularFilesWithinTheSizeLimitAreRead) {
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.csv").c_str(), 0600), 0);
  const std::string ok = Write("ok.csv", "Date,A,Y\nd,1,2\n");
  platform::ConsoleCapture cap;
  EXPECT_EQ(data::LoadDataFromCSVCol(dir_ + "/fifo.csv", "Y", 0.75).err.text(),
            "read " + dir_ + "/fifo.csv: not a regular file");
  // A FIFO or a device file is refused before any read, so the load cannot block or run without
  // end.
  EXPECT_EQ(data::LoadDataFromCSVCol("/dev/zero", "Y", 0.75).err.text(), "read /dev/zero: not a regular file");
  const size_t before = platform::ReadLimit(platform::FileKind::kData);
  // The limit is shared state, so the old value is restored below; the file here has 15 bytes.
  platform::SetReadLimit(platform::FileKind::kData, 10);
  EXPECT_EQ(data::LoadDataFromCSVCol(ok, "Y", 0.75).err.text(),
            "read " + ok + ": the file has 15 bytes, more than the limit of 10 bytes (setting MAXCSVBYTES)");
  platform::SetReadLimit(platform::FileKind::kData, before);
  EXPECT_FALSE(data::LoadDataFromCSVCol(ok, "Y", 0.75).err);
}

// ---- writing ------------------------------------------------------------------

TEST_F(CsvFiles, PredictionsFileLayoutAndNumbers) {
  const std::string p = dir_ + "/pred.csv";
  // Without high precision values print with float-width digits (1/3 gives 0.33333334, 1234567
  // gives 1.234567e+06); a date holding a comma is quoted.
  data::Rows x = {{1.0 / 3, 1234567}, {0.00001, -2}};
  data::Row y = {1, 2.5}, yp = {0.1, 100};
  std::vector<std::string> labels = {"Date", "A", "B"}, dates = {"2022-01-01, 10:00", "d2"};
  ASSERT_FALSE(data::SaveDataToCSVCol(p, x, y, yp, false, labels, dates));
  EXPECT_EQ(platform::ReadFile(p).value,
            "Date,A,B,Actuals,Predicted\n"
            "\"2022-01-01, 10:00\",0.33333334,1.234567e+06,1,0.1\n"
            "d2,1e-05,-2,2.5,100\n");

  // Writing again replaces the content; high precision keeps 64-bit digits.
  ASSERT_FALSE(data::SaveDataToCSVCol(p, data::Rows{{1.0 / 3}}, y, yp, true, {}, dates));
  EXPECT_EQ(platform::ReadFile(p).value, "Actuals,Predicted\n\"2022-01-01, 10:00\",0.3333333333333333,1,0.1\n");

  // No rows: only the header.
  ASSERT_FALSE(data::SaveDataToCSVCol(p, data::Rows{}, {}, {}, false, labels, {}));
  EXPECT_EQ(platform::ReadFile(p).value, "Date,A,B,Actuals,Predicted\n");
}

TEST_F(CsvFiles, PredictionsFileRefusesShortColumnsAndBadPaths) {
  platform::ConsoleCapture cap;
  data::Rows x = {{1}, {2}};
  std::vector<std::string> dates = {"a", "b"};
  // y is shorter than x, so the call fails and no file is created.
  EXPECT_TRUE(data::SaveDataToCSVCol(dir_ + "/p.csv", x, data::Row{1}, data::Row{1, 2}, false, {}, dates));
  EXPECT_FALSE(platform::FileExists(dir_ + "/p.csv"));
  // A missing directory fails as well, and the error text is also printed.
  auto e = data::SaveDataToCSVCol(dir_ + "/no/such/dir.csv", x, data::Row{1, 2}, data::Row{1, 2}, false, {}, dates);
  ASSERT_TRUE(e);
  EXPECT_NE(cap.Text().find(e.text()), std::string::npos);
}

TEST_F(CsvFiles, LoadedDatasetWritesBackItsTestRows) {
  // Five rows give ceil(3.75) = 4 training rows, so d5 alone is the test row; passing its actuals
  // as predictions must reproduce them.
  auto r = data::LoadDataFromCSVCol(
      Write("rt.csv", "Date,A,B,Y\nd1,1,2,3\nd2,4,5,6\nd3,7,8,9\nd4,10,11,12\nd5,13,14,15\n"), "Y", 0.75);
  ASSERT_FALSE(r.err);
  const auto& d = r.value;
  ASSERT_EQ(d.XTest().size(), 1u);
  const std::string p = dir_ + "/rt_pred.csv";
  ASSERT_FALSE(data::SaveDataToCSVCol(p, d.XTest(), d.YTest(), d.YTest(), false, d.labels, d.TestDates()));
  EXPECT_EQ(platform::ReadFile(p).value, "Date,A,B,Actuals,Predicted\nd5,13,14,15,15\n");
}

}  // namespace
