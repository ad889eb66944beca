// kestrova.h: what the three .C entry points truly share: the error boundary,
// the wording of the index checks, and the completion of the mixture
// proportions used by the enumerating models.
#ifndef KESTROVA_H
#define KESTROVA_H

#include <RcppArmadillo.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

// Defined in error.c, away from the Rcpp headers: echoes the message to the
// console when asked to and raises an R error with it. Never returns.
extern "C" void kestrova_raise(const char* message, int echo);
// Defined in stack.c: raises R's error when fewer than `bytes` of C stack
// are left. Called before any C++ object of the call exists.
extern "C" void kestrova_reserve_stack(size_t bytes);
// Defined in interrupt.c. Main thread only: whether the user has asked to
// interrupt (the request is consumed), and the interrupt handed back to R
// once every C++ frame has unwound. The second never returns.
extern "C" int kestrova_interrupt_pending(void);
extern "C" void kestrova_raise_interrupt(void);

namespace kestrova {

// The texts of the vector library's index checks. The models check indices
// themselves (outside the combination loop where possible) but keep the
// vector library's wording, which callers match.
namespace msg {
constexpr const char* colIndex = "Mat::col(): index out of bounds";
constexpr const char* colRange = "Mat::cols(): indices out of bounds or incorrectly used";
constexpr const char* rowIndex = "Mat::row(): index out of bounds";
constexpr const char* elemIndex = "Mat::elem(): index out of bounds";
constexpr const char* subvecRange = "Col::subvec(): indices out of bounds or incorrectly used";
constexpr const char* outOfMemory = "arma::memory::acquire(): out of memory";
constexpr const char* initSize =
    "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD";
}  // namespace msg

[[noreturn]] inline void boundsError(const char* what) { throw std::out_of_range(what); }

// An error of the numeric library (Boost.Math). It reaches the R caller like
// any other, but without the console echo that the vector library's checks get.
class NumericLibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error of the host's resources (the C stack) rather than of the vector
// or numeric library; it reaches the caller without console echo.
class HostLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

// The enumerating recursions poll at every node of their tree. A node
// covers at most one genotype table's worth of combinations, so a clock read
// every 64 nodes keeps the time between two looks at the interrupt flag well
// under the period, at the cost of a counter increment per node.
constexpr double kInterruptPeriod = 0.2;
constexpr unsigned kInterruptStride = 64;

// Thrown on the main thread when the user has interrupted a long evaluation;
// the entry point unwinds like an error and then raises R's interrupt.
class InterruptedError : public std::runtime_error {
 public:
  InterruptedError() : std::runtime_error("interrupted by the user") {}
};

// Polls for a user interrupt from the main thread at most every `period`
// of work: call poll() often (it reads the clock only every `stride` calls)
// and it throws InterruptedError once the user has interrupted.
class InterruptPoll {
 public:
  explicit InterruptPoll(double periodSeconds = 0.2, unsigned stride = 1024)
      : period_(periodSeconds), stride_(stride), last_(Clock::now()) {}
  void poll() {
    if (++calls_ < stride_) return;
    calls_ = 0;
    const auto now = Clock::now();
    if (std::chrono::duration<double>(now - last_).count() < period_) return;
    last_ = now;
    if (kestrova_interrupt_pending()) throw InterruptedError();
  }
  // Unconditional check, for loops whose iterations are already long.
  void check() {
    last_ = Clock::now();
    if (kestrova_interrupt_pending()) throw InterruptedError();
  }

 private:
  using Clock = std::chrono::steady_clock;
  double period_;
  unsigned stride_;
  unsigned calls_ = 0;
  Clock::time_point last_;
};

// What an entry point hands to R after its C++ work has ended with an
// exception. Plain data: it may outlive the frames that R's error unwinds.
struct ErrorReport {
  char message[2048];
  int echo;
  int interrupted = 0;
};

inline void setReport(ErrorReport& report, const char* what, int echo) noexcept {
  std::strncpy(report.message, what, sizeof report.message - 1);
  report.message[sizeof report.message - 1] = '\0';
  report.echo = echo;
}

// Runs the body of an entry point so that no exception leaves it. Returns
// true on success; otherwise fills the report. Every C++ object of the body
// has been destroyed when this returns, so the caller may then raise the R
// error (a long jump) from a frame that holds only the plain report.
template <class Body>
bool runGuarded(Body&& body, ErrorReport& report) noexcept {
  try {
    body();
    return true;
  } catch (const InterruptedError& e) {
    setReport(report, e.what(), 0);
    report.interrupted = 1;
  } catch (const NumericLibraryError& e) {
    setReport(report, e.what(), 0);
  } catch (const HostLimitError& e) {
    setReport(report, e.what(), 0);
  } catch (const std::bad_alloc&) {
    // Whoever failed to allocate (the vector library or a standard
    // container), the caller sees the vector library's out-of-memory text.
    setReport(report, msg::outOfMemory, 1);
  } catch (const std::exception& e) {
    setReport(report, e.what(), 1);
  } catch (...) {
    setReport(report, "unknown C++ exception", 1);
  }
  return false;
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

// Hands a failed entry point's report to R: an interrupt as R's interrupt,
// anything else as an R error. Call with no C++ object alive.
inline void raiseReport(const ErrorReport& report) {
  if (report.interrupted) kestrova_raise_interrupt();
  kestrova_raise(report.message, report.echo);
}

}  // namespace kestrova

#endif  // KESTROVA_H
