// The scoring half of a subscription, without a cluster: one result per message
// naming its source, checkpoints that restore a warm reference, and the key bound.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stream/subscriptions.h"

namespace {

namespace subs = zolt::stream::subscriptions;
using Json = nlohmann::json;

// One message with RowsAlignedData holding a single element. Its TrainingData is the
// variable-object text for numeric Temp and string City, and its Kafkakey is "inside".
// std::to_string writes the temperature with six decimals, e.g. "20.000000".
std::string Observation(double temp, const std::string& city) {
  const std::string td = R"([{"Independentvariable":"Temp","Values":[)" + std::to_string(temp) +
                         R"(]},{"Independentvariable":"City","Values":[")" + city + R"("]}])";
  return Json{{"RowsAlignedData", {{{"TrainingData", td}, {"Kafkakey", "inside"}}}}}.dump();
}

// Validates a request with CheckForm. The flags mark Temp as numeric with sc>0.9 and City as
// string with sc>0.5, separated by "~". EXPECT is used rather than ASSERT because the function
// returns a value.
subs::CheckedForm Form() {
  subs::SubscriptionRequest r;
  r.consumefrom = "obs";
  r.produceto = "risk";
  r.groupid = "g";
  r.tarskconfigfile = "tarsk.env";
  r.trainingflags = "topic=temp,topictype=numeric~topic=city,topictype=string";
  r.flags = "topic=Temp,type=or,topictype=numeric,sc>0.9~topic=City,type=or,topictype=string,sc>0.5";
  auto checked = subs::CheckForm(r);
  EXPECT_FALSE(checked.err) << checked.err.text();
  return checked.value;
}

// Limits for these tests; keys is the most keys that may hold a reference at once.
subs::Limits SmallLimits(size_t keys) {
  subs::Limits l;
  l.reference = {100, 50, 16};
  l.keys = keys;
  return l;
}

// Parses without exceptions; a parse failure yields a non-object, which the EXPECT reports
// together with the raw message.
Json Parsed(const subs::Scored& s) {
  Json j = Json::parse(s.message, nullptr, false);
  EXPECT_TRUE(j.is_object()) << s.message;
  return j;
}

// Feeds `n` ordinary observations of `key` into partition `partition` from offset `first`.
void Feed(subs::Scorer& scorer, const std::string& key, int32_t partition, int first, int n) {
  // Temperatures cycle through 20, 21 and 22 and cities alternate, so after a run the reference
  // has seen only these values. Results are discarded.
  for (int i = first; i < first + n; ++i)
    (void)scorer.Score({partition, i, key, Observation(20 + (i % 3), i % 2 ? "ROME" : "OSLO")});
}

// After 30 ordinary observations, 400 is the one anomaly: Temp reports [400], City reports
// "NoAnomalyFound", and the result names the source topic, partition and offset and the
// destination topic.
TEST(SubscriptionScorer, OneResultPerMessageNamesItsSourceAndExplainsTheValue) {
  subs::KeyBudget budget;
  subs::Scorer scorer({"sub-1", "obs", "risk", "p"}, Form(), SmallLimits(10), budget);
  Feed(scorer, "pump", 2, 0, 30);
  const subs::Scored spike = scorer.Score({2, 30, "pump", Observation(400, "ROME")});
  EXPECT_EQ(spike.key, "pump");
  EXPECT_EQ(spike.anomalies, 1);
  const Json j = Parsed(spike);
  EXPECT_EQ(j["Kafkakey"], "pump");
  EXPECT_EQ(j["Subscription"], "sub-1");
  EXPECT_EQ(j["Sourcetopic"], "obs");
  EXPECT_EQ(j["Sourcepartition"], 2);
  EXPECT_EQ(j["Sourceoffset"], 30);
  EXPECT_EQ(j["Producedto"], "risk");
  EXPECT_EQ(j["Riskdetails"]["Anomaly_Temp"], Json::array({400}));
  EXPECT_EQ(j["Riskdetails"]["Anomaly_City"], Json::array({"NoAnomalyFound"}));
  EXPECT_EQ(j["Explanations"]["Temp"][0]["Reason"], "spike");
  EXPECT_EQ(j["Explanations"]["City"][0]["Reason"], "normal");

  // An unreadable message is answered too, so results still count one per observation.
  const subs::Scored bad = scorer.Score({2, 31, "pump", "not json"});
  // Even the error reply carries the source offset of the message it answers.
  const Json e = Parsed(bad);
  EXPECT_EQ(e["ERROR"], "ZOLT cannot parse the json in topic:obs");
  EXPECT_EQ(e["Sourceoffset"], 31);
  // Without a message key the key named inside the observation holds the reference.
  EXPECT_EQ(Parsed(scorer.Score({0, 0, "", Observation(20, "ROME")}))["Kafkakey"], "inside");
}

// Checkpoint returns records keyed "partition/key". A second call with no new messages returns
// nothing, while passing true returns partition 0's record anyway. Load restores only the listed
// partitions, so pump-a scores warm and pump-b has no reference for either variable.
TEST(SubscriptionScorer, CheckpointsRestoreAWarmReferenceForTheAssignedPartitionsOnly) {
  subs::KeyBudget budget;
  subs::Scorer first({"sub-1", "obs", "risk", "p"}, Form(), SmallLimits(10), budget);
  Feed(first, "pump-a", 0, 0, 30);
  Feed(first, "pump-b", 1, 0, 30);
  const auto records = first.Checkpoint({0, 1}, false);
  ASSERT_EQ(records.size(), 2u);
  // The order of the records is not fixed, so the record whose key starts with "0/" is picked from
  // either position.
  EXPECT_EQ(records[0].first.substr(0, 2) == "0/" ? records[0].first : records[1].first, "0/pump-a");
  EXPECT_TRUE(first.Checkpoint({0, 1}, false).empty());  // nothing changed since
  EXPECT_EQ(first.Checkpoint({0}, true).size(), 1u);

  subs::Scorer second({"sub-2", "obs", "risk", "p"}, Form(), SmallLimits(10), budget);
  second.Load(records, {0});
  EXPECT_EQ(second.Keys(), 1u);
  const Json warm = Parsed(second.Score({0, 30, "pump-a", Observation(400, "ROME")}));
  const Json cold = Parsed(second.Score({1, 30, "pump-b", Observation(400, "ROME")}));
  EXPECT_EQ(warm["Explanations"]["Temp"][0]["Reason"], "spike");
  EXPECT_EQ(cold["Explanations"]["Temp"][0]["Reason"], "no reference");
  EXPECT_EQ(cold["Explanations"]["City"][0]["Reason"], "no reference");
}

// With room for one key, pump-a takes the only place, and all 20 observations of pump-b count as
// unreferenced. Drop({0}) releases partition 0's key and returns it to the shared budget, so the
// next pump-b observation takes the freed place. When the scorer is destroyed the budget drops
// back to zero.
TEST(SubscriptionScorer, KeysPastTheBoundAreScoredWithoutReference) {
  subs::KeyBudget budget;
  {
    subs::Scorer scorer({"sub-1", "obs", "risk", "p"}, Form(), SmallLimits(1), budget);
    Feed(scorer, "pump-a", 0, 0, 20);
    Feed(scorer, "pump-b", 0, 0, 20);
    EXPECT_EQ(scorer.Keys(), 1u);
    EXPECT_EQ(scorer.Unreferenced(), 20);
    const Json j = Parsed(scorer.Score({0, 20, "pump-b", Observation(400, "ROME")}));
    EXPECT_EQ(j["Explanations"]["Temp"][0]["Reason"], "no reference");
    EXPECT_EQ(budget.Held(), 1u);
    scorer.Drop({0});
    EXPECT_EQ(budget.Held(), 0u);
    Feed(scorer, "pump-b", 0, 21, 1);
    EXPECT_EQ(scorer.Keys(), 1u);  // the freed place is taken by the next key
  }
  EXPECT_EQ(budget.Held(), 0u);  // a stopped subscription gives its keys back
}

}  // namespace
