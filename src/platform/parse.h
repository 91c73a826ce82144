#pragma once
// The one place for the small reading rules: numbers in text, and letter case.
//
// Real numbers are read by one of two rules, because the texts come from two
// kinds of writers and each kind has always been read its own way:
//  - ParseCReal, the C library's rule (strtod): decimal and exponent forms,
//    hexadecimal ("0x10" is 16), "inf", "nan". For texts a person or an
//    outside program writes: the accuracy threshold, the y mean / spread files,
//    the optimiser's figures, the genetic-programming parameter files.
//  - ParseDecimalReal, the decimal rule: an optional '+', then decimal and
//    exponent forms, "inf", "nan" ("0x10" is not a number). For the numbers of
//    prediction inputs and of parameter files the learners write themselves.
// Both read the whole text: a leading blank or anything left over makes the
// text no number. Neither refuses infinities or NaN; callers that cannot use
// them say so. A third, strict rule (ParseFiniteDecimal) reads the anomaly
// flags, where "NaN" or "Inf" are texts rather than numbers.
#include <optional>
#include <string>
#include <string_view>

namespace zolt::platform {

std::optional<double> ParseCReal(std::string_view text);
std::optional<double> ParseDecimalReal(std::string_view text);
// The strict rule of the anomaly flags: a finite decimal number written as
// digits: an optional sign, digits with an optional point (".5" and "5."
// count), an optional exponent ("2.5e-3"). Blanks, "NaN", "Inf", hexadecimal
// and results out of range are not numbers.
std::optional<double> ParseFiniteDecimal(std::string_view text);

// Whole numbers: ParseDigits reads decimal digits only ("007" is 7; no sign,
// blank or point); ParseInteger also takes one leading '+' or '-'. Both read
// the whole text and give none for a value beyond their type.
std::optional<unsigned long long> ParseDigits(std::string_view text);
std::optional<long long> ParseInteger(std::string_view text);

// Letter case: ASCII letters only, whatever the process locale.
bool EqualFold(std::string_view a, std::string_view b);
std::string Lower(std::string_view text);
// The value of one hexadecimal digit (either case), -1 for any other character.
int HexValue(char c);

}  // namespace zolt::platform
