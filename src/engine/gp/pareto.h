#pragma once
// The non-dominated set of a search's formulas by size and error: a formula
// stays while no other is at once at most as large and at most as wrong. A
// caller who wants the law behind the data reads it from the simple end; the
// most accurate formula is the other end.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

namespace zolt::engine::gp {

template <typename T>
struct FrontMember {
  T item;
  size_t complexity = 0;
  double error = 0;
};

// Members in order of rising complexity, their errors strictly falling (by
// more than the tie margin).
template <typename T>
class ParetoFront {
 public:
  // `tie`: a relative margin within which two errors count as equal, so that
  // a larger formula that is only better by rounding (the same law written
  // another way) does not join the front. 0: exact comparison.
  explicit ParetoFront(double tie = 0) : keep_(1 + tie) {}

  // Adds the item unless a member is at most as complex and at most as wrong
  // (the first of equals stays), and drops the members it dominates. A NaN or
  // infinite error is never added. Returns whether the item was added.
  bool Offer(T item, size_t complexity, double error) {
    if (!std::isfinite(error)) return false;
    // The first member at least as complex as the newcomer.
    auto at = std::lower_bound(members_.begin(), members_.end(), complexity,
                               [](const FrontMember<T>& m, size_t c) { return m.complexity < c; });
    // Errors fall along the front: the simpler neighbour is the most accurate
    // member no more complex than the newcomer.
    const double level = error * keep_;
    if (at != members_.end() && at->complexity == complexity && at->error <= level) return false;
    if (at != members_.begin() && std::prev(at)->error <= level) return false;
    auto end = at;
    while (end != members_.end() && end->error * keep_ >= error) ++end;
    at = members_.erase(at, end);
    members_.insert(at, FrontMember<T>{std::move(item), complexity, error});
    return true;
  }

  std::span<const FrontMember<T>> Members() const { return members_; }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }

 private:
  double keep_ = 1;
  std::vector<FrontMember<T>> members_;
};

// Which member of a front a search keeps, given the members' errors in front
// order (simplest first): the first whose error is at most (1 + tolerance)
// times the lowest (plus `floor`, so that errors at the level of rounding
// count as equal). A tolerance and a floor of 0 keep the most accurate member.
// `errors` must not be empty.
inline size_t SimplestWithin(std::span<const double> errors, double tolerance, double floor) {
  const double limit = *std::min_element(errors.begin(), errors.end()) * (1 + tolerance) + floor;
  for (size_t i = 0; i < errors.size(); ++i)
    if (errors[i] <= limit) return i;
  return errors.size() - 1;
}

}  // namespace zolt::engine::gp
