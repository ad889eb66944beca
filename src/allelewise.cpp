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
// With forward stutter (an allele also sends a share to the allele one
// repeat longer) a position's term depends on the doses at three positions,
// its back-stutter parent, itself and its forward-stutter parent, which are
// the previous, the current and the next position of the walk. The term of
// a position is then taken one step late, when the next dose is placed, and
// a state holds per contributor (copies placed, dose at the previous
// position, dose at the one before): 10 states per contributor and 15
// (state, dose) moves (see ForwardLayout).
//
// The update is written as a gather over the new states, so that every new
// value is summed by one thread in a fixed order: results do not depend on
// the number of threads. Each position's terms are shifted by their maximum
// and the state vector is rescaled by a power of two after every position,
// with both carried on the log scale: a marker whose likelihood is below the
// smallest double still gets its finite log.

#include "height_cache.h"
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
// Replicate profiles of one sample: with drop-in, every replicate carries
// its own "a drop-in peak has occurred" bit, so the state tables hold 2^R
// layers instead of two; their total size is held to that of 8 unknowns
// with one profile.
constexpr int kMaxReplicates = 4;
constexpr double kMaxLayeredStates = 2.0 * 1679616.0;  // 2 x 6^8
// With forward stutter the state tables grow as 10^k: 6 unknowns take seven
// tables of 10^6 doubles (56 MB) per thread, 7 would take 560 MB per thread.
constexpr int kMaxUnknownForward = 6;
constexpr double kWorkPerThread = 2e5;  // state updates per thread at the least
// The smallest chunk of a position's new states that a member of a team
// takes at a time (a few microseconds of work).
constexpr std::size_t kStateChunk = 64;
constexpr double kLn2 = 0.6931471805599453;
// 2^h, the heterozygote factor of h contributors completing a heterozygote:
// a product with an exact power of two, rounded once like std::ldexp.
constexpr double kPow2[kMaxUnknown + 1] = {1, 2, 4, 8, 16, 32, 64, 128, 256};
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// A walk whose result lies this far (log units) below the largest scale its
// states reached may have lost values below the smallest double (2^-1074,
// e^-744 below the largest value) and is walked again.
constexpr double kUnderflowMargin = 600.0;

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
// Index tables of the walk with forward stutter, for k unknown contributors.
//
// The term of position i needs the doses at its back-stutter parent (the
// position before it in the walk), at i and at its forward-stutter parent
// (the position after it). It is taken when the dose of the position after
// i is placed, so a contributor's state is (copies placed p, dose a at the
// previous position, dose b at the one before), a + b <= p, and placing a
// dose d <= 2 - p moves it to (p + d, d, a) through the term of the triple
// (b, a, d): 1 + 3 + 6 = 10 states, 1 * 3 + 3 * 2 + 6 * 1 = 15 moves.
//
// State digit of (p, a, b): kFwdStateBase[p][a] + b
//   (0,0)=0 (1,0)=1 (1,1)=3 (2,0)=4 (2,1)=7 (2,2)=9.
// Triple digit of (d, a, b), d + a + b <= 2: kFwdTripleBase[d][a] + b
//   (0,0)=0 (0,1)=3 (0,2)=5 (1,0)=6 (1,1)=8 (2,0)=9.
// A new state (p', d, a) is reached from the old states (p' - d, a, b) for
// b = 0..p' - d - a through the triples (d, a, b); in both numberings b adds
// b 10^c, so the old state and the triple move by the same offset. Without
// a forward parent the term ignores d and the triple (0, a, b) is read;
// without a back parent it ignores b, and the old states are summed first.
constexpr int kFwdStateBase[3][3] = {{0, -1, -1}, {1, 3, -1}, {4, 7, 9}};
constexpr int kFwdTripleBase[3][3] = {{0, 3, 5}, {6, 8, -1}, {9, -1, -1}};
constexpr int kFwdStateP[10] = {0, 1, 1, 1, 2, 2, 2, 2, 2, 2};
constexpr int kFwdStateA[10] = {0, 0, 0, 1, 0, 0, 0, 1, 1, 2};
constexpr int kFwdStateB[10] = {0, 0, 1, 0, 0, 1, 2, 0, 1, 0};
constexpr int kFwdTripleD[10] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 2};
constexpr int kFwdTripleA[10] = {0, 0, 0, 1, 1, 2, 0, 0, 1, 0};
constexpr int kFwdTripleB[10] = {0, 1, 2, 0, 1, 0, 0, 1, 0, 0};

// Per pattern (base-3 code of a digit bound per contributor), the offsets
// sum_c b_c radix^c of every digit vector b with b_c <= bound_c: the old
// states a new state's value gathers from, relative to its base. Pattern p's
// offsets are offset[start[p]] .. offset[start[p + 1] - 1].
void patternOffsets(int k, int radix, std::vector<int>& start, std::vector<int>& offset) {
  std::size_t nPattern = 1;
  for (int c = 0; c < k; ++c) nPattern *= 3;
  start.assign(nPattern + 1, 0);
  offset.clear();
  for (std::size_t pat = 0; pat < nPattern; ++pat) {
    start[pat] = static_cast<int>(offset.size());
    int bound[kMaxUnknown] = {0};
    std::size_t rest = pat;
    for (int c = 0; c < k; ++c) {
      bound[c] = static_cast<int>(rest % 3);
      rest /= 3;
    }
    int b[kMaxUnknown] = {0};
    for (;;) {  // every b with b[c] <= bound[c], first digit fastest
      int off = 0, power = 1;
      for (int c = 0; c < k; ++c) {
        off += b[c] * power;
        power *= radix;
      }
      offset.push_back(off);
      int c = 0;
      while (c < k && b[c] == bound[c]) b[c++] = 0;
      if (c == k) break;
      ++b[c];
    }
  }
  start[nPattern] = static_cast<int>(offset.size());
}

struct ForwardLayout {
  int k = 0;
  std::size_t nState = 1;  // 10^k states, and as many triples
  // Per new state: the old state with b = 0, the triple (d, a, 0) and the
  // triple (0, a, 0), the pattern of the b ranges, the dose placed and the
  // number of contributors completing a heterozygote.
  std::vector<int> oldBase, tripleFwd, tripleNoFwd, pattern, dose, nHet;
  std::vector<int> patStart, patOffset;  // offsets of the old states per pattern
  // Per triple: base-3 codes of the doses at the position (a), at its back
  // parent (b) and at its forward parent (d).
  std::vector<int> selfCode, backCode, fwdCode;
  // The triples a term is needed for, by (back parent, forward parent):
  // [2 * back + forward]; without a parent its dose is 0 in the triple.
  std::vector<int> triples[4];
  std::vector<int> finalState;  // states with every copy placed

  explicit ForwardLayout(int nUnknown) : k(nUnknown) {
    std::size_t nCode = 1;
    for (int c = 0; c < k; ++c) {
      nState *= 10;
      nCode *= 3;
    }
    oldBase.resize(nState);
    tripleFwd.resize(nState);
    tripleNoFwd.resize(nState);
    pattern.resize(nState);
    dose.resize(nState);
    nHet.resize(nState);
    for (std::size_t s = 0; s < nState; ++s) {
      std::size_t rest = s;
      int ob = 0, tf = 0, t0 = 0, pat = 0, D = 0, het = 0, p10 = 1, p3 = 1;
      bool final = true;
      for (int c = 0; c < k; ++c) {
        const int digit = static_cast<int>(rest % 10);
        rest /= 10;
        // The new state (p', d, a): its "previous" dose is the dose d just
        // placed, its "one before" the old previous dose a.
        const int p = kFwdStateP[digit], d = kFwdStateA[digit], a = kFwdStateB[digit];
        const int before = p - d;
        ob += kFwdStateBase[before][a] * p10;
        tf += kFwdTripleBase[d][a] * p10;
        t0 += kFwdTripleBase[0][a] * p10;
        pat += (before - a) * p3;
        D += d;
        het += (before == 1 && d == 1) ? 1 : 0;
        final = final && p == 2;
        p10 *= 10;
        p3 *= 3;
      }
      oldBase[s] = ob;
      tripleFwd[s] = tf;
      tripleNoFwd[s] = t0;
      pattern[s] = pat;
      dose[s] = D;
      nHet[s] = het;
      if (final) finalState.push_back(static_cast<int>(s));
    }
    patternOffsets(k, 10, patStart, patOffset);
    selfCode.resize(nState);
    backCode.resize(nState);
    fwdCode.resize(nState);
    for (std::size_t t = 0; t < nState; ++t) {
      std::size_t rest = t;
      int ac = 0, bc = 0, dc = 0, p3 = 1;
      bool noBack = true, noFwd = true;
      for (int c = 0; c < k; ++c) {
        const int digit = static_cast<int>(rest % 10);
        rest /= 10;
        ac += kFwdTripleA[digit] * p3;
        bc += kFwdTripleB[digit] * p3;
        dc += kFwdTripleD[digit] * p3;
        noBack = noBack && kFwdTripleB[digit] == 0;
        noFwd = noFwd && kFwdTripleD[digit] == 0;
        p3 *= 3;
      }
      selfCode[t] = ac;
      backCode[t] = bc;
      fwdCode[t] = dc;
      const int tt = static_cast<int>(t);
      triples[3].push_back(tt);
      if (noFwd) triples[2].push_back(tt);
      if (noBack) triples[1].push_back(tt);
      if (noBack && noFwd) triples[0].push_back(tt);
    }
  }
};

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
  bool forward = false;                  // the walk with forward stutter
  ForwardLayout fwd;                     // its tables (trivial without it)
  std::vector<int> oldBase, pairBase, pattern, dose, nHet;  // per new state
  std::vector<int> patStart, patOffset;  // offsets of the old states per pattern
  std::vector<int> selfCode, parentCode;  // per pair: base-3 codes of d and q
  std::vector<int> selfPair;             // per base-3 code of d: the pair (d, 0)
  std::vector<int> codeDose;             // per base-3 code: total dose
  std::vector<int> finalState;           // states with every copy placed

  // The length of the workspace's state and term tables.
  std::size_t tableSize() const { return forward ? fwd.nState : nState; }

  Layout(int nUnknown, bool withForward)
      : k(nUnknown), forward(withForward), fwd(withForward ? nUnknown : 0) {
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
    patternOffsets(k, 6, patStart, patOffset);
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
  double threshold = 0.0;             // the marker's detection threshold
  // Optional: per position, (fragment size - reference size) / 100, the
  // exponent of the contributors' degradation factors; and the proportion
  // each position loses to its stutter product.
  const double* sizeExp = nullptr;
  const double* stutterAt = nullptr;
  // Replicates (nRep > 1): heights and peak counts of replicate r at
  // position i at [r * nAllele + i]; seenMask[i] has bit r set where
  // replicate r shows a peak at i.
  int nRep = 1;
  const double* repHeight = nullptr;
  const int* repMult = nullptr;
  std::vector<unsigned> seenMask;
  // Set by the walk when state values may have been lost below the smallest
  // double (see MarkerEval::computeTilt); the marker is then walked again.
  mutable bool mayHaveUnderflowed = false;
};

struct Inputs {
  int model = kGamma, nContr = 1, nThreads = 1;
  std::vector<int> known;    // contributor indices, ascending
  std::vector<int> unknown;  // the others, ascending
  double dropinProb = 0.0, dropinRate = 0.0, threshold = 0.0, fst = 0.0;
  std::vector<double> mx, dropout;
  double scale = 1.0, stutter = 0.0;
  std::vector<double> beta;  // degradation per contributor; empty: none
  double forward = 0.0;  // forward-stutter proportion; 0: back stutter only
  std::vector<MarkerData> markers;
  int nRep = 1;                // replicate profiles of the sample
  int nLayer = 1;              // drop-in layers of the state tables: 2^nRep with drop-in
  std::vector<double> level;   // per replicate: its peak-height level relative to the first
};

std::string fieldName(const std::string& where, const char* name) {
  return where + "$" + name;
}

// The element `name` of a list, or NULL when it has none.
SEXP findField(SEXP list, const char* name, const std::string& where) {
  if (TYPEOF(list) != VECSXP) throw InputError("`" + where + "` must be a list");
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) == STRSXP) {
    const R_xlen_t n = XLENGTH(list);
    for (R_xlen_t i = 0; i < n && i < XLENGTH(names); ++i)
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

SEXP getField(SEXP list, const char* name, const std::string& where) {
  SEXP x = findField(list, name, where);
  if (x == R_NilValue) throw InputError("`" + fieldName(where, name) + "` is missing");
  return x;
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

// An optional double vector of length len whose values satisfy ok(): NULL
// when the list lacks it.
template <class Check>
const double* optionalDoubles(SEXP list, const char* name, const std::string& where,
                              R_xlen_t len, const char* rule, Check ok) {
  if (findField(list, name, where) == R_NilValue) return nullptr;
  const double* x = doubleField(list, name, where, len);
  for (R_xlen_t i = 0; i < len; ++i)
    if (!ok(x[i]))
      throw InputError("`" + fieldName(where, name) + "` holds " + std::to_string(x[i]) +
                       " at position " + std::to_string(i + 1) + ": it must be " + rule);
  return x;
}

// A double of `list` that may be left out (then `absent`).
double optionalDoubleScalar(SEXP list, const char* name, const std::string& where,
                            double absent) {
  if (findField(list, name, where) == R_NilValue) return absent;
  return doubleScalar(list, name, where);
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
  d.sizeExp = optionalDoubles(mk, "sizeExp", where, n, "finite and within -100 .. 100",
                              [](double v) { return std::isfinite(v) && std::fabs(v) <= 100.0; });
  const double* th = optionalDoubles(mk, "threshold", where, 1, "finite and not negative",
                                     [](double v) { return std::isfinite(v) && v >= 0.0; });
  if (th) d.threshold = *th;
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

// The optional factors of the expected heights: par$beta, the degradation
// of each contributor in (0, 1] (every marker then needs its sizeExp), and
// par$stutterAt, per marker the proportion each position loses to its
// stutter product, in [0, 1).
void readHeightFactors(SEXP par, Inputs& in) {
  const R_xlen_t nMarker = static_cast<R_xlen_t>(in.markers.size());
  const double* beta = optionalDoubles(par, "beta", "par", in.nContr, "in (0, 1]",
                                       [](double v) { return v > 0.0 && v <= 1.0; });
  if (beta) {
    in.beta.assign(beta, beta + in.nContr);
    for (R_xlen_t m = 0; m < nMarker; ++m)
      if (!in.markers[m].sizeExp)
        throw InputError("`par$beta` is given but `prep$markers[[" + std::to_string(m + 1) +
                         "]]$sizeExp` is missing");
  }
  SEXP at = findField(par, "stutterAt", "par");
  if (at == R_NilValue) return;
  if (TYPEOF(at) != VECSXP || XLENGTH(at) != nMarker)
    throw InputError("`par$stutterAt` must be a list of " + std::to_string(nMarker) +
                     " double vectors, one per marker");
  for (R_xlen_t m = 0; m < nMarker; ++m) {
    SEXP x = VECTOR_ELT(at, m);
    const std::string where = "par$stutterAt[[" + std::to_string(m + 1) + "]]";
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != in.markers[m].nAllele)
      throw InputError("`" + where + "` must be a double vector of length " +
                       std::to_string(in.markers[m].nAllele));
    for (int i = 0; i < in.markers[m].nAllele; ++i)
      if (!(REAL(x)[i] >= 0.0 && REAL(x)[i] + in.forward < 1.0))
        throw InputError("`" + where + "` holds " + std::to_string(REAL(x)[i]) +
                         " at position " + std::to_string(i + 1) + ": it must be in [0, 1)" +
                         (in.forward > 0.0 ? " and leave room for `par$forward`" : ""));
    in.markers[m].stutterAt = REAL(x);
  }
}

// The number of replicate profiles (prep$nRep, 1 when absent), their levels
// (par$level, all 1 when absent) and the drop-in layers they need; the size
// of the layered state tables is checked here, before any work.
void readReplicateSettings(SEXP prep, SEXP par, Inputs& in) {
  if (findField(prep, "nRep", "prep") != R_NilValue) in.nRep = intScalar(prep, "nRep", "prep");
  if (in.nRep < 1 || in.nRep > kMaxReplicates)
    throw InputError("`prep$nRep` must be 1 .. " + std::to_string(kMaxReplicates) + ", not " +
                     std::to_string(in.nRep));
  in.level.assign(static_cast<std::size_t>(in.nRep), 1.0);
  if (in.model != kDrop && findField(par, "level", "par") != R_NilValue) {
    const double* l = doubleField(par, "level", "par", in.nRep);
    for (int r = 0; r < in.nRep; ++r) {
      if (!(std::isfinite(l[r]) && l[r] > 0.0))
        throw InputError("`par$level` must hold positive finite levels, not " +
                         std::to_string(l[r]) + " for replicate " + std::to_string(r + 1));
      in.level[static_cast<std::size_t>(r)] = l[r];
    }
  }
  in.nLayer = in.dropinProb > 0.0 ? (1 << in.nRep) : 1;
  if (in.nRep > 1) {
    const double states = std::pow(6.0, static_cast<double>(in.unknown.size())) * in.nLayer;
    if (states > kMaxLayeredStates)
      throw InputError("the allele-wise sum of " + std::to_string(in.nRep) +
                       " replicates with drop-in keeps 2^" + std::to_string(in.nRep) +
                       " copies of the 6^unknowns states: " + std::to_string(in.unknown.size()) +
                       " unknown contributors need " + std::to_string(states) +
                       " values, more than the " + std::to_string(kMaxLayeredStates) +
                       " of 8 unknowns with one profile");
  }
}

// The replicates' heights and peak counts of one marker: n x nRep matrices,
// each replicate's column after the other (the marker's `height` and
// `obsMult` are not read for the terms then).
void readReplicates(SEXP mk, const std::string& where, int nRep, int model, MarkerData& d) {
  const R_xlen_t len = static_cast<R_xlen_t>(d.nAllele) * nRep;
  d.nRep = nRep;
  d.repHeight = doubleField(mk, "repHeight", where, len);
  d.repMult = intField(mk, "repMult", where, len);
  d.seenMask.assign(static_cast<std::size_t>(d.nAllele), 0u);
  for (R_xlen_t j = 0; j < len; ++j) {
    const int i = static_cast<int>(j % d.nAllele), r = static_cast<int>(j / d.nAllele);
    if (d.repMult[j] < 0)
      throw InputError("`" + where + "$repMult` holds a negative count at position " +
                       std::to_string(i + 1) + " of replicate " + std::to_string(r + 1));
    if (std::isnan(d.repHeight[j]))
      throw InputError("`" + where + "$repHeight` holds NaN at position " +
                       std::to_string(i + 1) + " of replicate " + std::to_string(r + 1));
    // A peak: a height for the height models, a count for the drop-out model.
    const bool seen = model == kDrop ? d.repMult[j] > 0 : d.repHeight[j] > 0.0;
    if (seen) d.seenMask[static_cast<std::size_t>(i)] |= 1u << r;
  }
}

// The forward-stutter proportion (absent: none). The copies' shares at the
// allele, its back and its forward stutter must not exceed the whole.
void readForward(SEXP par, Inputs& in) {
  in.forward = optionalDoubleScalar(par, "forward", "par", 0.0);
  if (!(in.forward >= 0.0 && in.forward < 1.0))
    throw InputError("`par$forward` must be in [0, 1), not " + std::to_string(in.forward));
  if (!(in.forward > 0.0)) return;
  if (!(in.stutter + in.forward <= 1.0))
    throw InputError("`par$stutter` + `par$forward` must not exceed 1, not " +
                     std::to_string(in.stutter + in.forward));
  if (in.nRep > 1)
    throw InputError("forward stutter is not available with replicate profiles");
  if (static_cast<int>(in.unknown.size()) > kMaxUnknownForward)
    throw InputError("with forward stutter the allele-wise sum takes at most " +
                     std::to_string(kMaxUnknownForward) + " unknown contributors, not " +
                     std::to_string(in.unknown.size()) +
                     " (its state tables grow as 10^unknowns)");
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
  readReplicateSettings(prep, par, in);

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
    readForward(par, in);
  }

  SEXP markers = getField(prep, "markers", "prep");
  if (TYPEOF(markers) != VECSXP) throw InputError("`prep$markers` must be a list");
  const R_xlen_t nMarker = XLENGTH(markers);
  const double* mu = in.model == kDrop ? nullptr : doubleField(par, "mu", "par", nMarker);
  in.markers.resize(static_cast<std::size_t>(nMarker));
  for (R_xlen_t m = 0; m < nMarker; ++m) {
    in.markers[m].threshold = in.threshold;
    readMarker(VECTOR_ELT(markers, m), "prep$markers[[" + std::to_string(m + 1) + "]]",
               static_cast<int>(in.known.size()), in.markers[m]);
    if (in.nRep > 1)
      readReplicates(VECTOR_ELT(markers, m), "prep$markers[[" + std::to_string(m + 1) + "]]",
                     in.nRep, in.model, in.markers[m]);
    if (mu) in.markers[m].mu = mu[m];
  }
  if (in.model != kDrop) readHeightFactors(par, in);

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
// The expected-height functions of a position's term, kept once per value of
// the expected height within a marker (height_cache.h).
using TermCache = kestrova::HeightTermCache;

// Slots for 4 entries per state, between 2^8 and 2^maxLog2.
std::size_t cacheCapacity(std::size_t nState, int maxLog2 = 15) {
  std::size_t capacity = 256;
  while (capacity < 4 * nState && capacity < (std::size_t{1} << maxLog2)) capacity <<= 1;
  return capacity;
}

// The (state, dose) moves of one position: 10 per contributor, 15 with
// forward stutter.
double stateUpdates(const Layout& L) { return std::pow(L.forward ? 15.0 : 10.0, L.k); }

// The capacity of one thread's term cache in a team of teamSize threads.
// With forward stutter a position's expected heights take about 10^k
// values, not 6^k, and a probability below the threshold costs a
// microsecond: the cache holds all of those of the thread's share of the
// triples (up to 2^22 slots, 128 MB, at 6 unknowns on one thread).
std::size_t threadCacheCapacity(const Layout& L, int teamSize) {
  if (!L.forward) return cacheCapacity(L.nState);
  return cacheCapacity(L.tableSize() / static_cast<std::size_t>(teamSize) + 1, 22);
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
  // Per position: the proportion lost to its stutter product, and, with
  // degradation, the unknowns' share per base-3 dose code (3^k a position).
  std::vector<double> stutterAt, degradedShare;
  // Replicates with drop-in: the state values of every drop-in layer b
  // (bit r: replicate r has shown a drop-in peak) at [b * nState + s].
  std::vector<double> VL, WL;
  // Values a team agrees on, written by its first thread.
  double logScaleSum = 0.0;
  int exponent = 0;
  bool zero = false;
  bool vanished = false;      // every state value became 0 (perhaps by underflow)
  double peakLog = 0.0;       // largest log of the state values' scale seen

  Workspace(const Layout& L, int nThreads, int nLayer) {
    const std::size_t n = L.tableSize();
    if (nLayer > 2) {
      VL.assign(n * static_cast<std::size_t>(nLayer), 0.0);
      WL.assign(n * static_cast<std::size_t>(nLayer), 0.0);
    }
    V0.assign(n, 0.0);
    V1.assign(n, 0.0);
    W0.assign(n, 0.0);
    W1.assign(n, 0.0);
    T0.assign(n, 0.0);
    T1.assign(n, 0.0);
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
    if (in.model == kDrop || in.markers.empty() || !worthFilling(in)) return;
    mu_ = in.markers.front().mu;
    entry_.resize(L.nState);
  }
  std::size_t size() const { return entry_.size(); }
  // The table's expected heights are those of plain back stutter with the
  // call's proportion; with degradation, forward stutter or per-position
  // proportions a position's heights rarely match them, so no table.
  static bool worthFilling(const Inputs& in) {
    if (!in.beta.empty() || in.forward > 0.0) return false;
    for (const MarkerData& mk : in.markers)
      if (mk.stutterAt) return false;
    return true;
  }
  // Whether the table serves a marker with level mu.
  bool serves(double mu, double threshold) const {
    return !entry_.empty() && mu == mu_ && threshold == in_.threshold;
  }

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
  // The unknowns' doses that a position's term depends on, as base-3 codes:
  // at the position itself and at its back- and forward-stutter parents
  // (the positions back and forward, -1 where the term ignores them).
  struct Doses {
    int self = 0;
    int back = -1, backCode = 0;
    int forward = -1, forwardCode = 0;
    int pair = -1;  // the pair index of the back-stutter walk, for the table
  };

  void prepare(const MarkerData& mk);
  bool walkForward(const MarkerData& mk, double& result, Poller* poller, TermCache& cache);
  double positionLogTerm(const MarkerData& mk, int i, const Doses& d, TermCache& cache);
  double heightLogTerm(const MarkerData& mk, int i, double y, double E, double var,
                       TermCache& cache, bool cacheBelow);
  double replicatesLogTerm(const MarkerData& mk, int i, double E, TermCache& cache);
  double replicatesDropLogTerm(const MarkerData& mk, int i, int D, double P);
  bool anyPeak(const MarkerData& mk, int i) const;
  void startLayers();
  double gatherLayers(const MarkerData& mk, int i, int step, bool hasParent,
                      const double* factor, double* V, double* W);
  double finalLayers(const double* V) const;
  double sampling(const MarkerData& mk, int i, int D) const;
  void prepareHeightFactors(const MarkerData& mk);
  double expected(int i, const Doses& d) const;
  double withDenominators(const MarkerData& mk, double logLik) const;
  void computeTilt(const MarkerData& mk, TermCache& cache);
  // The tilt of new state s at a step of the tilted walk (see computeTilt).
  double tiltAt(int step, std::size_t s) const {
    const std::size_t nCls = L_.nCode, at = static_cast<std::size_t>(step) * nCls;
    const int d = L_.selfCode[L_.pairBase[s]];
    const double a = tiltH_[at + nCls + L_.pattern[s] + d], b = tiltH_[at + L_.pattern[s]];
    const double m = tiltSelf_[at + d];
    if (a == kNegInf || b == kNegInf || m == kNegInf) return 0.0;
    return std::exp(m + a - b);
  }
  // The table's entry for expected height E, where the table serves the
  // term (the back-stutter walk's pair, and E alone fixing the function).
  const PairTable::Entry* tableEntry(double E, unsigned char what, bool fixed) const {
    return tabled_ && fixed && tablePair_ >= 0
               ? table_.find(static_cast<std::size_t>(tablePair_), E, what)
               : nullptr;
  }
  // The shift of the log term of pair t at a step: the largest log term of
  // the step, or in the tilted walk that of the pair's own dose.
  double termShift(int step, std::size_t t, double M) const {
    return tilted_ ? tiltSelf_[static_cast<std::size_t>(step) * L_.nCode + L_.selfCode[t]] : M;
  }
  bool hasStutterParent(int i) const {
    return in_.model != kDrop && ws_.parent[i] >= 0 && ws_.stutterAt[ws_.parent[i]] > 0.0;
  }
  // The unknowns' share at position i per base-3 dose code.
  const double* unknownShare(int i) const {
    return in_.beta.empty() ? call_.selfShare.data()
                            : ws_.degradedShare.data() + static_cast<std::size_t>(i) * L_.nCode;
  }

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
  double logYOf_ = -1.0;  // the height whose log logY_ holds
  long double logY_ = 0.0L;
  double lastExpected_ = 0.0;  // the expected height of the last positionLogTerm
  bool tabled_ = false;     // whether table_ serves this marker
  int tablePair_ = -1;      // the pair whose table entry the term may read
  bool tilted_ = false;
  std::vector<double> tiltH_, tiltSelf_;

 public:
  // Walk the marker again with every state weighted by its best completion.
  void setTilted() { tilted_ = true; }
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
  prepareHeightFactors(mk);
  std::vector<int> dose(static_cast<std::size_t>(n));
  for (std::size_t j = 0; j < nKnown; ++j) {
    std::fill(dose.begin(), dose.end(), 0);
    dose[mk.knownAllele[2 * j]] += 1;
    dose[mk.knownAllele[2 * j + 1]] += 1;
    const int c = in_.known[j];
    for (int i = 0; i < n; ++i) {
      if (dose[i] == 0) continue;
      if (in_.beta.empty())
        ws_.knownShare[i] += dose[i] * in_.mx[c];
      else
        ws_.knownShare[i] += dose[i] * (in_.mx[c] * std::pow(in_.beta[c], mk.sizeExp[i]));
      ws_.knownDose[i] += dose[i];
      if (in_.model == kDrop)
        ws_.knownDrop[i] *= dose[i] == 1 ? in_.dropout[c] : in_.dropout[c] * in_.dropout[c];
    }
  }
}

// The stutter proportion of every position and, with degradation, the
// unknowns' degraded shares: a copy of contributor c at position i counts
// mx_c beta_c^sizeExp_i.
void MarkerEval::prepareHeightFactors(const MarkerData& mk) {
  const std::size_t n = static_cast<std::size_t>(mk.nAllele);
  if (mk.stutterAt)
    ws_.stutterAt.assign(mk.stutterAt, mk.stutterAt + n);
  else
    ws_.stutterAt.assign(n, in_.stutter);
  if (in_.model == kDrop || in_.beta.empty()) return;
  ws_.degradedShare.resize(n * L_.nCode);
  double weight[kMaxUnknown];
  for (std::size_t i = 0; i < n; ++i) {
    for (int u = 0; u < L_.k; ++u) {
      const int c = in_.unknown[static_cast<std::size_t>(u)];
      weight[u] = in_.mx[c] * std::pow(in_.beta[c], mk.sizeExp[i]);
    }
    double* share = ws_.degradedShare.data() + i * L_.nCode;
    for (std::size_t code = 0; code < L_.nCode; ++code) {
      std::size_t rest = code;
      double x = 0.0;
      for (int u = 0; u < L_.k; ++u) {
        x += static_cast<int>(rest % 3) * weight[u];
        rest /= 3;
      }
      share[code] = x;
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

// Expected height at position i given the unknowns' doses there and at its
// stutter parents; without forward stutter the back-stutter-only formula.
double MarkerEval::expected(int i, const Doses& d) const {
  using kestrova::terms::expectedHeight;
  const double X = ws_.knownShare[i] + unknownShare(i)[d.self];
  const double pSelf = ws_.stutterAt[i];
  if (!(in_.forward > 0.0)) {
    if (d.back < 0) return expectedHeight(X, 0.0, pSelf, 0.0, halfMu_);
    const double Xb = ws_.knownShare[d.back] + unknownShare(d.back)[d.backCode];
    return expectedHeight(X, Xb, pSelf, ws_.stutterAt[d.back], halfMu_);
  }
  const double Xb = d.back >= 0 ? ws_.knownShare[d.back] + unknownShare(d.back)[d.backCode] : 0.0;
  const double pBack = d.back >= 0 ? ws_.stutterAt[d.back] : 0.0;
  const double Xf =
      d.forward >= 0 ? ws_.knownShare[d.forward] + unknownShare(d.forward)[d.forwardCode] : 0.0;
  return expectedHeight(X, Xb, Xf, pSelf, pBack, in_.forward, halfMu_);
}

// Log term of position i for the unknowns' doses d; -inf when they are
// impossible (a drop-in peak without drop-in probability).
double MarkerEval::positionLogTerm(const MarkerData& mk, int i, const Doses& d,
                                   TermCache& cache) {
  using namespace kestrova::terms;
  const int code = d.self;
  tablePair_ = d.pair;
  if (in_.model == kDrop) {
    const int D = ws_.knownDose[i] + L_.codeDose[code];
    const double P = D > 0 ? ws_.knownDrop[i] * call_.selfDrop[code] : 1.0;
    if (mk.nRep > 1) return replicatesDropLogTerm(mk, i, D, P);
    const bool seen = mk.obsMult[i] > 0;
    if (D > 0) return dropoutLogFactor(P, seen);
    if (!seen) return 0.0;
    if (in_.dropinProb > 0.0) return mk.obsMult[i] * std::log(in_.dropinProb * mk.freq[i]);
    if (in_.dropinProb == 0.0) return kNegInf;
    return 0.0;
  }
  const double E = expected(i, d);
  lastExpected_ = E;
  if (mk.nRep > 1) return replicatesLogTerm(mk, i, E, cache);
  return heightLogTerm(mk, i, mk.height[i], E, var_, cache, true);
}

// Log term of a height y (0 without a peak) at position i whose expected
// height is E: the density of a matched peak, the probability of staying
// below the threshold, or the drop-in factor of a peak nothing explains.
// The probability below the threshold is cached by E only when `cacheBelow`
// says that E fixes it (the normal law's variance follows the level).
double MarkerEval::heightLogTerm(const MarkerData& mk, int i, double y, double E, double var,
                                 TermCache& cache, bool cacheBelow) {
  using namespace kestrova::terms;
  if (y > 0.0) {
    if (E > 0.0) {
      if (in_.model == kNormal) return normalLogDensity(y, E, var);
      if (y != logYOf_) {  // log y once per height, not once per term
        logYOf_ = y;
        logY_ = std::log(static_cast<long double>(y));
      }
      if (const PairTable::Entry* p = tableEntry(E, 2, cacheBelow))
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
        return dropinLogFactor(in_.dropinProb, mk.freq[i], in_.dropinRate, mk.threshold, y);
      return kNegInf;
    }
    return 0.0;
  }
  if (y == 0.0 && E > 0.0) {
    if (const PairTable::Entry* p = tableEntry(E, 1, cacheBelow)) return p->logBelow;
    TermCache::Entry* e = cacheBelow ? cache.find(E) : nullptr;
    if (e && (e->have & 1)) return e->logBelow;
    const double v = in_.model == kNormal ? normalLogBelow(mk.threshold, E, var)
                                          : gammaLogBelow(E, in_.scale, mk.threshold);
    if (e) {
      e->logBelow = v;
      e->have |= 1;
    }
    return v;
  }
  return 0.0;
}

// ---------------------------------------------------------------------------
// Replicate profiles of one sample. The contributors' doses are those of
// the whole sum, so a position's term is the product over the replicates of
// their own terms (a sum of logs): each replicate with its own height, its
// expected height E times its level, its own drop-in factors. A pair with
// no expected height is a drop-in in every replicate that shows a peak
// there, so it sets those replicates' drop-in bits at once.

double MarkerEval::replicatesLogTerm(const MarkerData& mk, int i, double E, TermCache& cache) {
  const int n = mk.nAllele;
  double v = 0.0;
  for (int r = 0; r < mk.nRep && v > kNegInf; ++r) {
    const double l = in_.level[static_cast<std::size_t>(r)];
    v += heightLogTerm(mk, i, mk.repHeight[r * n + i], E * l, var_ * l, cache,
                       in_.model == kGamma || l == 1.0);
  }
  return v;
}

// The drop-out model: every replicate drops each carried copy
// independently (P: all copies of the position drop out); a peak at a
// position without copies is a drop-in in its replicate.
double MarkerEval::replicatesDropLogTerm(const MarkerData& mk, int i, int D, double P) {
  using namespace kestrova::terms;
  const int n = mk.nAllele;
  double v = 0.0;
  for (int r = 0; r < mk.nRep; ++r) {
    const int mult = mk.repMult[r * n + i];
    if (D > 0) {
      v += dropoutLogFactor(P, mult > 0);
    } else if (mult > 0) {
      if (in_.dropinProb > 0.0) v += mult * std::log(in_.dropinProb * mk.freq[i]);
      else if (in_.dropinProb == 0.0) return kNegInf;
    }
  }
  return v;
}

// Whether position i shows a peak (in some replicate).
bool MarkerEval::anyPeak(const MarkerData& mk, int i) const {
  if (mk.nRep > 1) return mk.seenMask[static_cast<std::size_t>(i)] != 0u;
  return in_.model == kDrop ? mk.obsMult[i] > 0 : mk.height[i] > 0.0;
}

// The layered state values before the first position: nothing placed, no
// drop-in peak (first thread only).
void MarkerEval::startLayers() {
  std::fill(ws_.VL.begin(), ws_.VL.end(), 0.0);
  ws_.VL[0] = 1.0;
}

// The update of this thread's share of the new states with one drop-in
// layer per set of replicates: a pair without drop-in keeps the layer, a
// drop-in pair moves layer b to b | mask, mask being the replicates with a
// peak at the position. Returns the largest new value.
double MarkerEval::gatherLayers(const MarkerData& mk, int i, int step, bool hasParent,
                                const double* factor, double* V, double* W) {
  const std::size_t S = L_.nState;
  const int nL = in_.nLayer;
  const unsigned mask = mk.seenMask[static_cast<std::size_t>(i)];
  const bool mix = mask != 0u;
  const double* T0 = ws_.T0.data();
  const double* T1 = ws_.T1.data();
  const int* pStart = L_.patStart.data();
  const int* pOff = L_.patOffset.data();
  double wMax = 0.0;
  for (std::size_t s = team_.begin(S); s < team_.end(S); ++s) {
    const double g = factor[L_.dose[s]];
    if (g == 0.0) {
      for (int b = 0; b < nL; ++b) W[b * S + s] = 0.0;
      continue;
    }
    double G = g * kPow2[L_.nHet[s]];
    if (tilted_) G *= tiltAt(step, s);
    const int ob = L_.oldBase[s], pb = L_.pairBase[s];
    const int* off = pOff + pStart[L_.pattern[s]];
    const int nOff = pStart[L_.pattern[s] + 1] - pStart[L_.pattern[s]];
    double keep[1 << kMaxReplicates], move[1 << kMaxReplicates];
    for (int b = 0; b < nL; ++b) {
      const double* v = V + b * S + ob;
      double a0 = 0.0, a1 = 0.0;
      if (hasParent) {
        for (int r = 0; r < nOff; ++r) {
          a0 += v[off[r]] * T0[pb + off[r]];
          a1 += v[off[r]] * T1[pb + off[r]];
        }
      } else {
        double sum = 0.0;
        for (int r = 0; r < nOff; ++r) sum += v[off[r]];
        a0 = sum * T0[pb];
        a1 = sum * T1[pb];
      }
      keep[b] = a0;
      move[b] = mix ? a1 : 0.0;
    }
    for (int b = 0; b < nL; ++b) W[b * S + s] = keep[b];
    for (int b = 0; b < nL; ++b) W[(static_cast<unsigned>(b) | mask) * S + s] += move[b];
    for (int b = 0; b < nL; ++b) {
      W[b * S + s] *= G;
      wMax = std::max(wMax, W[b * S + s]);
    }
  }
  return wMax;
}

// The marker's sum over the complete states: each layer times 1 - dropinProb
// for every replicate without a drop-in peak.
double MarkerEval::finalLayers(const double* V) const {
  const std::size_t S = L_.nState;
  double total = 0.0;
  for (int b = 0; b < in_.nLayer; ++b) {
    int without = in_.nRep;
    for (unsigned x = static_cast<unsigned>(b); x; x &= x - 1) --without;
    const double f = std::pow(1.0 - in_.dropinProb, without);
    double part = 0.0;
    for (const int s : L_.finalState) part += V[b * S + static_cast<std::size_t>(s)];
    total += part * f;
  }
  return total;
}

bool MarkerEval::run(const MarkerData& mk, double& result, Poller* poller) {
  const bool first = team_.leader();
  halfMu_ = mk.mu * 0.5;
  var_ = in_.scale * mk.mu;
  TermCache& cache = cache_.forMarker(in_.model == kNormal ? var_ : 0.0, mk.threshold);
  tabled_ = table_.serves(mk.mu, mk.threshold);
  if (first) {
    try {
      prepare(mk);
    } catch (const std::exception& e) {
      team_.fail(ctl_, e.what());
    }
  }
  logScale_ = std::log(static_cast<long double>(in_.scale));
  dropinBit_ = in_.dropinProb > 0.0;
  const bool layered = dropinBit_ && mk.nRep > 1;  // one drop-in bit per replicate
  const std::size_t S = L_.nState;
  double* V0 = ws_.V0.data();
  double* V1 = ws_.V1.data();
  double* W0 = ws_.W0.data();
  double* W1 = ws_.W1.data();
  double* VL = ws_.VL.data();
  double* WL = ws_.WL.data();
  if (first) {
    std::fill(ws_.V0.begin(), ws_.V0.end(), 0.0);
    std::fill(ws_.V1.begin(), ws_.V1.end(), 0.0);
    V0[0] = 1.0;  // nothing placed
    if (layered) startLayers();
    ws_.logScaleSum = 0.0;
    ws_.exponent = 0;
    ws_.zero = false;
    ws_.vanished = false;
    ws_.peakLog = 0.0;
    if (tilted_ && !L_.forward) {  // one thread walks a tilted marker
      try {
        computeTilt(mk, cache);
      } catch (const std::exception& e) {
        team_.fail(ctl_, e.what());
      }
    }
  }
  if (team_.endPhase(ctl_)) return false;
  if (L_.forward) return walkForward(mk, result, poller, cache);

  const int n = mk.nAllele;
  const int* pStart = L_.patStart.data();
  const int* pOff = L_.patOffset.data();
  double scaleIn = 1.0;  // 2^-exponent of the previous position's rescaling
  for (int step = 0; step < n; ++step) {
    const int i = ws_.order[static_cast<std::size_t>(step)];
    const bool hasParent = hasStutterParent(i);
    // The doses of the pair t: at i and, where the term reads it, at the parent.
    const auto pairDoses = [&](std::size_t t) {
      Doses d;
      d.self = L_.selfCode[t];
      d.pair = static_cast<int>(t);
      if (hasParent) {
        d.back = ws_.parent[i];
        d.backCode = L_.parentCode[t];
      }
      return d;
    };
    // Log terms of this thread's share of the pairs; the pairs (d, 0) only
    // when the position has no parent (the term ignores the parent's dose).
    const std::size_t nPair = hasParent ? S : L_.nCode;
    // The genotype factor of every total unknown dose here, and whether the
    // dose can be carried at all.
    double samplingAt[2 * kMaxUnknown + 1];
    bool possible[2 * kMaxUnknown + 1];
    for (int D = 0; D <= 2 * L_.k; ++D) {
      samplingAt[D] = sampling(mk, i, D);
      possible[D] = D == 0 || (mk.carriable[i] && samplingAt[D] > 0.0);
    }
    // A pair is a drop-in peak when the position has a peak and no
    // expected height (the drop-out model: is observed and carries no
    // copy); only those set the drop-in bit. T1 marks them until the terms
    // are exponentiated.
    const bool peakHere = anyPeak(mk, i);
    const bool classify = dropinBit_ && peakHere;
    double localMax = kNegInf;
    try {
      for (std::size_t j = team_.begin(nPair); j < team_.end(nPair); ++j) {
        const std::size_t t = hasParent ? j : static_cast<std::size_t>(L_.selfPair[j]);
        const int D = L_.codeDose[L_.selfCode[t]];
        double v = kNegInf;
        bool dropin = false;
        if (possible[D]) {
          v = positionLogTerm(mk, i, pairDoses(t), cache);
          if (classify)
            dropin = in_.model == kDrop ? ws_.knownDose[i] + D == 0 : lastExpected_ == 0.0;
        }
        ws_.T0[t] = v;
        ws_.T1[t] = dropin ? 1.0 : 0.0;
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
      const double shift = termShift(step, t, M);
      const double T = shift == kNegInf ? 0.0 : std::exp(ws_.T0[t] - shift);
      const bool dropin = ws_.T1[t] != 0.0;
      ws_.T0[t] = dropin ? 0.0 : T;
      ws_.T1[t] = dropin ? T : 0.0;
    }
    // Genotype factors of the new states: f-products of the total dose and
    // 2 per contributor completing a heterozygote.
    double factor[2 * kMaxUnknown + 1];
    for (int D = 0; D <= 2 * L_.k; ++D)
      factor[D] = (D == 0 || mk.carriable[i]) ? samplingAt[D] * scaleIn : 0.0;
    if (team_.endPhase(ctl_)) return false;

    const double* T0 = ws_.T0.data();
    const double* T1 = ws_.T1.data();
    // Only a position with a peak has drop-in pairs.
    const bool mixLayers = dropinBit_ && peakHere;
    double wMax = 0.0;
    if (layered)
      wMax = gatherLayers(mk, i, step, hasParent, factor, VL, WL);
    else
    for (const std::size_t s : Chunks(team_, S, kStateChunk)) {
      const double g = factor[L_.dose[s]];
      if (g == 0.0) {
        W0[s] = 0.0;
        W1[s] = 0.0;
        continue;
      }
      double G = g * kPow2[L_.nHet[s]];
      if (tilted_) G *= tiltAt(step, s);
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
    std::swap(VL, WL);
    if (!(vMax > 0.0)) {  // zero (or not a number): nothing left to rescale
      if (first && vMax == 0.0) ws_.zero = ws_.vanished = true;
      if (vMax == 0.0) break;
      scaleIn = 1.0;
      continue;
    }
    const int e = std::isfinite(vMax) ? std::ilogb(vMax) : 0;
    scaleIn = std::ldexp(1.0, -e);
    if (first) {
      ws_.exponent += e;
      if (!tilted_) ws_.logScaleSum += M;  // the tilted walk's shifts cancel
      ws_.peakLog = std::max(ws_.peakLog, ws_.logScaleSum + ws_.exponent * kLn2);
    }
  }
  if (team_.endPhase(ctl_)) return false;
  if (!first) return true;
  if (ws_.zero) {
    result = kNegInf;
    if (ws_.vanished && !tilted_) mk.mayHaveUnderflowed = true;
    return true;
  }
  const double noDropin = dropinBit_ ? 1.0 - in_.dropinProb : 1.0;
  double total = 0.0;
  if (layered) total = finalLayers(VL);
  else
    for (const int s : L_.finalState) total += V0[s] * noDropin + V1[s];
  total *= scaleIn;  // the last rescaling is counted in the exponent already
  double logLik = std::log(total) + ws_.logScaleSum + ws_.exponent * kLn2;
  if (tilted_) {
    logLik += tiltH_[0];
  } else if (!(logLik >= ws_.peakLog - kUnderflowMargin)) {
    // Paths that lead to the states reached may have been dropped below
    // the smallest double while others, which died later, dominated.
    mk.mayHaveUnderflowed = true;
  }
  result = withDenominators(mk, logLik);
  return true;
}

// The tilted walk. Rescaling by the largest state value loses any value
// more than 2^-1074 below it; when the states that dominate halfway are
// ones whose remaining copies can only be placed at great cost (drop-in
// explains the peaks so far, the copies must still go somewhere), the
// values that matter in the end can be among those lost. The tilted walk
// weights every state by exp(h(step, placed)), the log of its best
// completion: h is the max-product sum over the remaining positions of each
// dose's best log term (over the parent's doses), its genotype factor and
// the heterozygote factors, by copies placed per contributor; a state that
// cannot be completed has h = -inf and weight 0. A pair's term is shifted
// by the best term m(d) of its own dose, which the weight of the new state
// adds back: s takes exp(m(d) + h(step + 1, placed(s)) - h(step, placed
// before)). On the best completion the product of a step's factors is then
// 1 and elsewhere below 1; the weights telescope, the completed states have
// h = 0, so the sum is exact once h(0, nothing placed) is added back.
void MarkerEval::computeTilt(const MarkerData& mk, TermCache& cache) {
  const int n = mk.nAllele;
  const std::size_t nCls = L_.nCode, S = L_.nState;
  // Per step and dose code: the best log term, then with the genotype factor.
  tiltSelf_.assign(static_cast<std::size_t>(n) * nCls, kNegInf);
  std::vector<double> best(static_cast<std::size_t>(n) * nCls, kNegInf);
  for (int step = 0; step < n; ++step) {
    const int i = ws_.order[static_cast<std::size_t>(step)];
    const bool hasParent = hasStutterParent(i);
    const std::size_t nPair = hasParent ? S : nCls;
    const std::size_t at = static_cast<std::size_t>(step) * nCls;
    for (std::size_t j = 0; j < nPair; ++j) {
      const std::size_t t = hasParent ? j : static_cast<std::size_t>(L_.selfPair[j]);
      const int code = L_.selfCode[t];
      const int D = L_.codeDose[code];
      if (!(D == 0 || (mk.carriable[i] && sampling(mk, i, D) > 0.0))) continue;
      Doses d;
      d.self = code;
      if (hasParent) {
        d.back = ws_.parent[i];
        d.backCode = L_.parentCode[t];
      }
      tiltSelf_[at + code] = std::max(tiltSelf_[at + code], positionLogTerm(mk, i, d, cache));
    }
    for (std::size_t code = 0; code < nCls; ++code)
      if (tiltSelf_[at + code] > kNegInf)
        best[at + code] = tiltSelf_[at + code] + std::log(sampling(mk, i, L_.codeDose[code]));
  }
  // Pair digits (d, q) read here as (dose, copies placed before).
  std::vector<int> het(S, 0);
  for (std::size_t t = 0; t < S; ++t) {
    std::size_t rest = t;
    for (int c = 0; c < L_.k; ++c) {
      const int digit = static_cast<int>(rest % 6);
      rest /= 6;
      het[t] += kPairD[digit] == 1 && kPairQ[digit] == 1;
    }
  }
  tiltH_.assign(static_cast<std::size_t>(n + 1) * nCls, kNegInf);
  tiltH_[static_cast<std::size_t>(n) * nCls + nCls - 1] = 0.0;  // every copy placed
  for (int step = n - 1; step >= 0; --step) {
    const double* next = tiltH_.data() + static_cast<std::size_t>(step + 1) * nCls;
    double* here = tiltH_.data() + static_cast<std::size_t>(step) * nCls;
    const double* b = best.data() + static_cast<std::size_t>(step) * nCls;
    for (std::size_t t = 0; t < S; ++t) {
      const int d = L_.selfCode[t], P = L_.parentCode[t];
      const double v = b[d] + het[t] * kLn2 + next[P + d];
      if (v > here[P]) here[P] = v;
    }
  }
}

// The walk with forward stutter (see ForwardLayout). Step s places the dose
// of position order[s] and takes the term of order[s - 1], whose forward
// parent is order[s] when the two are linked; a last step places nothing
// and takes the last position's term. The states come initialised from run().
bool MarkerEval::walkForward(const MarkerData& mk, double& result, Poller* poller,
                             TermCache& cache) {
  const ForwardLayout& F = L_.fwd;
  const bool first = team_.leader();
  const std::size_t S = F.nState;
  double* V0 = ws_.V0.data();
  double* V1 = ws_.V1.data();
  double* W0 = ws_.W0.data();
  double* W1 = ws_.W1.data();
  const int n = mk.nAllele;
  const int* pStart = F.patStart.data();
  const int* pOff = F.patOffset.data();
  const int maxDose = 2 * F.k;
  // Whether a total unknown dose D can be carried at position pos.
  const auto possible = [&](int pos, int D) {
    return D == 0 || (mk.carriable[pos] && sampling(mk, pos, D) > 0.0);
  };
  double scaleIn = 1.0;  // 2^-exponent of the previous step's rescaling
  for (int step = 0; step <= n; ++step) {
    const int j = step < n ? ws_.order[static_cast<std::size_t>(step)] : -1;  // placed
    const int i = step > 0 ? ws_.order[static_cast<std::size_t>(step - 1)] : -1;  // its term
    const bool back = i >= 0 && hasStutterParent(i);
    const bool fwd = i >= 0 && j >= 0 && ws_.parent[j] == i;
    const std::vector<int>& triples = F.triples[2 * back + fwd];
    const std::size_t nTriple = i >= 0 ? triples.size() : 0;
    const auto triplesDoses = [&](int t) {
      Doses d;
      d.self = F.selfCode[t];
      if (back) {
        d.back = ws_.parent[i];
        d.backCode = F.backCode[t];
      }
      if (fwd) {
        d.forward = j;
        d.forwardCode = F.fwdCode[t];
      }
      return d;
    };
    // Log terms of this thread's share of the triples that position i needs.
    double localMax = i >= 0 ? kNegInf : 0.0;
    try {
      bool okSelf[2 * kMaxUnknown + 1], okBack[2 * kMaxUnknown + 1], okFwd[2 * kMaxUnknown + 1];
      for (int D = 0; D <= maxDose && i >= 0; ++D) {
        okSelf[D] = possible(i, D);
        okBack[D] = !back || possible(ws_.parent[i], D);
        okFwd[D] = !fwd || possible(j, D);
      }
      // A peak without expected height is a drop-in peak; T1 marks those
      // triples until the terms are exponentiated.
      const bool classify = dropinBit_ && i >= 0 && mk.height[i] > 0.0;
      for (std::size_t r = team_.begin(nTriple); r < team_.end(nTriple); ++r) {
        const int t = triples[r];
        double v = kNegInf;
        bool dropin = false;
        if (okSelf[L_.codeDose[F.selfCode[t]]] && okBack[L_.codeDose[F.backCode[t]]] &&
            okFwd[L_.codeDose[F.fwdCode[t]]]) {
          v = positionLogTerm(mk, i, triplesDoses(t), cache);
          dropin = classify && lastExpected_ == 0.0;
        }
        ws_.T0[static_cast<std::size_t>(t)] = v;
        ws_.T1[static_cast<std::size_t>(t)] = dropin ? 1.0 : 0.0;
        if (v > localMax) localMax = v;
      }
    } catch (const std::exception& e) {
      team_.fail(ctl_, e.what());
    }
    ws_.termMax[static_cast<std::size_t>(team_.id)] = localMax;
    if (team_.endPhase(ctl_)) return false;
    double M = i >= 0 ? kNegInf : 0.0;
    for (int r = 0; r < team_.size; ++r) M = std::max(M, ws_.termMax[static_cast<std::size_t>(r)]);
    if (M == kNegInf) {  // no triple possible: the marker's likelihood is 0
      if (first) ws_.zero = true;
      break;
    }
    const bool peak = i >= 0 && mk.height[i] > 0.0;
    for (std::size_t r = team_.begin(nTriple); r < team_.end(nTriple); ++r) {
      const std::size_t t = static_cast<std::size_t>(triples[r]);
      const double T = std::exp(ws_.T0[t] - M);
      const bool dropin = ws_.T1[t] != 0.0;
      ws_.T0[t] = dropin ? 0.0 : T;
      ws_.T1[t] = dropin ? T : 0.0;
    }
    // Genotype factors of the new states: f-products of the total dose at j
    // and 2 per contributor completing a heterozygote; past the last
    // position only the dose 0.
    double factor[2 * kMaxUnknown + 1];
    for (int D = 0; D <= maxDose; ++D)
      factor[D] = j >= 0 ? (possible(j, D) ? sampling(mk, j, D) * scaleIn : 0.0)
                         : (D == 0 ? scaleIn : 0.0);
    if (team_.endPhase(ctl_)) return false;

    const double* T0 = ws_.T0.data();
    const double* T1 = ws_.T1.data();
    const bool mixLayers = dropinBit_ && peak;  // only a peak has drop-in triples
    double wMax = 0.0;
    for (std::size_t s = team_.begin(S); s < team_.end(S); ++s) {
      const double g = factor[F.dose[s]];
      if (g == 0.0) {
        W0[s] = 0.0;
        W1[s] = 0.0;
        continue;
      }
      const double G = g * kPow2[F.nHet[s]];
      const double* v0 = V0 + F.oldBase[s];
      const double* v1 = V1 + F.oldBase[s];
      const int* off = pOff + pStart[F.pattern[s]];
      const int nOff = pStart[F.pattern[s] + 1] - pStart[F.pattern[s]];
      const int tb = fwd ? F.tripleFwd[s] : F.tripleNoFwd[s];
      double a0 = 0.0, a1 = 0.0;
      if (back) {
        const double* t0 = T0 + tb;
        const double* t1 = T1 + tb;
        if (mixLayers) {
          for (int r = 0; r < nOff; ++r) {
            const int o = off[r];
            a0 += v0[o] * t0[o];
            a1 += v1[o] * (t0[o] + t1[o]) + v0[o] * t1[o];
          }
        } else if (dropinBit_) {  // no drop-in triple here: the layers stay apart
          for (int r = 0; r < nOff; ++r) {
            const int o = off[r];
            a0 += v0[o] * t0[o];
            a1 += v1[o] * t0[o];
          }
        } else {
          for (int r = 0; r < nOff; ++r) a0 += v0[off[r]] * t0[off[r]];
        }
      } else {
        // The term ignores the dose at i's back parent: the old states are
        // summed first (before the first position there is no term at all).
        double s0 = 0.0, s1 = 0.0;
        for (int r = 0; r < nOff; ++r) s0 += v0[off[r]];
        if (dropinBit_)
          for (int r = 0; r < nOff; ++r) s1 += v1[off[r]];
        if (i < 0) {
          a0 = s0;
          a1 = s1;
        } else {
          a0 = s0 * T0[tb];
          if (dropinBit_) a1 = s1 * (T0[tb] + T1[tb]) + s0 * T1[tb];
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
  for (const int s : F.finalState) total += V0[s] * noDropin + V1[s];
  total *= scaleIn;  // the last rescaling is counted in the exponent already
  result = withDenominators(mk, std::log(total) + ws_.logScaleSum + ws_.exponent * kLn2);
  return true;
}

// The log-likelihood given that of the numerators: with coancestry, the
// sampling-formula denominators of the unknowns' 2k copies taken off one by one.
double MarkerEval::withDenominators(const MarkerData& mk, double logLik) const {
  if (in_.fst > 0.0) {
    for (int j = 0; j < 2 * L_.k; ++j)
      logLik -= std::log(kestrova::terms::samplingDenominator(
          static_cast<double>(mk.nCount) + j, in_.fst));
  }
  return logLik;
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

// The markers' estimated costs: positions x state updates per position.
void markerWork(const Inputs& in, const Layout& L, std::vector<double>& work,
                std::vector<int>& positions) {
  for (const MarkerData& mk : in.markers) {
    work.push_back(mk.nAllele * stateUpdates(L) * kPairSeconds);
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
      cache.reset(new ThreadCache(threadCacheCapacity(L_, team.size)));
      if (team.leader()) ws_[t].reset(new Workspace(L_, team.size, in_.nLayer));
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
void evaluateMarkers(const Inputs& in, const Layout& L, const CallData& call, PairTable& table,
                     double* out, Control& ctl) {
  const int nMarker = static_cast<int>(in.markers.size());
  // Threads only where they pay: starting a team costs about as much as
  // 10^5 state updates, so small sums run on one thread.
  double work = 0.0;
  for (const MarkerData& mk : in.markers) work += mk.nAllele * stateUpdates(L);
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
  Workspace ws(L, 1, in.nLayer);
  ThreadCache cache(threadCacheCapacity(L, 1));
  Team team;
  for (int m = 0; m < nMarker; ++m)
    if (!MarkerEval(in, L, call, table, ws, cache, ctl, team).run(in.markers[m], out[m], &poller)) break;
}

// Every marker's log-likelihood into out; a marker whose state values may
// have been lost below the smallest double is walked again, tilted (see
// MarkerEval::computeTilt), on this thread.
void evaluate(const Inputs& in, double* out, Control& ctl) {
  const Layout L(static_cast<int>(in.unknown.size()), in.forward > 0.0);
  CallData call;
  prepareCall(in, L, call);
  PairTable table(in, L, call);
  evaluateMarkers(in, L, call, table, out, ctl);
  std::unique_ptr<ThreadCache> cache;
  Poller poller;
  for (std::size_t m = 0; m < in.markers.size() && !ctl.any(); ++m) {
    if (!in.markers[m].mayHaveUnderflowed) continue;
    if (!cache) cache.reset(new ThreadCache(threadCacheCapacity(L, 1)));
    Workspace ws(L, 1, in.nLayer);
    Team team;
    MarkerEval eval(in, L, call, table, ws, *cache, ctl, team);
    eval.setTilted();
    if (!eval.run(in.markers[m], out[m], &poller)) break;
  }
}

}  // namespace

// .Call entry: per-marker log-likelihoods of the allele-wise sum.
//   prep: list(model, nContr, known, dropinProb, dropinRate, threshold, fst,
//              markers = list of list(height, obsMult, freq, count, nCount,
//              carriable, stutterTo, knownAllele[, repHeight, repMult])[,
//              nRep]): with nRep > 1 replicate profiles, each marker's
//              repHeight and repMult (positions x replicates) replace its
//              height and obsMult
//   par:  list(mx, scale, stutter, mu[, level]) or, for the drop-out model,
//         list(mx, dropout); level: per replicate, relative to the first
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
