/*
 * Tests loading sealed neural model files from a temporary folder and predicting one value from
 * comma-separated input text. The NeuralFiles fixture makes a fresh directory for each test and
 * seals plain model JSON into it with WriteModel. Its Predict helper calls PredictPlexa on the
 * top-level folder and captures console output. The tests cover the deploy subfolder, output
 * modes, min/max scaling with the log transform, input checks and unreadable files. They also
 * check that PredictPlexa prints diagnostic lines while LoadModel followed by PredictLoaded prints
 * nothing.
 */
#include "learners/neural.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "store/sealing.h"
#include "store/settings.h"
#include "platform/consolelog.h"
#include "platform/fileio.h"

using namespace zolt;

namespace {

namespace nz = zolt::learners::neural;

// Passes its single input through unchanged.
const char* kIdentity = R"({"Config":{"Inputs":1,"Layout":[1],"Mode":2},"Weights":[[[1]]]})";
// 0.5·x1 + 0.25·x2.
const char* kLinear = R"({"Config":{"Inputs":2,"Layout":[1],"Mode":2},"Weights":[[[0.5,0.25]]]})";

class NeuralFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array. A
    // null return aborts the test before dir_ is set.
    char tmpl[] = "/tmp/zolt-nn-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing during teardown.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void WriteModel(const std::string& name, const std::string& plain,
                  const std::string& passphrase = store::ModelPassphrase()) const {
    // A falsy result means success. The default passphrase is the one the loader reads with, so
    // passing any other passphrase produces an unreadable file.
    ASSERT_FALSE(store::sealing::EncryptFile(Path(name), plain, passphrase));
  }
  platform::Result<double> Predict(const std::string& pk, const std::string& input, const std::string& minmax = "",
                                   const std::string& transform = "", std::string* console = nullptr) const {
    platform::ConsoleCapture capture;
    // The third argument 0 reads the model from dir_ itself; 1 reads it from dir_/deploy, as the
    // next test shows.
    auto r = nz::PredictPlexa(pk, input, 0, dir_, minmax, transform);
    if (console) *console = capture.Text();
    return r;
  }
  std::string dir_;
};

TEST_F(NeuralFiles, PredictsFromTheModelsOrTheDeployFolder) {
  // Worked example: kLinear on input 2,4 gives 0.5·2 + 0.25·4 = 2.
  WriteModel("s_jsonnn", kLinear);
  ASSERT_EQ(::mkdir(Path("deploy").c_str(), 0755), 0);
  // The same weights with Mode 3. The deployed prediction is expected to be the logistic of 2,
  // while the Mode 2 copy returns the plain weighted sum.
  WriteModel("deploy/s_jsonnn", R"({"Config":{"Inputs":2,"Layout":[1],"Mode":3},"Weights":[[[0.5,0.25]]]})");

  auto plain = Predict("s_jsonnn", "2,4");
  ASSERT_FALSE(plain.err) << plain.err.text();
  EXPECT_DOUBLE_EQ(plain.value, 2.0);

  platform::ConsoleCapture console;
  // Called directly with 1 to read deploy/s_jsonnn. The capture only keeps the console quiet.
  auto deployed = nz::PredictPlexa("s_jsonnn", "2,4", 1, dir_, "", "");
  ASSERT_FALSE(deployed.err);
  EXPECT_DOUBLE_EQ(deployed.value, 1 / (1 + std::exp(-2.0)));
}

TEST_F(NeuralFiles, MultiClassGivesTheShareOfTheFirstClass) {
  // Two outputs with weights 1 and 3 on input 0.5 give 0.5 and 1.5. Mode 1 is expected to return
  // the softmax share of the first output.
  WriteModel("m_jsonnn", R"({"Config":{"Inputs":1,"Layout":[2],"Mode":1},"Weights":[[[1],[3]]]})");
  auto p = Predict("m_jsonnn", "0.5");
  ASSERT_FALSE(p.err);
  EXPECT_DOUBLE_EQ(p.value, std::exp(0.5) / (std::exp(0.5) + std::exp(1.5)));
}

TEST_F(NeuralFiles, ScalingAndLogTransform) {
  WriteModel("i_jsonnn", kIdentity);
  struct Case {
    std::string input, minmax, transform;
    double want;
  };
  // Worked example: 5 against 0:10 scales to 0.5, and "minmax-log" in any letter case then takes
  // ln(0.5). 12 against 2:6 gives (12−2)/4 = 2.5.
  const Case cases[] = {
      {"5", "0.000:10.000", "", 0.5},
      {"5", "0.000:10.000", "minmax-log", std::log(0.5)},
      {"5", "0.000:10.000", "MINMAX-LOG", std::log(0.5)},
      {"5", "0.000:10.000", "log", 0.5},  // not two parts: no transform
      {"5", "", "minmax-log", 5},         // no min/max string: raw row, no transform
      {"12", "2.000:6.000", "", 2.5},     // outside the range: not clamped
      {"abc", "", "", 0},                 // text reads as 0
  };
  for (const Case& c : cases) {
    auto p = Predict("i_jsonnn", c.input, c.minmax, c.transform);
    ASSERT_FALSE(p.err) << c.input << " " << c.transform << ": " << p.err.text();
    EXPECT_DOUBLE_EQ(p.value, c.want) << c.input << " " << c.transform;
  }
  // The logarithm of 0 empties the row.
  auto zero = Predict("i_jsonnn", "0", "0.000:10.000", "minmax-log");
  // ln(0) empties the row, so the dimension check sees 0 values. Errors come with the value −1.
  ASSERT_TRUE(zero.err);
  EXPECT_EQ(zero.err.text(), "Invalid input dimension - expected: 1 got: 0");
  EXPECT_EQ(zero.value, -1);
}

TEST_F(NeuralFiles, WrongInputCountAndNonFiniteInputs) {
  WriteModel("s_jsonnn", kLinear);
  auto three = Predict("s_jsonnn", "1,2,3");
  ASSERT_TRUE(three.err);
  // The expected count comes from the model's Inputs field.
  EXPECT_EQ(three.err.text(), "Invalid input dimension - expected: 2 got: 3");
  EXPECT_EQ(three.value, -1);
  // Non-finite inputs in any spelling of NaN or Inf are errors.
  for (const char* input : {"NaN,1", "1,inf", "-Inf,2"}) {
    auto p = Predict("s_jsonnn", input);
    ASSERT_TRUE(p.err) << input;
    EXPECT_EQ(p.value, -1);
  }
}

TEST_F(NeuralFiles, UnreadableModelsAreErrorsWithTheirConsoleLines) {
  WriteModel("wrongpass_jsonnn", kLinear, "not the passphrase");
  WriteModel("notadump_jsonnn", "[1,2,3]");
  WriteModel("empty_jsonnn", "{\"Config\":{\"Inputs\":1,\"Layout\":[0],\"Mode\":2},\"Weights\":[[]]}");
  WriteModel("good_jsonnn", kLinear);
  // The good file's sealed bytes are copied twice: once with the low bit of the last byte flipped,
  // and once cut to its first 20 bytes.
  auto sealed = platform::ReadFile(Path("good_jsonnn"));
  ASSERT_FALSE(sealed.err);
  std::string damaged = sealed.value;
  damaged.back() ^= 0x01;  // the tag
  ASSERT_FALSE(platform::WriteFile(Path("damaged_jsonnn"), damaged));
  ASSERT_FALSE(platform::WriteFile(Path("truncated_jsonnn"), sealed.value.substr(0, 20)));

  std::string console;
  auto missing = Predict("missing_jsonnn", "1,2", "", "", &console);
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.value, -1);
  // A missing file is reported both by readModel and by PredictPlexa.
  EXPECT_NE(console.find("ERROR [readModel neuralzol - "), std::string::npos);
  EXPECT_NE(console.find("ERROR [PredictPlexa neuralzol - "), std::string::npos);

  // console is overwritten on each call, so every check sees only that file's output.
  for (const char* name : {"wrongpass_jsonnn", "damaged_jsonnn", "truncated_jsonnn", "notadump_jsonnn"}) {
    auto p = Predict(name, "1,2", "", "", &console);
    ASSERT_TRUE(p.err) << name;
    EXPECT_EQ(p.value, -1);
    EXPECT_NE(console.find("ERROR [PredictPlexa neuralzol - "), std::string::npos) << name;
  }
  // A wrong passphrase is expected to surface as this JSON parse message.
  EXPECT_EQ(Predict("wrongpass_jsonnn", "1,2").err.text(), "unexpected end of JSON input");

  // Layout [0] gives a model without output neurons, which is an error.
  auto noOutput = Predict("empty_jsonnn", "1");
  ASSERT_TRUE(noOutput.err);
  EXPECT_EQ(noOutput.value, -1);
}

TEST_F(NeuralFiles, DiagnosticLinesOnlyWhenAsked) {
  WriteModel("s_jsonnn", kLinear);
  std::string console;
  // Inputs 5 and 10 scaled by 0:10 give 0.5 and 1, which the XTEST and dataset lines print.
  ASSERT_FALSE(Predict("s_jsonnn", "5,10", "0.000:10.000,0.000:10.000", "", &console).err);
  EXPECT_NE(console.find("INFO [NN XTEST=[0.5 1]]"), std::string::npos) << console;
  EXPECT_NE(console.find("INFO [NN dataset=[{[0.5 1] []}]]"), std::string::npos) << console;
  EXPECT_NE(console.find("INFO [NN MODEL=[[0.5 0.25]]]"), std::string::npos) << console;

  // After a single load, PredictLoaded reuses the model. It is expected to print nothing and
  // return 0.5·0.5 + 0.25·1 = 0.5.
  auto loaded = nz::LoadModel("s_jsonnn", 0, dir_);
  ASSERT_FALSE(loaded.err);
  platform::ConsoleCapture quiet;
  auto p = nz::PredictLoaded(loaded.value, "5,10", "0.000:10.000,0.000:10.000", "");
  ASSERT_FALSE(p.err);
  EXPECT_DOUBLE_EQ(p.value, 0.5 * 0.5 + 0.25 * 1);
  EXPECT_EQ(quiet.Text(), "");
}

}  // namespace
