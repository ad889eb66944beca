// kestrova.h: what the three .C entry points truly share: the error boundary
// (boundary.h), the C stack budget of their recursions, and the completion
// of the mixture proportions used by the enumerating models.
#ifndef KESTROVA_H
#define KESTROVA_H

#include <RcppArmadillo.h>

#include "boundary.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

namespace kestrova {

// The recursions over the contributors are one level deep per contributor:
// with very many contributors they would run off the end of the C stack and
// crash the session. They keep within a budget of stack, measured from their
// first level, and an entry point about to recurse deeper than a few dozen
// levels first asks R, through its API, that the budget is free.
constexpr std::size_t kRecursionStackBudget = std::size_t{1} << 20;
constexpr int kShallowRecursion = 64;  // levels that fit R's own reserve

inline void reserveRecursionStack(int nContr) {
  if (nContr > kShallowRecursion) kestrova_reserve_stack(kRecursionStackBudget);
}

// Called at every level; level 0 records where the recursion starts.
__attribute__((always_inline)) inline void checkStack(std::uintptr_t& anchor, int level) {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (level == 0) {
    anchor = here;
    return;
  }
  const std::uintptr_t used = here < anchor ? anchor - here : here - anchor;
  if (used > kRecursionStackBudget)
    throw HostLimitError("C stack usage is too close to the limit");
}

// The sum of term(0) .. term(n-1) as two running sums over the even and the
// odd indices, added at the end: the summation order of the vector library's
// sums and dot products at these small sizes, which the enumerating models'
// numbers keep.
template <class Term>
inline double pairedSumOf(int n, Term term) {
  double even = 0.0, odd = 0.0;
  int i = 0;
  for (; i + 1 < n; i += 2) {
    even += term(i);
    odd += term(i + 1);
  }
  if (i < n) even += term(i);
  return even + odd;
}
inline double pairedSum(const double* x, int n) {
  return pairedSumOf(n, [x](int i) { return x[i]; });
}

// The proportion of the last contributor is 1 minus the sum of the others.
// The sum is formed as two running sums, over the even and the odd indices,
// added at the end; nothing is checked about the values themselves.
inline void completeMixture(const double* param, int nContr, arma::Col<double>& mx) {
  if (nContr < 1) boundsError(msg::subvecRange);
  mx.set_size(static_cast<arma::uword>(nContr));
  if (nContr == 1) {
    mx[0] = 1.0;
    return;
  }
  const int nFree = nContr - 1;
  for (int j = 0; j < nFree; ++j) mx[j] = param[j];
  mx[nFree] = 1.0 - pairedSum(param, nFree);
}

// Raises (by > 0) or lowers one of the caller's coancestry counts (or, for
// steppedCount, gives the value a count would have after the step). The counts
// are the caller's integers and may hold any value; at the ends of the int
// range the step wraps around instead of overflowing, so that the step back
// restores the value exactly.
inline int steppedCount(int count, int by) noexcept {
  return static_cast<int>(static_cast<unsigned int>(count) + static_cast<unsigned int>(by));
}
inline void stepCount(int& count, int by) noexcept { count = steppedCount(count, by); }

// Keeps one marker's coancestry counts (the caller's alleleCount slice and
// its nAlleleCount) as they were on entry and puts them back when it goes
// out of scope, so that an error in the middle of the enumeration leaves the
// caller's vectors as they were passed in. On a normal return the
// enumeration has already undone every increment and the restore is a no-op.
class CoancestryCountGuard {
 public:
  CoancestryCountGuard(int* alleleCount, int nAllele, int* nAlleleCount)
      : counts_(alleleCount),
        saved_(alleleCount, alleleCount + (nAllele > 0 ? nAllele : 0)),
        total_(nAlleleCount),
        savedTotal_(*nAlleleCount) {}
  CoancestryCountGuard(const CoancestryCountGuard&) = delete;
  CoancestryCountGuard& operator=(const CoancestryCountGuard&) = delete;
  ~CoancestryCountGuard() {
    std::copy(saved_.begin(), saved_.end(), counts_);
    *total_ = savedTotal_;
  }

 private:
  int* counts_;
  std::vector<int> saved_;
  int* total_;
  int savedTotal_;
};

}  // namespace kestrova

#endif  // KESTROVA_H
