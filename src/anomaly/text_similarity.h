#pragma once
// Text similarity of the anomaly scoring: the Dice coefficient over the byte
// bigrams of two texts, blanks removed; and the words the texts are split into.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::anomaly::text_similarity {

// Blanks removed from both texts. Both empty: 1. One empty: 0. Equal: 1. Either
// shorter than two bytes: 0. Otherwise 2 x (shared bigrams, each bigram of the
// first text used at most as often as it occurs) / (length1 + length2 - 2),
// computed in 32-bit arithmetic. NIGHT and NACHT share HT: 0.25.
float CompareTwoStrings(std::string_view one, std::string_view two);

// The words of `text`: the runs between ASCII white space (blank, tab, line
// breaks, \v, \f). Both scorers split texts this way.
std::vector<std::string> Words(std::string_view text);
// `text` with its ASCII letters upper-cased: words are compared in upper case.
std::string Upper(std::string_view text);

// A text prepared once for many comparisons (a peer word against every test word).
struct Bigrams {
  std::string text;              // blanks removed
  std::vector<uint16_t> sorted;  // adjacent byte pairs, sorted
};
Bigrams PrepareBigrams(std::string_view text);
// Exactly CompareTwoStrings of the two prepared texts.
float Similarity(const Bigrams& one, const Bigrams& two);

}  // namespace zolt::anomaly::text_similarity
