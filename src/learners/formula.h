#pragma once
// A stored model written as an expression over the raw input columns.
//
// Every family predicts from inputs scaled to the unit range with the model's
// min/max string; the expressions built here take that scaling in, so they
// read the columns as a caller sends them to the prediction endpoint. An
// expression is kept in a small canonical form (a constant plus coefficient
// times product terms, with constant sub-expressions folded and like terms
// merged), which is what makes the printed text short: no x*1, no x+0, one
// term per product. Three printers share it: a readable one with six
// significant digits, one that SymPy's sympify reads and one a spreadsheet
// reads; the last two carry every constant exactly, so evaluating their text
// gives the model's own predictions.
//
// Evaluation follows the engine's rules (protected division gives 1 for a zero
// divisor, "if" takes its upper branch only for a condition above 0), so the
// printed functions that differ from ordinary arithmetic are named functions
// whose definitions FunctionDefinitions lists.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/gp/op.h"
#include "platform/error.h"

namespace zolt::learners::formula {

// Functions an expression may call. Pdiv and Ifpos are the engine's protected
// division and branch; Div is ordinary division.
enum class Fn { Abs, Sin, Cos, Exp, Log, Sqrt, Pdiv, Div, Max, Min, Ifpos };

struct Node;
using Expr = std::shared_ptr<const Node>;

// Sums of products: constant + sum of coefficient * factors, where a factor is
// a variable, a call or a parenthesised sum raised to a whole power.
struct Factor {
  Expr base;
  int power = 1;
};
struct Term {
  double coef = 1;
  std::vector<Factor> factors;  // never empty, ordered by their bases' keys
  std::string key;              // the factors' canonical text: like terms share it
};

struct Node {
  enum class Type { Num, Var, Call, Sum } type = Type::Num;
  double value = 0;        // Num
  size_t var = 0;          // Var: input column
  Fn fn = Fn::Abs;         // Call
  std::vector<Expr> args;  // Call
  double constant = 0;     // Sum
  std::vector<Term> terms;  // Sum: at least one, or a constant beside one
  std::string key;          // canonical text: equal keys, equal expressions
};

// How products of sums are written. Distributing multiplies them out, so
// like terms across a model merge (the readable form of most models); kept
// grouped, a scaled input stays (x - min)/range, which loses no precision to
// cancellation when the inputs are far from 0 compared with their range.
enum class Layout { Distributed, Grouped };

class Builder {
 public:
  explicit Builder(Layout layout) : layout_(layout) {}
  Expr Num(double v) const;
  Expr Var(size_t column) const;
  Expr Add(const Expr& a, const Expr& b) const;
  Expr Sub(const Expr& a, const Expr& b) const;
  // The sum of many expressions at once (like terms merged once, not per addition).
  Expr Sum(std::span<const Expr> parts) const;
  Expr Mul(const Expr& a, const Expr& b) const;
  Expr Neg(const Expr& a) const;
  Expr Square(const Expr& a) const;
  // A call; calls whose arguments are all numbers are evaluated.
  Expr Call(Fn fn, std::vector<Expr> args) const;
  Layout layout() const { return layout_; }

 private:
  Layout layout_;
};

// The per-input extremes of a min/max string.
struct Scaling {
  std::vector<double> min, max;
  size_t size() const { return min.size(); }
};
// Reads a min/max string the way prediction does (an unreadable bound is 0,
// an item without a colon a constant input).
Scaling ParseScaling(std::string_view minmax);
// Input j on the unit range: (x_j - min)/(max - min), or 0 for a constant input.
Expr Scaled(const Builder& b, const Scaling& s, size_t j);

// ---- families -------------------------------------------------------------------
// Each takes the model's own numbers and the scaling it predicts with.

// constant + sum coefficient_j * scaled_j (least squares: coefficients[0] is the constant).
Expr LeastSquares(const Builder& b, std::span<const double> coefficients, const Scaling& s);
// theta0 + sum theta_j (scaled_j - mean_j) / range_j, a term of range 0 left out.
Expr LinearGradient(const Builder& b, std::span<const double> theta, std::span<const double> means,
                    std::span<const double> ranges, const Scaling& s);
// sum coefficient_j * scaled_j, no constant.
Expr Ridge(const Builder& b, std::span<const double> coefficients, const Scaling& s);
// 1/(1 + exp(-(theta0 + sum theta_j z_j))), z the scaled row divided by its
// length when the model has two or more inputs.
Expr Logistic(const Builder& b, std::span<const double> theta, const Scaling& s);
// 1/(1 + exp(-(theta0 + sum theta_j scaled_j))): the L2 logistic family, whose
// rows are scaled only (never divided by their length).
Expr L2Logistic(const Builder& b, std::span<const double> theta, const Scaling& s);
// A program tree whose variable j reads inputs[j]; an error when it reads an
// input the model does not have.
platform::Result<Expr> Program(const Builder& b, const zolt::engine::gp::Op& op, std::span<const Expr> inputs);

// ---- reading an expression ---------------------------------------------------------

// The value for one row of raw inputs (the engine's rules for every function).
double Eval(const Expr& e, std::span<const double> row);
// Nodes of the printed expression (numbers, variables, operators, calls).
size_t NodeCount(const Expr& e);
// Whether a function is called anywhere in the expression.
bool Calls(const Expr& e, Fn fn);

enum class Dialect { Readable, SymPy, Spreadsheet };
// `names[j]` names input j (the spreadsheet and SymPy dialects need names that
// are identifiers: see Identifiers).
std::string Print(const Expr& e, Dialect dialect, std::span<const std::string> names);
// The terms of a top-level sum printed one by one (for cutting a long formula
// at a term), readable dialect; a single entry for anything else.
std::vector<std::string> ReadableTerms(const Expr& e, std::span<const std::string> names);

// Names that SymPy and spreadsheets read as variables: letters, digits and
// underscores, not starting with a digit, and none of the names SymPy gives a
// meaning of its own (E, I, N, S, Q, O, pi, sin, ...); distinct.
std::vector<std::string> Identifiers(std::span<const std::string> names);

struct Definition {
  const char* name;     // as the SymPy dialect calls it
  const char* meaning;  // in words
  const char* sympy;    // a SymPy Lambda that evaluates it
};
// The named functions an expression uses, with their definitions.
std::vector<Definition> FunctionDefinitions(const Expr& e);

}  // namespace zolt::learners::formula
