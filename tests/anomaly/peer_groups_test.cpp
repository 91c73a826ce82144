// Peer-group training and anomaly scoring: flags texts, the z-score filter, distance
// and repetition ratios, the bigram similarity, the per-value tests and the risk rules.
#include "anomaly/peer_groups.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "learners/numerics.h"
#include "anomaly/text_similarity.h"
#include "anomaly/zscore.h"
#include "platform/consolelog.h"

using namespace zolt;

namespace {

namespace pg = zolt::anomaly::peer_groups;
using Strings = std::vector<std::string>;
using Numbers = std::vector<double>;

// Counts every place where `part` occurs in `text`. The search resumes one character past each
// match, so overlapping matches are counted as well: "aaa" holds "aa" twice. The tests use it to
// count the "] WARN [" lines in captured console text.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- training flags -----------------------------------------------------------

TEST(ParseTrainingFlags, Cases) {
  struct Case {
    const char* name;
    const char* flags;
    int topicid;
    const char* error;  // empty: success
    pg::FlagsMap want;
  };
  // A training entry lists the topic type in lower case, then the threshold number (300 by
  // default). A numeric field then holds lag, zthresh and influence, with defaults 5, 3.5 and 0.5.
  // A text field keeps only the tuning values given. Values stay as written (".25", not "0.25").
  // The key is lower-cased and gets the prefix "topicid<id>_" unless the id is -999. Entries are
  // split at "~", and one entry without a topic empties the whole map.
  const Case cases[] = {
      {"numeric defaults, lower-cased key",
       "topic=Temp,topictype=numeric",
       -999,
       "",
       {{"temp", {"numeric", "300", "5", "3.5", "0.5"}}}},
      {"topic id prefixes the key",
       "topic=Temp,topictype=numeric",
       12,
       "",
       {{"topicid12_temp", {"numeric", "300", "5", "3.5", "0.5"}}}},
      {"text field, any item order",
       "topictype=string,topic=City,threshnumber=0.8",
       -999,
       "",
       {{"city", {"string", "0.8"}}}},
      {"text field keeps only given tuning values",
       "topic=c,topictype=string,zthresh=2",
       -999,
       "",
       {{"c", {"string", "300", "2"}}}},
      {"numeric tuning values",
       "topic=x,topictype=NUMERIC,lag=7,zthresh=2,influence=.1,threshnumber=.25",
       -999,
       "",
       {{"x", {"numeric", ".25", "7", "2", ".1"}}}},
      {"value ends at a second =", "topic=a=b,topictype=string", -999, "", {{"a", {"string", "300"}}}},
      {"keys match exactly, not by containment",
       "subtopic=y,topic=x,topictype=string",
       -999,
       "",
       {{"x", {"string", "300"}}}},
      {"later entry replaces",
       "topic=a,topictype=string~topic=A,topictype=numeric,lag=3",
       -999,
       "",
       {{"a", {"numeric", "300", "3", "3.5", "0.5"}}}},
      {"no topic rejects the whole text", "topic=a,topictype=string~topictype=numeric", -999, "Topic not found", {}},
      {"no topic type", "topic=a", -999, "Topic type not found", {}},
  };
  platform::ConsoleCapture console;
  for (const auto& c : cases) {
    auto r = pg::ParseTrainingFlags(c.flags, c.topicid);
    EXPECT_EQ(r.err.text(), c.error) << c.name;
    // `*c.error != 0` is true for a non-empty expected text, so the error must be set exactly when
    // an error text is expected.
    EXPECT_EQ(static_cast<bool>(r.err), *c.error != 0) << c.name;
    // A rejected text must also leave the map empty, not part-filled.
    EXPECT_EQ(r.value, c.want) << c.name;
  }
}

// ---- scoring flags ------------------------------------------------------------

TEST(ParseScoringFlags, Cases) {
  struct Case {
    const char* name;
    const char* flags;
    int topicid;
    const char* error;
    pg::FlagsMap want;  // without Grand / Grandscore unless listed
  };
  // A scoring entry keeps the topic's case (unlike training). Its list runs: topic type,
  // combination ("or" when no type item is given), the value rule ("valueany" plus "-1" when there
  // is no v1/v2), the stringcontains flag (1 by default), then the score rule and its number.
  const Strings temp{"numeric", "or", "valueany", "-1", "1", "scoregreaterthan", "0.3"};
  // "sc>", "sc<" and "sc=" become scoregreaterthan, scorelessthan and scoreequal. Each v1
  // comparison adds its tag and number, in the order given. v2 lists split at "|" give orstr and
  // at "^" give andstr, while a plain v2 value is stored with no tag.
  const Case cases[] = {
      {"combination before topic type", "topic=Temp,type=or,topictype=numeric,sc>0.3", -999, "", {{"Temp", temp}}},
      {"combination after topic type is still read",
       "topic=Temp,topictype=numeric,type=or,sc>0.3",
       -999,
       "",
       {{"Temp", temp}}},
      {"no combination: or", "topic=Temp,topictype=numeric,sc>0.3", -999, "", {{"Temp", temp}}},
      {"topic id", "topic=Temp,topictype=numeric,sc>0.3", 7, "", {{"topicid7_Temp", temp}}},
      {"number rules",
       "topic=n,topictype=numeric,type=and,v1>100,sc<0.5",
       -999,
       "",
       {{"n", {"numeric", "and", "valuegreaterthan", "100", "1", "scorelessthan", "0.5"}}}},
      {"equal and less",
       "topic=n,topictype=numeric,v1=5,v1<9,sc=1",
       -999,
       "",
       {{"n", {"numeric", "or", "valueequal", "5", "valuelessthan", "9", "1", "scoreequal", "1"}}}},
      {"or list",
       "topic=City,topictype=string,v2=RED|BLUE,stringcontains=0,sc=0.5",
       -999,
       "",
       {{"City", {"string", "or", "orstr", "RED", "BLUE", "0", "scoreequal", "0.5"}}}},
      {"and list",
       "topic=City,topictype=string,v2=RED^BLUE,sc=0.5",
       -999,
       "",
       {{"City", {"string", "or", "andstr", "RED", "BLUE", "1", "scoreequal", "0.5"}}}},
      {"plain v2 stored unchanged",
       "topic=City,topictype=String,v2=Red,sc=0.5",
       -999,
       "",
       {{"City", {"String", "or", "Red", "1", "scoreequal", "0.5"}}}},
      {"text field without v2",
       "topic=City,topictype=string,sc=0.5",
       -999,
       "",
       {{"City", {"string", "or", "valueany", "-1", "1", "scoreequal", "0.5"}}}},
      {"keys ignore case and blanks",
       " TOPIC=t, TopicType=numeric, SC>0.2",
       -999,
       "",
       {{"t", {"numeric", "or", "valueany", "-1", "1", "scoregreaterthan", "0.2"}}}},
      {"no score rule", "topic=Temp,type=or,topictype=numeric", -999, "Score value not found", {}},
      {"no topic", "topictype=numeric,sc=1", -999, "Topic not found", {}},
      {"no topic type", "topic=a,sc=1", -999, "Topic type not found", {}},
  };
  for (const auto& c : cases) {
    auto r = pg::ParseScoringFlags(c.flags, c.topicid);
    EXPECT_EQ(r.err.text(), c.error) << c.name;
    // A failed parse must return an empty map, so nothing further is compared.
    if (*c.error) {
      EXPECT_TRUE(r.value.empty()) << c.name;
      continue;
    }
    pg::FlagsMap want = c.want;
    // With no global entries, every successful parse adds Grand "or" and Grandscore "0.7". The
    // expected maps are completed with these defaults here rather than in each case.
    want["Grand"] = {"or"};
    want["Grandscore"] = {"0.7"};
    EXPECT_EQ(r.value, want) << c.name;
  }
}

TEST(ParseScoringFlags, GlobalEntriesTakeEverythingAfterTheirFirstEquals) {
  // "complete=" feeds Grand and "RiskScore=" feeds Grandscore. Each takes its value from after the
  // first "=", so the map ends with these two plus the single field "a".
  auto r = pg::ParseScoringFlags("complete=p50~RiskScore=0.5~topic=a,topictype=numeric,sc>0.1", -999);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value["Grand"], Strings{"p50"});
  EXPECT_EQ(r.value["Grandscore"], Strings{"0.5"});
  EXPECT_EQ(r.value.size(), 3u);
}

// ---- z-score ------------------------------------------------------------------

TEST(ZScore, Cases) {
  struct Case {
    const char* name;
    Numbers samples;
    long long lag;
    std::vector<int> want;
  };
  // A signal is 1 above the window and -1 below it. Samples at indexes 0 to lag are never
  // signalled: the 50 is caught at index 6 but not at index 5 when the lag is 5. A lag of 0, or
  // one longer than the series, gives all zeros. The series near -10 and near 0.5 check that small
  // and negative values are not flagged.
  const Case cases[] = {
      {"constant window, far value", {10, 10, 10, 10, 10, 10, 50}, 5, {0, 0, 0, 0, 0, 0, 1}},
      {"samples 0 to lag never signalled", {10, 10, 10, 10, 10, 50}, 5, {0, 0, 0, 0, 0, 0}},
      {"series around -10 keeps its values",
       {-10.2, -9.8, -10.1, -9.9, -10.0, -10.3, -9.7, -10.1, -9.9, -10.05},
       5,
       std::vector<int>(10, 0)},
      {"series around 0.5 keeps its values",
       {0.50, 0.51, 0.49, 0.50, 0.51, 0.49, 0.50, 0.505, 0.495, 0.51, 0.49},
       5,
       std::vector<int>(11, 0)},
      {"spike up and down", {1, 2, 1, 2, 1, 2, 100, 2, 1, 2, -100}, 4, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, -1}},
      {"lag 0 gives no signals", {1, 2, 3}, 0, {0, 0, 0}},
      {"lag beyond the series gives no signals", {1, 2, 3}, 4, {0, 0, 0}},
  };
  platform::ConsoleCapture quiet;
  // Threshold 3.5 and influence 0.5 are fixed for every case, so only samples and lag vary.
  for (const auto& c : cases) EXPECT_EQ(anomaly::zscore::ZScore(c.samples, c.lag, 3.5, 0.5), c.want) << c.name;
}

TEST(ZScore, SignalledSampleEntersTheFilterDamped) {
  // 10 x 6, then 50 and 30: both meet a constant window and are signalled; 50 enters
  // the filter as 30 (influence 0.5), so the last 30 meets the window 10,10,10,10,30
  // (mean 14, deviation 8): 2 deviations away, signalled at 1.5 but not at 2.5.
  // Undamped (10,10,10,10,50: deviation 16) it would not be signalled at 1.5.
  platform::ConsoleCapture console;
  const Numbers s{10, 10, 10, 10, 10, 10, 50, 30, 30};
  // At 2.5 the last 30 lies 2 deviations from the damped window (mean 14, deviation 8), so only
  // indexes 6 and 7 are signalled.
  EXPECT_EQ(anomaly::zscore::ZScore(s, 5, 2.5, 0.5), (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1, 0}));
  // At 1.5 the same 2-deviation gap is enough, so index 8 is signalled.
  EXPECT_EQ(anomaly::zscore::ZScore(s, 5, 1.5, 0.5)[8], 1);
  // The filter prints its settings with two decimals each time it runs.
  EXPECT_NE(console.Text().find("ZScore Using LAG=5, Threshold=2.50, Influence=0.50"), std::string::npos);
}

// ---- numeric peer groups --------------------------------------------------------

TEST(Getpeergroupnumber, OutliersDroppedThenRatiosAgainstThreshold) {
  platform::ConsoleCapture console;
  // The arguments are values, threshold number, lag, zthresh, influence and topic name. With
  // threshold 300 no ratio is cut, so only the z-score filter acts: the 50 at index 6 is signalled
  // and removed, leaving six 10s.
  EXPECT_EQ(pg::getpeergroupnumber({10, 10, 10, 10, 10, 10, 50}, 300, 5, 3.5, 0.5, "t"), Numbers(6, 10));
  // Here the 50 sits at index 5, which is within the lag of 5. It is never signalled and stays.
  EXPECT_EQ(pg::getpeergroupnumber({10, 10, 10, 10, 10, 50}, 300, 5, 3.5, 0.5, "t"), (Numbers{10, 10, 10, 10, 10, 50}));
  // centre 3.5; ratios |v - 3.5| / 9: 0.28, 0.17, 0.06, 0.06, 0.17, 0.28
  EXPECT_EQ(pg::getpeergroupnumber({1, 2, 3, 4, 5, 6}, 0.1, 5, 3.5, 0.5, "t"), (Numbers{3, 4}));
  // The divisor 9 is the sum of the distances 2.5+1.5+0.5+0.5+1.5+2.5. At threshold 0.17, values 2
  // and 5 (ratio 1.5/9 ≈ 0.167) are kept and 1 and 6 (ratio 0.278) are removed.
  EXPECT_EQ(pg::getpeergroupnumber({1, 2, 3, 4, 5, 6}, 0.17, 5, 3.5, 0.5, "t"), (Numbers{2, 3, 4, 5}));
  const std::string text = console.Text();
  // The removal line lists the outlier's value, and each kept or removed value is printed with its
  // ratio to four decimals.
  EXPECT_NE(text.find("getpeergroupnumber performing z-score analysis..found outlier:]\n Removed=50]\n"),
            std::string::npos);
  EXPECT_NE(text.find("getpeergroupnumber PEER GROUP MEMBER FOUND:Ratio=0.0556,User threshold=0.1000,Topic=t,"
                      "Value=3.000]"),
            std::string::npos);
  EXPECT_NE(text.find("getpeergroupnumber REMOVED Value From Numeric Array - Does Not Meet Threshold: "
                      "Ratio=0.2778,User threshold=0.1000,Topic=t,value=1.0000]"),
            std::string::npos);
}

TEST(Pga, UnusableLagGivesNoPeersAndOneWarn) {
  struct Case {
    const char* lag;
  };
  // None of these lag texts is used. They cover zero, a decimal, a sign, a word, an empty text, a
  // lag longer than the 10 observations, and a number too large to read.
  const Case cases[] = {{"0"}, {"5.0"}, {"-1"}, {"+5"}, {"x"}, {""}, {"11"}, {"99999999999999999999999"}};
  const pg::NumberColumns obs{{"t", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};
  for (const auto& c : cases) {
    const pg::FlagsMap flags{{"t", {"numeric", "300", c.lag, "3.5", "0.5"}}};
    platform::ConsoleCapture console;
    auto peers = pg::NumericPeerGroups(obs, flags);
    ASSERT_EQ(peers.count("t"), 1u) << c.lag;
    EXPECT_TRUE(peers["t"].empty()) << c.lag;
    // An unusable lag still leaves an empty entry under the field and prints exactly one warning,
    // not one per value.
    EXPECT_EQ(Count(console.Text(), "] WARN ["), 1u) << c.lag;
  }
  // A lag of 10 with 10 observations puts every index within the lag. Nothing is signalled, and
  // threshold 300 keeps all ten.
  const pg::FlagsMap whole{{"t", {"numeric", "300", "10", "3.5", "0.5"}}};
  platform::ConsoleCapture console;
  EXPECT_EQ(pg::NumericPeerGroups(obs, whole)["t"].size(), 10u);  // lag equal to the observations is usable
}

// ---- text peer groups ---------------------------------------------------------

TEST(Repetition, RatiosAreOneMinusTheWordShare) {
  platform::ConsoleCapture console;
  // The counts give A 3 and B 1 of 4 words. Each ratio is 1 minus the word's share: A 1−3/4 = 0.25
  // and B 1−1/4 = 0.75. At threshold 0.5 only A is kept.
  auto r = pg::repetition("A A A B", 0.5, "w");
  EXPECT_EQ(r.counts, (std::map<std::string, int>{{"A", 3}, {"B", 1}}));
  EXPECT_EQ(r.peers, Strings{"A"});
  // Threshold 300 keeps every word, and a text of blanks yields no words at all.
  EXPECT_EQ(pg::repetition("A A A B", 300, "w").peers, (Strings{"A", "B"}));
  EXPECT_TRUE(pg::repetition("  ", 300, "w").peers.empty());
  const std::string text = console.Text();
  // The whole ratio map is printed with each ratio in brackets.
  EXPECT_NE(text.find("{A: [0.25], B: [0.75]}"), std::string::npos);
  EXPECT_NE(text.find("repetition PEER GROUP MEMBER FOUND:Ratio=0.2500,User threshold=0.5000,Topic=w,Value=A]"),
            std::string::npos);
  EXPECT_NE(text.find("repetition REMOVED Value From String Array - Does Not Meet Threshold: Ratio=0.7500,"
                      "User threshold=0.5000,Topic=w,value=B]"),
            std::string::npos);
}

TEST(Peergroupanalysis, FieldCases) {
  platform::ConsoleCapture console;
  auto flags = pg::ParseTrainingFlags(
      "topic=temp,topictype=numeric~topic=city,topictype=string~"
      "topic=short,topictype=numeric~topic=few,topictype=string~"
      "topic=label,topictype=string",
      -999);
  ASSERT_FALSE(flags.err);
  // The flags keys are lower-case ("temp"), and columns are matched to them ignoring case. "short"
  // has too few values, "unflagged" gets no entry at all, and "label" carries a text field's flags
  // under a numeric column.
  const pg::NumberColumns nums{{"Temp", {1, 2, 3, 4, 5, 6}},       // key joins ignoring case
                               {"short", {1, 2, 3, 4}},            // fewer than 5
                               {"unflagged", {1, 2, 3, 4, 5, 6}},  // no flags: no entry
                               {"label", {1, 2, 3, 4, 5}}};        // flags of a text field: skipped
  // CITY's values are split into words and upper-cased. Repeats merge and the empty value adds
  // nothing, so four values give NEW, PARIS and YORK in sorted order. "few" has too few values and
  // ends up with an empty list.
  const pg::TextColumns texts{{"CITY", {"new york", "Paris", "", "NEW YORK"}}, {"few", {"a", "b"}}};
  auto pg1 = pg::Peergroupanalysis(nums, texts, flags.value);
  EXPECT_EQ(pg1.numeric, (pg::NumberColumns{{"Temp", {1, 2, 3, 4, 5, 6}}, {"short", {}}}));
  // Result keys keep the column's own spelling ("CITY"), not the flags key.
  EXPECT_EQ(pg1.words, (pg::TextColumns{{"CITY", {"NEW", "PARIS", "YORK"}}, {"few", {}}}));
  const std::string text = console.Text();
  EXPECT_NE(text.find("pga analysing...numeric stream, Fieldname=short - No peers]"), std::string::npos);
  EXPECT_NE(text.find("pgastring analysing...string stream, Fieldname=few No peers found]"), std::string::npos);
  // Only the "label" mismatch warns. The short, too-few and unflagged columns are reported in
  // other ways or silently.
  EXPECT_EQ(Count(text, "] WARN ["), 1u);  // the text field's flags under a numeric column
  EXPECT_NE(text.find("Peergroupanalysis complete]"), std::string::npos);
}

TEST(Peergroupanalysis, NothingToAnalyse) {
  platform::ConsoleCapture console;
  // With no columns and no flags, both result maps stay empty and one "no peers found" line is
  // printed for each kind.
  auto r = pg::Peergroupanalysis({}, {}, {});
  EXPECT_TRUE(r.numeric.empty());
  EXPECT_TRUE(r.words.empty());
  EXPECT_NE(console.Text().find("Peergroupanalysis No numeric stream peers found]"), std::string::npos);
  EXPECT_NE(console.Text().find("Peergroupanalysis No string stream peers found]"), std::string::npos);
}

// ---- observations ---------------------------------------------------------------

TEST(Checkanomalymap, OnlyFiniteDecimalsMakeANumericColumn) {
  struct Case {
    const char* name;
    Strings values;
    bool numeric;
  };
  // A column is numeric only when every value reads in full as a finite decimal. A blank before
  // the number, a hex prefix, NaN, inf, overflow to infinity or an empty text sends the whole
  // column to the text side. An empty column counts as numeric.
  const Case cases[] = {
      {"integers and reals", {"1", "2.5", "-3"}, true},
      {"a word", {"1", "2", "x"}, false},
      {"NaN", {"1", "NaN"}, false},
      {"Inf", {"inf", "1"}, false},
      {"out of range", {"1e999"}, false},
      {"blank around", {" 5"}, false},
      {"hexadecimal", {"0x10"}, false},
      {"point forms and exponents", {".5", "5.", "+1e3", "2.5E-3"}, true},
      {"empty column", {}, true},
      {"empty text", {""}, false},
  };
  for (const auto& c : cases) {
    // Each field lands in exactly one of the two maps.
    auto split = pg::checkanomalymap({{"f", c.values}});
    EXPECT_EQ(split.numbers.count("f"), c.numeric ? 1u : 0u) << c.name;
    EXPECT_EQ(split.texts.count("f"), c.numeric ? 0u : 1u) << c.name;
  }
  auto split = pg::checkanomalymap({{"f", {".5", "-3"}}});
  EXPECT_EQ(split.numbers["f"], (Numbers{0.5, -3}));
}

// ---- similarity -----------------------------------------------------------------

TEST(CompareTwoStrings, Cases) {
  struct Case {
    const char* a;
    const char* b;
    float want;
  };
  // The similarity is twice the shared bigrams over the total bigram count. NIGHT/NACHT share only
  // HT of 4+4, giving 0.25. AA/AAA share one AA of 1+2, giving 2/3. ABCDEF/ABCDEX share 4 of 5+5,
  // giving 0.8. Blanks do not count, so "NEW YORK" equals "NEWYORK". "A" has no bigram, so A/AB
  // gives 0, while two empty texts give 1.
  const Case cases[] = {
      {"NIGHT", "NACHT", 0.25f},
      {"NIGHT", "NIGHT", 1},
      {"A", "B", 0},
      {"", "", 1},
      {"AB", "", 0},
      {"NEW YORK", "NEWYORK", 1},
      {"A", "AB", 0},
      {"AA", "AAA", 2.0f / 3},
      {"ABCDEF", "ABCDEX", 0.8f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(anomaly::text_similarity::CompareTwoStrings(c.a, c.b), c.want) << c.a << " / " << c.b;
    // Each pair is also checked reversed, because the score must not depend on argument order.
    EXPECT_EQ(anomaly::text_similarity::CompareTwoStrings(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

// ---- per-value tests --------------------------------------------------------------

TEST(Teststringpeers, WordByWordAgainstThePeerWords) {
  struct Case {
    const char* name;
    const char* text;
    double want;  // the peer mark (no value list)
  };
  // Each text is marked 1 when any of its words has no close peer word, and 0 otherwise.
  const Strings peers{"NEW", "YORK", "PARIS", "ABCDEF"};
  // With these arguments a word has a peer only when its similarity is above 0.8. PARISS/PARIS
  // share 4 of 5+4 bigrams (0.889), so it passes. YROK/YORK share none, and ABCDEX/ABCDEF stops at
  // exactly 0.8.
  const Case cases[] = {
      {"every word has a peer", "New York", 0},
      {"a misspelt word", "NEW YROK", 1},
      {"close misspelling", "pariss", 0},
      {"unknown city", "London", 1},
      {"similarity exactly 0.8 is not above it", "ABCDEX", 1},
      {"empty text", "", 1},
  };
  platform::ConsoleCapture console;
  for (const auto& c : cases) {
    // The value list is empty and the value tag is valueany, so the mark comes from peer words
    // alone.
    auto r = pg::Teststringpeers("city", peers, c.text, true, 0.5, {}, "scoreequal", "or", "valueany");
    EXPECT_EQ(r.local, Numbers{c.want}) << c.name;
  }
}

TEST(Teststringpeers, ValueListCombinations) {
  struct Case {
    const char* name;
    const char* text;
    const char* combination;
    Strings values;
    Numbers want;
  };
  const Strings peers{"RED", "GREEN"};
  // Under "or", a text is marked when it is listed or unknown: "green" is neither, so it gets 0.
  // Under "and", it must be both: "red" is listed but known, so it gets 0. Combination names
  // ignore case. Any other combination yields no mark at all.
  const Case cases[] = {
      {"or: listed value", "red", "or", {"RED", "BLUE"}, {1}},
      {"or: neither", "green", "or", {"RED", "BLUE"}, {0}},
      {"or: unknown word", "pink", "OR", {"RED", "BLUE"}, {1}},
      {"and: listed but known", "red", "and", {"RED", "BLUE"}, {0}},
      {"and: listed and unknown", "blue", "AND", {"RED", "BLUE"}, {1}},
      {"other combination: no result", "blue", "numeric", {"RED"}, {}},
  };
  platform::ConsoleCapture console;
  for (const auto& c : cases) {
    // The tag "orstr" with contains=true means listing is judged by containment in the value list.
    auto r = pg::Teststringpeers("c", peers, c.text, true, 0.5, c.values, "scoreequal", c.combination, "orstr");
    EXPECT_EQ(r.local, c.want) << c.name;
  }
}

TEST(Checkvaluesstring, Cases) {
  struct Case {
    const char* name;
    bool contains;
    const char* text;
    const char* tag;
    Strings values;
    int want;
  };
  // With contains=true, one listed value found anywhere in the text, ignoring case, gives 1;
  // andstr needs no more than that. With contains=false, the whole text must equal a value,
  // ignoring case. Empty listed values never match, and "valueany" always gives 0.
  const Case cases[] = {
      {"valueany", true, "red", "valueany", {"RED"}, 0},
      {"containment ignores case", true, "dark red", "orstr", {"BLUE", "RED"}, 1},
      {"and lists need only one value", true, "dark red", "andstr", {"BLUE", "RED"}, 1},
      {"equality", false, "dark red", "orstr", {"RED"}, 0},
      {"equality ignores case", false, "Red", "orstr", {"RED"}, 1},
      {"an empty listed value matches nothing", true, "green", "orstr", {"RED", ""}, 0},
      {"two words as written", true, "New York", "orstr", {"NEW YORK"}, 1},
  };
  platform::ConsoleCapture console;
  // The arguments are contains flag, text, value tag and listed values, and the result is 0 or 1.
  for (const auto& c : cases) EXPECT_EQ(pg::checkvaluesstring(c.contains, c.text, c.tag, c.values), c.want) << c.name;
}

TEST(Testnumpeers, MarksAndValueBound) {
  struct Case {
    const char* name;
    double value;
    std::optional<double> bound;
    const char* tag;
    const char* combination;
    Numbers want;
  };
  // peers 10..14; a value of 12 has ratios 1/3, 1/6, 0, 1/6, 1/3; 1000 about 0.2 each.
  const Numbers peers{10, 11, 12, 13, 14};
  // Under "and", a peer is marked only when both the value bound and its ratio pass. Under "or",
  // either is enough, and valueany counts as met. So 1000 with bound 2000 gets no marks, while 12
  // with valueequal 12 marks every peer. Under valuelessthan 11, 12 fails the bound, so only the
  // ratio marks remain.
  const Case cases[] = {
      {"centre value", 12, {}, "valueany", "or", {1, 0, 0, 0, 1}},
      {"far value", 1000, {}, "valueany", "and", {1, 1, 1, 1, 1}},
      {"and: bound not reached", 1000, 2000, "valuegreaterthan", "and", {0, 0, 0, 0, 0}},
      {"or: bound reached", 12, 12, "valueequal", "or", {1, 1, 1, 1, 1}},
      {"less than", 12, 11, "valuelessthan", "Or", {1, 0, 0, 0, 1}},
      {"unknown combination", 12, {}, "valueany", "numeric", {}},
  };
  platform::ConsoleCapture console;
  for (const auto& c : cases) {
    // Ratios are marked when above 0.19 (scoregreaterthan). The ratios are filled even when the
    // combination is unknown and no mark is made.
    auto r = pg::Testnumpeers("t", peers, c.value, c.bound, 0.19, c.tag, "scoregreaterthan", c.combination);
    EXPECT_EQ(r.ratios.size(), 5u) << c.name;
    EXPECT_EQ(r.local, c.want) << c.name;
  }
  // A single peer gets ratio 0 even for a far value. With sc 0.5 it would never be marked.
  auto one = pg::Testnumpeers("t", {5}, 100, {}, 0.5, "valueany", "sc", "or");
  EXPECT_EQ(one.ratios, Numbers{0});  // a single peer has no spread
}

TEST(Computelocalscore, MeanOrNaN) {
  platform::ConsoleCapture console;
  // The local score is the mean of the marks: 3 of 4 gives 0.75.
  EXPECT_DOUBLE_EQ(pg::computelocalscore("t", {1, 0, 1, 1}), 0.75);
  // No marks means NaN, not 0.
  EXPECT_TRUE(std::isnan(pg::computelocalscore("t", {})));
}

// ---- risk rules -----------------------------------------------------------------

TEST(Computeriskscore, Rules) {
  struct Case {
    const char* name;
    const char* rule;
    double threshold;
    std::vector<pg::FieldShare> shares;  // numeric fields f0, f1, ...
    double risk;
    double status;
  };
  // Each pair holds a count and a total, giving shares 0.9, 0.8, 0.1 and 0.
  const std::vector<pg::FieldShare> four{{9, 10}, {8, 10}, {1, 10}, {0, 10}};
  // pN needs N% of the counted fields (at least one) to reach the threshold; it then scores the
  // mean of the reaching shares, else the mean of all. So p50 needs 2 of 4: 0.9 and 0.8 give 0.85,
  // status 1, and p100 falls back to 0.45. "and" scores the mean of all. "or" scores the largest
  // reaching share, else the mean. Rule names ignore case, and unknown rules give 0.
  const Case cases[] = {
      {"p50: two of four reach", "p50", 0.7, four, 0.85, 1},
      {"P50 in capitals", "P50", 0.7, four, 0.85, 1},
      {"p100: not all reach, mean of all", "p100", 0.7, four, 0.45, 0},
      {"p0 still needs one share", "p0", 0.95, four, 0.45, 0},
      {"and: mean", "and", 0.7, four, 0.45, 0},
      {"AND in capitals", "AND", 0.7, four, 0.45, 0},
      {"or: the largest share that reaches", "or", 0.7, four, 0.9, 1},
      {"or: none reaches, mean", "Or", 0.95, four, 0.45, 0},
      {"or compares the raw share", "or", 0.7, {{691, 1000}}, 0.691, 0},
      {"unknown rule", "most", 0.7, four, 0, 0},
      {"p without a number", "pX", 0.7, four, 0, 0},
      {"no field", "or", 0.7, {}, 0, 0},
  };
  for (const auto& c : cases) {
    std::map<std::string, pg::FieldShare> numeric;
    pg::LocalResults local;
    // Every field gets one local result, so all of them count toward a pN rule.
    for (size_t i = 0; i < c.shares.size(); ++i) {
      numeric["f" + std::to_string(i)] = c.shares[i];
      local["f" + std::to_string(i)] = {1};
    }
    platform::ConsoleCapture console;
    // The arguments are rule, threshold, numeric field shares, text field shares and local results
    // per field.
    auto risk = pg::computeriskscore(c.rule, c.threshold, numeric, {}, local);
    EXPECT_DOUBLE_EQ(risk["Riskscore"], c.risk) << c.name;
    EXPECT_EQ(risk["Status"], c.status) << c.name;
    EXPECT_DOUBLE_EQ(risk["Riskscorethreshold"], c.threshold) << c.name;
    if (c.shares.empty()) {
      EXPECT_EQ(Count(console.Text(), "] WARN ["), 1u);
    }
  }
}

TEST(Computeriskscore, SharesRoundUpToHundredthsExactly) {
  // These fields' per-field values are compared exactly, so each must be rounded up to hundredths,
  // not merely close.
  std::map<std::string, pg::FieldShare> numeric{{"a", {7, 100}}, {"b", {1, 3}}, {"c", {0, 5}}};
  std::map<std::string, pg::FieldShare> words{{"w", {691, 1000}}, {"none", {0, 0}}};
  platform::ConsoleCapture console;
  auto risk = pg::computeriskscore("and", 0.7, numeric, words, {});
  EXPECT_EQ(risk["a"], 0.07);
  // 1/3 rounds up to 0.34, not 0.33.
  EXPECT_EQ(risk["b"], 0.34);
  EXPECT_EQ(risk["c"], 0);
  // 691/1000 shows as 0.7 per field, but the "or" case above shows the risk rule still sees 0.691.
  // A 0/0 share reports 0.
  EXPECT_EQ(risk["w"], 0.7);
  EXPECT_EQ(risk["none"], 0);
}

TEST(Computeriskscore, PRuleCountsFieldsWithLocalResults) {
  // p50 over four fields of which only two produced local results: m = 1, so the one
  // share that reaches 0.7 decides.
  std::map<std::string, pg::FieldShare> numeric{{"a", {9, 10}}, {"b", {0, 10}}, {"c", {0, 1}}, {"d", {0, 1}}};
  // "c" has an empty local result and "d" has none, so only "a" and "b" count. p50 of 2 fields
  // needs 1 reaching share, and 0.9 is enough.
  pg::LocalResults local{{"a", {1}}, {"b", {0}}, {"c", {}}};
  platform::ConsoleCapture console;
  auto risk = pg::computeriskscore("p50", 0.7, numeric, {}, local);
  EXPECT_DOUBLE_EQ(risk["Riskscore"], 0.9);
  EXPECT_EQ(risk["Status"], 1);
}

// ---- whole scoring runs -----------------------------------------------------------

TEST(ScoreObservations, NumbersAndTextsAgainstTheirPeers) {
  // No RiskScore entry is given, so the threshold stays at the default 0.7 while Grand becomes
  // "or". Temp adds v1>100 under "and"; Nopeers has no peer column.
  auto flags = pg::ParseScoringFlags(
      "complete=or~topic=Temp,topictype=numeric,type=and,v1>100,sc>0.19~"
      "topic=City,topictype=string,sc=0.5~topic=Nopeers,topictype=numeric,sc>0.1",
      -999);
  ASSERT_FALSE(flags.err);
  // Column and peer keys differ in case from the flags keys ("TEMP", "temp", "CITY"). Results come
  // back under the flags keys.
  const pg::NumberColumns tests{{"TEMP", {12, 50, 1000}}, {"nopeers", {1, 2}}};
  const pg::TextColumns texts{{"city", {"New York", "Pariss", "London"}}};
  const pg::NumberColumns peers{{"temp", {10, 11, 12, 13, 14}}};
  const pg::TextColumns words{{"CITY", {"NEW", "YORK", "PARIS"}}};
  platform::ConsoleCapture console;
  auto r = pg::ScoreObservations(flags.value, tests, texts, peers, words);
  // 12 and 50 fail the v1>100 bound, so "and" leaves them unmarked. 1000 passes the bound, and its
  // five ratios (about 0.2 each) all exceed 0.19, giving score 1.
  EXPECT_EQ(r.anomalous_numbers["Temp"], Numbers{1000});  // 50 is far but below the v1 bound
  EXPECT_EQ(r.anomalous_numbers["Nopeers"], Numbers{pg::kNoNumericAnomaly});
  EXPECT_EQ(r.anomalous_texts["City"], Strings{"London"});
  EXPECT_EQ(r.numeric_peers["Temp"], (Numbers{10, 11, 12, 13, 14}));
  EXPECT_EQ(r.word_peers["City"], (Strings{"NEW", "YORK", "PARIS"}));
  // Every value is counted as tested, including those of a field without peers. That field reports
  // the kNoNumericAnomaly entry and 0 anomalies.
  EXPECT_EQ(r.test_counts, (std::map<std::string, int>{{"City", 3}, {"Nopeers", 2}, {"Temp", 3}}));
  EXPECT_EQ(r.anomaly_counts, (std::map<std::string, int>{{"City", 1}, {"Nopeers", 0}, {"Temp", 1}}));
  // 1 of 3 is 0.333…, which shows as 0.34 per field.
  EXPECT_EQ(r.risk["Temp"], 0.34);
  EXPECT_EQ(r.risk["City"], 0.34);
  EXPECT_EQ(r.risk["Nopeers"], 0);
  // Under "or" with nothing at 0.7, the risk is the mean 0.2222…. It is expected as 0.222, so the
  // overall score keeps three decimals.
  EXPECT_DOUBLE_EQ(r.risk["Riskscore"], 0.222);  // no share reaches 0.7: mean of 1/3, 1/3, 0
  EXPECT_EQ(r.risk["Status"], 0);
  EXPECT_DOUBLE_EQ(r.risk["Riskscorethreshold"], 0.7);
  const std::string text = console.Text();
  EXPECT_NE(text.find("Checkanomaly FOUND Anomaly with Score=1.00 >= 0.70 in Topic=Temp with Test "
                      "Value=1000.000 is likely an anomaly to investigate.]"),
            std::string::npos);
  EXPECT_NE(text.find("Checkanomaly FOUND Anomaly with Score=1.00 >= 0.70 in Topic=City with Test "
                      "Value=\"London\" is likely an anomaly to investigate.]"),
            std::string::npos);
}

TEST(ScoreObservations, NoFieldScoredReportsRiskZero) {
  // Only the global entries are given, so no field is scored. The risk keeps just its three
  // summary keys, and one warning is printed.
  pg::FlagsMap flags{{"Grand", {"or"}}, {"Grandscore", {"0.7"}}};
  platform::ConsoleCapture console;
  auto r = pg::ScoreObservations(flags, {}, {}, {}, {});
  EXPECT_EQ(r.risk, (std::map<std::string, double>{{"Riskscore", 0}, {"Riskscorethreshold", 0.7}, {"Status", 0}}));
  EXPECT_EQ(Count(console.Text(), "] WARN ["), 1u);
}

TEST(ScoreObservations, UnreadableFieldListsAreSkipped) {
  pg::FlagsMap flags{{"Grand", {"and"}},
                     {"Grandscore", {"0.5"}},
                     {"n", {"numeric", "or", "orstr", "A", "1", "scoreequal", "0.1"}},  // v2 on a number
                     {"s", {"string", "or", "1", "sc"}},                                // too short
                     {"x", {"text", "or", "valueany", "-1", "1", "scoreequal", "0.1"}}};
  platform::ConsoleCapture console;
  // "n" has a v2 list on a numeric field, "s" lacks items, and "x" has an unknown topic type. Each
  // is skipped with its own warning, so nothing is tested.
  auto r = pg::ScoreObservations(flags, {{"n", {1}}}, {{"s", {"a"}}}, {{"n", {1, 2}}}, {{"s", {"A"}}});
  EXPECT_TRUE(r.test_counts.empty());
  EXPECT_EQ(r.risk["Status"], 0);
  // Three warnings come from the unreadable fields and one from the run that scored nothing.
  EXPECT_EQ(Count(console.Text(), "] WARN ["), 4u);  // three fields and the empty run
}

TEST(ScoreObservations, FarValueScoresOneWhenScoreIsAtMostOneOverPeers) {
  // Ten peers; sc just under 1/10 marks every peer for a far value.
  Numbers peers;
  // The ten peers are 20.0 to 20.9.
  for (int i = 0; i < 10; ++i) peers.push_back(20 + 0.1 * i);
  // For a far value each of n peers has a ratio of about 1/n, here 0.1. A score rule just under
  // that marks every peer, so 500 scores 1 while 20.45, in the middle, does not.
  auto flags = pg::ParseScoringFlags("topic=v,topictype=numeric,sc>0.095", -999);
  platform::ConsoleCapture console;
  auto r = pg::ScoreObservations(flags.value, {{"v", {20.45, 500}}}, {}, {{"v", peers}}, {});
  EXPECT_EQ(r.anomalous_numbers["v"], Numbers{500});
  // Under the default "or" rule, the share is 1 of 2 = 0.5, below 0.7.
  EXPECT_EQ(r.risk["Status"], 0);  // one of two values: share 0.5
}

// ---- robust method ------------------------------------------------------------------

TEST(Methods, MethodItemsPerFieldKey) {
  using M = pg::Methods;
  // The method item maps the field key to Robust. Scoring keys keep their case, training keys are
  // lower-cased, and a topic id adds the "topicid<id>_" prefix.
  const M robustTemp{{"Temp", pg::Method::Robust}};
  struct Case {
    const char* name;
    const char* flags;
    bool training;
    int topicid;
    M want;
  };
  // "peer" is the specified method and adds no entry. A later entry for the same key, without a
  // method, removes the earlier robust one. Global entries such as riskscore never become fields.
  const Case cases[] = {
      {"scoring item", "topic=Temp,topictype=numeric,sc>0.3,method=robust", false, -999, robustTemp},
      {"any case, blanks", "topic=Temp,topictype=numeric,sc>0.3, Method = ROBUST ", false, -999, robustTemp},
      {"topic id", "topic=Temp,topictype=numeric,method=robust,sc>0.3", false, 7, {{"topicid7_Temp", pg::Method::Robust}}},
      {"peer is the specified method", "topic=Temp,topictype=numeric,method=peer,sc>0.3", false, -999, {}},
      {"a later entry replaces", "topic=Temp,method=robust~topic=Temp,topictype=numeric,sc>0.3", false, -999, {}},
      {"global entries are no fields", "riskscore=0.5,method=robust~topic=a,method=robust", false, -999,
       {{"a", pg::Method::Robust}}},
      {"training keys are lower-cased", "topic=Temp,topictype=numeric,method=Robust", true, -999,
       {{"temp", pg::Method::Robust}}},
      {"no method item", "topic=Temp,topictype=numeric", true, -999, {}},
  };
  // The training case is read with TrainingMethods and the scoring case with ScoringMethods, each
  // with the same flags text and topic id.
  for (const auto& c : cases)
    EXPECT_EQ(c.training ? pg::TrainingMethods(c.flags, c.topicid) : pg::ScoringMethods(c.flags, c.topicid), c.want)
        << c.name;
  // The flags maps themselves do not change: replies echo them byte for byte.
  EXPECT_EQ(pg::ParseScoringFlags("topic=Temp,topictype=numeric,sc>0.3,method=robust", -999).value,
            pg::ParseScoringFlags("topic=Temp,topictype=numeric,sc>0.3", -999).value);
  // Adding "method=robust" leaves both parsed flags maps unchanged, so method lookups must go
  // through the separate Methods maps.
  EXPECT_EQ(pg::ParseTrainingFlags("topic=Temp,topictype=numeric,method=robust", -999).value,
            pg::ParseTrainingFlags("topic=Temp,topictype=numeric", -999).value);
}

TEST(FindField, NumberedKeysMeetPlainNamesExactMatchFirst) {
  // Map keys sort by byte, so "Temp" comes before "temp". That order picks "Temp" for a case-blind
  // match on "TEMP".
  const pg::NumberColumns m{{"Temp", {1}}, {"temp", {2}}, {"topicid7_city", {3}}, {"rain", {4}}};
  struct Case {
    const char* key;
    const char* want;  // nullptr: none
  };
  const Case cases[] = {
      {"temp", "temp"},             // exact
      {"TEMP", "Temp"},             // ignoring case, first in key order
      {"topicid7_temp", "temp"},    // numbered flags key, plain field: exact name first
      {"topicid7_Temp", "Temp"},
      {"topicid7_RAIN", "rain"},    // name ignoring case
      {"city", "topicid7_city"},    // plain field, numbered key: either way round
      {"topicid8_city", nullptr},   // two numbered keys never join
      {"topicid_rain", nullptr},    // no id: not numbered
      {"topicid-999_rain", "rain"},
  };
  for (const auto& c : cases) {
    // The result is m.end() when no key joins.
    auto it = pg::FindField(m, c.key);
    if (!c.want)
      EXPECT_EQ(it, m.end()) << c.key;
    else
      EXPECT_TRUE(it != m.end() && it->first == c.want) << c.key;
  }
}

TEST(Peergroupanalysis, RobustFieldsKeepTheirObservations) {
  platform::ConsoleCapture console;
  // Both fields ask for the robust method at training.
  const std::string flagstext = "topic=temp,topictype=numeric,method=robust~topic=city,topictype=string,method=robust";
  auto flags = pg::ParseTrainingFlags(flagstext, -999);
  ASSERT_FALSE(flags.err);
  // The z-score filter would drop the 50 and the share cut nothing; robust keeps all.
  const pg::NumberColumns nums{{"Temp", {10, 10, 10, 10, 10, 10, 50}}};
  const pg::TextColumns texts{{"City", {"Rome", "rome oslo", "Paris"}}};
  // The methods map is passed as a fourth argument; without it the call runs the specified
  // analysis.
  auto r = pg::Peergroupanalysis(nums, texts, flags.value, pg::TrainingMethods(flagstext, -999));
  EXPECT_EQ(r.numeric, (pg::NumberColumns{{"Temp", {10, 10, 10, 10, 10, 10, 50}}}));
  EXPECT_EQ(r.words, (pg::TextColumns{{"City", {"OSLO", "PARIS", "ROME"}}}));
  // Robust text fields also keep word counts. "Rome" and "rome oslo" give ROME 2.
  EXPECT_EQ(r.counts, (pg::WordCounts{{"City", {{"OSLO", 1}, {"PARIS", 1}, {"ROME", 2}}}}));
  EXPECT_NE(console.Text().find("Fieldname=Temp - robust reference of 7 values]"), std::string::npos);
  // Without the methods the same call is the specified analysis.
  EXPECT_EQ(pg::Peergroupanalysis(nums, texts, flags.value).numeric,
            (pg::NumberColumns{{"Temp", {10, 10, 10, 10, 10, 10}}}));
}

TEST(ScoreObservations, RobustFieldsFillTheSameResultsAndExplainEachValue) {
  // All three fields are robust. Big adds the v1>100 bound under "and", and the threshold stays at
  // 0.7.
  const std::string flagstext =
      "topic=Temp,topictype=numeric,sc>0.3,method=robust~topic=Big,topictype=numeric,type=and,v1>100,sc>0.3,"
      "method=robust~topic=City,topictype=string,sc>0.5,method=robust";
  auto flags = pg::ParseScoringFlags(flagstext, -999);
  ASSERT_FALSE(flags.err);
  Numbers ref(200);
  // A fixed seed makes the 200 reference values the same on every run.
  std::mt19937_64 rng(11);
  std::normal_distribution<double> noise(21, 0.5);
  for (double& v : ref) v = noise(rng);
  const pg::NumberColumns tests{{"Temp", {21, 60, 20.5, -30}}, {"Big", {60, 150, 21}}};
  const pg::NumberColumns peers{{"Temp", ref}, {"Big", ref}};
  const pg::TextColumns texts{{"City", {"Rome", "Rmoe", "Atlantis"}}};
  const pg::TextColumns words{{"City", {"OSLO", "ROME"}}};
  // The extras pass the scoring methods and City's word counts. The counts give ROME a share of
  // 30/(30+10) = 0.75.
  const pg::ScoringExtras extras{pg::ScoringMethods(flagstext, -999), {{"City", {{"ROME", 30}, {"OSLO", 10}}}}};
  platform::ConsoleCapture console;
  auto r = pg::ScoreObservations(flags.value, tests, texts, peers, words, extras);
  // 60 and -30 lie far from the reference around 21, while 21 and 20.5 do not.
  EXPECT_EQ(r.anomalous_numbers["Temp"], (Numbers{60, -30}));
  EXPECT_EQ(r.anomalous_numbers["Big"], Numbers{150});  // 60 is far but below the v1 bound ("and")
  EXPECT_EQ(r.anomalous_texts["City"], Strings{"Atlantis"});
  EXPECT_EQ(r.anomaly_counts, (std::map<std::string, int>{{"Big", 1}, {"City", 1}, {"Temp", 2}}));
  // 2 of 4 Temp values are anomalous, giving a share of 0.5, below 0.7.
  EXPECT_EQ(r.risk["Temp"], 0.5);
  EXPECT_EQ(r.risk["Status"], 0);  // no share reaches the default threshold 0.7
  EXPECT_EQ(r.numeric_peers["Temp"], ref);
  const auto& temp = r.explanations["Temp"];
  ASSERT_EQ(temp.size(), 4u);
  EXPECT_EQ(temp[0].reason, "normal");
  EXPECT_LT(temp[0].low, 21);
  EXPECT_GT(temp[0].high, 21);
  EXPECT_NEAR(temp[0].typical, 21, 1);
  EXPECT_EQ(temp[1].reason, "spike");
  EXPECT_EQ(temp[3].reason, "dip");
  EXPECT_TRUE(temp[1].anomalous && !temp[2].anomalous);
  EXPECT_GE(temp[1].score, 0.7);
  EXPECT_FALSE(r.explanations["Big"][0].anomalous);  // value rule: not anomalous, though far
  EXPECT_EQ(r.explanations["Big"][0].reason, "spike");
  const auto& city = r.explanations["City"];
  ASSERT_EQ(city.size(), 3u);
  EXPECT_EQ(city[1].reason, "misspelling");  // graded below the default threshold
  EXPECT_LT(city[1].score, 0.7);
  EXPECT_EQ(city[1].typical_text, "ROME");
  // The share is ROME's 30 of the 40 counted words.
  EXPECT_DOUBLE_EQ(city[1].share, 0.75);
  EXPECT_EQ(city[2].reason, "unseen word");
  EXPECT_NE(console.Text().find("in Topic=Temp with Test Value=60.000 is likely an anomaly to investigate. "
                                "Reason=spike]"),
            std::string::npos);
  // Fields without the method item are scored by the peer test and not explained.
  auto plain = pg::ScoreObservations(flags.value, tests, texts, peers, words);
  // Without the extras the same fields get the peer test, and no explanations are filled.
  EXPECT_TRUE(plain.explanations.empty());
}

}  // namespace
