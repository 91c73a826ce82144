/*
 * Splits texts into words at ASCII white space, upper-cases ASCII letters, and scores two texts by
 * the Dice coefficient of their byte bigrams. PrepareBigrams strips blanks and sorts the adjacent
 * byte pairs once, so Similarity can compare one prepared text with many others by a single linear
 * merge; CompareTwoStrings prepares both texts and calls Similarity.
 */
#include "anomaly/text_similarity.h"

#include <algorithm>

namespace zolt::anomaly::text_similarity {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    // Trailing white space leaves an empty run and adds no word: "  a b " gives "a" and "b".
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

Bigrams PrepareBigrams(std::string_view text) {
  Bigrams b;
  b.text.reserve(text.size());
  for (char c : text)
    if (c != ' ') b.text += c;
  if (b.text.size() >= 2) {
    b.sorted.reserve(b.text.size() - 1);
    for (size_t i = 0; i + 1 < b.text.size(); ++i)
      b.sorted.push_back(static_cast<uint16_t>(static_cast<unsigned char>(b.text[i]) << 8 |
                                               static_cast<unsigned char>(b.text[i + 1])));
    std::sort(b.sorted.begin(), b.sorted.end());
  }
  return b;
}

float Similarity(const Bigrams& one, const Bigrams& two) {
  const size_t n1 = one.text.size(), n2 = two.text.size();
  if (n1 == 0 && n2 == 0) return 1;
  if (n1 == 0 || n2 == 0) return 0;
  // Equal one-byte texts score 1 before the length test below; "A" against "B" scores 0.
  if (one.text == two.text) return 1;
  if (n1 < 2 || n2 < 2) return 0;
  // Walking two sorted multisets side by side counts each shared bigram as often
  // as it occurs in both, which is what taking matches off the first text's
  // counts gives.
  size_t i = 0, j = 0, shared = 0;
  while (i < one.sorted.size() && j < two.sorted.size()) {
    if (one.sorted[i] < two.sorted[j]) {
      ++i;
    } else if (two.sorted[j] < one.sorted[i]) {
      ++j;
    } else {
      ++shared, ++i, ++j;
    }
  }
  // n1 + n2 - 2 is the bigram count of both texts, at least 2 here. "ABC" against "ABD" share AB:
  // 2 x 1 / 4 = 0.5.
  return 2.0f * static_cast<float>(shared) / static_cast<float>(n1 + n2 - 2);
}

float CompareTwoStrings(std::string_view one, std::string_view two) {
  return Similarity(PrepareBigrams(one), PrepareBigrams(two));
}

}  // namespace zolt::anomaly::text_similarity
