// allelewise.cpp: exact likelihoods of the stutter model (normal and gamma
// laws) and of the drop-out model without heights, summed allele by allele
// instead of genotype combination by combination.
//
// A marker's likelihood is a sum over the unknown contributors' genotypes of
// a product over allele positions: each position's term depends only on the
// doses at the position and at its stutter parent, and the genotype
// probabilities (Hardy-Weinberg or the sampling formula) factor over alleles
// too. The positions are walked in stutter-chain order (a parent directly
// before its stutter product), and the sum is carried as a dynamic
// programme whose state holds, per unknown contributor, the number of allele
// copies placed so far (0..2) and the dose at the previous position (at most
// the copies placed): 6 states per contributor, 6^k in all, twice over for
// "a drop-in peak has occurred" when drop-in has a probability. Each
// position moves every state to the states reachable by adding a dose of
// 0..(2 - placed) per contributor: 10^k (state, dose) pairs.
//
// The update is written as a gather over the new states, so that every new
// value is summed by one thread in a fixed order: results do not depend on
// the number of threads. Each position's terms are shifted by their maximum
// and the state vector is rescaled by a power of two after every position,
// with both carried on the log scale: a marker whose likelihood is below the
// smallest double still gets its finite log.

#include "kestrova.h"
#include "model_terms.h"
#include "team.h"

#include <Rinternals.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kMaxUnknown = 8;
constexpr double kWorkPerThread = 2e5;  // state updates per thread at the least
// The smallest chunk of a position's new states that a member of a team
// takes at a time (a few microseconds of work).
constexpr std::size_t kStateChunk = 64;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// A bad argument: reaches R as an error without the console echo.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum Model { kDrop = 0, kNormal = 1, kGamma = 2 };

// log Gamma(x) in long double. std::lgamma also stores the sign in the
// global signgam: threads calling it together fight over that one cache
// line (a call then takes microseconds instead of a tenth of one). The
// reentrant form gives the same value and keeps the sign local.
inline long double logGamma(long double x) {
#if defined(__GLIBC__)
  int sign;
  return lgammal_r(x, &sign);
#else
  return std::lgamma(x);
#endif
}

// ---------------------------------------------------------------------------
// Index tables that depend only on the number of unknown contributors k.
//
// State digit of a contributor (placed p, dose at the previous position d):
//   (0,0)=0 (1,0)=1 (1,1)=2 (2,0)=3 (2,1)=4 (2,2)=5, i.e. tri[p] + d.
// Pair digit (dose here d, dose at the parent q), d + q <= 2:
//   (0,0)=0 (0,1)=1 (0,2)=2 (1,0)=3 (1,1)=4 (2,0)=5, i.e. base[d] + q.
// A new state (p', d') is reached from the old states (p' - d', q) for
// q = 0..p' - d', through the pair (d', q); in both numberings q adds
// q 6^c, so the old state and the pair index move by the same offset.
constexpr int kTri[3] = {0, 1, 3};
constexpr int kPairBase[3] = {0, 3, 5};
constexpr int kStateP[6] = {0, 1, 1, 2, 2, 2};
constexpr int kStateD[6] = {0, 0, 1, 0, 1, 2};
constexpr int kPairD[6] = {0, 0, 0, 1, 1, 2};
constexpr int kPairQ[6] = {0, 1, 2, 0, 1, 0};

struct Layout {
  int k = 0;
  std::size_t nState = 1, nCode = 1;     // 6^k, 3^k
  std::vector<int> oldBase, pairBase, pattern, dose, nHet;  // per new state
  std::vector<int> patStart, patOffset;  // offsets of the old states per pattern
  std::vector<int> selfCode, parentCode;  // per pair: base-3 codes of d and q
  std::vector<int> selfPair;             // per base-3 code of d: the pair (d, 0)
  std::vector<int> codeDose;             // per base-3 code: total dose
  std::vector<int> finalState;           // states with every copy placed

  explicit Layout(int nUnknown) : k(nUnknown) {
    for (int c = 0; c < k; ++c) {
      nState *= 6;
      nCode *= 3;
    }
    oldBase.resize(nState);
    pairBase.resize(nState);
    pattern.resize(nState);
    dose.resize(nState);
    nHet.resize(nState);
    for (std::size_t s = 0; s < nState; ++s) {
      std::size_t rest = s;
      int ob = 0, pb = 0, pat = 0, D = 0, het = 0, p6 = 1, p3 = 1;
      bool final = true;
      for (int c = 0; c < k; ++c) {
        const int digit = static_cast<int>(rest % 6);
        rest /= 6;
        const int p = kStateP[digit], d = kStateD[digit], before = p - d;
        ob += kTri[before] * p6;
        pb += kPairBase[d] * p6;
        pat += before * p3;
        D += d;
        het += (before == 1 && d == 1) ? 1 : 0;
        final = final && p == 2;
        p6 *= 6;
        p3 *= 3;
      }
      oldBase[s] = ob;
      pairBase[s] = pb;
      pattern[s] = pat;
      dose[s] = D;
      nHet[s] = het;
      if (final) finalState.push_back(static_cast<int>(s));
    }
    patStart.assign(nCode + 1, 0);
    for (std::size_t pat = 0; pat < nCode; ++pat) {
      patStart[pat] = static_cast<int>(patOffset.size());
      int ext[kMaxUnknown] = {0};
      std::size_t rest = pat;
      for (int c = 0; c < k; ++c) {
        ext[c] = static_cast<int>(rest % 3);
        rest /= 3;
      }
      int q[kMaxUnknown] = {0};
      for (;;) {  // every q with q[c] <= ext[c]
        int off = 0, p6 = 1;
        for (int c = 0; c < k; ++c) {
          off += q[c] * p6;
          p6 *= 6;
        }
        patOffset.push_back(off);
        int c = 0;
        while (c < k && q[c] == ext[c]) q[c++] = 0;
        if (c == k) break;
        ++q[c];
      }
    }
    patStart[nCode] = static_cast<int>(patOffset.size());
    selfCode.resize(nState);
    parentCode.resize(nState);
    for (std::size_t t = 0; t < nState; ++t) {
      std::size_t rest = t;
      int sc = 0, qc = 0, p3 = 1;
      for (int c = 0; c < k; ++c) {
        const int digit = static_cast<int>(rest % 6);
        rest /= 6;
        sc += kPairD[digit] * p3;
        qc += kPairQ[digit] * p3;
        p3 *= 3;
      }
      selfCode[t] = sc;
      parentCode[t] = qc;
    }
    selfPair.resize(nCode);
    codeDose.resize(nCode);
    for (std::size_t code = 0; code < nCode; ++code) {
      std::size_t rest = code;
      int t = 0, D = 0, p6 = 1;
      for (int c = 0; c < k; ++c) {
        const int d = static_cast<int>(rest % 3);
        rest /= 3;
        t += kPairBase[d] * p6;
        D += d;
        p6 *= 6;
      }
      selfPair[code] = t;
      codeDose[code] = D;
    }
  }
};

// ---------------------------------------------------------------------------
// The inputs, read from R on the main thread before any work.

struct MarkerData {
  int nAllele = 0;
  const double* height = nullptr;
  const int* obsMult = nullptr;
  const double* freq = nullptr;
  const int* count = nullptr;
  int nCount = 0;
  const int* carriable = nullptr;
  const int* stutterTo = nullptr;
  const int* knownAllele = nullptr;  // 2 per known contributor
  double mu = 1.0;
};

struct Inputs {
  int model = kGamma, nContr = 1, nThreads = 1;
  std::vector<int> known;    // contributor indices, ascending
  std::vector<int> unknown;  // the others, ascending
  double dropinProb = 0.0, dropinRate = 0.0, threshold = 0.0, fst = 0.0;
  std::vector<double> mx, dropout;
  double scale = 1.0, stutter = 0.0;
  std::vector<MarkerData> markers;
};

std::string fieldName(const std::string& where, const char* name) {
  return where + "$" + name;
}

SEXP getField(SEXP list, const char* name, const std::string& where) {
  if (TYPEOF(list) != VECSXP) throw InputError("`" + where + "` must be a list");
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) == STRSXP) {
    const R_xlen_t n = XLENGTH(list);
    for (R_xlen_t i = 0; i < n && i < XLENGTH(names); ++i)
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  throw InputError("`" + fieldName(where, name) + "` is missing");
}

const double* doubleField(SEXP list, const char* name, const std::string& where, R_xlen_t len) {
  SEXP x = getField(list, name, where);
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != len)
    throw InputError("`" + fieldName(where, name) + "` must be a double vector of length " +
                     std::to_string(len) + ", not " + Rf_type2char(TYPEOF(x)) + " of length " +
                     std::to_string(static_cast<long long>(XLENGTH(x))));
  return REAL(x);
}

const int* intField(SEXP list, const char* name, const std::string& where, R_xlen_t len) {
  SEXP x = getField(list, name, where);
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != len)
    throw InputError("`" + fieldName(where, name) + "` must be an integer vector of length " +
                     std::to_string(len) + ", not " + Rf_type2char(TYPEOF(x)) + " of length " +
                     std::to_string(static_cast<long long>(XLENGTH(x))));
  return INTEGER(x);
}

double doubleScalar(SEXP list, const char* name, const std::string& where) {
  return *doubleField(list, name, where, 1);
}

int intScalar(SEXP list, const char* name, const std::string& where) {
  return *intField(list, name, where, 1);
}

void readMarker(SEXP mk, const std::string& where, int nKnown, MarkerData& d) {
  SEXP h = getField(mk, "height", where);
  if (TYPEOF(h) != REALSXP) throw InputError("`" + where + "$height` must be a double vector");
  if (XLENGTH(h) < 1 || XLENGTH(h) > 100000)
    throw InputError("`" + where + "$height` must have 1 to 100000 positions, not " +
                     std::to_string(static_cast<long long>(XLENGTH(h))));
  const int n = static_cast<int>(XLENGTH(h));
  d.nAllele = n;
  d.height = REAL(h);
  d.obsMult = intField(mk, "obsMult", where, n);
  d.freq = doubleField(mk, "freq", where, n);
  d.count = intField(mk, "count", where, n);
  d.nCount = intScalar(mk, "nCount", where);
  d.carriable = intField(mk, "carriable", where, n);
  d.stutterTo = intField(mk, "stutterTo", where, n);
  d.knownAllele = intField(mk, "knownAllele", where, 2 * static_cast<R_xlen_t>(nKnown));
  for (int i = 0; i < n; ++i) {
    if (d.obsMult[i] < 0)
      throw InputError("`" + where + "$obsMult` holds a negative count at position " +
                       std::to_string(i + 1));
    if (d.count[i] < 0 || d.count[i] > 1000000)
      throw InputError("`" + where + "$count` holds " + std::to_string(d.count[i]) +
                       " at position " + std::to_string(i + 1) + ", outside 0 .. 1000000");
    if (d.stutterTo[i] < 0 || d.stutterTo[i] > n)
      throw InputError("`" + where + "$stutterTo` holds " + std::to_string(d.stutterTo[i]) +
                       " at position " + std::to_string(i + 1) + ", outside 0 .. " +
                       std::to_string(n));
    if (d.stutterTo[i] == i + 1)
      throw InputError("`" + where + "$stutterTo` makes position " + std::to_string(i + 1) +
                       " its own stutter product");
  }
  // The stutter products must form chains: no position named by two
  // parents, no cycle.
  std::vector<int> parent(static_cast<std::size_t>(n), -1);
  for (int a = 0; a < n; ++a) {
    const int t = d.stutterTo[a] - 1;
    if (t < 0) continue;
    if (parent[t] >= 0)
      throw InputError("`" + where + "$stutterTo`: position " + std::to_string(t + 1) +
                       " is the stutter product of two positions: not a set of chains");
    parent[t] = a;
  }
  int reached = 0;
  for (int a = 0; a < n; ++a)
    if (parent[a] < 0)
      for (int j = a; j >= 0 && reached <= n; j = d.stutterTo[j] - 1) ++reached;
  if (reached != n)
    throw InputError("`" + where + "$stutterTo`: the stutter positions form a cycle");
  if (d.nCount < 0 || d.nCount > 1000000)
    throw InputError("`" + where + "$nCount` is " + std::to_string(d.nCount) +
                     ", outside 0 .. 1000000");
  for (int j = 0; j < 2 * nKnown; ++j)
    if (d.knownAllele[j] < 0 || d.knownAllele[j] >= n)
      throw InputError("`" + where + "$knownAllele` holds " + std::to_string(d.knownAllele[j]) +
                       ", outside 0 .. " + std::to_string(n - 1));
}

void readInputs(SEXP prep, SEXP par, SEXP threads, Inputs& in) {
  in.model = intScalar(prep, "model", "prep");
  if (in.model != kDrop && in.model != kNormal && in.model != kGamma)
    throw InputError("`prep$model` must be 0 (drop-out), 1 (normal) or 2 (gamma), not " +
                     std::to_string(in.model));
  in.nContr = intScalar(prep, "nContr", "prep");
  if (in.nContr < 1 || in.nContr > 64)
    throw InputError("`prep$nContr` must be 1 .. 64, not " + std::to_string(in.nContr));
  SEXP known = getField(prep, "known", "prep");
  if (TYPEOF(known) != INTSXP) throw InputError("`prep$known` must be an integer vector");
  std::vector<char> isKnown(static_cast<std::size_t>(in.nContr), 0);
  for (R_xlen_t j = 0; j < XLENGTH(known); ++j) {
    const int c = INTEGER(known)[j];
    if (c < 0 || c >= in.nContr || isKnown[c] || (j > 0 && c < INTEGER(known)[j - 1]))
      throw InputError("`prep$known` must hold distinct ascending contributors in 0 .. " +
                       std::to_string(in.nContr - 1));
    isKnown[c] = 1;
    in.known.push_back(c);
  }
  for (int c = 0; c < in.nContr; ++c)
    if (!isKnown[c]) in.unknown.push_back(c);
  if (static_cast<int>(in.unknown.size()) > kMaxUnknown)
    throw InputError("the allele-wise sum takes at most " + std::to_string(kMaxUnknown) +
                     " unknown contributors, not " + std::to_string(in.unknown.size()) +
                     " (its state tables grow as 6^unknowns)");
  in.dropinProb = doubleScalar(prep, "dropinProb", "prep");
  in.dropinRate = doubleScalar(prep, "dropinRate", "prep");
  in.threshold = doubleScalar(prep, "threshold", "prep");
  in.fst = doubleScalar(prep, "fst", "prep");
  if (in.model != kDrop && !(std::isfinite(in.threshold) && in.threshold >= 0.0))
    throw InputError("`prep$threshold` must be finite and not negative");
  if (std::isnan(in.fst) || in.fst >= 1.0)
    throw InputError("`prep$fst` must be a number below 1");

  const double* mx = doubleField(par, "mx", "par", in.nContr);
  in.mx.assign(mx, mx + in.nContr);
  if (in.model == kDrop) {
    const double* d = doubleField(par, "dropout", "par", in.nContr);
    in.dropout.assign(d, d + in.nContr);
  } else {
    in.scale = doubleScalar(par, "scale", "par");
    in.stutter = doubleScalar(par, "stutter", "par");
    if (!(std::isfinite(in.scale) && in.scale > 0.0))
      throw InputError("`par$scale` must be positive and finite, not " + std::to_string(in.scale));
  }

  SEXP markers = getField(prep, "markers", "prep");
  if (TYPEOF(markers) != VECSXP) throw InputError("`prep$markers` must be a list");
  const R_xlen_t nMarker = XLENGTH(markers);
  const double* mu = in.model == kDrop ? nullptr : doubleField(par, "mu", "par", nMarker);
  in.markers.resize(static_cast<std::size_t>(nMarker));
  for (R_xlen_t m = 0; m < nMarker; ++m) {
    readMarker(VECTOR_ELT(markers, m), "prep$markers[[" + std::to_string(m + 1) + "]]",
               static_cast<int>(in.known.size()), in.markers[m]);
    if (mu) in.markers[m].mu = mu[m];
  }

  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] < 1)
    throw InputError("`threads` must be one positive integer");
  in.nThreads = INTEGER(threads)[0];
#ifdef _OPENMP
  if (in.nThreads > omp_get_num_procs()) in.nThreads = omp_get_num_procs();
#else
  in.nThreads = 1;
#endif
}

// ---------------------------------------------------------------------------
// The functions of an expected height E that a position's term needs, kept
// once per value of E (its exact bits) within a marker: E repeats across
// positions because it depends only on the doses. Entries of an earlier
// marker are told apart by their generation.
class TermCache {
 public:
  struct Entry {
    std::uint64_t key;
    double logBelow, logGamma;
    unsigned generation;
    unsigned char have;  // 1: logBelow, 2: logGamma
  };

  void reset(std::size_t capacity) {
    slot_.assign(capacity, Entry{0, 0.0, 0.0, 0, 0});
    mask_ = capacity - 1;
    limit_ = capacity / 2;
    generation_ = 0;
  }
  void nextMarker() {
    ++generation_;
    used_ = 0;
  }
  Entry* find(double E) {
    std::uint64_t key;
    std::memcpy(&key, &E, sizeof key);
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & mask_;
    for (;;) {
      Entry& e = slot_[i];
      if (e.generation != generation_) {
        if (used_ >= limit_) return nullptr;
        ++used_;
        e.key = key;
        e.generation = generation_;
        e.have = 0;
        return &e;
      }
      if (e.key == key) return &e;
      i = (i + 1) & mask_;
    }
  }

 private:
  std::vector<Entry> slot_;
  std::size_t mask_ = 0, used_ = 0, limit_ = 0;
  unsigned generation_ = 0;
};

std::size_t cacheCapacity(std::size_t nState) {
  std::size_t capacity = 256;
  while (capacity < 4 * nState && capacity < (std::size_t{1} << 15)) capacity <<= 1;
  return capacity;
}

using kestrova::team::Chunks;
using kestrova::team::Control;
using kestrova::team::Poller;
using kestrova::team::Team;

// Quantities of the call that depend on the parameters but on no marker.
struct CallData {
  std::vector<double> selfShare;  // per base-3 dose code: sum of dose x mx over unknowns
  std::vector<double> selfDrop;   // per code: product of dropout^dose over unknowns
};

// The working storage of one marker's evaluation; one per team.
struct Workspace {
  std::vector<double> V0, V1, W0, W1;  // state values without / with a drop-in peak
  // Per pair: the term without / with drop-in; T0 holds the log term until
  // it is exponentiated (one array less to stream through per position).
  std::vector<double> T0, T1;
  // Per thread: the maxima of the log terms and of the new state values, in
  // two arrays so that a thread running ahead into the next position never
  // overwrites a value that a slower thread has still to read.
  std::vector<double> termMax, valueMax;
  std::vector<int> order, parent;
  std::vector<double> knownShare, knownDrop;
  std::vector<int> knownDose;
  std::vector<double> sampling;        // per total unknown dose D: genotype factor
  // Values a team agrees on, written by its first thread.
  double logScaleSum = 0.0;
  int exponent = 0;
  bool zero = false;

  Workspace(const Layout& L, int nThreads) {
    V0.assign(L.nState, 0.0);
    V1.assign(L.nState, 0.0);
    W0.assign(L.nState, 0.0);
    W1.assign(L.nState, 0.0);
    T0.assign(L.nState, 0.0);
    T1.assign(L.nState, 0.0);
    termMax.assign(static_cast<std::size_t>(nThreads), 0.0);
    valueMax.assign(static_cast<std::size_t>(nThreads), 0.0);
  }
};

// One thread's term cache, kept from one marker to the next while what its
// entries depend on besides the expected height stays the same: the call's
// scale and threshold, and for the normal law the marker's variance.
class ThreadCache {
 public:
  explicit ThreadCache(std::size_t capacity) { cache_.reset(capacity); }
  TermCache& forMarker(double var, double threshold) {
    if (!(started_ && var == var_ && threshold == threshold_)) {
      cache_.nextMarker();
      started_ = true;
      var_ = var;
      threshold_ = threshold;
    }
    return cache_;
  }

 private:
  TermCache cache_;
  bool started_ = false;
  double var_ = 0.0, threshold_ = 0.0;
};

// The functions of the expected heights that a position's terms need, per
// pair of doses (at the position and at its parent), computed once per
// call by all threads together. Where no known contributor has a copy at a
// position or at its parent, the expected height of a pair is the same at
// every position of every marker with the same level mu: the table holds
// those of one level. An entry serves a position only if its expected
// height has the same bits as the position's (otherwise the thread's cache
// is asked), so it never changes a result.
class PairTable {
 public:
  struct Entry {
    std::uint64_t key;  // bits of the expected height
    double logBelow, logGamma;
    unsigned char have;  // 1: logBelow, 2: logGamma
  };

  // No table for the drop-out model, whose terms need no such functions.
  PairTable(const Inputs& in, const Layout& L, const CallData& call)
      : in_(in), L_(L), call_(call) {
    if (in.model == kDrop || in.markers.empty()) return;
    mu_ = in.markers.front().mu;
    entry_.resize(L.nState);
  }
  std::size_t size() const { return entry_.size(); }
  // Whether the table serves a marker with level mu.
  bool serves(double mu) const { return !entry_.empty() && mu == mu_; }

  // Entries lo .. hi-1. An entry whose function fails is left out: a
  // position that needs it computes it itself and reports the failure.
  void fill(std::size_t lo, std::size_t hi) {
    using namespace kestrova::terms;
    const double halfMu = mu_ * 0.5, var = in_.scale * mu_;
    for (std::size_t t = lo; t < hi; ++t) {
      Entry& e = entry_[t];
      e.have = 0;
      const double X = 0.0 + call_.selfShare[L_.selfCode[t]];
      const double Xp = 0.0 + call_.selfShare[L_.parentCode[t]];
      const double E = expectedHeight(X, Xp, in_.stutter, halfMu);
      std::memcpy(&e.key, &E, sizeof E);
      if (!(E > 0.0)) continue;
      try {
        if (in_.model == kNormal) {
          e.logBelow = normalLogBelow(in_.threshold, E, var);
          e.have = 1;
        } else {
          e.logGamma = logGamma(static_cast<long double>(E) / in_.scale);
          e.have = 2;
          e.logBelow = gammaLogBelow(E, in_.scale, in_.threshold);
          e.have = 3;
        }
      } catch (const std::exception&) {
      }
    }
  }

  // The entry of pair t if it holds `what` for the expected height E.
  const Entry* find(std::size_t t, double E, unsigned char what) const {
    const Entry& e = entry_[t];
    std::uint64_t key;
    std::memcpy(&key, &E, sizeof key);
    return (e.have & what) && e.key == key ? &e : nullptr;
  }

 private:
  const Inputs& in_;
  const Layout& L_;
  const CallData& call_;
  double mu_ = 0.0;
  std::vector<Entry> entry_;
};

// Fills the table in chunks taken from `next`. The main thread (the one
// with the poller) looks for an interrupt between its chunks, and no thread
// takes another chunk once the call is to stop.
void fillTable(PairTable& table, std::atomic<std::size_t>& next, Control& ctl, Poller* poller) {
  constexpr std::size_t kChunk = 64;
  const std::size_t n = table.size();
  for (std::size_t lo = next.fetch_add(kChunk); lo < n && !ctl.any(); lo = next.fetch_add(kChunk)) {
    table.fill(lo, std::min(n, lo + kChunk));
    if (poller) poller->poll(ctl);
  }
}

class MarkerEval {
 public:
  MarkerEval(const Inputs& in, const Layout& L, const CallData& call, const PairTable& table,
             Workspace& ws, ThreadCache& cache, Control& ctl, Team& team)
      : in_(in), L_(L), call_(call), table_(table), ws_(ws), cache_(cache), ctl_(ctl),
        team_(team) {}

  // The marker's log-likelihood (written by the team's first thread).
  // Returns false when the team stopped (interrupt or error).
  bool run(const MarkerData& mk, double& result, Poller* poller);

 private:
  void prepare(const MarkerData& mk);
  double positionLogTerm(const MarkerData& mk, int i, bool hasParent, std::size_t t,
                         TermCache& cache);
  double sampling(const MarkerData& mk, int i, int D) const;

  const Inputs& in_;
  const Layout& L_;
  const CallData& call_;
  const PairTable& table_;
  Workspace& ws_;
  ThreadCache& cache_;
  Control& ctl_;
  Team& team_;
  bool dropinBit_ = false;
  double halfMu_ = 0.0, var_ = 0.0, logScale_ = 0.0;
  double logY_ = 0.0;  // log of the current position's height
  bool tabled_ = false;  // whether table_ serves this marker
};

// Walk order and the known contributors' part of every position (first
// thread only).
void MarkerEval::prepare(const MarkerData& mk) {
  const int n = mk.nAllele;
  ws_.parent.assign(static_cast<std::size_t>(n), -1);
  std::vector<int> child(static_cast<std::size_t>(n), -1);
  if (in_.model != kDrop) {
    for (int a = 0; a < n; ++a) {
      const int t = mk.stutterTo[a] - 1;
      if (t < 0) continue;
      if (ws_.parent[t] >= 0)
        throw InputError("position " + std::to_string(t + 1) +
                         " is the stutter product of two positions: not a set of chains");
      ws_.parent[t] = a;
      child[a] = t;
    }
  }
  ws_.order.clear();
  for (int a = 0; a < n; ++a) {
    if (ws_.parent[a] >= 0) continue;
    for (int j = a; j >= 0; j = child[j]) ws_.order.push_back(j);
  }
  if (static_cast<int>(ws_.order.size()) != n)
    throw InputError("the stutter positions form a cycle: not a set of chains");

  const std::size_t nKnown = in_.known.size();
  ws_.knownShare.assign(static_cast<std::size_t>(n), 0.0);
  ws_.knownDrop.assign(static_cast<std::size_t>(n), 1.0);
  ws_.knownDose.assign(static_cast<std::size_t>(n), 0);
  std::vector<int> dose(static_cast<std::size_t>(n));
  for (std::size_t j = 0; j < nKnown; ++j) {
    std::fill(dose.begin(), dose.end(), 0);
    dose[mk.knownAllele[2 * j]] += 1;
    dose[mk.knownAllele[2 * j + 1]] += 1;
    const int c = in_.known[j];
    for (int i = 0; i < n; ++i) {
      if (dose[i] == 0) continue;
      ws_.knownShare[i] += dose[i] * in_.mx[c];
      ws_.knownDose[i] += dose[i];
      if (in_.model == kDrop)
        ws_.knownDrop[i] *= dose[i] == 1 ? in_.dropout[c] : in_.dropout[c] * in_.dropout[c];
    }
  }
}

// The genotype factor of a total unknown dose D at position i: f^D, or with
// coancestry the numerators prod_{j<D} (c + j) theta + (1 - theta) f.
double MarkerEval::sampling(const MarkerData& mk, int i, int D) const {
  double v = 1.0;
  if (in_.fst > 0.0) {
    for (int j = 0; j < D; ++j)
      v *= kestrova::terms::samplingNumerator(static_cast<double>(mk.count[i]) + j, in_.fst,
                                              mk.freq[i]);
  } else {
    for (int j = 0; j < D; ++j) v *= mk.freq[i];
  }
  return v;
}

// Log term of position i for the pair t (doses at i and at its parent);
// -inf when the pair is impossible (a drop-in peak without drop-in
// probability, or an allele that cannot be carried).
double MarkerEval::positionLogTerm(const MarkerData& mk, int i, bool hasParent, std::size_t t,
                                   TermCache& cache) {
  using namespace kestrova::terms;
  const int code = L_.selfCode[t];
  const double y = mk.height[i];
  if (in_.model == kDrop) {
    const int D = ws_.knownDose[i] + L_.codeDose[code];
    const bool seen = mk.obsMult[i] > 0;
    if (D > 0) return dropoutLogFactor(ws_.knownDrop[i] * call_.selfDrop[code], seen);
    if (!seen) return 0.0;
    if (in_.dropinProb > 0.0) return mk.obsMult[i] * std::log(in_.dropinProb * mk.freq[i]);
    if (in_.dropinProb == 0.0) return kNegInf;
    return 0.0;
  }
  const double X = ws_.knownShare[i] + call_.selfShare[code];
  const double Xp =
      hasParent ? ws_.knownShare[ws_.parent[i]] + call_.selfShare[L_.parentCode[t]] : 0.0;
  const double E = expectedHeight(X, Xp, in_.stutter, halfMu_);
  if (y > 0.0) {
    if (E > 0.0) {
      if (in_.model == kNormal) return normalLogDensity(y, E, var_);
      if (const PairTable::Entry* p = tabled_ ? table_.find(t, E, 2) : nullptr)
        return gammaLogDensity(y, logY_, E, in_.scale, logScale_, p->logGamma);
      TermCache::Entry* e = cache.find(E);
      double lg;
      if (e && (e->have & 2)) {
        lg = e->logGamma;
      } else {
        lg = logGamma(static_cast<long double>(E) / in_.scale);
        if (e) {
          e->logGamma = lg;
          e->have |= 2;
        }
      }
      return gammaLogDensity(y, logY_, E, in_.scale, logScale_, lg);
    }
    if (E == 0.0) {
      if (in_.dropinProb > 0.0)
        return dropinLogFactor(in_.dropinProb, mk.freq[i], in_.dropinRate, in_.threshold, y);
      return kNegInf;
    }
    return 0.0;
  }
  if (y == 0.0 && E > 0.0) {
    if (const PairTable::Entry* p = tabled_ ? table_.find(t, E, 1) : nullptr) return p->logBelow;
    TermCache::Entry* e = cache.find(E);
    if (e && (e->have & 1)) return e->logBelow;
    const double v = in_.model == kNormal ? normalLogBelow(in_.threshold, E, var_)
                                          : gammaLogBelow(E, in_.scale, in_.threshold);
    if (e) {
      e->logBelow = v;
      e->have |= 1;
    }
    return v;
  }
  return 0.0;
}

bool MarkerEval::run(const MarkerData& mk, double& result, Poller* poller) {
  const bool first = team_.leader();
  halfMu_ = mk.mu * 0.5;
  var_ = in_.scale * mk.mu;
  TermCache& cache = cache_.forMarker(in_.model == kNormal ? var_ : 0.0, in_.threshold);
  tabled_ = table_.serves(mk.mu);
  if (first) {
    try {
      prepare(mk);
    } catch (const std::exception& e) {
      team_.fail(ctl_, e.what());
    }
  }
  logScale_ = std::log(static_cast<long double>(in_.scale));
  dropinBit_ = in_.dropinProb > 0.0;
  const std::size_t S = L_.nState;
  double* V0 = ws_.V0.data();
  double* V1 = ws_.V1.data();
  double* W0 = ws_.W0.data();
  double* W1 = ws_.W1.data();
  if (first) {
    std::fill(ws_.V0.begin(), ws_.V0.end(), 0.0);
    std::fill(ws_.V1.begin(), ws_.V1.end(), 0.0);
    V0[0] = 1.0;  // nothing placed
    ws_.logScaleSum = 0.0;
    ws_.exponent = 0;
    ws_.zero = false;
  }
  if (team_.endPhase(ctl_)) return false;

  const int n = mk.nAllele;
  const int* pStart = L_.patStart.data();
  const int* pOff = L_.patOffset.data();
  double scaleIn = 1.0;  // 2^-exponent of the previous position's rescaling
  for (int step = 0; step < n; ++step) {
    const int i = ws_.order[static_cast<std::size_t>(step)];
    const bool hasParent = in_.model != kDrop && in_.stutter > 0.0 && ws_.parent[i] >= 0;
    // Log terms of this thread's share of the pairs; the pairs (d, 0) only
    // when the position has no parent (the term ignores the parent's dose).
    const std::size_t nPair = hasParent ? S : L_.nCode;
    double localMax = kNegInf;
    if (mk.height[i] > 0.0) logY_ = std::log(static_cast<long double>(mk.height[i]));
    try {
      for (std::size_t j = team_.begin(nPair); j < team_.end(nPair); ++j) {
        const std::size_t t = hasParent ? j : static_cast<std::size_t>(L_.selfPair[j]);
        const int D = L_.codeDose[L_.selfCode[t]];
        double v = kNegInf;
        if (D == 0 || (mk.carriable[i] && sampling(mk, i, D) > 0.0))
          v = positionLogTerm(mk, i, hasParent, t, cache);
        ws_.T0[t] = v;
        if (v > localMax) localMax = v;
      }
    } catch (const std::exception& e) {
      team_.fail(ctl_, e.what());
    }
    ws_.termMax[static_cast<std::size_t>(team_.id)] = localMax;
    if (team_.endPhase(ctl_)) return false;
    double M = kNegInf;
    for (int r = 0; r < team_.size; ++r) M = std::max(M, ws_.termMax[static_cast<std::size_t>(r)]);
    if (M == kNegInf) {  // no pair possible: the marker's likelihood is 0
      if (first) ws_.zero = true;
      break;
    }
    for (std::size_t j = team_.begin(nPair); j < team_.end(nPair); ++j) {
      const std::size_t t = hasParent ? j : static_cast<std::size_t>(L_.selfPair[j]);
      const double y = mk.height[i];
      const double T = std::exp(ws_.T0[t] - M);
      // A pair is a drop-in peak when the position has a peak and no
      // expected height (the drop-out model: is observed and carries no
      // copy); only those set the drop-in bit.
      bool dropin = false;
      if (dropinBit_) {
        if (in_.model == kDrop) {
          dropin = mk.obsMult[i] > 0 && ws_.knownDose[i] + L_.codeDose[L_.selfCode[t]] == 0;
        } else if (y > 0.0) {
          const double X = ws_.knownShare[i] + call_.selfShare[L_.selfCode[t]];
          const double Xp = hasParent ? ws_.knownShare[ws_.parent[i]] +
                                            call_.selfShare[L_.parentCode[t]]
                                      : 0.0;
          dropin = kestrova::terms::expectedHeight(X, Xp, in_.stutter, halfMu_) == 0.0;
        }
      }
      ws_.T0[t] = dropin ? 0.0 : T;
      ws_.T1[t] = dropin ? T : 0.0;
    }
    // Genotype factors of the new states: f-products of the total dose and
    // 2 per contributor completing a heterozygote.
    double factor[2 * kMaxUnknown + 1];
    for (int D = 0; D <= 2 * L_.k; ++D)
      factor[D] = (D == 0 || mk.carriable[i]) ? sampling(mk, i, D) * scaleIn : 0.0;
    if (team_.endPhase(ctl_)) return false;

    const double* T0 = ws_.T0.data();
    const double* T1 = ws_.T1.data();
    // Only a position with a peak has drop-in pairs.
    const bool mixLayers =
        dropinBit_ && (in_.model == kDrop ? mk.obsMult[i] > 0 : mk.height[i] > 0.0);
    double wMax = 0.0;
    for (const std::size_t s : Chunks(team_, S, kStateChunk)) {
      const double g = factor[L_.dose[s]];
      if (g == 0.0) {
        W0[s] = 0.0;
        W1[s] = 0.0;
        continue;
      }
      const double G = std::ldexp(g, L_.nHet[s]);
      const double* v0 = V0 + L_.oldBase[s];
      const double* v1 = V1 + L_.oldBase[s];
      const int pb = L_.pairBase[s];
      const int* off = pOff + pStart[L_.pattern[s]];
      const int nOff = pStart[L_.pattern[s] + 1] - pStart[L_.pattern[s]];
      double a0 = 0.0, a1 = 0.0;
      if (hasParent) {
        const double* t0 = T0 + pb;
        const double* t1 = T1 + pb;
        if (mixLayers) {
          for (int r = 0; r < nOff; ++r) {
            const int o = off[r];
            a0 += v0[o] * t0[o];
            a1 += v1[o] * (t0[o] + t1[o]) + v0[o] * t1[o];
          }
        } else if (dropinBit_) {  // no drop-in pair here: the layers stay apart
          for (int r = 0; r < nOff; ++r) {
            const int o = off[r];
            a0 += v0[o] * t0[o];
            a1 += v1[o] * t0[o];
          }
        } else {
          for (int r = 0; r < nOff; ++r) a0 += v0[off[r]] * t0[off[r]];
        }
      } else {
        double s0 = 0.0, s1 = 0.0;
        for (int r = 0; r < nOff; ++r) s0 += v0[off[r]];
        a0 = s0 * T0[pb];
        if (dropinBit_) {
          for (int r = 0; r < nOff; ++r) s1 += v1[off[r]];
          a1 = s1 * (T0[pb] + T1[pb]) + s0 * T1[pb];
        }
      }
      W0[s] = G * a0;
      W1[s] = G * a1;
      wMax = std::max(wMax, std::max(W0[s], W1[s]));
    }
    ws_.valueMax[static_cast<std::size_t>(team_.id)] = wMax;
    if (poller) poller->poll(ctl_);
    if (team_.endPhase(ctl_)) return false;
    double vMax = 0.0;
    for (int r = 0; r < team_.size; ++r) vMax = std::max(vMax, ws_.valueMax[static_cast<std::size_t>(r)]);
    std::swap(V0, W0);
    std::swap(V1, W1);
    if (!(vMax > 0.0)) {  // zero (or not a number): nothing left to rescale
      if (first && vMax == 0.0) ws_.zero = true;
      if (vMax == 0.0) break;
      scaleIn = 1.0;
      continue;
    }
    const int e = std::isfinite(vMax) ? std::ilogb(vMax) : 0;
    scaleIn = std::ldexp(1.0, -e);
    if (first) {
      ws_.exponent += e;
      ws_.logScaleSum += M;
    }
  }
  if (team_.endPhase(ctl_)) return false;
  if (!first) return true;
  if (ws_.zero) {
    result = kNegInf;
    return true;
  }
  const double noDropin = dropinBit_ ? 1.0 - in_.dropinProb : 1.0;
  double total = 0.0;
  for (const int s : L_.finalState) total += V0[s] * noDropin + V1[s];
  total *= scaleIn;  // the last rescaling is counted in the exponent already
  double logLik = std::log(total) + ws_.logScaleSum + ws_.exponent * kLn2;
  if (in_.fst > 0.0) {  // denominators of the unknowns' 2k copies
    for (int j = 0; j < 2 * L_.k; ++j)
      logLik -= std::log(kestrova::terms::samplingDenominator(
          static_cast<double>(mk.nCount) + j, in_.fst));
  }
  result = logLik;
  return true;
}

void prepareCall(const Inputs& in, const Layout& L, CallData& call) {
  call.selfShare.assign(L.nCode, 0.0);
  call.selfDrop.assign(L.nCode, 1.0);
  for (std::size_t code = 0; code < L.nCode; ++code) {
    std::size_t rest = code;
    double x = 0.0, p = 1.0;
    for (int u = 0; u < L.k; ++u) {
      const int d = static_cast<int>(rest % 3);
      rest /= 3;
      const int c = in.unknown[static_cast<std::size_t>(u)];
      x += d * in.mx[c];
      if (in.model == kDrop) {
        if (d >= 1) p *= in.dropout[c];
        if (d == 2) p *= in.dropout[c];
      }
    }
    call.selfShare[code] = x;
    call.selfDrop[code] = p;
  }
}

#ifdef _OPENMP
// Cost model of the split into teams, in seconds: a state update (one
// (state, dose) pair of a position), the extra work of a team's members
// together (measured: about half as much again as one thread alone) and,
// per position, what a team of several threads spends at its barriers.
constexpr double kPairSeconds = 4e-9;
constexpr double kTeamOverhead = 1.5;
constexpr double kSyncSeconds = 2e-5;

// The markers' estimated costs: positions x 10^k state updates.
void markerWork(const Inputs& in, const Layout& L, std::vector<double>& work,
                std::vector<int>& positions) {
  const double pairs = std::pow(10.0, L.k);
  for (const MarkerData& mk : in.markers) {
    work.push_back(mk.nAllele * pairs * kPairSeconds);
    positions.push_back(mk.nAllele);
  }
}

// The work of one thread of a call with several: its team's markers, taken
// from a common counter, largest first. The first thread of the call leads
// the first team and polls for an interrupt; once its team has no marker
// left it goes on polling until every team is done.
class CallRunner {
 public:
  CallRunner(const Inputs& in, const Layout& L, const CallData& call, PairTable& table,
             const kestrova::team::Plan& plan, double* out, Control& ctl)
      : in_(in), L_(L), call_(call), table_(table), plan_(plan), out_(out), ctl_(ctl) {
    const std::size_t nTeams = plan.teamSize.size();
    for (std::size_t t = 0; t < nTeams; ++t) {
      firstThread_.push_back(total_);
      total_ += plan.teamSize[t];
      shared_.emplace_back(new kestrova::team::TeamShared(plan.teamSize[t]));
    }
    ws_.resize(nTeams);
  }
  int threads() const { return total_; }

  // Called by every thread of the parallel region.
  void thread(int tid) {
    fillTable(table_, tableNext_, ctl_, tid == 0 ? &poller_ : nullptr);
#pragma omp barrier
    std::size_t t = 0;
    while (t + 1 < firstThread_.size() && firstThread_[t + 1] <= tid) ++t;
    Team team;
    team.id = tid - firstThread_[t];
    team.size = plan_.teamSize[t];
    if (team.size > 1) team.shared = shared_[t].get();
    work(team, t, tid == 0);
    if (team.leader()) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++teamsDone_;
      done_.notify_one();
    }
    if (tid == 0) waitForTeams();
  }

 private:
  void work(Team& team, std::size_t t, bool main) {
    Poller* poller = main ? &poller_ : nullptr;
    const int nMarker = static_cast<int>(in_.markers.size());
    // Each thread allocates (and so first touches) its own storage.
    std::unique_ptr<ThreadCache> cache;
    try {
      cache.reset(new ThreadCache(cacheCapacity(L_.nState)));
      if (team.leader()) ws_[t].reset(new Workspace(L_, team.size));
    } catch (const std::exception& e) {
      team.fail(ctl_, e.what());
    }
    if (team.endPhase(ctl_)) return;
    Workspace& ws = *ws_[t];
    for (;;) {
      int j = nMarker;
      if (team.leader()) {
        if (!ctl_.any()) j = next_.fetch_add(1);
        if (team.shared) team.shared->marker = j;
      }
      if (team.endPhase(ctl_)) return;
      if (team.shared) j = team.shared->marker;
      if (j >= nMarker) return;
      const int m = plan_.order[static_cast<std::size_t>(j)];
      if (!MarkerEval(in_, L_, call_, table_, ws, *cache, ctl_, team)
               .run(in_.markers[static_cast<std::size_t>(m)], out_[m], poller))
        return;
    }
  }

  void waitForTeams() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::size_t nTeams = plan_.teamSize.size();
    while (teamsDone_ < nTeams) {
      done_.wait_for(lock, std::chrono::milliseconds(50));
      if (teamsDone_ < nTeams) {
        lock.unlock();
        poller_.poll(ctl_);
        lock.lock();
      }
    }
  }

  const Inputs& in_;
  const Layout& L_;
  const CallData& call_;
  PairTable& table_;
  const kestrova::team::Plan& plan_;
  double* out_;
  Control& ctl_;
  int total_ = 0;
  std::vector<int> firstThread_;
  std::vector<std::unique_ptr<kestrova::team::TeamShared>> shared_;
  std::vector<std::unique_ptr<Workspace>> ws_;
  std::atomic<int> next_{0};
  std::atomic<std::size_t> tableNext_{0};
  Poller poller_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t teamsDone_ = 0;
};
#endif

// Every marker's log-likelihood into out. The threads are split into teams
// by the markers' estimated costs (planTeams): whole markers to single
// threads where there are enough markers to keep every thread busy, teams
// of threads sharing each position where markers are few or the largest
// would be left alone at the end. Every new state is summed by one thread
// in a fixed order, so the split does not change a bit of the result.
void evaluate(const Inputs& in, double* out, Control& ctl) {
  const Layout L(static_cast<int>(in.unknown.size()));
  CallData call;
  prepareCall(in, L, call);
  PairTable table(in, L, call);
  const int nMarker = static_cast<int>(in.markers.size());
  // Threads only where they pay: starting a team costs about as much as
  // 10^5 state updates, so small sums run on one thread.
  double work = 0.0;
  for (const MarkerData& mk : in.markers) work += mk.nAllele * std::pow(10.0, L.k);
  const int nThreads =
      static_cast<int>(std::min<double>(in.nThreads, std::max(1.0, std::floor(work / kWorkPerThread))));
#ifdef _OPENMP
  if (nThreads > 1 && nMarker > 0) {
    std::vector<double> cost;
    std::vector<int> positions;
    markerWork(in, L, cost, positions);
    const kestrova::team::Plan plan =
        kestrova::team::planTeams(cost, positions, nThreads, kTeamOverhead, kSyncSeconds);
    CallRunner runner(in, L, call, table, plan, out, ctl);
    std::atomic<int> granted{0};
#pragma omp parallel num_threads(runner.threads())
    {
      // Teams wait for all their members: they start only if OpenMP gave
      // every thread asked for (else the call runs on one thread below).
      if (omp_get_num_threads() == runner.threads()) {
        if (omp_get_thread_num() == 0) granted.store(1);
        runner.thread(omp_get_thread_num());
      }
    }
    if (granted.load()) return;
  }
#endif
  // One thread: no parallel region is entered at all.
  Poller poller;
  std::atomic<std::size_t> next{0};
  fillTable(table, next, ctl, &poller);
  Workspace ws(L, 1);
  ThreadCache cache(cacheCapacity(L.nState));
  Team team;
  for (int m = 0; m < nMarker; ++m)
    if (!MarkerEval(in, L, call, table, ws, cache, ctl, team).run(in.markers[m], out[m], &poller)) break;
}

}  // namespace

// .Call entry: per-marker log-likelihoods of the allele-wise sum.
//   prep: list(model, nContr, known, dropinProb, dropinRate, threshold, fst,
//              markers = list of list(height, obsMult, freq, count, nCount,
//              carriable, stutterTo, knownAllele))
//   par:  list(mx, scale, stutter, mu) or, for the drop-out model, list(mx, dropout)
//   threads: integer
extern "C" SEXP kestrova_allelewise(SEXP prep, SEXP par, SEXP threads) {
  if (TYPEOF(prep) != VECSXP) Rf_error("`prep` must be a list");
  R_xlen_t nMarker = 0;
  {
    SEXP names = Rf_getAttrib(prep, R_NamesSymbol);
    for (R_xlen_t i = 0; TYPEOF(names) == STRSXP && i < XLENGTH(prep); ++i)
      if (std::strcmp(CHAR(STRING_ELT(names, i)), "markers") == 0 &&
          TYPEOF(VECTOR_ELT(prep, i)) == VECSXP)
        nMarker = XLENGTH(VECTOR_ELT(prep, i));
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, nMarker));
  double* res = REAL(out);
  for (R_xlen_t m = 0; m < nMarker; ++m) res[m] = NA_REAL;
  kestrova::ErrorReport report;
  report.interrupted = 0;
  const bool ok = kestrova::runGuarded(
      [&] {
        Inputs in;
        try {
          readInputs(prep, par, threads, in);
        } catch (const InputError& e) {
          // Reported like the host's limits: an R error without the console
          // echo of the vector library's checks.
          throw kestrova::HostLimitError(e.what());
        }
        Control ctl;
        evaluate(in, res, ctl);
        if (ctl.interrupted.load()) throw kestrova::InterruptedError();
        if (ctl.failed.load()) throw kestrova::HostLimitError(ctl.message);
      },
      report);
  UNPROTECT(1);
  if (!ok) kestrova::raiseReport(report);  // no C++ object is alive here
  return out;
}
