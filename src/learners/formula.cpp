/*
 * Builds small symbolic expression trees for fitted models, simplifying them as they are built,
 * then evaluates them, sizes them and prints them as readable text, SymPy source or a spreadsheet
 * formula. Every node carries a structural key string, and the builder merges like terms and spots
 * equal operands by comparing these keys, so one node may be shared by several parents. A sum
 * holds a constant plus monomial terms, each a coefficient times factors raised to integer powers.
 * Add, Mul and Call fold constants and collapse trivial results as they go. The model families
 * turn stored coefficients and min-max scaling into builder calls, and Program walks a
 * genetic-programming tree into the same form; Printer renders the result, while Identifiers and
 * FunctionDefinitions supply the names and helper definitions the SymPy text needs.
 */
#include "learners/formula.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string_view>

#include "learners/numerics.h"
#include "platform/numfmt.h"

namespace zolt::learners::formula {

namespace gp = zolt::engine::gp;

namespace {

using Type = Node::Type;

// Products of two sums are multiplied out only up to this many terms: beyond
// it the text grows faster than it gains.
constexpr size_t kMaxDistributedTerms = 16;

// The shortest JSON-style text of v, used both in node keys and in the non-readable dialects, so
// two numbers share a key exactly when this text matches.
std::string ExactText(double v) { return platform::Shortest(v, platform::FloatStyle::Json); }

// Six significant digits for people: the value rounded there, then written
// shortest (exponent below 1e-4 and from 1e6 on, like "%.6g").
std::string Significant6(double v) {
  // Zero, infinities and NaN have no logarithm, so they are printed without rounding.
  if (!std::isfinite(v) || v == 0) return platform::Shortest(v);
  // Example: v = 0.00123456789 gives exponent -3 and scale 1e8, so round(123456.789) / 1e8 =
  // 0.00123457.
  const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(v))));
  const double scale = std::pow(10.0, 5 - exponent);
  // For subnormal values the scale overflows to infinity (10^315 for 1e-310), and v is then
  // printed unrounded.
  const double rounded = std::isfinite(scale) && scale > 0 ? std::round(v * scale) / scale : v;
  return platform::Shortest(rounded, platform::FloatStyle::General);
}

// The lower-case name of each function; it starts the node key and is the printed name wherever a
// dialect has no spelling of its own.
const char* FnKey(Fn fn) {
  switch (fn) {
    case Fn::Abs: return "abs";
    case Fn::Sin: return "sin";
    case Fn::Cos: return "cos";
    case Fn::Exp: return "exp";
    case Fn::Log: return "log";
    case Fn::Sqrt: return "sqrt";
    case Fn::Pdiv: return "pdiv";
    case Fn::Div: return "div";
    case Fn::Max: return "max";
    case Fn::Min: return "min";
    case Fn::Ifpos: return "ifpos";
  }
  return "";
}

// The numeric value of fn. The caller passes as many values as fn reads (one, two or three). Pdiv
// gives 1 for a zero divisor. Max and Min keep a[0] unless a[1] compares strictly larger or
// smaller, so a NaN in a[1] is passed over. Ifpos takes a[2] whenever the condition is not above
// 0, NaN included.
double Apply(Fn fn, std::span<const double> a) {
  switch (fn) {
    case Fn::Abs: return std::fabs(a[0]);
    case Fn::Sin: return std::sin(a[0]);
    case Fn::Cos: return std::cos(a[0]);
    case Fn::Exp: return std::exp(a[0]);
    case Fn::Log: return std::log(a[0]);
    case Fn::Sqrt: return std::sqrt(a[0]);
    case Fn::Pdiv: return a[1] == 0.0 ? 1.0 : a[0] / a[1];
    case Fn::Div: return a[0] / a[1];
    case Fn::Max: return a[1] > a[0] ? a[1] : a[0];
    case Fn::Min: return a[1] < a[0] ? a[1] : a[0];
    case Fn::Ifpos: return a[0] > 0.0 ? a[1] : a[2];
  }
  return std::nan("");
}

// The key of a product joins the factor keys with '*' and adds '^p' for powers other than 1, e.g.
// "x0^2*x1". A one-factor monomial with power 1 is keyed as its base, which matches Atom.
std::string MonomialKey(const std::vector<Factor>& factors) {
  std::string k;
  for (const Factor& f : factors) {
    if (!k.empty()) k += '*';
    k += f.base->key;
    if (f.power != 1) k += "^" + std::to_string(f.power);
  }
  return k;
}

Expr MakeNum(double v) {
  auto n = std::make_shared<Node>();
  n->type = Type::Num;
  n->value = v;
  n->key = ExactText(v);
  return n;
}

// The parts of an expression seen as a sum.
struct Parts {
  double constant = 0;
  // Monomials in order of first appearance; Normalize merges repeats by key.
  std::vector<Term> terms;
};

// Wraps any node as coefficient 1 times that node to the first power. The term key equals the node
// key, so it merges with other copies of the same node.
Term Atom(const Expr& e) { return Term{1, {Factor{e, 1}}, e->key}; }

// A number contributes only a constant, a sum its constant and a copy of its terms, and every
// other node becomes one atom term.
Parts PartsOf(const Expr& e) {
  Parts p;
  switch (e->type) {
    case Type::Num: p.constant = e->value; break;
    case Type::Sum:
      p.constant = e->constant;
      p.terms = e->terms;
      break;
    default: p.terms.push_back(Atom(e));
  }
  return p;
}

// Merges like terms, drops zero ones and returns the simplest node for the rest.
Expr Normalize(Parts p) {
  // Maps each term key to its slot in merged. The first occurrence keeps its place and later ones
  // only add their coefficient, so x0 + 2*x0 becomes 3*x0.
  std::map<std::string, size_t> seen;
  std::vector<Term> merged;
  for (Term& t : p.terms) {
    auto it = seen.find(t.key);
    if (it == seen.end()) {
      seen.emplace(t.key, merged.size());
      merged.push_back(std::move(t));
    } else {
      merged[it->second].coef += t.coef;
    }
  }
  // Cancelled terms vanish. For example, x0 - x0 leaves no terms and yields just the constant as a
  // number.
  std::erase_if(merged, [](const Term& t) { return t.coef == 0.0; });
  if (merged.empty()) return MakeNum(p.constant);
  // A lone plain atom with no constant is returned as itself, so adding 0 to x0 gives back the Var
  // node rather than a one-term Sum.
  if (p.constant == 0.0 && merged.size() == 1 && merged[0].coef == 1.0 && merged[0].factors.size() == 1 &&
      merged[0].factors[0].power == 1)
    return merged[0].factors[0].base;
  auto n = std::make_shared<Node>();
  n->type = Type::Sum;
  n->constant = p.constant;
  n->terms = std::move(merged);
  // The sum key lists the constant, then coef*key for each term in stored order; it is built only
  // after merging.
  std::string k = "(" + ExactText(n->constant);
  for (const Term& t : n->terms) k += "+" + ExactText(t.coef) + "*" + t.key;
  n->key = k + ")";
  return n;
}

Expr Scale(const Expr& e, double c) {
  // Multiplying by 1 returns the very same node.
  if (c == 1.0) return e;
  if (e->type == Type::Num) return MakeNum(e->value * c);
  // This check comes after the number case, so a number times 0 goes through plain multiplication,
  // while any other node times 0 becomes the number 0.
  if (c == 0.0) return MakeNum(0);
  // Otherwise the constant and every coefficient are scaled, so sin(x0) scaled by -1 becomes a
  // one-term sum with coefficient -1.
  Parts p = PartsOf(e);
  p.constant *= c;
  for (Term& t : p.terms) t.coef *= c;
  return Normalize(std::move(p));
}

// The product of two monomials: coefficients multiply, equal bases add powers.
Term Multiply(const Term& a, const Term& b) {
  // Starts from a's factors. Each factor of b either adds its power to a factor with the same key
  // or is appended. Sorting by key makes the result independent of operand order, e.g.
  // (2*x1)*(3*x0*x1) gives 6*x0*x1^2.
  Term t{a.coef * b.coef, a.factors, {}};
  for (const Factor& f : b.factors) {
    auto same = std::find_if(t.factors.begin(), t.factors.end(),
                             [&](const Factor& g) { return g.base->key == f.base->key; });
    if (same != t.factors.end())
      same->power += f.power;
    else
      t.factors.push_back(f);
  }
  std::sort(t.factors.begin(), t.factors.end(),
            [](const Factor& x, const Factor& y) { return x.base->key < y.base->key; });
  t.key = MonomialKey(t.factors);
  return t;
}

// An expression as one monomial: a sum of one term without constant is that
// term; anything else is a single factor.
Term AsMonomial(const Expr& e) {
  // This lets 2*x0 enter a product with its coefficient 2 rather than as a bracketed sum.
  if (e->type == Type::Sum && e->constant == 0.0 && e->terms.size() == 1) return e->terms[0];
  return Atom(e);
}

}  // namespace

// ---------------------------------------------------------------------------
// Builder
// ---------------------------------------------------------------------------

Expr Builder::Num(double v) const { return MakeNum(v); }

// Column j becomes a Var keyed "x" followed by j; printing may show a column name instead.
Expr Builder::Var(size_t column) const {
  auto n = std::make_shared<Node>();
  n->type = Type::Var;
  n->var = column;
  n->key = "x" + std::to_string(column);
  return n;
}

// Pools both operands' constants and terms and lets Normalize merge like terms, so (x0 + 1) +
// (2*x0 - 1) becomes 3*x0.
Expr Builder::Add(const Expr& a, const Expr& b) const {
  Parts p = PartsOf(a);
  Parts q = PartsOf(b);
  p.constant += q.constant;
  for (Term& t : q.terms) p.terms.push_back(std::move(t));
  return Normalize(std::move(p));
}

// Gives the same result as chaining Add, but normalizes only once; an empty span gives the number
// 0.
Expr Builder::Sum(std::span<const Expr> parts) const {
  Parts all;
  for (const Expr& e : parts) {
    Parts p = PartsOf(e);
    all.constant += p.constant;
    for (Term& t : p.terms) all.terms.push_back(std::move(t));
  }
  return Normalize(std::move(all));
}

Expr Builder::Neg(const Expr& a) const { return Scale(a, -1); }

Expr Builder::Sub(const Expr& a, const Expr& b) const { return Add(a, Neg(b)); }

Expr Builder::Mul(const Expr& a, const Expr& b) const {
  // A numeric operand only scales the other one.
  if (a->type == Type::Num) return Scale(b, a->value);
  if (b->type == Type::Num) return Scale(a, b->value);
  Parts p = PartsOf(a);
  Parts q = PartsOf(b);
  // Counts the nonzero items on each side (terms plus a constant), so (x0 + 1)*(x1 + 2) has 2*2 =
  // 4.
  const size_t items = (p.terms.size() + (p.constant != 0)) * (q.terms.size() + (q.constant != 0));
  const bool single = p.constant == 0 && q.constant == 0 && p.terms.size() == 1 && q.terms.size() == 1;
  // Two plain monomials are always multiplied out. Sums are expanded only in the Distributed
  // layout and only up to kMaxDistributedTerms items; (x0 + 1)*(x1 + 2) gives x0*x1 + 2*x0 + x1 +
  // 2.
  if (single || (layout_ == Layout::Distributed && items <= kMaxDistributedTerms)) {
    Parts out;
    out.constant = p.constant * q.constant;
    for (const Term& t : p.terms) {
      for (const Term& u : q.terms) out.terms.push_back(Multiply(t, u));
      if (q.constant != 0) out.terms.push_back(Term{t.coef * q.constant, t.factors, t.key});
    }
    if (p.constant != 0)
      for (const Term& u : q.terms) out.terms.push_back(Term{u.coef * p.constant, u.factors, u.key});
    return Normalize(std::move(out));
  }
  // Otherwise each operand stays whole as one monomial, and equal factors add powers, so (x0 +
  // 1)*(x0 + 1) is kept as that sum squared.
  Parts out;
  out.terms.push_back(Multiply(AsMonomial(a), AsMonomial(b)));
  return Normalize(std::move(out));
}

// Squaring is self-multiplication, so x0 becomes x0^2, and a sum is expanded or kept as a power by
// Mul's rules.
Expr Builder::Square(const Expr& a) const { return Mul(a, a); }

Expr Builder::Call(Fn fn, std::vector<Expr> args) const {
  // With only numeric arguments, the call folds to a number through Apply, the same rule Eval
  // uses.
  if (std::all_of(args.begin(), args.end(), [](const Expr& e) { return e->type == Type::Num; })) {
    std::vector<double> v;
    for (const Expr& e : args) v.push_back(e->value);
    return MakeNum(Apply(fn, v));
  }
  switch (fn) {
    case Fn::Pdiv:
      // A numeric divisor of zero gives 1, as Apply does; any other numeric divisor scales the
      // numerator by its reciprocal.
      if (args[1]->type == Type::Num) return args[1]->value == 0.0 ? MakeNum(1) : Scale(args[0], 1 / args[1]->value);
      break;
    case Fn::Div:
      // Division by 1 returns the numerator. Other nonzero numeric divisors become scaling only in
      // the Distributed layout; otherwise the division stays a call, so (x0 - 2)/4 keeps that
      // printed form.
      if (args[1]->type == Type::Num && args[1]->value == 1.0) return args[0];
      if (layout_ == Layout::Distributed && args[1]->type == Type::Num && args[1]->value != 0.0)
        return Scale(args[0], 1 / args[1]->value);
      break;
    case Fn::Max:
    case Fn::Min:
      // Equal keys mean equal operands, so max(a, a) is just a.
      if (args[0]->key == args[1]->key) return args[0];
      break;
    case Fn::Ifpos:
      // A numeric condition selects its branch now; when both branches are equal, the condition
      // does not matter.
      if (args[0]->type == Type::Num) return args[0]->value > 0.0 ? args[1] : args[2];
      if (args[1]->key == args[2]->key) return args[1];
      break;
    case Fn::Abs:
      // The abs of an abs is the inner abs.
      if (args[0]->type == Type::Call && args[0]->fn == Fn::Abs) return args[0];
      break;
    default: break;
  }
  auto n = std::make_shared<Node>();
  n->type = Type::Call;
  n->fn = fn;
  // Call keys read fn(key,key,...), so calls with the same function and argument keys share a key.
  std::string k = std::string(FnKey(fn)) + "(";
  for (size_t i = 0; i < args.size(); ++i) k += (i ? "," : "") + args[i]->key;
  n->key = k + ")";
  n->args = std::move(args);
  return n;
}

// ---------------------------------------------------------------------------
// Scaling and the families
// ---------------------------------------------------------------------------

// Prediction's own reading of the string, so the formula scales as the model does.
Scaling ParseScaling(std::string_view minmax) {
  // One min and one max per column, in the order MinMaxBounds yields them.
  Scaling s;
  for (const auto& [lo, hi] : learners::numerics::MinMaxBounds(minmax)) {
    s.min.push_back(lo);
    s.max.push_back(hi);
  }
  return s;
}

Expr Scaled(const Builder& b, const Scaling& s, size_t j) {
  // Columns without bounds are used raw. A zero range maps the column to the constant 0. Otherwise
  // the column becomes (x - min)/range; for example, min 2 and max 6 give (x_j - 2)/4.
  if (j >= s.size()) return b.Var(j);
  const double range = s.max[j] - s.min[j];
  if (range == 0) return b.Num(0);
  return b.Call(Fn::Div, {b.Sub(b.Var(j), b.Num(s.min[j])), b.Num(range)});
}

// c[0] is the intercept and c[j+1] the weight of scaled input j. The loop stops when either the
// coefficients or the scaling run out, and an empty c gives 0.
Expr LeastSquares(const Builder& b, std::span<const double> c, const Scaling& s) {
  Expr e = b.Num(c.empty() ? 0 : c[0]);
  for (size_t j = 0; j + 1 < c.size() && j < s.size(); ++j) e = b.Add(e, b.Mul(b.Num(c[j + 1]), Scaled(b, s, j)));
  return e;
}

Expr LinearGradient(const Builder& b, std::span<const double> theta, std::span<const double> means,
                    std::span<const double> ranges, const Scaling& s) {
  Expr e = b.Num(theta.empty() ? 0 : theta[0]);
  // On top of min-max scaling, each input is standardized as (scaled - mean)/range. A missing mean
  // counts as 0, and an input whose range is zero or missing is left out entirely.
  for (size_t j = 0; j + 1 < theta.size() && j < s.size(); ++j) {
    const double m = j < means.size() ? means[j] : 0;
    const double r = j < ranges.size() ? ranges[j] : 0;
    if (r == 0) continue;
    e = b.Add(e, b.Mul(b.Num(theta[j + 1]), b.Call(Fn::Div, {b.Sub(Scaled(b, s, j), b.Num(m)), b.Num(r)})));
  }
  return e;
}

// There is no intercept here: c[j] weights scaled input j directly.
Expr Ridge(const Builder& b, std::span<const double> c, const Scaling& s) {
  Expr e = b.Num(0);
  for (size_t j = 0; j < c.size() && j < s.size(); ++j) e = b.Add(e, b.Mul(b.Num(c[j]), Scaled(b, s, j)));
  return e;
}

namespace {

// 1/(1 + exp(-linear)), the probability of class 1.
Expr Sigmoid(const Builder& b, const Expr& linear) {
  // A numeric linear part folds the whole sigmoid into a number through Call.
  return b.Call(Fn::Div, {b.Num(1), b.Add(b.Num(1), b.Call(Fn::Exp, {b.Neg(linear)}))});
}

}  // namespace

Expr Logistic(const Builder& b, std::span<const double> theta, const Scaling& s) {
  // The number of inputs, bounded both by the weights after the intercept and by the scaling.
  const size_t n = theta.empty() ? 0 : std::min(theta.size() - 1, s.size());
  Expr dot = b.Num(0);
  Expr squares = b.Num(0);
  for (size_t j = 0; j < n; ++j) {
    Expr x = Scaled(b, s, j);
    dot = b.Add(dot, b.Mul(b.Num(theta[j + 1]), x));
    // squares accumulates the squared scaled inputs that give the row length below.
    squares = b.Add(squares, b.Square(x));
  }
  // Served rows of two or more inputs are divided by their length, as in
  // training; a row of length 0 (every input at its minimum) stays 0.
  if (n >= 2) {
    Expr length = b.Call(Fn::Sqrt, {squares});
    dot = b.Call(Fn::Ifpos, {length, b.Call(Fn::Div, {dot, length}), b.Num(0)});
  }
  // The intercept is added after the division, so it is not divided by the length.
  return Sigmoid(b, b.Add(b.Num(theta.empty() ? 0 : theta[0]), dot));
}

Expr L2Logistic(const Builder& b, std::span<const double> theta, const Scaling& s) {
  // The linear part is the least-squares layout: constant first, one
  // coefficient per scaled input.
  return Sigmoid(b, LeastSquares(b, theta, s));
}

// Converts the tree bottom-up: every child is built first and any error is returned at once, then
// the node's kind picks the builder call. inputs holds the expression each program input stands
// for, so a Var returns that node itself, shared.
platform::Result<Expr> Program(const Builder& b, const gp::Op& op, std::span<const Expr> inputs) {
  if (!op) return platform::Error::Of("the program has an empty operand");
  std::vector<Expr> a;
  for (size_t i = 0; i < op->Arity(); ++i) {
    auto sub = Program(b, op->Child(i), inputs);
    if (sub.err) return sub.err;
    a.push_back(std::move(sub.value));
  }
  switch (op->Kind()) {
    case gp::OpKind::Const: return b.Num(op->Value());
    case gp::OpKind::Var:
      if (op->Index() >= inputs.size())
        return platform::Error::Of("the program reads input x" + std::to_string(op->Index()) + " of " +
                                   std::to_string(inputs.size()));
      return inputs[op->Index()];
    case gp::OpKind::Abs: return b.Call(Fn::Abs, {a[0]});
    case gp::OpKind::Cos: return b.Call(Fn::Cos, {a[0]});
    case gp::OpKind::Sin: return b.Call(Fn::Sin, {a[0]});
    // Inv is 1 divided by the operand under protected division.
    case gp::OpKind::Inv: return b.Call(Fn::Pdiv, {b.Num(1), a[0]});
    case gp::OpKind::Neg: return b.Neg(a[0]);
    case gp::OpKind::Square: return b.Square(a[0]);
    case gp::OpKind::Add: return b.Add(a[0], a[1]);
    case gp::OpKind::Sub: return b.Sub(a[0], a[1]);
    case gp::OpKind::Mul: return b.Mul(a[0], a[1]);
    // Division in programs is protected division, pdiv.
    case gp::OpKind::Div: return b.Call(Fn::Pdiv, {a[0], a[1]});
    case gp::OpKind::Max: return b.Call(Fn::Max, {a[0], a[1]});
    case gp::OpKind::Min: return b.Call(Fn::Min, {a[0], a[1]});
    // Operands: condition, lower, upper; the upper one is taken above 0.
    case gp::OpKind::If: return b.Call(Fn::Ifpos, {a[0], a[2], a[1]});
    // Cube is the square times the operand, so x0 gives x0^3.
    case gp::OpKind::Cube: return b.Mul(b.Square(a[0]), a[0]);
    case gp::OpKind::Exp: return b.Call(Fn::Exp, {a[0]});
    // The engine takes both of the absolute value (the logarithm is 0 where its
    // operand is exactly 0, a point the formula leaves undefined).
    case gp::OpKind::Log: return b.Call(Fn::Log, {b.Call(Fn::Abs, {a[0]})});
    case gp::OpKind::Sqrt: return b.Call(Fn::Sqrt, {b.Call(Fn::Abs, {a[0]})});
  }
  // Any kind not handled above ends here with an error naming the operator.
  return platform::Error::Of("the program uses an operator without a formula: " + op->Name());
}

// ---------------------------------------------------------------------------
// Reading an expression
// ---------------------------------------------------------------------------

double Eval(const Expr& e, std::span<const double> row) {
  // Recursively computes the value for one row, with the same function rules the builder uses when
  // folding.
  switch (e->type) {
    case Type::Num: return e->value;
    // Columns beyond the row read as NaN.
    case Type::Var: return e->var < row.size() ? row[e->var] : std::nan("");
    case Type::Call: {
      // Arguments go into a fixed three-slot buffer, enough for the widest function, ifpos.
      double v[3] = {0, 0, 0};
      for (size_t i = 0; i < e->args.size() && i < 3; ++i) v[i] = Eval(e->args[i], row);
      return Apply(e->fn, std::span<const double>(v, e->args.size()));
    }
    case Type::Sum: {
      double total = e->constant;
      for (const Term& t : e->terms) {
        double p = t.coef;
        for (const Factor& f : t.factors) {
          const double base = Eval(f.base, row);
          // Each term is its coefficient times every base multiplied in power times; 2*x0^2*x1 on
          // row {3, 4} gives 2*3*3*4 = 72.
          for (int k = 0; k < f.power; ++k) p *= base;
        }
        total += p;
      }
      return total;
    }
  }
  return std::nan("");
}

// Counts the symbols the printed formula shows. Numbers and variables count 1, and a call counts 1
// plus its arguments. In a sum, a coefficient other than ±1 counts 1, a power adds 2 (operator and
// exponent), and each multiplication and addition adds 1. So 3 + 2*x0^2 counts 3, +, 2, *, x0, ^,
// 2 = 7.
size_t NodeCount(const Expr& e) {
  switch (e->type) {
    case Type::Num:
    case Type::Var: return 1;
    case Type::Call: {
      size_t n = 1;
      for (const Expr& a : e->args) n += NodeCount(a);
      return n;
    }
    case Type::Sum: {
      size_t n = e->constant != 0 ? 1 : 0;
      size_t items = n;
      for (const Term& t : e->terms) {
        size_t pieces = 0;
        if (t.coef != 1 && t.coef != -1) {
          ++n;
          ++pieces;
        }
        for (const Factor& f : t.factors) {
          n += NodeCount(f.base) + (f.power != 1 ? 2 : 0);
          ++pieces;
        }
        n += pieces - 1;  // the multiplications
        ++items;
      }
      return n + items - 1;  // the additions (a leading minus counts as one)
    }
  }
  return 0;
}

// Searches call nodes and the factor bases inside sums; numbers and variables never contain a
// call.
bool Calls(const Expr& e, Fn fn) {
  switch (e->type) {
    case Type::Call:
      if (e->fn == fn) return true;
      return std::any_of(e->args.begin(), e->args.end(), [&](const Expr& a) { return Calls(a, fn); });
    case Type::Sum:
      for (const Term& t : e->terms)
        for (const Factor& f : t.factors)
          if (Calls(f.base, fn)) return true;
      return false;
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Printing
// ---------------------------------------------------------------------------

namespace {

// Renders an expression in one dialect; names replaces the default x<j> wherever a name exists.
struct Printer {
  Dialect d;
  std::span<const std::string> names;

  // Readable rounds to six significant digits; the other dialects keep exact text so the formula
  // reproduces the coefficients.
  std::string Number(double v) const { return d == Dialect::Readable ? Significant6(v) : ExactText(v); }

  // A division's operand or a factor: sums, negative numbers and divisions are bracketed.
  std::string Operand(const Expr& e) const {
    std::string s = Text(e);
    // Numbers written with an exponent, such as "1e-05", are bracketed too. In SymPy, pdiv prints
    // as a function call and needs no brackets.
    const bool bracket = e->type == Type::Sum || (e->type == Type::Num && (e->value < 0 || s.find('e') != s.npos)) ||
                         (e->type == Type::Call && (e->fn == Fn::Div || (e->fn == Fn::Pdiv && d != Dialect::SymPy)));
    return bracket ? "(" + s + ")" : s;
  }

  std::string Args(const std::vector<Expr>& args) const {
    std::string s;
    for (size_t i = 0; i < args.size(); ++i) s += (i ? ", " : "") + Text(args[i]);
    return s;
  }

  // Readable prints pdiv like div, as a/b. SymPy leaves pdiv and ifpos as calls that
  // FunctionDefinitions defines. Spreadsheet spells pdiv out as IF(b=0, 1, a/b) and writes log as
  // LN.
  std::string Call(const Expr& e) const {
    const auto& a = e->args;
    switch (d) {
      case Dialect::Readable:
        switch (e->fn) {
          case Fn::Pdiv:
          case Fn::Div: return Operand(a[0]) + "/" + Operand(a[1]);
          case Fn::Ifpos: return "if(" + Text(a[0]) + " > 0, " + Text(a[1]) + ", " + Text(a[2]) + ")";
          default: return std::string(FnKey(e->fn)) + "(" + Args(a) + ")";
        }
      case Dialect::SymPy:
        switch (e->fn) {
          case Fn::Abs: return "Abs(" + Args(a) + ")";
          case Fn::Max: return "Max(" + Args(a) + ")";
          case Fn::Min: return "Min(" + Args(a) + ")";
          case Fn::Div: return Operand(a[0]) + "/" + Operand(a[1]);
          default: return std::string(FnKey(e->fn)) + "(" + Args(a) + ")";
        }
      case Dialect::Spreadsheet:
        switch (e->fn) {
          case Fn::Abs: return "ABS(" + Args(a) + ")";
          case Fn::Sin: return "SIN(" + Args(a) + ")";
          case Fn::Cos: return "COS(" + Args(a) + ")";
          case Fn::Exp: return "EXP(" + Args(a) + ")";
          case Fn::Log: return "LN(" + Args(a) + ")";
          case Fn::Sqrt: return "SQRT(" + Args(a) + ")";
          case Fn::Max: return "MAX(" + Args(a) + ")";
          case Fn::Min: return "MIN(" + Args(a) + ")";
          case Fn::Div: return Operand(a[0]) + "/" + Operand(a[1]);
          case Fn::Pdiv:
            return "IF(" + Text(a[1]) + "=0, 1, " + Operand(a[0]) + "/" + Operand(a[1]) + ")";
          case Fn::Ifpos: return "IF(" + Text(a[0]) + ">0, " + Text(a[1]) + ", " + Text(a[2]) + ")";
        }
    }
    return "";
  }

  // Readable gives powers 2 and 3 fixed strings of their own and other powers a caret; SymPy uses
  // ** and Spreadsheet uses ^.
  std::string Power(int p) const {
    if (d == Dialect::Readable) {
      if (p == 2) return "\xC2\xB2";
      if (p == 3) return "\xC2\xB3";
      return "^" + std::to_string(p);
    }
    return (d == Dialect::SymPy ? "**" : "^") + std::to_string(p);
  }

  // A term without its sign.
  std::string Magnitude(const Term& t) const {
    std::string s;
    const std::string coef = Number(std::fabs(t.coef));
    // A coefficient that prints as 1 is omitted, so -1*x0 prints as x0 here and gets its minus
    // from the sign.
    if (coef != "1") s = coef;
    // A single unpowered factor with no coefficient is the whole term, so a call there prints
    // unbracketed; elsewhere Operand brackets sums, negatives and divisions.
    const bool alone = s.empty() && t.factors.size() == 1 && t.factors[0].power == 1;
    for (const Factor& f : t.factors) {
      if (!s.empty()) s += "*";
      std::string base = alone && f.base->type == Type::Call ? Text(f.base) : Operand(f.base);
      // Outside Readable, a call raised to a power is bracketed, e.g. (sin(x0))**2 in SymPy.
      if (f.power != 1 && f.base->type == Type::Call && d != Dialect::Readable) base = "(" + base + ")";
      s += base;
      if (f.power != 1) s += Power(f.power);
    }
    return s;
  }

  // The constant leads, except a negative one before a positive first term
  // ("a - 2", not "-2 + a").
  std::vector<std::string> SignedItems(const Expr& e) const {
    std::vector<std::string> items;
    for (const Term& t : e->terms) items.push_back((t.coef < 0 ? "-" : "+") + Magnitude(t));
    if (e->constant != 0) {
      // Example: 2*x0 with constant -3 gives the items +2*x0 and -3, printed as 2*x0 - 3; with
      // term -x0 and constant 5, the constant leads: 5 - x0. Sum nodes are only made by Normalize
      // with at least one term, so terms[0] exists.
      const bool last = e->constant < 0 && e->terms[0].coef > 0;
      const std::string c = Number(e->constant);
      if (last)
        items.push_back(c);
      else
        items.insert(items.begin(), c[0] == '-' ? c : "+" + c);
    }
    return items;
  }

  std::string Sum(const Expr& e) const {
    std::string s;
    for (const std::string& item : SignedItems(e)) {
      // The first item drops a plus sign and keeps a minus attached; later items get the sign
      // spaced out, as in a - b.
      if (s.empty())
        s = item[0] == '+' ? item.substr(1) : item;
      else
        s += std::string(" ") + item[0] + " " + item.substr(1);
    }
    return s;
  }

  std::string Text(const Expr& e) const {
    switch (e->type) {
      case Type::Num: return Number(e->value);
      // Columns without a given name print as x followed by their index.
      case Type::Var: return e->var < names.size() ? names[e->var] : "x" + std::to_string(e->var);
      case Type::Call: return Call(e);
      case Type::Sum: return Sum(e);
    }
    return "";
  }
};

}  // namespace

std::string Print(const Expr& e, Dialect dialect, std::span<const std::string> names) {
  return Printer{dialect, names}.Text(e);
}

// Splits a readable sum into its signed items with leading plus signs removed, so 2*x0 - 3 gives
// "2*x0" and "-3"; any other expression is a single item.
std::vector<std::string> ReadableTerms(const Expr& e, std::span<const std::string> names) {
  Printer p{Dialect::Readable, names};
  if (e->type != Type::Sum) return {p.Text(e)};
  std::vector<std::string> items = p.SignedItems(e);
  for (std::string& item : items)
    if (item[0] == '+') item.erase(0, 1);
  return items;
}

// Maps column names, in order, one-to-one onto distinct identifiers. Other characters become '_',
// an empty or digit-led name gets an x_ prefix, a reserved name gets a trailing '_', and repeats
// get a numbered suffix, so "a b" then "a-b" give a_b and a_b_2.
std::vector<std::string> Identifiers(std::span<const std::string> names) {
  // Names SymPy reads as something of its own, and Python's keywords.
  static const std::set<std::string> reserved = {
      "E",       "I",     "N",     "O",     "Q",       "S",      "pi",    "oo",    "nan",   "zoo",   "sin",
      "cos",     "tan",   "exp",   "log",   "ln",      "sqrt",   "Abs",   "abs",   "Max",   "Min",   "max",
      "min",     "re",    "im",    "beta",  "gamma",   "zeta",   "lambda", "Lambda", "Piecewise", "Eq", "Ne",
      "sign",    "floor", "ceiling", "pdiv", "ifpos",  "Symbol", "Function", "Integer", "Float", "Rational",
      "and",     "or",    "not",   "if",    "else",    "for",    "while", "in",    "is",    "def",   "class",
      "return",  "import", "from", "as",    "with",    "try",    "except", "pass", "None",  "True",  "False",
      "del",     "global", "yield", "assert", "break", "continue", "finally", "raise", "elif", "async", "await",
      "nonlocal", "li",   "Li",    "Ei",    "Si",      "Ci",     "binomial", "factorial", "diff", "sec", "csc",
      "cot",     "atan",  "asin",  "acos",  "sinh",    "cosh",   "tanh",  "arg",   "det",   "ff",    "rf"};
  std::vector<std::string> out;
  std::set<std::string> used;
  for (size_t j = 0; j < names.size(); ++j) {
    std::string s;
    for (unsigned char c : names[j]) s += std::isalnum(c) || c == '_' ? static_cast<char>(c) : '_';
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) s = "x_" + s;
    if (reserved.count(s)) s += "_";
    std::string candidate = s;
    for (int k = 2; used.count(candidate); ++k) candidate = s + "_" + std::to_string(k);
    used.insert(candidate);
    out.push_back(candidate);
  }
  return out;
}

// Adds a definition only for pdiv and ifpos, the functions SymPy printing leaves as bare calls,
// and only when e uses them. Each holds a name, a plain description and a SymPy Lambda.
std::vector<Definition> FunctionDefinitions(const Expr& e) {
  std::vector<Definition> out;
  if (Calls(e, Fn::Pdiv))
    out.push_back({"pdiv", "pdiv(a, b) = a/b, or 1 where b = 0 (protected division)",
                   "Lambda((a, b), Piecewise((1, Eq(b, 0)), (a/b, True)))"});
  if (Calls(e, Fn::Ifpos))
    out.push_back({"ifpos", "ifpos(c, u, l) = u where c > 0, else l",
                   "Lambda((c, u, l), Piecewise((u, c > 0), (l, True)))"});
  return out;
}

}  // namespace zolt::learners::formula
