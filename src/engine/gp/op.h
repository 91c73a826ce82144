#pragma once
// Expression trees evolved by the genetic-programming engine.
//
// A tree is a graph of immutable `Operator` nodes shared through `Op`
// (shared_ptr<const Operator>): changing an operand builds a new node, so
// subtrees are shared freely between programs and threads.
//
// Evaluation is column-wise: a data set is a list of columns of equal length
// and a tree yields one value per row. A leaf fills a fresh buffer, a function
// writes its result into the buffer of its first evaluated operand and gives
// the other operands' buffers back. Buffers come from a per-thread pool so
// that the hot path (every individual of every generation over every training
// row) never touches the allocator once the pool is warm.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace zolt::platform {
class Rng;
}  // namespace zolt::platform

namespace zolt::engine::gp {

// Column-wise data set: X[j][i] is variable j on row i.
using Columns = std::vector<std::vector<double>>;

enum class OpKind : uint8_t {
  Const,
  Var,
  Abs,
  Cos,
  Inv,
  Neg,
  Sin,
  Square,
  Add,
  Sub,
  Mul,
  Div,
  Max,
  Min,
  If,
  // Appended after If so that no existing kind changes its value.
  Cube,
  Exp,
  Log,
  Sqrt,
};

class Operator;
using Op = std::shared_ptr<const Operator>;

// Reusable evaluation buffers of one thread. A buffer remembers its capacity,
// so buffers of different row counts can live in the same pool.
class BufferPool {
 public:
  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  // A buffer of at least n doubles (64-byte aligned); contents undefined.
  double* Acquire(size_t n);
  // Gives a buffer from Acquire back to this pool.
  void Release(double* p);
  // The calling thread's pool.
  static BufferPool& ForThread();

 private:
  std::vector<double*> free_;
  size_t retained_bytes_ = 0;
};

// Owns one pooled buffer for a scope.
class PooledBuffer {
 public:
  PooledBuffer(double* p, BufferPool& pool) : p_(p), pool_(&pool) {}
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() {
    if (p_) pool_->Release(p_);
  }
  double* data() const { return p_; }

 private:
  double* p_;
  BufferPool* pool_;
};

// One node. The kind decides which fields matter: `Value` for Const, `Index`
// for Var, operands 0..Arity()-1 for functions (Left/Right for binary ones;
// Condition/Lower/Upper for If).
class Operator : public std::enable_shared_from_this<Operator> {
 public:
  // Use the Make* factories; the constructor is public only for make_shared.
  Operator(OpKind kind, double value, uint64_t index, Op a, Op b, Op c);

  OpKind Kind() const { return kind_; }
  size_t Arity() const { return arity_; }
  // Nodes in this subtree (kept with the node: trees never change).
  size_t Nodes() const { return nodes_; }
  // One value per row; the row count is the length of column 0.
  std::vector<double> Eval(const Columns& X) const;
  // Function name, "x<index>" for a Var, the plain decimal for a Const.
  std::string Name() const;
  // Operand i, or null when i is not below the arity.
  Op Operand(size_t i) const;
  // A new node of the same kind with operand i replaced; i not below the
  // arity (and every leaf) returns this node.
  Op SetOperand(size_t i, Op op) const;
  Op Simplify() const;
  std::string String() const;

  double Value() const { return value_; }
  uint64_t Index() const { return index_; }
  // Operand i by reference for walks; i must be below the arity.
  const Op& Child(size_t i) const { return ops_[i]; }

  // Pooled evaluation over n rows: returns a buffer from `pool` that the
  // caller must release to the same pool.
  double* EvalPooled(const Columns& X, size_t n, BufferPool& pool) const;
  // The same with the tree's constants read from `consts` in pre-order (the
  // order of GetConsts; missing ones keep their own value): the result of
  // SetConsts(tree, consts) without building it.
  double* EvalPooledWith(std::span<const double> consts, const Columns& X, size_t n, BufferPool& pool) const;
  // Evaluates one row given as its variable values (same rules as Eval).
  double EvalRow(std::span<const double> row) const;

 private:
  OpKind kind_;
  uint8_t arity_;
  uint32_t nodes_;
  double value_;
  uint64_t index_;
  Op ops_[3];
};

Op MakeConst(double value);
Op MakeVar(uint64_t index);
// A function node; operands beyond the kind's arity are ignored, missing ones
// stay empty (as after ParseFunc).
Op MakeFunc(OpKind kind, Op a = nullptr, Op b = nullptr, Op c = nullptr);
// Arity of a kind.
size_t KindArity(OpKind kind);
// Number of nodes (constant time).
inline size_t NodeCount(const Op& op) { return op->Nodes(); }
// Height: levels below the root (a leaf has height 0).
size_t Height(const Op& op);

// ---- Pre-order walks. The root has depth 0 and position 0. ----

// Returns true to stop the whole walk.
using Visitor = std::function<bool(const Op& node, size_t depth, size_t pos)>;
using Predicate = std::function<bool(const Op& node, size_t depth, size_t pos)>;
using WeightFunc = std::function<double(const Op& node, size_t depth, platform::Rng& rng)>;

void walk(const Op& root, const Visitor& visit);
size_t Count(const Op& root, const Predicate& pred);
// The node at a position, null when there is none.
Op Select(const Op& root, size_t pos);

struct Sampled {
  Op op;
  size_t pos = 0;
};
// One node drawn with probability proportional to its weight.
Sampled Sample(const Op& root, const WeightFunc& weight, platform::Rng& rng);

// Replaces every node passing `test` by `replacer(node)` without visiting the
// replaced node's subtree; with stopAtFirst only the first one.
Op Replace(const Op& root, const std::function<bool(const Op&)>& test, const std::function<Op(const Op&)>& replacer,
           bool stopAtFirst);
Op ReplaceAt(const Op& root, size_t pos, Op newOp);

std::vector<double> GetConsts(const Op& root);
// The tree with every Var j below the lists' length replaced by
// shift[j] + scale[j] * Var j: a program over raw values becomes one over the
// values scaled as (raw - shift) / scale, with the same results.
Op OverScaledInputs(const Op& root, std::span<const double> shift, std::span<const double> scale);
Op SetConsts(const Op& root, std::span<const double> values);

// ---- Function names ----

// A function node with empty operands, or "Unknown function name '<name>'".
platform::Result<Op> ParseFunc(const std::string& name);
platform::Result<std::vector<Op>> ParseFuncs(const std::string& text, const std::string& sep);

// ---- Serial form ----

struct SerialOp {
  std::string Type;  // "var", "const" or "func"
  std::string Value;
  std::vector<SerialOp> Operands;
};

SerialOp SerializeOp(const Op& root);
platform::Result<Op> ParseOp(const SerialOp& s);
// JSON object {"type":..,"value":..,"operands":[..]}.
nlohmann::ordered_json SerialOpToJson(const SerialOp& s);
platform::Result<SerialOp> SerialOpFromJson(const nlohmann::ordered_json& j);

}  // namespace zolt::engine::gp
