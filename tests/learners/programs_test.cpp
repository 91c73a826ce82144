// Model files of the two program families: files written by earlier releases
// must keep reading and predicting exactly as they did.
#include "learners/programs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zolt;

namespace {

namespace lp = zolt::learners::programs;

// Written by a training of the release before the constant-fitting search
// (tests/support/legacy_models: y = a b / c + c / 2 over three features in
// [1, 5], sealed with the default passphrase), with the min/max text of that
// training and raw rows of its data.
const char* kLegacyMinmax = "1.073:4.940,1.001:4.972,1.004:4.972";
const std::vector<std::vector<double>> kLegacyRows = {
    {2.2953310593326495, 1.6033966956980077, 3.603737892159415},
    {1.289745146670171, 3.143528017226757, 2.462755667650342},
    {1.2319956990988272, 3.029742932757681, 1.1499826337679395},
    {2.7345827346495435, 1.2794216942984757, 1.3628520533754602},
    {2.698076756570056, 4.307408498688153, 1.4952078445985824},
};

std::string LegacyModel(const char* name) { return std::string(ZOLT_SOURCE_DIR) + "/tests/support/legacy_models/" + name; }

TEST(ProgramModelFiles, FilesOfTheEarlierReleasePredictAsTheyDid) {
  struct Case {
    const char* file;
    const char* flavor;
    std::vector<double> want;  // the earlier release's predictions of kLegacyRows
  };
  const Case cases[] = {
      {"legacy_jsongp",
       "vanilla",
       {2.9018109702157062, 2.8253295689963087, 3.4188657784342418, 3.2296022566248315, 8.2118484646321228}},
      {"legacy_jsongb",
       "boosting",
       {3.0284384333780956, 2.7494530809622009, 3.7841365649300918, 3.5071586707567861, 8.8799140791682269}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto model = lp::readModel(LegacyModel(c.file));
    ASSERT_FALSE(model.err) << model.err.text();
    EXPECT_EQ(model.value.flavor, c.flavor);
    ASSERT_FALSE(model.value.Empty());
    for (size_t i = 0; i < kLegacyRows.size(); ++i) {
      auto p = lp::PredictRow(model.value, kLegacyRows[i], kLegacyMinmax, "");
      ASSERT_FALSE(p.err) << p.err.text();
      EXPECT_DOUBLE_EQ(p.value, c.want[i]) << "row " << i;
    }
  }
}

}  // namespace
