/*
 * Builds and handles the expression trees of the genetic-programming engine: immutable Operator
 * nodes shared through Op pointers. It covers column-wise and per-row evaluation, algebraic
 * simplification, printing, pre-order walks for selecting and replacing nodes, and a serial form
 * with JSON conversion. Column evaluation recurses through EvalNode. It takes scratch columns from
 * a per-thread BufferPool and runs kernels that overwrite a buffer in place, so a node mostly
 * reuses an operand's buffer. Edits never change a node: SetOperand copies one node, and Replace
 * and SetConsts rebuild only the path to a change while sharing every other subtree. Walks,
 * constant lists and node positions all share one pre-order numbering.
 */
#include "engine/gp/op.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/numfmt.h"
#include "platform/random.h"

namespace zolt::engine::gp {

// ---------------------------------------------------------------------------
// Buffer pool
// ---------------------------------------------------------------------------

namespace {

// A pooled buffer is preceded by a 64-byte header holding its capacity, so a
// released pointer tells its own size and the data stays 64-byte aligned.
constexpr size_t kHeaderBytes = 64;
// Beyond this many bytes kept per thread, released buffers go back to the
// system (only reached by very deep trees over very many rows).
constexpr size_t kMaxRetainedBytes = size_t{128} << 20;

// The capacity, counted in doubles, sits at the start of the header just before the data pointer.
// p must therefore come from AllocateBuffer.
size_t& CapacityOf(double* p) { return *reinterpret_cast<size_t*>(reinterpret_cast<char*>(p) - kHeaderBytes); }

double* AllocateBuffer(size_t n) {
  // Capacity rounds n up to a multiple of 8 doubles, with a minimum of 8: n=13 gives 16 and n=0
  // gives 8. The data is then a multiple of 64 bytes, and with the 64-byte header the whole block
  // is a multiple of the alignment, as aligned_alloc requires.
  size_t cap = std::max<size_t>((n + 7) & ~size_t{7}, 8);
  void* base = std::aligned_alloc(64, kHeaderBytes + cap * sizeof(double));
  // Failure throws, as new does, so callers never receive a null buffer.
  if (!base) throw std::bad_alloc();
  double* p = reinterpret_cast<double*>(static_cast<char*>(base) + kHeaderBytes);
  CapacityOf(p) = cap;
  return p;
}

// Steps back over the header to the pointer that aligned_alloc returned, which is the pointer free
// must be given.
void FreeBuffer(double* p) { std::free(reinterpret_cast<char*>(p) - kHeaderBytes); }

}  // namespace

BufferPool::~BufferPool() {
  // Runs when the thread_local pool is destroyed at thread exit and returns each retained buffer
  // to the system.
  for (double* p : free_) FreeBuffer(p);
}

double* BufferPool::Acquire(size_t n) {
  // Scans from the most recently released buffer backwards and takes the first one large enough,
  // not the smallest that fits. Removal swaps the last entry into the gap, so the list order is
  // not kept.
  for (size_t i = free_.size(); i-- > 0;) {
    double* p = free_[i];
    if (CapacityOf(p) >= n) {
      free_[i] = free_.back();
      free_.pop_back();
      // Bytes are counted by capacity, not by n, to match what Release added.
      retained_bytes_ -= CapacityOf(p) * sizeof(double);
      return p;
    }
  }
  // No retained buffer is large enough, so a new one with at least n doubles is allocated.
  return AllocateBuffer(n);
}

void BufferPool::Release(double* p) {
  size_t bytes = CapacityOf(p) * sizeof(double);
  // Keeping this buffer would take the thread past the retention limit, so it goes back to the
  // system instead of into the free list.
  if (retained_bytes_ + bytes > kMaxRetainedBytes) {
    FreeBuffer(p);
    return;
  }
  retained_bytes_ += bytes;
  free_.push_back(p);
}

BufferPool& BufferPool::ForThread() {
  // Each thread gets its own pool on first use, so Acquire and Release work without locks.
  thread_local BufferPool pool;
  return pool;
}

// ---------------------------------------------------------------------------
// Column kernels: plain loops over restrict pointers that the compiler turns
// into vector code. Protected division computes the quotient everywhere and
// then selects, which keeps the loop branch-free; the service never enables
// floating-point traps, so telling the compiler that a division cannot trap
// changes no result and lets it vectorise those selects.
// ---------------------------------------------------------------------------

#pragma GCC push_options
#pragma GCC optimize("no-trapping-math")

// Each kernel is also built for AVX2 and picked at load time on CPUs that
// have it: twice the lanes of the baseline x86-64 build.
// ThreadSanitizer builds skip the clones: the compiler instruments the load-time
// picker, which then runs before the sanitizer's runtime is set up and crashes.
// GCC says so with __SANITIZE_THREAD__, clang only through __has_feature.
#if defined(__SANITIZE_THREAD__)
#define KELVO_NO_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVO_NO_CLONES
#endif
#endif
#if defined(KELVO_NO_CLONES)
#define KELVO_KERNEL
#else
#define KELVO_KERNEL __attribute__((target_clones("avx2", "default")))
#endif

namespace {

// Fills n rows with v. It serves constant nodes and the two-constant case in EvalBinary.
KELVO_KERNEL void KFill(double* __restrict a, double v, size_t n) {
  for (size_t i = 0; i < n; ++i) a[i] = v;
}

KELVO_KERNEL void KAbs(double* __restrict a, size_t n) {
  for (size_t i = 0; i < n; ++i) a[i] = std::fabs(a[i]);
}
KELVO_KERNEL void KCos(double* __restrict a, size_t n) {
  for (size_t i = 0; i < n; ++i) a[i] = std::cos(a[i]);
}
KELVO_KERNEL void KSin(double* __restrict a, size_t n) {
  for (size_t i = 0; i < n; ++i) a[i] = std::sin(a[i]);
}
KELVO_KERNEL void KInv(double* __restrict a, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The quotient is computed for every row, infinite where a[i] is 0, and then replaced by 1 on
    // those rows. This keeps the loop free of branches, because the select decides the result and
    // the division cannot.
    double q = 1.0 / a[i];
    a[i] = a[i] == 0.0 ? 1.0 : q;
  }
}
KELVO_KERNEL void KNeg(double* __restrict a, size_t n) {
  for (size_t i = 0; i < n; ++i) a[i] = -a[i];
}
KELVO_KERNEL void KSquare(double* __restrict a, size_t n) {
  for (size_t i = 0; i < n; ++i) a[i] = a[i] * a[i];
}
KELVO_KERNEL void KCube(double* __restrict a, size_t n) {
  for (size_t i = 0; i < n; ++i) a[i] = a[i] * a[i] * a[i];
}
KELVO_KERNEL void KExp(double* __restrict a, size_t n) {
  for (size_t i = 0; i < n; ++i) a[i] = std::exp(a[i]);
}
// The logarithm of |a|, 0 where a is exactly 0 (as division protects its
// zero divisor): defined on every row the data can bring.
KELVO_KERNEL void KLog(double* __restrict a, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // log(0) yields -inf here, and the select below throws it away. Taking fabs makes negative
    // inputs valid, so log(-e) is 1.
    const double l = std::log(std::fabs(a[i]));
    a[i] = a[i] == 0.0 ? 0.0 : l;
  }
}
KELVO_KERNEL void KSqrt(double* __restrict a, size_t n) {
  // Takes the root of |a|, so sqrt(-4) is 2 and a negative input never gives NaN.
  for (size_t i = 0; i < n; ++i) a[i] = std::sqrt(std::fabs(a[i]));
}
// Binary kernels that read their operands where they are: a column (a Var's
// data or a buffer) or a constant, so leaves are never copied or filled. The
// result may be written over either operand column (each value depends only on
// the same row of the operands).
#define KELVO_BINARY(NAME, EXPR)                                                      \
  KELVO_KERNEL void NAME##CC(double* o, const double* a, const double* b, size_t n) { \
    for (size_t i = 0; i < n; ++i) {                                                  \
      const double x = a[i], y = b[i];                                                \
      o[i] = EXPR;                                                                    \
    }                                                                                 \
  }                                                                                   \
  KELVO_KERNEL void NAME##CK(double* o, const double* a, double y, size_t n) {        \
    for (size_t i = 0; i < n; ++i) {                                                  \
      const double x = a[i];                                                          \
      o[i] = EXPR;                                                                    \
    }                                                                                 \
  }                                                                                   \
  KELVO_KERNEL void NAME##KC(double* o, double x, const double* b, size_t n) {        \
    for (size_t i = 0; i < n; ++i) {                                                  \
      const double y = b[i];                                                          \
      o[i] = EXPR;                                                                    \
    }                                                                                 \
  }

// Each line makes three kernels: CC for two columns, CK for a column and a constant, KC for a
// constant and a column. They have no __restrict because the output may be one of the operand
// columns. Div gives 1 for a zero divisor. Max and Min keep x unless y compares strictly greater
// or smaller, so a NaN in y yields x.
KELVO_BINARY(BAdd, x + y)
KELVO_BINARY(BSub, x - y)
KELVO_BINARY(BMul, x* y)
KELVO_BINARY(BDiv, (y == 0.0 ? 1.0 : x / y))
KELVO_BINARY(BMax, (y > x ? y : x))
KELVO_BINARY(BMin, (y < x ? y : x))
#undef KELVO_BINARY

// lower[i] becomes upper[i] where cond[i] > 0 (0 and NaN keep lower).
KELVO_KERNEL void KIf(double* __restrict lower, const double* __restrict cond, const double* __restrict upper,
                      size_t n) {
  // Both values are read before the write, so lower can be overwritten row by row. Rows where cond
  // is 0, negative or NaN keep lower.
  for (size_t i = 0; i < n; ++i) {
    double u = upper[i], l = lower[i];
    lower[i] = cond[i] > 0.0 ? u : l;
  }
}

}  // namespace

#undef KELVO_KERNEL
#pragma GCC pop_options

namespace {

// The scalar forms, identical rules.
inline double SDiv(double a, double b) { return b == 0.0 ? 1.0 : a / b; }
// These follow the same rules as the column kernels, so EvalRow and Simplify agree with column
// evaluation: SInv(0) is 1, SLog(0) is 0 and SSqrt(-9) is 3.
inline double SInv(double a) { return a == 0.0 ? 1.0 : 1.0 / a; }
inline double SLog(double a) { return a == 0.0 ? 0.0 : std::log(std::fabs(a)); }
inline double SSqrt(double a) { return std::sqrt(std::fabs(a)); }

}  // namespace

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

size_t KindArity(OpKind kind) {
  // The arity depends only on the kind: leaves take 0 operands, the unary functions 1, the binary
  // functions 2 and If 3.
  switch (kind) {
    case OpKind::Const:
    case OpKind::Var: return 0;
    case OpKind::Abs:
    case OpKind::Cos:
    case OpKind::Inv:
    case OpKind::Neg:
    case OpKind::Sin:
    case OpKind::Square:
    case OpKind::Cube:
    case OpKind::Exp:
    case OpKind::Log:
    case OpKind::Sqrt: return 1;
    case OpKind::Add:
    case OpKind::Sub:
    case OpKind::Mul:
    case OpKind::Div:
    case OpKind::Max:
    case OpKind::Min: return 2;
    case OpKind::If: return 3;
  }
  // A value outside the listed kinds falls through the switch and counts as a leaf.
  return 0;
}

Operator::Operator(OpKind kind, double value, uint64_t index, Op a, Op b, Op c)
    : kind_(kind),
      arity_(static_cast<uint8_t>(KindArity(kind))),
      nodes_(1),
      value_(value),
      index_(index),
      ops_{std::move(a), std::move(b), std::move(c)} {
  // nodes_ counts this node and every node below it. A missing operand adds nothing, so a function
  // node still waiting for its operands counts 1.
  for (size_t i = 0; i < arity_; ++i)
    if (ops_[i]) nodes_ += ops_[i]->nodes_;
}

Op MakeConst(double value) {
  return std::make_shared<const Operator>(OpKind::Const, value, 0, nullptr, nullptr, nullptr);
}

Op MakeVar(uint64_t index) {
  return std::make_shared<const Operator>(OpKind::Var, 0.0, index, nullptr, nullptr, nullptr);
}

Op MakeFunc(OpKind kind, Op a, Op b, Op c) {
  size_t arity = KindArity(kind);
  // Operands beyond the kind's arity are dropped, so Child and the walks never meet a stray
  // operand, such as a second one on a Neg.
  if (arity < 3) c = nullptr;
  if (arity < 2) b = nullptr;
  if (arity < 1) a = nullptr;
  return std::make_shared<const Operator>(kind, 0.0, 0, std::move(a), std::move(b), std::move(c));
}

// Positions past the arity read as null instead of reaching into ops_.
Op Operator::Operand(size_t i) const { return i < Arity() ? ops_[i] : nullptr; }

Op Operator::SetOperand(size_t i, Op op) const {
  // A position out of range returns this same node. ParseOp relies on this to ignore extra
  // operands.
  if (i >= Arity()) return shared_from_this();
  Op next[3] = {ops_[0], ops_[1], ops_[2]};
  next[i] = std::move(op);
  // Nodes are immutable, so changing an operand makes a new node that shares the other operands
  // with this one.
  return std::make_shared<const Operator>(kind_, value_, index_, next[0], next[1], next[2]);
}

namespace {

const char* FuncName(OpKind kind) {
  switch (kind) {
    case OpKind::Abs: return "abs";
    case OpKind::Cos: return "cos";
    case OpKind::Inv: return "inv";
    case OpKind::Neg: return "neg";
    case OpKind::Sin: return "sin";
    case OpKind::Square: return "square";
    case OpKind::Add: return "add";
    case OpKind::Sub: return "sub";
    case OpKind::Mul: return "mul";
    case OpKind::Div: return "div";
    case OpKind::Max: return "max";
    case OpKind::Min: return "min";
    case OpKind::If: return "if";
    case OpKind::Cube: return "cube";
    case OpKind::Exp: return "exp";
    case OpKind::Log: return "log";
    case OpKind::Sqrt: return "sqrt";
    // Const and Var have no function name and get the empty string. Name deals with both before
    // this is reached.
    default: return "";
  }
}

}  // namespace

std::string Operator::Name() const {
  switch (kind_) {
    // A constant prints in the shortest plain form that platform::Shortest gives. SerializeOp
    // stores this same text, and ParseNumber later reads it back.
    case OpKind::Const: return platform::Shortest(value_, platform::FloatStyle::Plain);
    case OpKind::Var: return "x" + std::to_string(index_);
    default: return FuncName(kind_);
  }
}

// ---------------------------------------------------------------------------
// Evaluation
// ---------------------------------------------------------------------------

std::vector<double> Operator::Eval(const Columns& X) const {
  // The row count comes from the first column, so an empty X evaluates over zero rows.
  const size_t n = X.empty() ? 0 : X[0].size();
  BufferPool& pool = BufferPool::ForThread();
  PooledBuffer out(EvalPooled(X, n, pool), pool);
  // The result is copied out of the pooled buffer, which PooledBuffer holds together with the pool
  // it came from.
  return std::vector<double>(out.data(), out.data() + n);
}

namespace {

// One operand of a binary function as the kernels read it: a column (the
// data's own column for a Var, else a pooled buffer that `owned` holds) or,
// when `column` is null, the constant `value`.
struct ColumnOrValue {
  // A non-null column is read row by row, and a null column means the constant value is used.
  // owned is set only for a buffer this operand was evaluated into, and EvalBinary must either
  // reuse that buffer as its output or release it.
  const double* column = nullptr;
  double value = 0;
  double* owned = nullptr;
};

// Where evaluation reads a constant's value: the node itself, or a list of
// replacement values taken in pre-order (the order of GetConsts), so that the
// constant polish can try new values without building new trees.
struct OwnConsts {
  // Reads the node's stored value. EvalPooled uses this.
  double Of(const Operator& c) { return c.Value(); }
};
struct ListedConsts {
  const double* next;
  const double* end;
  // Hands out listed values in call order and falls back to the node's own value once the list
  // runs out. With two values for a tree of three constants, the third constant keeps its own
  // value.
  double Of(const Operator& c) { return next < end ? *next++ : c.Value(); }
};

template <typename Consts>
double* EvalNode(const Operator& op, const Columns& X, size_t n, BufferPool& pool, Consts& consts);

template <typename Consts>
ColumnOrValue OperandOf(const Operator& op, const Columns& X, size_t n, BufferPool& pool, Consts& consts) {
  // A constant becomes a plain value and is never filled into a column.
  if (op.Kind() == OpKind::Const) return {nullptr, consts.Of(op), nullptr};
  // A Var with a full-length column is read from X in place. A missing or shorter column goes
  // through EvalNode, which pads it with NaN.
  if (op.Kind() == OpKind::Var && op.Index() < X.size() && X[op.Index()].size() >= n)
    return {X[op.Index()].data(), 0, nullptr};
  double* b = EvalNode(op, X, n, pool, consts);
  // A subtree that was evaluated owns its buffer, and the caller must reuse or release it.
  return {b, 0, b};
}

using KernelCC = void (*)(double*, const double*, const double*, size_t);
using KernelCK = void (*)(double*, const double*, double, size_t);
using KernelKC = void (*)(double*, double, const double*, size_t);

struct BinaryKernels {
  KernelCC cc;
  KernelCK ck;
  KernelKC kc;
};

BinaryKernels KernelsOf(OpKind kind) {
  switch (kind) {
    case OpKind::Add: return {BAddCC, BAddCK, BAddKC};
    case OpKind::Sub: return {BSubCC, BSubCK, BSubKC};
    case OpKind::Mul: return {BMulCC, BMulCK, BMulKC};
    case OpKind::Div: return {BDivCC, BDivCK, BDivKC};
    case OpKind::Max: return {BMaxCC, BMaxCK, BMaxKC};
    // Any binary kind not listed lands on Min here. EvalNode calls this only for the six binary
    // kinds.
    default: return {BMinCC, BMinCK, BMinKC};
  }
}

// a op b over n rows into a buffer of the caller's: an operand's own buffer
// when it has one, else a new one.
double* EvalBinary(OpKind kind, const ColumnOrValue& a, const ColumnOrValue& b, size_t n, BufferPool& pool) {
  // The output goes into a's buffer when a owns one, otherwise into b's, so an operand's scratch
  // column is reused. A new buffer is needed only when both operands are leaves.
  double* out = a.owned ? a.owned : b.owned ? b.owned : pool.Acquire(n);
  // When both operands are owned, b's buffer goes back to the pool now but is still read by the
  // kernel below. This works only because nothing acquires from the pool in between.
  if (a.owned && b.owned) pool.Release(b.owned);
  const BinaryKernels k = KernelsOf(kind);
  if (a.column && b.column) {
    k.cc(out, a.column, b.column, n);
  } else if (a.column) {
    k.ck(out, a.column, b.value, n);
  } else if (b.column) {
    k.kc(out, a.value, b.column, n);
  } else {
    // Two constants (a tree not simplified): the same rule on one value.
    KFill(out, a.value, n);
    // The first constant is filled in and then CK is applied with out as the column. For example,
    // 6 div 0 fills 6 and then gives 1.
    k.ck(out, out, b.value, n);
  }
  return out;
}

template <typename Consts>
double* EvalNode(const Operator& op, const Columns& X, size_t n, BufferPool& pool, Consts& consts) {
  const OpKind kind = op.Kind();
  switch (kind) {
    case OpKind::Add:
    case OpKind::Sub:
    case OpKind::Mul:
    case OpKind::Div:
    case OpKind::Max:
    case OpKind::Min: {
      // The two operands are evaluated in separate statements, left before right. A ListedConsts
      // list is therefore consumed in the same pre-order that GetConsts produces, which two
      // function arguments would leave unspecified.
      const ColumnOrValue a = OperandOf(*op.Child(0), X, n, pool, consts);
      const ColumnOrValue b = OperandOf(*op.Child(1), X, n, pool, consts);
      return EvalBinary(kind, a, b, n, pool);
    }
    case OpKind::Const: {
      // A constant that reaches this point, as the root or as the operand of an If or a unary
      // function, is filled into a full column.
      double* r = pool.Acquire(n);
      KFill(r, consts.Of(op), n);
      return r;
    }
    case OpKind::Var: {
      double* r = pool.Acquire(n);
      const uint64_t col = op.Index();
      // A column the data set does not have reads as NaN, which the caller
      // rejects, rather than as memory outside the data.
      size_t have = col < X.size() ? std::min(n, X[col].size()) : 0;
      // Only the rows the column has are copied. The remaining rows, or every row when the index
      // is absent, are NaN.
      if (have) std::memcpy(r, X[col].data(), have * sizeof(double));
      std::fill(r + have, r + n, std::nan(""));
      return r;
    }
    case OpKind::If: {
      // Operands in pre-order, as the constants are listed.
      double* cond = EvalNode(*op.Child(0), X, n, pool, consts);
      double* lower = EvalNode(*op.Child(1), X, n, pool, consts);
      double* upper = EvalNode(*op.Child(2), X, n, pool, consts);
      // After the select, cond and upper are released and the lower buffer carries the result, so
      // each If keeps one of its three buffers.
      KIf(lower, cond, upper, n);
      pool.Release(cond);
      pool.Release(upper);
      return lower;
    }
    default: break;
  }
  // A unary kind evaluates its one operand and transforms that buffer in place, with no further
  // allocation.
  double* a = EvalNode(*op.Child(0), X, n, pool, consts);
  switch (kind) {
    case OpKind::Abs: KAbs(a, n); return a;
    case OpKind::Cos: KCos(a, n); return a;
    case OpKind::Inv: KInv(a, n); return a;
    case OpKind::Neg: KNeg(a, n); return a;
    case OpKind::Sin: KSin(a, n); return a;
    case OpKind::Square: KSquare(a, n); return a;
    case OpKind::Cube: KCube(a, n); return a;
    case OpKind::Exp: KExp(a, n); return a;
    case OpKind::Log: KLog(a, n); return a;
    case OpKind::Sqrt: KSqrt(a, n); return a;
    default: break;
  }
  // A kind not handled above returns its operand's column unchanged.
  return a;
}

}  // namespace

// The caller gets a buffer of at least n doubles and must hand it back to the same pool.
double* Operator::EvalPooled(const Columns& X, size_t n, BufferPool& pool) const {
  OwnConsts own;
  return EvalNode(*this, X, n, pool, own);
}

// consts replaces the tree's constants in pre-order, so candidate values can be scored without
// building new trees. A shorter list leaves the remaining constants as they are.
double* Operator::EvalPooledWith(std::span<const double> consts, const Columns& X, size_t n, BufferPool& pool) const {
  ListedConsts listed{consts.data(), consts.data() + consts.size()};
  return EvalNode(*this, X, n, pool, listed);
}

// Evaluates one row recursively with the scalar rules, which match the column kernels. A column
// index past the row's end reads as NaN, as it does in column evaluation.
double Operator::EvalRow(std::span<const double> row) const {
  switch (kind_) {
    case OpKind::Const: return value_;
    case OpKind::Var: {
      const uint64_t col = index_;
      return col < row.size() ? row[col] : std::nan("");
    }
    case OpKind::Abs: return std::fabs(ops_[0]->EvalRow(row));
    case OpKind::Cos: return std::cos(ops_[0]->EvalRow(row));
    case OpKind::Inv: return SInv(ops_[0]->EvalRow(row));
    case OpKind::Neg: return -ops_[0]->EvalRow(row);
    case OpKind::Sin: return std::sin(ops_[0]->EvalRow(row));
    case OpKind::Square: {
      double a = ops_[0]->EvalRow(row);
      return a * a;
    }
    case OpKind::Cube: {
      double a = ops_[0]->EvalRow(row);
      return a * a * a;
    }
    case OpKind::Exp: return std::exp(ops_[0]->EvalRow(row));
    case OpKind::Log: return SLog(ops_[0]->EvalRow(row));
    case OpKind::Sqrt: return SSqrt(ops_[0]->EvalRow(row));
    case OpKind::If: {
      double lower = ops_[1]->EvalRow(row);
      double upper = ops_[2]->EvalRow(row);
      double cond = ops_[0]->EvalRow(row);
      // This is the same choice KIf makes: a condition of 0 or NaN gives lower.
      return cond > 0.0 ? upper : lower;
    }
    default: break;
  }
  double a = ops_[0]->EvalRow(row);
  double b = ops_[1]->EvalRow(row);
  switch (kind_) {
    case OpKind::Add: return a + b;
    case OpKind::Sub: return a - b;
    case OpKind::Mul: return a * b;
    case OpKind::Div: return SDiv(a, b);
    case OpKind::Max: return b > a ? b : a;
    case OpKind::Min: return b < a ? b : a;
    default: return std::nan("");
  }
}

// ---------------------------------------------------------------------------
// Simplification
// ---------------------------------------------------------------------------

namespace {

bool IsConst(const Op& op) { return op->Kind() == OpKind::Const; }
// The comparison is exact, so a value such as 1e-300 does not count as 0.
bool IsConstValue(const Op& op, double k) { return op->Kind() == OpKind::Const && op->Value() == k; }
// Only two identical Var leaves count as equal. Equal subtrees of any other kind are not detected.
bool SameVar(const Op& l, const Op& r) {
  return l->Kind() == OpKind::Var && r->Kind() == OpKind::Var && l->Index() == r->Index();
}

// The node over the simplified operands; the node itself when nothing changed.
Op Rebuild(const Operator& node, const Op (&s)[3]) {
  size_t arity = node.Arity();
  bool same = true;
  // Equality here is pointer equality: an operand counts as unchanged only if Simplify returned
  // the very same node.
  for (size_t i = 0; i < arity; ++i) same = same && s[i] == node.Child(i);
  // Returning this node keeps unchanged subtrees shared instead of copied.
  if (same) return node.shared_from_this();
  return MakeFunc(node.Kind(), s[0], s[1], s[2]);
}

}  // namespace

Op Operator::Simplify() const {
  const size_t arity = Arity();
  // Leaves are already as simple as they can be and are returned as they are.
  if (arity == 0) return shared_from_this();
  Op s[3];
  // Operands are simplified first, so the rules below see simplified children and constants fold
  // bottom-up. For example, add(2, mul(3, 4)) becomes mul(3, 4) = 12 and then 14.
  for (size_t i = 0; i < arity; ++i) s[i] = ops_[i] ? ops_[i]->Simplify() : nullptr;
  for (size_t i = 0; i < arity; ++i)
    if (!s[i]) return Rebuild(*this, s);  // incomplete node: nothing to reason about
  const Op& l = s[0];
  const Op& r = s[1];
  switch (kind_) {
    case OpKind::Add:
      if (IsConstValue(l, 0)) return r;
      if (IsConst(l) && IsConst(r)) return MakeConst(l->Value() + r->Value());
      if (IsConstValue(r, 0)) return l;
      break;
    case OpKind::Sub:
      // x - x becomes 0 only when both operands are the same Var.
      if (SameVar(l, r)) return MakeConst(0);
      // 0 - r becomes Neg(r), which is simplified again so that 0 - (-x) reaches x.
      if (IsConstValue(l, 0)) return MakeFunc(OpKind::Neg, r)->Simplify();
      if (IsConst(l) && IsConst(r)) return MakeConst(l->Value() - r->Value());
      if (IsConstValue(r, 0)) return l;
      break;
    case OpKind::Mul:
      // Multiplying by -1, 0 or 1 on either side reduces to Neg, the constant 0 or the other
      // operand.
      if (IsConstValue(l, -1)) return MakeFunc(OpKind::Neg, r)->Simplify();
      if (IsConstValue(l, 0)) return MakeConst(0);
      if (IsConstValue(l, 1)) return r->Simplify();
      if (IsConst(l) && IsConst(r)) return MakeConst(l->Value() * r->Value());
      if (IsConstValue(r, -1)) return MakeFunc(OpKind::Neg, l)->Simplify();
      if (IsConstValue(r, 0)) return MakeConst(0);
      if (IsConstValue(r, 1)) return l->Simplify();
      break;
    case OpKind::Div:
      // Both x/x and x/0 become 1. This agrees with protected division, which also gives 1 for x/x
      // when x is 0.
      if (SameVar(l, r)) return MakeConst(1);
      if (IsConstValue(r, -1)) return MakeFunc(OpKind::Neg, l)->Simplify();
      if (IsConstValue(r, 0)) return MakeConst(1);
      if (IsConstValue(r, 1)) return l;
      // Zero divisors are handled above, so this fold never divides by 0.
      if (IsConst(l) && IsConst(r)) return MakeConst(l->Value() / r->Value());
      // -1/r becomes Inv(Neg(r)). For r=0 both give 1, because SInv treats -0 as 0.
      if (IsConstValue(l, -1)) return MakeFunc(OpKind::Inv, MakeFunc(OpKind::Neg, r))->Simplify();
      if (IsConstValue(l, 0)) return MakeConst(0);
      if (IsConstValue(l, 1)) return MakeFunc(OpKind::Inv, r)->Simplify();
      break;
    case OpKind::Neg:
      if (IsConst(l)) return MakeConst(-l->Value());
      // A double negation returns the inner operand itself.
      if (l->Kind() == OpKind::Neg) return l->Child(0);
      break;
    case OpKind::Inv:
      if (l->Kind() == OpKind::Inv) return l->Child(0);
      // The fold uses SInv, so inv(0) becomes 1, as it would at run time.
      if (IsConst(l)) return MakeConst(SInv(l->Value()));
      break;
    case OpKind::Abs:
      // |x| is already non-negative and |-x| equals |x|, so an inner Abs or Neg is dropped.
      if (l->Kind() == OpKind::Abs) return MakeFunc(OpKind::Abs, l->Child(0));
      if (IsConst(l)) return MakeConst(std::fabs(l->Value()));
      if (l->Kind() == OpKind::Neg) return MakeFunc(OpKind::Abs, l->Child(0));
      break;
    case OpKind::Square:
      if (IsConst(l)) return MakeConst(l->Value() * l->Value());
      // (-x) squared equals x squared, so the Neg is dropped and the result is simplified again.
      if (l->Kind() == OpKind::Neg) return MakeFunc(OpKind::Square, l->Child(0))->Simplify();
      break;
    case OpKind::Sin:
      if (IsConst(l)) return MakeConst(std::sin(l->Value()));
      break;
    case OpKind::Cube:
      if (IsConst(l)) return MakeConst(l->Value() * l->Value() * l->Value());
      break;
    case OpKind::Exp:
      if (IsConst(l)) return MakeConst(std::exp(l->Value()));
      break;
    case OpKind::Log:
      if (IsConst(l)) return MakeConst(SLog(l->Value()));
      // log(|exp(x)|) is x because exp is positive. Log already takes |x|, so an Abs or Neg
      // beneath it adds nothing.
      if (l->Kind() == OpKind::Exp) return l->Child(0);
      if (l->Kind() == OpKind::Abs || l->Kind() == OpKind::Neg) return MakeFunc(OpKind::Log, l->Child(0));
      break;
    case OpKind::Sqrt:
      if (IsConst(l)) return MakeConst(SSqrt(l->Value()));
      if (l->Kind() == OpKind::Abs || l->Kind() == OpKind::Neg) return MakeFunc(OpKind::Sqrt, l->Child(0));
      // The root of |x squared| is |x|.
      if (l->Kind() == OpKind::Square) return MakeFunc(OpKind::Abs, l->Child(0));
      break;
    case OpKind::Cos:
      if (IsConst(l)) return MakeConst(std::cos(l->Value()));
      break;
    case OpKind::Max:
      if (IsConst(l) && IsConst(r)) return l->Value() > r->Value() ? l : r;
      break;
    case OpKind::Min:
      if (IsConst(l) && IsConst(r)) return l->Value() > r->Value() ? r : l;
      break;
    case OpKind::If:
      // A constant condition of exactly 0 takes Upper here, unlike evaluation.
      if (IsConst(s[0])) return s[0]->Value() < 0 ? s[1] : s[2];
      break;
    default: break;
  }
  // When no rule applies, the node is kept and rebuilt only if one of its operands changed.
  return Rebuild(*this, s);
}

// ---------------------------------------------------------------------------
// Printed form
// ---------------------------------------------------------------------------

namespace {

// A missing operand prints as empty text instead of failing.
std::string Text(const Op& op) { return op ? op->String() : std::string(); }

// Operands of two or more operands are bracketed.
std::string Paren(const Op& op) {
  // Only operands with two or more operands of their own are bracketed. So mul(add(x0, 1), x1)
  // prints as (x0+1)*x1, while neg(x0) prints as -x0.
  if (op && op->Arity() >= 2) return "(" + op->String() + ")";
  return Text(op);
}

}  // namespace

std::string Operator::String() const {
  switch (kind_) {
    case OpKind::Const:
    case OpKind::Var: return Name();
    case OpKind::Abs: return "|" + Paren(ops_[0]) + "|";
    case OpKind::Cos: return "cos(" + Text(ops_[0]) + ")";
    case OpKind::Sin: return "sin(" + Text(ops_[0]) + ")";
    case OpKind::Inv: return "1/" + Paren(ops_[0]);
    case OpKind::Neg: return "-" + Paren(ops_[0]);
    case OpKind::Square: return Paren(ops_[0]) + "\xC2\xB2";
    case OpKind::Cube: return Paren(ops_[0]) + "\xC2\xB3";
    case OpKind::Exp: return "exp(" + Text(ops_[0]) + ")";
    // Log and Sqrt print the |...| that they apply, matching evaluation.
    case OpKind::Log: return "log(|" + Text(ops_[0]) + "|)";
    case OpKind::Sqrt: return "sqrt(|" + Text(ops_[0]) + "|)";
    case OpKind::Add: return Text(ops_[0]) + "+" + Text(ops_[1]);
    case OpKind::Sub: return Text(ops_[0]) + "-" + Text(ops_[1]);
    case OpKind::Mul: return Paren(ops_[0]) + "*" + Paren(ops_[1]);
    case OpKind::Div: return Paren(ops_[0]) + "/" + Paren(ops_[1]);
    case OpKind::Max: return "max(" + Text(ops_[0]) + ", " + Text(ops_[1]) + ")";
    case OpKind::Min: return "min(" + Text(ops_[0]) + ", " + Text(ops_[1]) + ")";
    // The printed rule matches Simplify: a negative condition gives the second operand, and
    // anything else gives the third.
    case OpKind::If: return "if(" + Paren(ops_[0]) + " < 0 then " + Paren(ops_[1]) + " else " + Paren(ops_[2]) + ")";
  }
  return "";
}

// ---------------------------------------------------------------------------
// Walks
// ---------------------------------------------------------------------------

size_t Height(const Op& op) {
  // A leaf has height 0 and each level above adds 1. Missing operands are skipped.
  size_t h = 0;
  for (size_t i = 0, a = op->Arity(); i < a; ++i)
    if (op->Child(i)) h = std::max(h, 1 + Height(op->Child(i)));
  return h;
}

namespace {

bool WalkFrom(const Op& node, size_t depth, size_t& pos, const Visitor& visit) {
  // Visits nodes in pre-order and numbers them 0, 1, 2 in visit order. A visitor that returns true
  // ends the whole walk, not just the current branch.
  if (visit(node, depth, pos++)) return true;
  for (size_t i = 0, a = node->Arity(); i < a; ++i)
    if (node->Child(i) && WalkFrom(node->Child(i), depth + 1, pos, visit)) return true;
  return false;
}

struct Replaced {
  Op op;
  bool stop;
};

Replaced ReplaceFrom(const Op& node, const std::function<bool(const Op&)>& test,
                     const std::function<Op(const Op&)>& replacer, bool stopAtFirst) {
  // A matching node is replaced whole and its subtree is not searched. A replacement that contains
  // the original node therefore cannot recurse.
  if (test(node)) return {replacer(node), stopAtFirst};
  Op cur = node;
  for (size_t i = 0, a = node->Arity(); i < a; ++i) {
    if (!node->Child(i)) continue;
    Replaced sub = ReplaceFrom(node->Child(i), test, replacer, stopAtFirst);
    // Only changed operands are swapped in, so untouched subtrees stay shared. A tree with no
    // match comes back as the same pointer.
    if (sub.op != node->Child(i)) cur = cur->SetOperand(i, sub.op);
    // With stopAtFirst set, the first replacement ends the search and keeps the path rebuilt so
    // far.
    if (sub.stop) return {cur, true};
  }
  return {cur, false};
}

Replaced SetConstsFrom(const Op& node, std::span<const double> values, size_t& next) {
  if (node->Kind() == OpKind::Const) {
    // The values are used up, so this constant and every later one keep their values.
    if (next >= values.size()) return {node, true};
    Op c = MakeConst(values[next++]);
    // The walk stops as soon as the last value is used, so the constants that follow keep their
    // values.
    return {c, next == values.size()};
  }
  Op cur = node;
  for (size_t i = 0, a = node->Arity(); i < a; ++i) {
    if (!node->Child(i)) continue;
    Replaced sub = SetConstsFrom(node->Child(i), values, next);
    if (sub.op != node->Child(i)) cur = cur->SetOperand(i, sub.op);
    if (sub.stop) return {cur, true};
  }
  // Reports exhaustion to the parent so that it stops scanning its remaining operands.
  return {cur, next == values.size()};
}

}  // namespace

void walk(const Op& root, const Visitor& visit) {
  size_t pos = 0;
  WalkFrom(root, 0, pos, visit);
}

// The visitor always returns false, so every node is tested.
size_t Count(const Op& root, const Predicate& pred) {
  size_t n = 0;
  walk(root, [&](const Op& node, size_t depth, size_t pos) {
    if (pred(node, depth, pos)) ++n;
    return false;
  });
  return n;
}

// Returns the node at a pre-order position, or null when pos is past the last node.
Op Select(const Op& root, size_t pos) {
  Op found;
  walk(root, [&](const Op& node, size_t, size_t p) {
    if (p != pos) return false;
    found = node;
    return true;
  });
  return found;
}

Sampled Sample(const Op& root, const WeightFunc& weight, platform::Rng& rng) {
  // Running sums and the nodes by position, in buffers kept per thread: this
  // runs for every mutation and crossover.
  thread_local std::vector<double> cum;
  thread_local std::vector<const Op*> nodes;
  cum.clear();
  nodes.clear();
  double total = 0;
  walk(root, [&](const Op& node, size_t depth, size_t) {
    // Weights are summed in pre-order, so a node's index in cum is its walk position. The weight
    // function may draw from rng.
    total += weight(node, depth, rng);
    cum.push_back(total);
    nodes.push_back(&node);
    return false;
  });
  // Roulette selection: the target is a random fraction of total, and the first node whose running
  // sum reaches it is picked. Weights 1, 2, 1 give sums 1, 3, 4, and a target of 2.5 picks
  // position 1.
  const double target = rng.Float64() * total;
  size_t pos = static_cast<size_t>(std::lower_bound(cum.begin(), cum.end(), target) - cum.begin());
  // walk always visits the root, so cum is never empty. This line handles a target at or above the
  // last sum by taking the last node instead of reading past the end.
  if (pos >= cum.size()) pos = cum.size() - 1;
  return {*nodes[pos], pos};
}

Op Replace(const Op& root, const std::function<bool(const Op&)>& test, const std::function<Op(const Op&)>& replacer,
           bool stopAtFirst) {
  return ReplaceFrom(root, test, replacer, stopAtFirst).op;
}

Op ReplaceAt(const Op& root, size_t pos, Op newOp) {
  // left counts down as test sees nodes. ReplaceFrom tests in pre-order and checks each node
  // before the match once, so the match is the node at walk position pos. In add(mul(x0, x1), x2),
  // pos 2 is x0. A pos past the end replaces nothing.
  size_t left = pos;
  return Replace(
      root,
      [&](const Op&) {
        if (left == 0) return true;
        --left;
        return false;
      },
      [&](const Op&) { return newOp; }, true);
}

std::vector<double> GetConsts(const Op& root) {
  std::vector<double> out;
  walk(root, [&](const Op& node, size_t, size_t) {
    // Constants are collected in pre-order, the order in which SetConsts and EvalPooledWith
    // consume them.
    if (node->Kind() == OpKind::Const) out.push_back(node->Value());
    return false;
  });
  return out;
}

Op OverScaledInputs(const Op& root, std::span<const double> shift, std::span<const double> scale) {
  // Only variables that have both a shift and a scale are rewritten, and all other variables are
  // left as they are.
  const size_t n = std::min(shift.size(), scale.size());
  return Replace(
      root, [n](const Op& node) { return node->Kind() == OpKind::Var && node->Index() < n; },
      [&](const Op& node) {
        const size_t j = node->Index();
        // x_j becomes shift_j + scale_j * x_j, with the original Var kept inside. ReplaceFrom does
        // not descend into the replacement, so that Var is not rewritten again. With shift 5 and
        // scale 2, x0 becomes 5+2*x0.
        return MakeFunc(OpKind::Add, MakeConst(shift[j]), MakeFunc(OpKind::Mul, MakeConst(scale[j]), node));
      },
      false);
}

Op SetConsts(const Op& root, std::span<const double> values) {
  // Constants take the values in pre-order until the values run out, and any extra values are
  // ignored.
  if (values.empty()) return root;
  size_t next = 0;
  return SetConstsFrom(root, values, next).op;
}

// ---------------------------------------------------------------------------
// Names and the serial form
// ---------------------------------------------------------------------------

platform::Result<Op> ParseFunc(const std::string& name) {
  // The names match FuncName. Const and Var have none, so only function nodes are built here, each
  // still without operands.
  static const std::pair<const char*, OpKind> kFuncs[] = {
      {"if", OpKind::If},   {"abs", OpKind::Abs}, {"add", OpKind::Add}, {"cos", OpKind::Cos},
      {"div", OpKind::Div}, {"inv", OpKind::Inv}, {"max", OpKind::Max}, {"min", OpKind::Min},
      {"mul", OpKind::Mul}, {"neg", OpKind::Neg}, {"sin", OpKind::Sin}, {"square", OpKind::Square},
      {"sub", OpKind::Sub},   {"cube", OpKind::Cube}, {"exp", OpKind::Exp}, {"log", OpKind::Log},
      {"sqrt", OpKind::Sqrt},
  };
  for (const auto& [text, kind] : kFuncs)
    if (name == text) return {MakeFunc(kind), {}};
  return {nullptr, platform::Error::Of("Unknown function name '" + name + "'")};
}

platform::Result<std::vector<Op>> ParseFuncs(const std::string& text, const std::string& sep) {
  std::vector<std::string> names;
  if (sep.empty()) {
    // With an empty separator, each character is taken as a name on its own.
    for (char c : text) names.emplace_back(1, c);
  } else {
    size_t start = 0;
    for (;;) {
      size_t at = text.find(sep, start);
      // The text is split at each separator, so "add,mul" gives add and mul. An empty text, or a
      // doubled or trailing separator, yields an empty name, which ParseFunc rejects.
      names.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      start = at + sep.size();
    }
  }
  std::vector<Op> out;
  for (const auto& name : names) {
    auto f = ParseFunc(name);
    // The first unknown name fails the whole list.
    if (f.err) return {{}, f.err};
    out.push_back(f.value);
  }
  return {out, {}};
}

SerialOp SerializeOp(const Op& root) {
  SerialOp s;
  switch (root->Kind()) {
    case OpKind::Var:
      s.Type = "var";
      // A Var stores its index as decimal digits, which ParseIndex reads back.
      s.Value = std::to_string(root->Index());
      break;
    case OpKind::Const:
      s.Type = "const";
      // A Const stores the text that Name prints for it.
      s.Value = root->Name();
      break;
    default:
      s.Type = "func";
      s.Value = root->Name();
      break;
  }
  for (size_t i = 0, a = root->Arity(); i < a; ++i)
    if (root->Child(i)) s.Operands.push_back(SerializeOp(root->Child(i)));
  return s;
}

namespace {

platform::Result<uint64_t> ParseIndex(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  // Only ASCII digits are accepted, so a sign, spaces or an empty text fail before strtoull runs.
  // strtoull would otherwise skip leading spaces and accept a minus sign.
  bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  unsigned long long v = digits ? std::strtoull(text.c_str(), &end, 10) : 0;
  if (!digits) return {0, platform::Error::Of("parsing \"" + text + "\": invalid syntax")};
  // errno was cleared above, so ERANGE here can only come from this call, for example a value past
  // the largest uint64_t.
  if (errno == ERANGE) return {0, platform::Error::Of("parsing \"" + text + "\": value out of range")};
  return {static_cast<uint64_t>(v), {}};
}

platform::Result<double> ParseNumber(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  // strtod skips leading spaces, so they are rejected here. The end check below rejects trailing
  // text, so "1.5x" fails.
  const bool blank = text.empty() || std::isspace(static_cast<unsigned char>(text[0]));
  double v = blank ? 0 : std::strtod(text.c_str(), &end);
  if (blank || end != text.c_str() + text.size())
    return {0, platform::Error::Of("parsing \"" + text + "\": invalid syntax")};
  // Only overflow to infinity is an error. An underflow that also sets ERANGE, such as 1e-400, is
  // accepted with the value strtod returns.
  if (errno == ERANGE && std::isinf(v)) return {v, platform::Error::Of("parsing \"" + text + "\": value out of range")};
  return {v, {}};
}

}  // namespace

platform::Result<Op> ParseOp(const SerialOp& s) {
  Op op;
  if (s.Type == "var") {
    auto idx = ParseIndex(s.Value);
    if (idx.err) return {nullptr, idx.err};
    op = MakeVar(idx.value);
  } else if (s.Type == "const") {
    auto v = ParseNumber(s.Value);
    if (v.err) return {nullptr, v.err};
    op = MakeConst(v.value);
  } else {
    auto f = ParseFunc(s.Value);
    if (f.err) return f;
    op = f.value;
  }
  for (size_t i = 0; i < s.Operands.size(); ++i) {
    auto sub = ParseOp(s.Operands[i]);
    if (sub.err) return sub;
    // Operands attach by position. Those past the node's arity are dropped by SetOperand, which
    // also drops any operands given to a var or const.
    op = op->SetOperand(i, sub.value);
  }
  // A stored tree with a function short of operands could not be evaluated.
  if (s.Operands.size() < op->Arity())
    return {nullptr, platform::Error::Of("Function '" + op->Name() + "' needs " + std::to_string(op->Arity()) +
                                         " operands, got " + std::to_string(s.Operands.size()))};
  return {op, {}};
}

nlohmann::ordered_json SerialOpToJson(const SerialOp& s) {
  // ordered_json keeps keys in insertion order, so the output reads type, value, operands.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = s.Type;
  j["value"] = s.Value;
  j["operands"] = nlohmann::ordered_json::array();
  for (const auto& o : s.Operands) j["operands"].push_back(SerialOpToJson(o));
  return j;
}

platform::Result<SerialOp> SerialOpFromJson(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return {{}, platform::Error::Of("serial operator: expected a JSON object")};
  SerialOp s;
  for (const char* key : {"type", "value"}) {
    auto it = j.find(key);
    // A missing or null type or value leaves that field as an empty string.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string())
      return {{}, platform::Error::Of(std::string("serial operator: \"") + key + "\" is not a string")};
    (std::string(key) == "type" ? s.Type : s.Value) = it->get<std::string>();
  }
  auto ops = j.find("operands");
  if (ops != j.end() && !ops->is_null()) {
    // Missing or null operands make a leaf, and any other value that is not a list is an error.
    if (!ops->is_array()) return {{}, platform::Error::Of("serial operator: \"operands\" is not a list")};
    for (const auto& o : *ops) {
      auto sub = SerialOpFromJson(o);
      // An error in any nested operand fails the whole object.
      if (sub.err) return sub;
      s.Operands.push_back(std::move(sub.value));
    }
  }
  return {s, {}};
}

}  // namespace zolt::engine::gp
