// /training end to end: the built binary on loopback trains CSV files in its
// own temp folder; the tests read back replies, model files and the registry.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "learners/families.h"
#include "learners/programs.h"
#include "store/modelfiles.h"
#include "serving/prediction.h"
#include "store/registry.h"
#include "platform/fileio.h"
#include "platform/jsonw.h"
#include "platform/numfmt.h"
#include "support/small_search.h"
#include "support/zolt_process.h"

using namespace zolt;

namespace {

using zolttest::ZoltProcess;

// Date, A, B, C, Sales: integer features (exact ranges), Sales = 2 + 0.05 A +
// 0.1 B - 0.02 C plus a little noise, always positive.
struct Csv {
  // Header plus every data row, written to disk as the training CSV.
  std::string text;
  std::vector<std::vector<std::string>> rows;  // data rows as written
  // Sales parsed back from its three-decimal text, so mean and deviation checks use exactly the
  // numbers the service reads.
  std::vector<double> y;
};
// A fixed seed makes every run produce the same file. The Date column "2022-1000", "2022-1001", …
// is unique per row, so prediction rows can be matched to their source rows by identifier.
Csv SalesCsv(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> a(0, 100), b(0, 50), c(1, 20);
  std::normal_distribution<double> noise(0, 0.1);
  Csv csv;
  csv.text = "Date,A,B,C,Sales\n";
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> r{"2022-" + std::to_string(1000 + i), std::to_string(a(rng)), std::to_string(b(rng)),
                               std::to_string(c(rng))};
    // The three draws for rows 0 and 1 still happen before being overwritten, so the random
    // sequence of every later row is unchanged. Pinning these rows makes Minmax come out as the
    // exact ranges "0.000:100.000,0.000:50.000,1.000:20.000".
    if (i < 2) r = {r[0], i ? "100" : "0", i ? "50" : "0", i ? "20" : "1"};  // the ranges' ends train
    // y is computed from the row's strings, so the pinned rows get labels that agree with their
    // pinned features.
    double y = 2 + 0.05 * std::stod(r[1]) + 0.1 * std::stod(r[2]) - 0.02 * std::stod(r[3]) + noise(rng);
    // The text is fixed to three decimals; the next line reads it back so csv.y holds the rounded
    // value and not the unrounded double.
    r.push_back(platform::Fixed(y, 3));
    csv.y.push_back(std::stod(r.back()));
    csv.text += r[0] + "," + r[1] + "," + r[2] + "," + r[3] + "," + r[4] + "\n";
    csv.rows.push_back(r);
  }
  return csv;
}

// Id, P, Q, Churn: churn 1 when P + 2 Q is large.
std::string ChurnCsv(int n, unsigned seed) {
  // Same seed, same file. Rows are named c0, c1, … for identification.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> p(0, 100), q(0, 40);
  std::string csv = "Id,P,Q,Churn\n";
  for (int i = 0; i < n; ++i) {
    int vp = p(rng), vq = q(rng);
    // The threshold is strict. P=50, Q=25 gives 100 > 90, labelled "1"; P=90, Q=0 gives exactly
    // 90, labelled "0".
    csv += "c" + std::to_string(i) + "," + std::to_string(vp) + "," + std::to_string(vq) + "," +
           (vp + 2 * vq > 90 ? "1" : "0") + "\n";
  }
  return csv;
}

// Builds the expected first line of a /training reply: the request echoed as JSON with empty
// remote path and creds fields, ending in the newline that separates it from the record. The file
// name goes in as given, so callers must escape it themselves.
std::string Echo(const std::string& file, const std::string& depvar, int runs, int classify, int deploy) {
  return "{\"Filename\":\"" + file + "\",\"Depvar\":\"" + depvar + "\",\"Modelruns\":" + std::to_string(runs) +
         ",\"Classify\":" + std::to_string(classify) + ",\"Deploy\":" + std::to_string(deploy) +
         ",\"Zoltremotepath\":\"\",\"Credsfile\":\"\"}\n";
}

// The record that follows the echo line.
platform::Json Record(const std::string& body) {
  platform::Json j;
  size_t nl = body.find('\n');
  // With no newline or an unparsable remainder, a default Json is returned; it is not an object,
  // so callers' is_object checks fail instead of reading garbage.
  if (nl == std::string::npos || !platform::JsonParse(body.substr(nl + 1), j)) return platform::Json();
  return j;
}

std::string RegistryRecord(const ZoltProcess& zolt, const std::string& key) {
  // Reads the service's own zolt.db in read-record mode. Any error yields "", so an absent key can
  // be compared with an empty string.
  auto r = store::registry::Opendb(zolt.Path("zolt.db"), key, store::registry::kReadRecord, "");
  return r.err ? "" : r.value;
}

TEST(TrainingEndpoint, RegressionStoresItsFilesRecordAndPredictionsThatMatchLaterPredictions) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  const Csv csv = SalesCsv(200, 11);
  zolttest::WriteText(zolt.Path("sales.csv"), csv.text);
  zolttest::SeedSmallSearch(zolt, "sales");

  // deploy 1 requests the local deploy copy, checked below as ./models/deploy.
  auto r =
      zolt.PostForm("/training", {{"csvfile", "sales.csv"}, {"depvar", "Sales"}, {"modelruns", "1"}, {"deploy", "1"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  const std::string echo = Echo("sales.csv", "Sales", 1, 0, 1);
  // rfind at position 0 tests only whether the body starts with the echo line.
  ASSERT_EQ(r.body.rfind(echo, 0), 0u) << r.body;
  // The raw text after the echo, kept to compare byte for byte with the stored .info file.
  const std::string recordText = r.body.substr(echo.size());
  platform::Json rec = Record(r.body);
  ASSERT_TRUE(rec.is_object()) << r.body;

  std::vector<std::string> keys;
  // The expected list is not alphabetical, so this comparison also checks the order in which the
  // service writes the keys.
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want{"Algokey",
                                      "Algo",
                                      "DependentVariable",
                                      "Forecastaccuracy",
                                      "Filename",
                                      "Fieldnames",
                                      "TestResultsFile",
                                      "Deployed",
                                      "DeployedTo",
                                      "Created",
                                      "Fullpathtomodels",
                                      "YMean",
                                      "YStd",
                                      "Identifier",
                                      "AccuracyThreshold",
                                      "Minmax",
                                      "MachineLearningAlgorithm",
                                      "ParameterEstimates",
                                      "HasConstantTerm"};
  EXPECT_EQ(keys, want);
  const std::string algo = rec["Algo"];
  EXPECT_EQ(rec["Algokey"], "sales_json");
  EXPECT_EQ(algo.rfind("sales_json", 0), 0u);
  EXPECT_EQ(rec["Fieldnames"], "Date,A,B,C");
  EXPECT_EQ(rec["TestResultsFile"], "./models/sales_json_predictions.csv");
  EXPECT_EQ(rec["DeployedTo"], "./models/deploy");
  EXPECT_EQ(rec["Fullpathtomodels"], "./models");
  // A constant term is reported only when the least-squares family (suffix "lrg") won.
  EXPECT_EQ(rec["HasConstantTerm"], algo == "sales_jsonlrg" ? 1 : 0);
  const double acc = rec["Forecastaccuracy"];
  EXPECT_GT(acc, 0.5);
  // Checks that the accuracy carries at most three decimals. For example, 0.9234 fails, since
  // round(923.4)/1000 is 0.923.
  EXPECT_DOUBLE_EQ(acc, std::round(acc * 1000) / 1000);

  // Part of the model family: info, y mean and deviation, predictions, every
  // family's model, the deploy copy.
  EXPECT_EQ(zolttest::ReadText(zolt.Path("models/sales_json_.info")), recordText);
  // Of the 200 rows, the first 150 train and rows 150–199 are the test rows, so the mean and
  // deviation cover the first 150 only.
  double mean = 0;
  for (int i = 0; i < 150; ++i) mean += csv.y[i];
  mean /= 150;
  double var = 0;
  // The deviation divides by 150, not 149: it is the population standard deviation.
  for (int i = 0; i < 150; ++i) var += (csv.y[i] - mean) * (csv.y[i] - mean);
  EXPECT_EQ(zolttest::ReadText(zolt.Path("models/sales_json_.ymean")), platform::Fixed(mean, 3));
  EXPECT_EQ(zolttest::ReadText(zolt.Path("models/sales_json_.ystd")), platform::Fixed(std::sqrt(var / 150), 3));
  EXPECT_NEAR(rec["YMean"].get<double>(), mean, 1e-9);
  // Every family's model file must exist, whichever family won.
  for (const char* family : {"lrg", "lgr", "gp", "gb", "rdg"})
    EXPECT_TRUE(platform::FileExists(zolt.Path(std::string("models/sales_json") + family))) << family;
  // The deploy copy must equal the winning model file exactly.
  EXPECT_EQ(zolttest::ReadText(zolt.Path("models/deploy/" + algo)), zolttest::ReadText(zolt.Path("models/" + algo)));

  // The registry holds the first ten fields of the record.
  platform::Json reg;
  ASSERT_TRUE(platform::JsonParse(RegistryRecord(zolt, "sales_json"), reg));
  ASSERT_EQ(reg.size(), 10u);
  // Each registry field is compared against the same key in the reply's record.
  for (auto it = reg.begin(); it != reg.end(); ++it) EXPECT_EQ(it.value(), rec[it.key()]) << it.key();

  // Each predicted test row is what a later prediction of the raw row, scaled
  // with the record's min/max string, returns.
  const auto pred = zolttest::SplitCsv(zolttest::ReadText(zolt.Path("models/sales_json_predictions.csv")));
  // 51 means one header line plus the 50 test rows.
  ASSERT_EQ(pred.size(), 51u);
  EXPECT_EQ(pred[0], (std::vector<std::string>{"Date", "A", "B", "C", "Actuals", "Predicted"}));
  const std::string minmax = rec["Minmax"];
  EXPECT_EQ(minmax, "0.000:100.000,0.000:50.000,1.000:20.000");
  for (size_t i = 1; i < pred.size(); ++i) {
    // i=1 maps to csv.rows[150], the first test row. The split therefore follows file order
    // without shuffling.
    const auto& src = csv.rows[149 + i];
    ASSERT_EQ(pred[i][0], src[0]);
    // Actuals are compared after a round trip through the shortest 32-bit float text; comparing
    // against the three-decimal source string directly would not match.
    EXPECT_EQ(std::stod(pred[i][4]), std::stod(platform::Shortest32(std::stod(src[4]))));
    auto later =
        serving::prediction::Predict(zolt.Path("models"), 0, algo, src[1] + "," + src[2] + "," + src[3], minmax, "");
    ASSERT_FALSE(later.err) << later.err.text();
    // The tolerance covers the difference between the written prediction text and the freshly
    // computed value.
    EXPECT_NEAR(std::stod(pred[i][5]), later.value, 1e-3) << "row " << src[0] << " model " << algo;
  }
}

TEST(TrainingEndpoint, DriverFailuresFollowTheEchoedRequest) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  zolttest::WriteText(zolt.Path("sales.csv"), SalesCsv(40, 3).text);
  // The "x" in a numeric column makes the whole file unusable and yields the no-data reply.
  zolttest::WriteText(zolt.Path("text.csv"), "Date,A,Sales\nd1,1,2\nd2,x,3\nd3,3,4\nd4,4,5\n");
  zolttest::WriteText(zolt.Path("tiny.csv"), "Date,A,Sales\nd1,1,2\nd2,2,3\nd3,3,5\n");
  zolttest::SeedSmallSearch(zolt, "tiny");
  // The generic reply every data-loading failure returns after the echo line.
  const std::string noData = "{Error: No data - check if dependent variable exists.}";
  struct Case {
    std::string file, depvar, classify, reply;
  };
  const Case cases[] = {
      {"sales.csv", "Revenue", "0", noData},
      {"sales.csv", "Revenue", "1", noData},
      {"missing.csv", "Sales", "0", noData},
      {"text.csv", "Sales", "0", noData},
      // Three rows all train: nothing can be scored; the best "accuracy" is the
      // -1 of a search that had no test rows, below the default threshold of 0.
      {"tiny.csv", "Sales", "0",
       "{Error: Prediction Accuracy below threshold skipping model: Prediction Accuracy of "
       "Model=-1.00, Threshold Accuracy=0.00}"},
      // Characters HTML cares about are escaped in the echo; a percent sign is not.
      {"a<b>&c%d.csv", "Sales", "0", noData},
  };
  for (const Case& c : cases) {
    auto r = zolt.PostForm("/training",
                           {{"csvfile", c.file}, {"depvar", c.depvar}, {"modelruns", "1"}, {"classify", c.classify}});
    ASSERT_EQ(r.status, 200) << c.file;
    std::string file = c.file;
    // Builds the expected escaped echo. None of the replacement texts contains "<", ">" or "&", so
    // each loop ends once all occurrences are replaced.
    for (auto [from, to] : {std::pair{"<", "\\u003c"}, std::pair{">", "\\u003e"}, std::pair{"&", "\\u0026"}})
      for (size_t p; (p = file.find(from)) != std::string::npos;) file.replace(p, 1, to);
    EXPECT_EQ(r.body, Echo(file, c.depvar, 1, std::stoi(c.classify), 0) + c.reply) << c.file;
  }
  // A failed training leaves no .info file and no registry record behind.
  EXPECT_FALSE(platform::FileExists(zolt.Path("models/tiny_json_.info")));
  EXPECT_EQ(RegistryRecord(zolt, "tiny_json"), "");
  // These requests reached the driver, and /areyoubusy then starts with "zolt,yes,". Compare the
  // 400 test below, where it reads "no".
  EXPECT_EQ(zolt.Get("/areyoubusy").body.rfind("zolt,yes,", 0), 0u);
}

TEST(TrainingEndpoint, IntegerThatIsNotAnIntegerIs400WithoutEchoOrBusy) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  // "abc" fails integer parsing before any training starts.
  auto r = zolt.PostForm("/training", {{"csvfile", "x.csv"}, {"depvar", "y"}, {"modelruns", "abc"}});
  EXPECT_EQ(r.status, 400);
  // The 400 body names the offending value.
  EXPECT_NE(r.body.find("abc"), std::string::npos) << r.body;
  // No echo line is produced for a request rejected at form parsing.
  EXPECT_EQ(r.body.find("Filename"), std::string::npos);
  EXPECT_EQ(zolt.Get("/areyoubusy").body.rfind("zolt,no,", 0), 0u);
}

TEST(TrainingEndpoint, InputBoundsAreRefusedWithClearTexts) {
  ZoltProcess::Options o;
  // Caps model runs at 50 and CSV size at 4096 bytes for this service instance.
  o.zolt_env = "TARSKDEBUG=1\nMAXMODELRUNS=50\nMAXCSVBYTES=4096\n";
  ZoltProcess zolt(o);
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  // 51 is just past the cap. The 32-bit and 64-bit maxima are parsed as integers and reported as
  // over the limit, not as parse errors.
  for (const char* runs : {"51", "2147483647", "9223372036854775807"}) {
    auto r = zolt.PostForm("/training", {{"csvfile", "x.csv"}, {"depvar", "y"}, {"modelruns", runs}});
    EXPECT_EQ(r.status, 400) << runs;
    EXPECT_EQ(r.body, std::string("modelruns ") + runs + " is larger than the limit 50 (setting MAXMODELRUNS)");
  }
  // Files that are not regular or too large never reach the loader's memory,
  // and a FIFO without a writer does not hold the request.
  ASSERT_EQ(::mkfifo(zolt.Path("fifo.csv").c_str(), 0600), 0);
  // 300 rows of roughly 25 bytes each come to about 7,500 bytes, well past the 4096-byte cap.
  zolttest::WriteText(zolt.Path("big.csv"), SalesCsv(300, 1).text);
  const std::string noData = "{Error: No data - check if dependent variable exists.}";
  const std::pair<std::string, std::string> files[] = {
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {zolt.Path("fifo.csv"), "read " + zolt.Path("fifo.csv") + ": not a regular file"},
      {zolt.Path("big.csv"), "more than the limit of 4096 bytes (setting MAXCSVBYTES)"},
  };
  for (const auto& [file, why] : files) {
    auto r = zolt.PostForm("/training", {{"csvfile", file}, {"depvar", "Sales"}, {"modelruns", "1"}}, 30);
    EXPECT_EQ(r.body, Echo(file, "Sales", 1, 0, 0) + noData) << file;
    // The specific reason goes only to the console; the reply carries the generic no-data text.
    EXPECT_NE(zolt.Stdout().find(why), std::string::npos) << why;
  }
  // Integers beyond 32 bits are integers: an out-of-range tuner falls back to 80.
  auto r = zolt.PostForm(
      "/training",
      {{"csvfile", "missing.csv"}, {"depvar", "Sales"}, {"modelruns", "1"}, {"modelsearchtuner", "3000000000"}});
  // Status 200 shows the ten-digit tuner value was accepted as an integer. The missing file then
  // gives the no-data reply.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Echo("missing.csv", "Sales", 1, 0, 0) + noData);
}

TEST(TrainingEndpoint, TrainingsOfOneKeyRunOneAfterTheOtherAndTheirFilesAgree) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  // Both files are named data.csv in different folders, so both trainings map to the key
  // data_json.
  std::filesystem::create_directories(zolt.Path("a"));
  std::filesystem::create_directories(zolt.Path("b"));
  zolttest::WriteText(zolt.Path("a/data.csv"), SalesCsv(120, 5).text);
  // Same file name, other columns: the two trainings write the same files.
  std::string other = "Date,P,Q,Sales\n";
  // P = i%17, Q = i%5, Sales = 3 + 0.5P + Q. For example, i=20 gives P=3, Q=0 and Sales
  // "4.500000".
  for (int i = 0; i < 120; ++i)
    other += "d" + std::to_string(i) + "," + std::to_string(i % 17) + "," + std::to_string(i % 5) + "," +
             std::to_string(3 + i % 17 * 0.5 + i % 5) + "\n";
  zolttest::WriteText(zolt.Path("b/data.csv"), other);
  zolttest::SeedSmallSearch(zolt, "data");
  zolttest::HttpReply replies[2];
  std::thread workers[2];
  const std::string files[2] = {zolt.Path("a/data.csv"), zolt.Path("b/data.csv")};
  for (int i = 0; i < 2; ++i)
    workers[i] = std::thread([&, i] {
      replies[i] = zolt.PostForm("/training", {{"csvfile", files[i]}, {"depvar", "Sales"}, {"modelruns", "1"}});
    });
  for (auto& w : workers) w.join();
  // Both trainings must succeed, not just one.
  for (const auto& r : replies) ASSERT_TRUE(Record(r.body).is_object()) << r.body;

  // One training ended before the other began: each "Best Algorithm" line is
  // followed by its own record before the next training loads its file.
  const std::string console = zolt.Stdout();
  const size_t firstBest = console.find("Runallxp Best Algorithm");
  // Searching from firstBest+1 finds the second training's line.
  const size_t secondBest = console.find("Runallxp Best Algorithm", firstBest + 1);
  ASSERT_NE(secondBest, std::string::npos);
  // The first training's record must appear between the two "Best Algorithm" lines, which shows
  // the first training finished before the second began.
  EXPECT_NE(console.substr(firstBest, secondBest - firstBest).find("\"Algokey\": \"data_json\""), std::string::npos);

  platform::Json info;
  ASSERT_TRUE(platform::JsonParse(zolttest::ReadText(zolt.Path("models/data_json_.info")), info));
  const std::string fieldnames = info["Fieldnames"];
  // The first name is the row identifier's.
  const size_t features = static_cast<size_t>(std::count(fieldnames.begin(), fieldnames.end(), ','));
  const std::string minmax = info["Minmax"];
  // Minmax needs one entry per feature. The .info file's fields must come from one training, not
  // be mixed from both.
  EXPECT_EQ(static_cast<size_t>(std::count(minmax.begin(), minmax.end(), ',')) + 1, features) << minmax;
  // The registry and the info file describe the same (last) training.
  platform::Json reg;
  ASSERT_TRUE(platform::JsonParse(RegistryRecord(zolt, "data_json"), reg));
  // Filename and Created must match, so the registry and the .info file describe the same
  // training.
  EXPECT_EQ(reg["Filename"], info["Filename"]);
  EXPECT_EQ(reg["Created"], info["Created"]);
  // No temporary files may remain in the models folder afterwards.
  for (const auto& e : std::filesystem::directory_iterator(zolt.Path("models")))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(TrainingEndpoint, ClassificationStoresALogisticModel) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  zolttest::WriteText(zolt.Path("churn.csv"), ChurnCsv(120, 9));
  // Models folder missing: a training creates it.
  std::filesystem::remove_all(zolt.Path("models"));

  // depvar "churn" is lowercase while the header reads "Churn", yet training succeeds. The column
  // lookup therefore ignores case, and the registry keeps the requested spelling.
  auto r = zolt.PostForm("/training", {{"csvfile", "churn.csv"},
                                       {"depvar", "churn"},
                                       {"modelruns", "2"},
                                       {"classify", "1"},
                                       {"modelsearchtuner", "101"}});
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.rfind(Echo("churn.csv", "churn", 2, 1, 0), 0), 0u) << r.body;
  platform::Json rec = Record(r.body);
  ASSERT_TRUE(rec.is_object()) << r.body;
  // One of the classification families: the one with the lowest validation log-loss.
  const std::string algo = rec["Algo"];
  // The suffix after "churn_json", such as "lgt" in "churn_jsonlgt", identifies the winning
  // family.
  const auto* family = learners::families::BySuffix(algo.substr(std::string("churn_json").size()));
  ASSERT_NE(family, nullptr) << algo;
  // Classification must never pick a neural family.
  EXPECT_NE(family->family, learners::families::Family::Neural);
  EXPECT_EQ(rec["MachineLearningAlgorithm"], family->name);
  // With deploy 0, the record names the local models folder as the destination.
  EXPECT_EQ(rec["DeployedTo"], "Local Machine Models Folder");
  // Classification records carry no y mean.
  EXPECT_FALSE(rec.contains("YMean"));
  EXPECT_TRUE(platform::FileExists(zolt.Path("models/" + algo)));
  EXPECT_TRUE(platform::FileExists(zolt.Path("models/churn_json_predictions.csv")));
  platform::Json reg;
  ASSERT_TRUE(platform::JsonParse(RegistryRecord(zolt, "churn_json"), reg));
  EXPECT_EQ(reg["Algo"], algo);
  EXPECT_EQ(reg["DependentVariable"], "churn");
}

TEST(TrainingEndpoint, FailedRemoteDeployIsRecordedAndTheModelStillStored) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  zolttest::WriteText(zolt.Path("plant.csv"), SalesCsv(60, 5).text);
  zolttest::WriteText(zolt.Path("churn.csv"), ChurnCsv(60, 5));
  zolttest::SeedSmallSearch(zolt, "plant");
  // The creds file does not exist, so every FTP connection attempt fails with this text.
  const std::string noCreds = "ERROR: Cannot make FTP connection. Check credentials.";
  struct Case {
    std::string file, deploy, classify, depvar, deployedTo;
  };
  const Case cases[] = {
      {"plant", "2", "0", "Sales", "ERROR: Deploying to Remote Machine Deploy Folder: " + noCreds},
      {"churn", "3", "1", "Churn", "ERROR: Deploying to Remote Machine Models Folder: " + noCreds},
  };
  for (const Case& c : cases) {
    auto r = zolt.PostForm("/training", {{"csvfile", c.file + ".csv"},
                                         {"depvar", c.depvar},
                                         {"modelruns", "1"},
                                         {"classify", c.classify},
                                         {"deploy", c.deploy},
                                         {"credsfile", zolt.Path("no-such-creds.txt")},
                                         {"zoltremoterootpath", "/srv/zolt"}});
    platform::Json rec = Record(r.body);
    ASSERT_TRUE(rec.is_object()) << r.body;
    EXPECT_EQ(rec["DeployedTo"], c.deployedTo);
    // Deployed keeps the requested number even though the deployment failed.
    EXPECT_EQ(rec["Deployed"], std::stoi(c.deploy));
    platform::Json reg;
    ASSERT_TRUE(platform::JsonParse(RegistryRecord(zolt, c.file + "_json"), reg));
    // The registry records the failure text too, and the model itself is still stored.
    EXPECT_EQ(reg["DeployedTo"], c.deployedTo);
  }
}

TEST(TrainingEndpoint, TwoTrainingsAtOnceBothStoreTheirRecordsWhileTheServiceAnswers) {
  ZoltProcess zolt;
  ASSERT_TRUE(zolt.Started()) << zolt.StartError();
  // 3000 rows per file keep each training running long enough to be observed while busy.
  zolttest::WriteText(zolt.Path("north.csv"), SalesCsv(3000, 21).text);
  zolttest::WriteText(zolt.Path("south.csv"), SalesCsv(3000, 22).text);
  // Enough rows and rounds (early stopping never triggers) that the trainings
  // outlast the first busy check by far.
  zolttest::SeedSmallSearch(zolt, "north", 150, 150);
  zolttest::SeedSmallSearch(zolt, "south", 150, 150);

  // Counts finished trainings so the loop can tell whether a training ended before the busy check.
  std::atomic<int> done{0};
  zolttest::HttpReply replies[2];
  std::thread workers[2];
  const char* files[2] = {"north.csv", "south.csv"};
  for (int i = 0; i < 2; ++i)
    workers[i] = std::thread([&, i] {
      replies[i] = zolt.PostForm("/training", {{"csvfile", files[i]}, {"depvar", "Sales"}, {"modelruns", "1"}});
      ++done;
    });

  // While both trainings run, the service still answers at once. Asked until
  // a training has begun, since trainings this small start and end quickly.
  zolttest::HttpReply busy;
  // Starts at the largest duration, so the under-two-seconds check fails if no request was ever
  // made.
  auto took = std::chrono::steady_clock::duration::max();
  int finishedMeanwhile = 0;
  // Polling stops after five seconds whatever the replies.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < giveUp) {
    const auto t0 = std::chrono::steady_clock::now();
    busy = zolt.Get("/areyoubusy", 5);
    took = std::chrono::steady_clock::now() - t0;
    finishedMeanwhile = done.load();
    // The loop stops once the service reports busy, or once a training has finished and further
    // polling would prove nothing.
    if (busy.body.rfind("zolt,yes,", 0) == 0 || finishedMeanwhile > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& w : workers) w.join();

  EXPECT_EQ(busy.body.rfind("zolt,yes,", 0), 0u) << busy.body;
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(finishedMeanwhile, 0) << "trainings ended before the busy check; the check proves nothing";
  for (int i = 0; i < 2; ++i) {
    // The key is derived from the CSV file name the same way the service derives it.
    const std::string key = store::modelfiles::AlgorithmKey(files[i]);
    platform::Json rec = Record(replies[i].body);
    ASSERT_TRUE(rec.is_object()) << replies[i].body;
    EXPECT_EQ(rec["Algokey"], key);
    EXPECT_EQ(rec["Filename"], files[i]);
    platform::Json reg;
    ASSERT_TRUE(platform::JsonParse(RegistryRecord(zolt, key), reg)) << key;
    EXPECT_EQ(reg["Filename"], files[i]);
    EXPECT_EQ(reg["Created"], rec["Created"]);
    // The stored .info file must equal the reply text after the echo line, for each of the two
    // concurrent trainings.
    EXPECT_EQ(zolttest::ReadText(zolt.Path("models/" + key + "_.info")),
              replies[i].body.substr(replies[i].body.find('\n') + 1));
  }
}

}  // namespace
