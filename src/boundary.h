// boundary.h: what every native entry point needs at its boundary with R,
// without R's or the vector library's headers: the functions of error.c,
// stack.c and interrupt.c, the errors that reach R, the interrupt poll, and
// the guarded run of an entry point's C++ work.
#ifndef KESTROVA_BOUNDARY_H
#define KESTROVA_BOUNDARY_H

#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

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

// The one interrupt poll of the native code: asks R, from the main thread,
// whether the user has interrupted, at most every `period` seconds, and
// reads the clock only every `stride` calls. interrupted() says so (the
// request is consumed: it is true once); poll() throws InterruptedError.
class InterruptPoll {
 public:
  explicit InterruptPoll(double periodSeconds = kInterruptPeriod, unsigned stride = 1)
      : period_(periodSeconds), stride_(stride), last_(Clock::now()) {}
  bool interrupted() {
    if (++calls_ < stride_) return false;
    calls_ = 0;
    const auto now = Clock::now();
    if (std::chrono::duration<double>(now - last_).count() < period_) return false;
    last_ = now;
    return kestrova_interrupt_pending() != 0;
  }
  // interrupted(), throwing: written out, so that the enumerating
  // recursions, which poll at every node, compile as they always have.
  void poll() {
    if (++calls_ < stride_) return;
    calls_ = 0;
    const auto now = Clock::now();
    if (std::chrono::duration<double>(now - last_).count() < period_) return;
    last_ = now;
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

// Hands a failed entry point's report to R: an interrupt as R's interrupt,
// anything else as an R error. Call with no C++ object alive.
inline void raiseReport(const ErrorReport& report) {
  if (report.interrupted) kestrova_raise_interrupt();
  kestrova_raise(report.message, report.echo);
}

}  // namespace kestrova

#endif  // KESTROVA_BOUNDARY_H
