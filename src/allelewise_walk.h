// allelewise_walk.h: the walk of the allele-wise sum over one marker's
// positions, templated on the stutter products its states carry and on its
// layering.
//
// A marker's likelihood is a sum over the unknown contributors' genotypes of
// a product over allele positions: each position's term depends only on the
// doses at the position and at its stutter parents, and the genotype
// probabilities (Hardy-Weinberg or the sampling formula) factor over alleles
// too. The positions are walked in stutter-chain order (a parent directly
// before its stutter product), and the sum is carried as a dynamic
// programme over the states of allelewise_layout.h: per unknown, the copies
// placed so far and the doses at the last positions placed. Each step
// places the dose of one position and takes the term of the position it
// completes; a new state's value is gathered from the old states it is
// reached from.
//
// The stutter products (the first template parameter):
//   BackStutter         an allele sends a share to the allele one repeat
//                       shorter; a term reads the position's dose and its
//                       back parent's, the one placed before: 6 states per
//                       unknown, 10 moves.
//   BackForwardStutter  and a share to the allele one repeat longer: a term
//                       reads the doses at its back parent, itself and its
//                       forward parent (the position after it), so it is taken
//                       one step late: 10 states per unknown, 15 moves.
// The layering (the second):
//   OneProfile       the states twice over, for "a drop-in peak has
//                    occurred" when drop-in has a probability.
//   ReplicateLayers  replicate profiles with drop-in: one layer per set of
//                    replicates that have shown a drop-in peak (2^R layers).
//
// The update is written as a gather over the new states, so that every new
// value is summed by one thread in a fixed order: results do not depend on
// the number of threads. Each position's terms are shifted by their maximum
// and the state vector is rescaled by a power of two after every position,
// with both carried on the log scale: a marker whose likelihood is below the
// smallest double still gets its finite log.
#ifndef KESTROVA_ALLELEWISE_WALK_H
#define KESTROVA_ALLELEWISE_WALK_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <vector>
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include "allelewise_data.h"
#include "allelewise_engine.h"
#include "allelewise_layout.h"
#include "allelewise_terms.h"
#include "model_terms.h"
#include "team.h"

namespace kestrova {
namespace allelewise {

constexpr double kLn2 = 0.6931471805599453;
// 2^h, the heterozygote factor of h contributors completing a heterozygote:
// a product with an exact power of two, rounded once like std::ldexp.
struct PowersOfTwo {
  double of[kLimits.unknown + 1] = {};
  constexpr PowersOfTwo() {
    double p = 1.0;
    for (int h = 0; h <= kLimits.unknown; ++h, p *= 2.0) of[h] = p;
  }
};
constexpr PowersOfTwo kPow2{};
// A walk whose result lies this far (log units) below the largest scale its
// states reached may have lost values below the smallest double (2^-1074,
// e^-744 below the largest value) and is walked again.
constexpr double kUnderflowMargin = 600.0;
// The smallest chunk of a position's new states that a member of a team
// takes at a time (a few microseconds of work).
constexpr std::size_t kStateChunk = 64;

// ---------------------------------------------------------------------------
// The stutter products a walk's states carry. kHistory: the doses a state
// remembers; kSelf, kBack, kForward: the components of a term (0: the dose
// just placed) that are the doses at the term's own position, at its back-
// and at its forward-stutter parent (-1: none).

struct BackStutter {
  static constexpr int kHistory = 1;
  static constexpr int kSelf = 0, kBack = 1, kForward = -1;
  // A term's doses are screened by whether they can be carried at its own
  // position only: the parent's impossible doses meet old states of value 0.
  static constexpr bool kScreensEveryDose = false;
  // Its terms have the pairs of the pair table, and a marker that may have
  // underflowed is walked again, tilted.
  static constexpr bool kPairTable = true, kTilts = true;
  // The term cache of a thread: 4 slots a state, up to 2^15.
  static std::size_t cacheCapacity(std::size_t nState, int) {
    return allelewise::cacheCapacity(nState);
  }
};

struct BackForwardStutter {
  static constexpr int kHistory = 2;
  static constexpr int kSelf = 1, kBack = 2, kForward = 0;
  // Every dose of a term, and the dose placed, is screened by whether it can
  // be carried at its position.
  static constexpr bool kScreensEveryDose = true;
  static constexpr bool kPairTable = false, kTilts = false;
  // A position's expected heights take about 10^k values. The cache is kept
  // within a core's L2 cache (2^15 slots, 1 MB): a larger one missed the L2
  // on nearly every probe, which cost more than the double-precision term
  // it saved.
  static std::size_t cacheCapacity(std::size_t nState, int teamSize) {
    return allelewise::cacheCapacity(nState / static_cast<std::size_t>(teamSize) + 1, 15);
  }
};

// ---------------------------------------------------------------------------
// The term of a position: where it is and which of its stutter parents it
// reads, with what their expected heights need.

struct TermSite {
  int pos = -1;                // the position (-1: no term)
  int back = -1, forward = -1;  // its parents whose doses the term reads
  const char* possible = nullptr;  // per total dose: can the position carry it
  const char* possibleBack = nullptr;
  const char* possibleForward = nullptr;
  // The known contributors' share, the unknowns' shares per dose code, the
  // proportion lost to the stutter product: at pos, back and forward.
  double known = 0.0, knownBack = 0.0, knownForward = 0.0;
  const double* share = nullptr;
  const double* shareBack = nullptr;
  const double* shareForward = nullptr;
  double pSelf = 0.0, pBack = 0.0;
  // The forward proportions the position loses and its forward parent sends.
  double fSelf = 0.0, fForward = 0.0;

  TermSite() = default;
  TermSite(const MarkerTerms& mt, int i, int backParent, int forwardParent)
      : pos(i), back(backParent), forward(forwardParent) {
    possible = mt.possibleAt(i);
    known = mt.knownShare[i];
    share = mt.unknownShare(i);
    pSelf = mt.stutterAt[i];
    if (back >= 0) {
      possibleBack = mt.possibleAt(back);
      knownBack = mt.knownShare[back];
      shareBack = mt.unknownShare(back);
      pBack = mt.stutterAt[back];
    }
    if (forward >= 0) {
      possibleForward = mt.possibleAt(forward);
      knownForward = mt.knownShare[forward];
      shareForward = mt.unknownShare(forward);
    }
  }
  // The marker's forward proportions per position, or the call's one.
  void forwardShares(const MarkerInput& mk, double callForward) {
    fSelf = fForward = callForward;
    if (!mk.forwardAt) return;
    fSelf = mk.forwardAt[pos];
    fForward = forward >= 0 ? mk.forwardAt[forward] : 0.0;
  }
};

// The expected height at the site's position for term t of layout L.
template <class Stutter, class Lay>
inline double expectedAt(const CallInput& in, const Lay& L, const TermSite& at, std::size_t t,
                         double halfMu) {
  using terms::expectedHeight;
  const double X = at.known + at.share[L.code[Stutter::kSelf][t]];
  if constexpr (Stutter::kForward < 0) {
    if (at.back < 0) return expectedHeight(X, 0.0, at.pSelf, 0.0, halfMu);
    const double Xb = at.knownBack + at.shareBack[L.code[Stutter::kBack][t]];
    return expectedHeight(X, Xb, at.pSelf, at.pBack, halfMu);
  } else {
    const double Xb = at.back >= 0 ? at.knownBack + at.shareBack[L.code[Stutter::kBack][t]] : 0.0;
    const double pBack = at.back >= 0 ? at.pBack : 0.0;
    const double Xf =
        at.forward >= 0 ? at.knownForward + at.shareForward[L.code[Stutter::kForward][t]] : 0.0;
    return expectedHeight(X, Xb, Xf, at.pSelf, pBack, at.fSelf, at.fForward, halfMu);
  }
}

// The term of the site's position for term t; `pair`: the pair table's
// entry that may hold its expected height's functions (-1: none).
template <class Stutter, class Lay>
inline Term termAt(const CallInput& in, const Lay& L, PositionTerms& terms, const TermSite& at,
                   std::size_t t, long pair) {
  const int code = L.code[Stutter::kSelf][t];
  if (!in.heights()) return terms.drop(at.pos, code, L.codeDose[code]);
  return terms.height(at.pos, expectedAt<Stutter>(in, L, at, t, terms.halfMu()), pair);
}

// Whether the doses of term t that the walk screens can be carried: the
// dose at the position itself, and with kScreensEveryDose those at the
// parents the term reads.
template <class Stutter, class Lay>
inline bool carriableAt(const Lay& L, const TermSite& at, std::size_t t) {
  if (!at.possible[L.codeDose[L.code[Stutter::kSelf][t]]]) return false;
  if constexpr (Stutter::kScreensEveryDose) {
    if (at.back >= 0 && !at.possibleBack[L.codeDose[L.code[Stutter::kBack][t]]]) return false;
    if constexpr (Stutter::kForward >= 0)
      if (at.forward >= 0 && !at.possibleForward[L.codeDose[L.code[Stutter::kForward][t]]])
        return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The storage of a team: the state values, the terms, the members' maxima and
// the marker's position data. And of a thread: its term cache.

struct Workspace : TeamStorage {
  // One profile: the state values without / with a drop-in peak, old and
  // new. Replicate layers: the values of layer b (bit r: replicate r has
  // shown a drop-in peak) at [b * nState + s].
  std::vector<double> V0, V1, W0, W1, VL, WL;
  // Per term: the term without / with drop-in; T0 holds the log term until
  // it is exponentiated (one array less to stream through per position).
  std::vector<double> T0, T1;
  // Per member: the maxima of the log terms and of the new state values, in
  // two arrays so that a member running ahead into the next phase never
  // overwrites a value that a slower member has still to read.
  std::vector<double> termMax, valueMax;
  MarkerTerms marker;  // prepared by the team's first member

  Workspace(std::size_t n, int nThreads, int nLayer, bool layered) {
    refill(n, nThreads, nLayer, layered);
  }

  // Sized for a call and zeroed, as new: a workspace kept across calls
  // (allelewise_runner.cpp) keeps its memory where it is large enough and
  // not more than four times too large, and carries nothing over.
  void refill(std::size_t n, int nThreads, int nLayer, bool layered) {
    const std::size_t nL = n * static_cast<std::size_t>(nLayer);
    fit(VL, layered ? nL : 0);
    fit(WL, layered ? nL : 0);
    for (std::vector<double>* v : {&V0, &V1, &W0, &W1}) fit(*v, layered ? 0 : n);
    fit(T0, n);
    fit(T1, n);
    fit(termMax, static_cast<std::size_t>(nThreads));
    fit(valueMax, static_cast<std::size_t>(nThreads));
    marker = MarkerTerms();
  }

 private:
  static void fit(std::vector<double>& v, std::size_t n) {
    if (v.capacity() / 4 > n) std::vector<double>().swap(v);
    v.assign(n, 0.0);
  }
};

struct ThreadSpace : ThreadStorage {
  explicit ThreadSpace(std::size_t capacity) : cache(capacity) {}
  ThreadCache cache;
  BareTermMemo memo;  // the forward walk's, where it applies
};

// ---------------------------------------------------------------------------
// The tilted walk (back stutter). Rescaling by the largest state value loses
// any value more than 2^-1074 below it; when the states that dominate
// halfway are ones whose remaining copies can only be placed at great cost
// (drop-in explains the peaks so far, the copies must still go somewhere),
// the values that matter in the end can be among those lost. The tilted walk
// weights every state by exp(h(step, placed)), the log of its best
// completion: h is the max-product sum over the remaining positions of each
// dose's best log term (over the parent's doses), its genotype factor and
// the heterozygote factors, by copies placed per contributor; a state that
// cannot be completed has h = -inf and weight 0. A term is shifted by the
// best term m(d) of its own dose, which the weight of the new state adds
// back: s takes exp(m(d) + h(step + 1, placed(s)) - h(step, placed before)).
// On the best completion the product of a step's factors is then 1 and
// elsewhere below 1; the weights telescope, the completed states have h = 0,
// so the sum is exact once h(0, nothing placed) is added back.
class Tilt {
 public:
  using Lay = Layout<BackStutter::kHistory>;

  Tilt(const CallInput& in, const Lay& L, const MarkerInput& mk, const MarkerTerms& mt,
       PositionTerms& terms)
      : L_(&L), nCls_(L.nCode) {
    const int n = mk.nAllele;
    const std::size_t nCls = L.nCode, S = L.nState;
    // Per step and dose code: the best log term, then with the genotype factor.
    self_.assign(static_cast<std::size_t>(n) * nCls, kNegInf);
    std::vector<double> best(static_cast<std::size_t>(n) * nCls, kNegInf);
    for (int step = 0; step < n; ++step) {
      const int i = mk.order[static_cast<std::size_t>(step)];
      const int back = mt.hasStutterParent(i) ? mk.parent[static_cast<std::size_t>(i)] : -1;
      const TermSite at(mt, i, back, -1);
      const TermSet set = L.terms(back >= 0 ? 3u : 1u);
      const std::size_t row = static_cast<std::size_t>(step) * nCls;
      for (std::size_t r = 0; r < set.size(); ++r) {
        const std::size_t t = set[r];
        if (!carriableAt<BackStutter>(L, at, t)) continue;
        const int code = L.code[BackStutter::kSelf][t];
        self_[row + code] = std::max(self_[row + code], termAt<BackStutter>(in, L, terms, at, t, -1).log);
      }
      for (std::size_t code = 0; code < nCls; ++code)
        if (self_[row + code] > kNegInf)
          best[row + code] = self_[row + code] + std::log(mt.sampling(i, L.codeDose[code]));
    }
    // Term digits (d, q) read here as (dose, copies placed before).
    std::vector<int> het(S, 0);
    for (std::size_t t = 0; t < S; ++t) {
      std::size_t rest = t;
      for (int c = 0; c < L.k; ++c) {
        const int* digit = Lay::kDigits.term[rest % Lay::kRadix];
        rest /= Lay::kRadix;
        het[t] += digit[0] == 1 && digit[1] == 1;
      }
    }
    h_.assign(static_cast<std::size_t>(n + 1) * nCls, kNegInf);
    h_[static_cast<std::size_t>(n) * nCls + nCls - 1] = 0.0;  // every copy placed
    for (int step = n - 1; step >= 0; --step) {
      const double* next = h_.data() + static_cast<std::size_t>(step + 1) * nCls;
      double* here = h_.data() + static_cast<std::size_t>(step) * nCls;
      const double* b = best.data() + static_cast<std::size_t>(step) * nCls;
      for (std::size_t t = 0; t < S; ++t) {
        const int d = L.code[0][t], P = L.code[1][t];
        const double v = b[d] + het[t] * kLn2 + next[P + d];
        if (v > here[P]) here[P] = v;
      }
    }
  }

  // The shift of the log term of dose code d at a step.
  double shift(int step, int d) const { return self_[static_cast<std::size_t>(step) * nCls_ + d]; }
  // The weight of new state s at a step.
  double weight(int step, std::size_t s) const {
    const Lay& L = *L_;
    const std::size_t at = static_cast<std::size_t>(step) * nCls_;
    const int d = L.code[0][L.termBase(1u)[s]];
    const double a = h_[at + nCls_ + L.pattern[s] + d], b = h_[at + L.pattern[s]];
    const double m = self_[at + d];
    if (a == kNegInf || b == kNegInf || m == kNegInf) return 0.0;
    return std::exp(m + a - b);
  }
  // log of the weight of the first state, added back to the walk's result.
  double start() const { return h_[0]; }

 private:
  const Lay* L_;
  std::size_t nCls_;
  std::vector<double> h_, self_;
};

// ---------------------------------------------------------------------------
// One step of the walk: the position whose dose it places, the position whose
// term it takes and the parents that term reads, as the gather needs them.

struct Gather {
  const double* factor;    // per total dose placed: its genotype factor and the rescaling
  const int* termBase;     // per new state: its term with the oldest dose 0
  int termVariant;         // the layout's variant of those bases
  bool readsOldest;        // the term reads the oldest dose (else the old states are summed first)
  bool hasTerm;            // a term is taken at all (the forward walk's first step takes none)
  bool dropin;             // drop-in has a probability: the states carry its layers
  bool mix;                // and the position has drop-in terms (it shows a peak)
  unsigned seen;           // replicates with a peak at the position
  int step;
  const Tilt* tilt;        // the tilted walk's weights, else nullptr
};

// ---------------------------------------------------------------------------
// The gather of the one profile by blocks of new states (FirstUnknownMoves):
// per offset of a block's other unknowns, one product per move of the first
// unknown, each summed over the offsets in a lane of its own, and a new
// state's lanes summed in the end. The loads sit at fixed distances from
// the block's bases, with no offset list between them, and the lanes are
// independent sums. Every new state is still summed by one thread in a fixed
// order, which differs from the state-by-state gather's (kept for a walk
// without unknowns) by the grouping of the sums only. The kernel is compiled
// for AVX-512, for AVX2 with FMA and for the baseline; the one the processor
// runs is chosen once per process, so a build gives the same bits on any
// number of threads.

struct BlockArgs {
  const double *V0, *V1, *T0, *T1;
  double *W0, *W1;
  const int *oldBase, *termBase, *pattern, *dose, *nHet, *patStart, *patOffset;
  const double* factor;
  const Tilt* tilt;
  int step;
  bool hasTerm;
};

// Where a block's sums read: its old values and terms without and with a
// drop-in peak, and the offsets of its pattern.
struct BlockRows {
  const double *v0, *v1, *t0, *t1;
  const int* off;
  int nOff;
  __attribute__((always_inline)) BlockRows(const BlockArgs& a, std::size_t sb)
      : v0(a.V0 + a.oldBase[sb]),
        v1(a.V1 + a.oldBase[sb]),
        t0(a.T0 + a.termBase[sb]),
        t1(a.T1 + a.termBase[sb]),
        off(a.patOffset + a.patStart[a.pattern[sb]]),
        nOff(a.patStart[a.pattern[sb] + 1] - a.patStart[a.pattern[sb]]) {}
};

// The factors of a block's new states (their genotype factors, heterozygote
// factors and tilt weights); zero[e]: the state is 0 whatever its sum.
// False when every state of the block is.
template <int R>
__attribute__((always_inline)) inline bool blockFactors(const BlockArgs& a, std::size_t sb,
                                                        double* G, bool* zero) {
  bool any = false;
  for (int e = 0; e < R; ++e) {
    const std::size_t s = sb + static_cast<std::size_t>(e);
    const double f = a.factor[a.dose[s]];
    zero[e] = f == 0.0;
    G[e] = 0.0;
    if (zero[e]) continue;
    any = true;
    G[e] = f * kPow2.of[a.nHet[s]];
    if (a.tilt) G[e] *= a.tilt->weight(a.step, s);
  }
  if (!any)
    for (int e = 0; e < R; ++e) a.W0[sb + e] = a.W1[sb + e] = 0.0;
  return any;
}

// A block's new states from the lanes of its moves (l1: the layer with a
// drop-in peak); returns the largest.
template <class Moves, bool kReads, bool kSecond>
__attribute__((always_inline)) inline double blockFinish(const BlockArgs& a, std::size_t sb,
                                                         const double* l0, const double* l1,
                                                         const double* G, const bool* zero) {
  static constexpr Moves P{};
  double wMax = 0.0;
  for (int e = 0; e < Moves::kRadix; ++e) {
    const std::size_t s = sb + static_cast<std::size_t>(e);
    double a0 = l0[P.first[e]], a1 = kSecond ? l1[P.first[e]] : 0.0;
    for (int m = P.first[e] + 1; m < P.first[e + 1]; ++m) {
      a0 += l0[m];
      if constexpr (kSecond) a1 += l1[m];
    }
    if constexpr (!kReads) {
      if (a.hasTerm) {
        const int tb = a.termBase[s];
        const double s0 = a0, s1 = a1;
        a0 = s0 * a.T0[tb];
        a1 = kSecond ? s1 * (a.T0[tb] + a.T1[tb]) + s0 * a.T1[tb] : 0.0;
      }
    }
    const double w0 = zero[e] ? 0.0 : G[e] * a0, w1 = zero[e] ? 0.0 : G[e] * a1;
    a.W0[s] = w0;
    a.W1[s] = w1;
    wMax = std::max(wMax, std::max(w0, w1));
  }
  return wMax;
}

// kReads: the term reads the oldest dose (else the old states are summed
// and the term taken after); kSecond: the layer with a drop-in peak is
// carried; kMix: the position has drop-in terms; kVar: the term base variant.
template <class Moves, bool kReads, bool kSecond, bool kMix, int kVar>
__attribute__((always_inline)) inline double gatherBlocks(const BlockArgs& a, std::size_t lo,
                                                          std::size_t hi) {
  static constexpr Moves P{};
  constexpr int R = Moves::kRadix, M = Moves::kMoves;
  double wMax = 0.0;
  for (std::size_t j = lo; j < hi; ++j) {
    const std::size_t sb = j * R;
    double G[R];
    bool zero[R];
    if (!blockFactors<R>(a, sb, G, zero)) continue;
    const BlockRows b(a, sb);
    const double *v0 = b.v0, *v1 = b.v1, *t0 = b.t0, *t1 = b.t1;
    const int* off = b.off;
    const int nOff = b.nOff;
    double l0[M] = {}, l1[M] = {};
    for (int r = 0; r < nOff; ++r) {
      const std::ptrdiff_t o = off[r];
      const double *x0 = v0 + o, *x1 = v1 + o, *y0 = t0 + o, *y1 = t1 + o;
#pragma GCC unroll 16
      for (int m = 0; m < M; ++m) {
        const double u0 = x0[P.old[m]];
        if constexpr (!kReads) {
          l0[m] += u0;
          if constexpr (kSecond) l1[m] += x1[P.old[m]];
        } else {
          const double z0 = y0[P.term[kVar][m]];
          l0[m] += u0 * z0;
          if constexpr (kMix) {
            const double z1 = y1[P.term[kVar][m]];
            l1[m] += x1[P.old[m]] * (z0 + z1) + u0 * z1;
          } else if constexpr (kSecond) {
            l1[m] += x1[P.old[m]] * z0;
          }
        }
      }
    }
    wMax = std::max(wMax, blockFinish<Moves, kReads, kSecond>(a, sb, l0, l1, G, zero));
  }
  return wMax;
}

using BlockKernel = double (*)(const BlockArgs&, std::size_t, std::size_t);

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KESTROVA_GATHER_ISA 1
#define KESTROVA_AVX512 "avx512f,avx512vl,avx512dq,avx512bw,avx2,fma"
template <class Moves, bool kReads, bool kSecond, bool kMix, int kVar>
__attribute__((target(KESTROVA_AVX512))) double gatherBlocksAvx512(
    const BlockArgs& a, std::size_t lo, std::size_t hi) {
  return gatherBlocks<Moves, kReads, kSecond, kMix, kVar>(a, lo, hi);
}
// The lanes idx[i] of v (the zero-masking form: no undefined source).
__attribute__((target(KESTROVA_AVX512), always_inline)) inline __m512d permuteLanes(__m512i idx,
                                                                                   __m512d v) {
  return _mm512_maskz_permutexvar_pd(0xFF, idx, v);
}

// With AVX-512, for windows of at most 8 states and at most 16 moves (back
// stutter: 6 and 10): per offset the block's two windows are loaded whole
// and the moves' values permuted into two vectors of lanes.
template <class Moves, bool kReads, bool kSecond, bool kMix, int kVar>
__attribute__((target(KESTROVA_AVX512))) double gatherLanesAvx512(
    const BlockArgs& a, std::size_t lo, std::size_t hi) {
  static constexpr Moves P{};
  constexpr int R = Moves::kRadix, M = Moves::kMoves;
  static_assert(R <= 8 && M <= 16 && M > 8, "two vectors of lanes over one window");
  const __mmask8 window = static_cast<__mmask8>((1u << R) - 1u);
  alignas(64) long long io[16] = {}, it[16] = {};
  for (int m = 0; m < M; ++m) {
    io[m] = P.old[m];
    it[m] = P.term[kVar][m];
  }
  const __m512i oldA = _mm512_load_si512(io), oldB = _mm512_load_si512(io + 8);
  const __m512i termA = _mm512_load_si512(it), termB = _mm512_load_si512(it + 8);
  double wMax = 0.0;
  for (std::size_t j = lo; j < hi; ++j) {
    const std::size_t sb = j * R;
    double G[R];
    bool zero[R];
    if (!blockFactors<R>(a, sb, G, zero)) continue;
    const BlockRows b(a, sb);
    const double *v0 = b.v0, *v1 = b.v1, *t0 = b.t0, *t1 = b.t1;
    const int* off = b.off;
    const int nOff = b.nOff;
    __m512d l0A = _mm512_setzero_pd(), l0B = _mm512_setzero_pd();
    __m512d l1A = _mm512_setzero_pd(), l1B = _mm512_setzero_pd();
    for (int r = 0; r < nOff; ++r) {
      const std::ptrdiff_t o = off[r];
      const __m512d x0 = _mm512_maskz_loadu_pd(window, v0 + o);
      const __m512d u0A = permuteLanes(oldA, x0), u0B = permuteLanes(oldB, x0);
      if constexpr (!kReads) {
        l0A = _mm512_add_pd(l0A, u0A);
        l0B = _mm512_add_pd(l0B, u0B);
        if constexpr (kSecond) {
          const __m512d x1 = _mm512_maskz_loadu_pd(window, v1 + o);
          l1A = _mm512_add_pd(l1A, permuteLanes(oldA, x1));
          l1B = _mm512_add_pd(l1B, permuteLanes(oldB, x1));
        }
      } else {
        const __m512d y0 = _mm512_maskz_loadu_pd(window, t0 + o);
        const __m512d z0A = permuteLanes(termA, y0), z0B = permuteLanes(termB, y0);
        l0A = _mm512_fmadd_pd(u0A, z0A, l0A);
        l0B = _mm512_fmadd_pd(u0B, z0B, l0B);
        if constexpr (kSecond) {
          const __m512d x1 = _mm512_maskz_loadu_pd(window, v1 + o);
          const __m512d u1A = permuteLanes(oldA, x1), u1B = permuteLanes(oldB, x1);
          if constexpr (kMix) {
            const __m512d y1 = _mm512_maskz_loadu_pd(window, t1 + o);
            const __m512d z1A = permuteLanes(termA, y1);
            const __m512d z1B = permuteLanes(termB, y1);
            l1A = _mm512_add_pd(
                l1A, _mm512_fmadd_pd(u1A, _mm512_add_pd(z0A, z1A), _mm512_mul_pd(u0A, z1A)));
            l1B = _mm512_add_pd(
                l1B, _mm512_fmadd_pd(u1B, _mm512_add_pd(z0B, z1B), _mm512_mul_pd(u0B, z1B)));
          } else {
            l1A = _mm512_fmadd_pd(u1A, z0A, l1A);
            l1B = _mm512_fmadd_pd(u1B, z0B, l1B);
          }
        }
      }
    }
    alignas(64) double l0[16], l1[16];
    _mm512_store_pd(l0, l0A);
    _mm512_store_pd(l0 + 8, l0B);
    _mm512_store_pd(l1, l1A);
    _mm512_store_pd(l1 + 8, l1B);
    wMax = std::max(wMax, blockFinish<Moves, kReads, kSecond>(a, sb, l0, l1, G, zero));
  }
  return wMax;
}

template <class Moves, bool kReads, bool kSecond, bool kMix, int kVar>
__attribute__((target("avx2,fma"))) double gatherBlocksAvx2(const BlockArgs& a, std::size_t lo,
                                                              std::size_t hi) {
  return gatherBlocks<Moves, kReads, kSecond, kMix, kVar>(a, lo, hi);
}
#endif
template <class Moves, bool kReads, bool kSecond, bool kMix, int kVar>
double gatherBlocksBase(const BlockArgs& a, std::size_t lo, std::size_t hi) {
  return gatherBlocks<Moves, kReads, kSecond, kMix, kVar>(a, lo, hi);
}

// The instruction set the block kernels run with: 2 AVX-512, 1 AVX2 with
// FMA, 0 the baseline; the environment variable KESTROVA_GATHER_ISA may
// lower it (a lower value only), read once like the processor's features.
inline int gatherIsa() {
  static const int isa = [] {
    int best = 0;
#ifdef KESTROVA_GATHER_ISA
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) best = 1;
    if (best == 1 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw"))
      best = 2;
#endif
    if (const char* cap = std::getenv("KESTROVA_GATHER_ISA")) {
      const int c = std::atoi(cap);
      if (c >= 0 && c < best) best = c;
    }
    return best;
  }();
  return isa;
}

template <class Moves, bool kReads, bool kSecond, bool kMix, int kVar>
BlockKernel blockKernelFor(int isa) {
#ifdef KESTROVA_GATHER_ISA
  if constexpr (Moves::kRadix <= 8 && Moves::kMoves <= 16 && Moves::kMoves > 8)
    if (isa == 2) return &gatherLanesAvx512<Moves, kReads, kSecond, kMix, kVar>;
  if (isa == 2) return &gatherBlocksAvx512<Moves, kReads, kSecond, kMix, kVar>;
  if (isa == 1) return &gatherBlocksAvx2<Moves, kReads, kSecond, kMix, kVar>;
#endif
  (void) isa;
  return &gatherBlocksBase<Moves, kReads, kSecond, kMix, kVar>;
}

template <class Moves, int kVar>
BlockKernel blockKernelMode(const Gather& g, int isa) {
  if (!g.readsOldest)
    return g.dropin ? blockKernelFor<Moves, false, true, false, kVar>(isa)
                    : blockKernelFor<Moves, false, false, false, kVar>(isa);
  if (g.mix) return blockKernelFor<Moves, true, true, true, kVar>(isa);
  if (g.dropin) return blockKernelFor<Moves, true, true, false, kVar>(isa);
  return blockKernelFor<Moves, true, false, false, kVar>(isa);
}

// The kernel of a step: by the layout's history and self component, the
// term base variant (the variant whose bases g.termBase is) and the mode.
template <int H>
BlockKernel blockKernel(int self, int variant, const Gather& g) {
  const int isa = gatherIsa();
  if constexpr (H == 1) {
    (void) self;
    (void) variant;
    return blockKernelMode<FirstUnknownMoves<1, 0>, 0>(g, isa);
  } else {
    static_assert(Layout<H>::kVariants == 2, "the block kernels know two term base variants");
    if (self == 0)
      return variant ? blockKernelMode<FirstUnknownMoves<H, 0>, 1>(g, isa)
                     : blockKernelMode<FirstUnknownMoves<H, 0>, 0>(g, isa);
    return variant ? blockKernelMode<FirstUnknownMoves<H, 1>, 1>(g, isa)
                   : blockKernelMode<FirstUnknownMoves<H, 1>, 0>(g, isa);
  }
}

// The one profile's layering: two copies of the states, without and with a
// drop-in peak.
class OneProfile {
 public:
  static constexpr bool kLayered = false;
  explicit OneProfile(Workspace& ws)
      : V0_(ws.V0.data()), V1_(ws.V1.data()), W0_(ws.W0.data()), W1_(ws.W1.data()), ws_(ws) {}

  // Nothing placed, no drop-in peak (first member only).
  void start() {
    std::fill(ws_.V0.begin(), ws_.V0.end(), 0.0);
    std::fill(ws_.V1.begin(), ws_.V1.end(), 0.0);
    ws_.V0[0] = 1.0;
  }
  void swap() {
    std::swap(V0_, W0_);
    std::swap(V1_, W1_);
  }

  // This member's share of the new states; returns its largest new value.
  template <class Lay>
  double gather(const Lay& L, const Gather& g, team::Team& team) {
    if (L.k == 0) return gatherStates(L, g, team);
    BlockArgs a;
    a.V0 = V0_;
    a.V1 = V1_;
    a.T0 = ws_.T0.data();
    a.T1 = ws_.T1.data();
    a.W0 = W0_;
    a.W1 = W1_;
    a.oldBase = L.oldBase.data();
    a.termBase = g.termBase;
    a.pattern = L.pattern.data();
    a.dose = L.dose.data();
    a.nHet = L.nHet.data();
    a.patStart = L.patStart.data();
    a.patOffset = L.patOffset.data();
    a.factor = g.factor;
    a.tilt = g.tilt;
    a.step = g.step;
    a.hasTerm = g.hasTerm;
    const BlockKernel kernel = blockKernel<Lay::kHistory>(L.self, g.termVariant, g);
    const std::size_t nBlock = L.nState / static_cast<std::size_t>(Lay::kRadix);
    team::Chunks chunks(team, nBlock, std::max<std::size_t>(1, kStateChunk / Lay::kRadix));
    double wMax = 0.0;
    std::size_t lo = 0, hi = 0;
    while (chunks.next(lo, hi)) wMax = std::max(wMax, kernel(a, lo, hi));
    return wMax;
  }

  // The same state by state, every new state over its offset list.
  template <class Lay>
  double gatherStates(const Lay& L, const Gather& g, team::Team& team) {
    const std::size_t S = L.nState;
    const double* V0 = V0_;
    const double* V1 = V1_;
    double* W0 = W0_;
    double* W1 = W1_;
    const double* T0 = ws_.T0.data();
    const double* T1 = ws_.T1.data();
    const int* pStart = L.patStart.data();
    const int* pOff = L.patOffset.data();
    const double* factor = g.factor;
    const int* termBase = g.termBase;
    const bool readsOldest = g.readsOldest, hasTerm = g.hasTerm, dropin = g.dropin, mix = g.mix;
    const Tilt* tilt = g.tilt;
    double wMax = 0.0;
    for (const std::size_t s : team::Chunks(team, S, kStateChunk)) {
      const double f = factor[L.dose[s]];
      if (f == 0.0) {
        W0[s] = 0.0;
        W1[s] = 0.0;
        continue;
      }
      double G = f * kPow2.of[L.nHet[s]];
      if (tilt) G *= tilt->weight(g.step, s);
      const double* v0 = V0 + L.oldBase[s];
      const double* v1 = V1 + L.oldBase[s];
      const int* off = pOff + pStart[L.pattern[s]];
      const int nOff = pStart[L.pattern[s] + 1] - pStart[L.pattern[s]];
      const int tb = termBase[s];
      double a0 = 0.0, a1 = 0.0;
      if (readsOldest) {
        const double* t0 = T0 + tb;
        const double* t1 = T1 + tb;
        if (mix) {
          for (int r = 0; r < nOff; ++r) {
            const int o = off[r];
            a0 += v0[o] * t0[o];
            a1 += v1[o] * (t0[o] + t1[o]) + v0[o] * t1[o];
          }
        } else if (dropin) {  // no drop-in term here: the layers stay apart
          for (int r = 0; r < nOff; ++r) {
            const int o = off[r];
            a0 += v0[o] * t0[o];
            a1 += v1[o] * t0[o];
          }
        } else {
          for (int r = 0; r < nOff; ++r) a0 += v0[off[r]] * t0[off[r]];
        }
      } else {
        // The term ignores the oldest dose: the old states are summed first
        // (before the first term there is no term at all).
        double s0 = 0.0, s1 = 0.0;
        for (int r = 0; r < nOff; ++r) s0 += v0[off[r]];
        if (dropin)
          for (int r = 0; r < nOff; ++r) s1 += v1[off[r]];
        if (!hasTerm) {
          a0 = s0;
          a1 = s1;
        } else {
          a0 = s0 * T0[tb];
          if (dropin) a1 = s1 * (T0[tb] + T1[tb]) + s0 * T1[tb];
        }
      }
      W0[s] = G * a0;
      W1[s] = G * a1;
      wMax = std::max(wMax, std::max(W0[s], W1[s]));
    }
    return wMax;
  }

  // The sum over the complete states (first member only).
  template <class Lay>
  double total(const Lay& L, const CallInput& in) const {
    const double noDropin = in.dropinProb > 0.0 ? 1.0 - in.dropinProb : 1.0;
    double total = 0.0;
    for (const int s : L.finalState) total += V0_[s] * noDropin + V1_[s];
    return total;
  }

 private:
  double *V0_, *V1_, *W0_, *W1_;
  Workspace& ws_;
};

// Replicate profiles with drop-in: one layer of states per set of
// replicates that have shown a drop-in peak. A term without drop-in keeps
// the layer, a drop-in term moves layer b to b | seen, seen being the
// replicates with a peak at the position.
class ReplicateLayers {
 public:
  static constexpr bool kLayered = true;
  ReplicateLayers(Workspace& ws, const CallInput& in)
      : V_(ws.VL.data()), W_(ws.WL.data()), ws_(ws), in_(in) {}

  void start() {
    std::fill(ws_.VL.begin(), ws_.VL.end(), 0.0);
    ws_.VL[0] = 1.0;
  }
  void swap() { std::swap(V_, W_); }

  template <class Lay>
  double gather(const Lay& L, const Gather& g, team::Team& team) {
    const std::size_t S = L.nState;
    const int nL = in_.nLayer;
    const unsigned mask = g.seen;
    const bool mix = g.mix;
    const double* V = V_;
    double* W = W_;
    const double* T0 = ws_.T0.data();
    const double* T1 = ws_.T1.data();
    const int* pStart = L.patStart.data();
    const int* pOff = L.patOffset.data();
    double wMax = 0.0;
    for (const std::size_t s : team::Chunks(team, S, kStateChunk)) {
      const double f = g.factor[L.dose[s]];
      if (f == 0.0) {
        for (int b = 0; b < nL; ++b) W[b * S + s] = 0.0;
        continue;
      }
      double G = f * kPow2.of[L.nHet[s]];
      if (g.tilt) G *= g.tilt->weight(g.step, s);
      const int ob = L.oldBase[s], tb = g.termBase[s];
      const int* off = pOff + pStart[L.pattern[s]];
      const int nOff = pStart[L.pattern[s] + 1] - pStart[L.pattern[s]];
      double keep[1 << kLimits.replicates], move[1 << kLimits.replicates];
      for (int b = 0; b < nL; ++b) {
        const double* v = V + b * S + ob;
        double a0 = 0.0, a1 = 0.0;
        if (g.readsOldest) {
          for (int r = 0; r < nOff; ++r) {
            a0 += v[off[r]] * T0[tb + off[r]];
            a1 += v[off[r]] * T1[tb + off[r]];
          }
        } else {
          double sum = 0.0;
          for (int r = 0; r < nOff; ++r) sum += v[off[r]];
          a0 = g.hasTerm ? sum * T0[tb] : sum;
          a1 = g.hasTerm ? sum * T1[tb] : 0.0;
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

  // Each layer times 1 - dropinProb for every replicate without a drop-in peak.
  template <class Lay>
  double total(const Lay& L, const CallInput& in) const {
    const std::size_t S = L.nState;
    double total = 0.0;
    for (int b = 0; b < in.nLayer; ++b) {
      int without = in.nRep;
      for (unsigned x = static_cast<unsigned>(b); x; x &= x - 1) --without;
      const double f = std::pow(1.0 - in.dropinProb, without);
      double part = 0.0;
      for (const int s : L.finalState) part += V_[b * S + static_cast<std::size_t>(s)];
      total += part * f;
    }
    return total;
  }

 private:
  double *V_, *W_;
  Workspace& ws_;
  const CallInput& in_;
};

// ---------------------------------------------------------------------------
// The walk of one marker by one member of a team. A tilted walk has a team of
// one.

template <class Stutter, class Layers>
class MarkerWalk {
 public:
  using Lay = Layout<Stutter::kHistory>;

  MarkerWalk(const CallTerms& call, const Lay& L, const PairTable& table, const MarkerInput& mk,
             bool tilted, Workspace& ws, ThreadCache& cache, BareTermMemo* memo,
             team::Control& ctl, team::Team& team, InterruptPoll* poll)
      : in_(call.in), call_(call), L_(L), table_(table), mk_(mk), tilted_(tilted), ws_(ws),
        cache_(cache.forMarker(call.in.model == Model::Normal ? call.in.scale * mk.mu : 0.0,
                               mk.threshold)),
        memo_(memo), ctl_(ctl), team_(team), poll_(poll), layers_(makeLayers(ws, call.in)) {
    if (memo_) {
      memo_->forMarker(L.nState, mk.mu, mk.threshold);
      indexed_ = &cache.indexed(L.nState);
    }
  }

  // The marker's log-likelihood (in the first member's `out`); false when
  // the team stopped (an interrupt, an error).
  bool run(MarkerResult& out) {
    if (team_.leader()) start();
    if (team_.endPhase(ctl_)) return false;
    const bool tabled = Stutter::kPairTable && table_.serves(mk_.mu, mk_.threshold);
    PositionTerms terms(call_, mk_, ws_.marker, cache_, tabled ? &table_ : nullptr, indexed_);
    const int nStep = mk_.nAllele + Stutter::kSelf;
    for (int step = 0; step < nStep; ++step) {
      const Step st = stepAt(step);
      ws_.termMax[static_cast<std::size_t>(team_.id)] = computeTerms(st, terms);
      if (team_.endPhase(ctl_)) return false;
      const double M = teamMax(ws_.termMax, st.site.pos >= 0 ? kNegInf : 0.0);
      if (M == kNegInf) {  // no term possible: the marker's likelihood is 0
        zero_ = true;
        break;
      }
      exponentiate(st, M);
      double factor[kMaxTotalDose + 1];
      factors(st, factor);
      if (team_.endPhase(ctl_)) return false;
      ws_.valueMax[static_cast<std::size_t>(team_.id)] = layers_.gather(L_, gatherOf(st, factor), team_);
      team::pollInterrupt(poll_, ctl_);
      if (team_.endPhase(ctl_)) return false;
      const double vMax = teamMax(ws_.valueMax, 0.0);
      layers_.swap();
      if (!rescale(vMax, M)) break;
    }
    if (team_.endPhase(ctl_)) return false;
    if (team_.leader()) out = finish();
    return true;
  }

 private:
  // One step: the position `placed` gets its dose (-1: past the last), the
  // site's position its term (-1: none yet), reading the components in
  // readMask.
  struct Step {
    int step = 0, placed = -1;
    TermSite site;
    unsigned readMask = 0;
    TermSet set;              // the terms it needs
    bool peak = false;        // the position shows a peak (in some replicate)
  };

  static Layers makeLayers(Workspace& ws, const CallInput& in) {
    if constexpr (Layers::kLayered)
      return Layers(ws, in);
    else
      return Layers(ws);
  }

  // The marker's position data, the first states and, for the tilted walk,
  // its weights (first member only).
  void start() {
    try {
      ws_.marker.prepare(call_, mk_);
      layers_.start();
      if constexpr (Stutter::kTilts) {
        if (tilted_) {
          PositionTerms terms(call_, mk_, ws_.marker, cache_, nullptr);
          tilt_.emplace_back(in_, L_, mk_, ws_.marker, terms);
        }
      }
    } catch (const std::exception& e) {
      team_.fail(ctl_, e.what());
    }
  }

  Step stepAt(int step) const {
    const MarkerTerms& mt = ws_.marker;
    const int n = mk_.nAllele;
    Step st;
    st.step = step;
    st.placed = step < n ? mk_.order[static_cast<std::size_t>(step)] : -1;
    if (step < Stutter::kSelf) return st;
    const int i = mk_.order[static_cast<std::size_t>(step - Stutter::kSelf)];
    const int back = mt.hasStutterParent(i) ? mk_.parent[static_cast<std::size_t>(i)] : -1;
    int forward = -1;
    if constexpr (Stutter::kForward >= 0) {
      // The position placed kForward steps before, when i is its stutter parent.
      const int at = step - Stutter::kForward;
      const int j = at < n ? mk_.order[static_cast<std::size_t>(at)] : -1;
      if (j >= 0 && mk_.parent[static_cast<std::size_t>(j)] == i) forward = j;
    }
    st.site = TermSite(mt, i, back, forward);
    if constexpr (Stutter::kForward >= 0) st.site.forwardShares(mk_, in_.forward);
    st.readMask = 1u << Stutter::kSelf;
    if (back >= 0) st.readMask |= 1u << Stutter::kBack;
    if constexpr (Stutter::kForward >= 0)
      if (forward >= 0) st.readMask |= 1u << Stutter::kForward;
    st.set = L_.terms(st.readMask);
    st.peak = mt.anyPeak(i);
    return st;
  }

  std::size_t termCount(const Step& st) const { return st.site.pos >= 0 ? st.set.size() : 0; }

  // Whether no known copy is at the step's position or at the parents its
  // terms read: where BareTermMemo applies, term t then has the same
  // expected height at every such position of the marker, and its functions
  // are kept by t (in the indexed cache).
  bool knownFree(const Step& st) const {
    const TermSite& at = st.site;
    return at.pos >= 0 && at.known == 0.0 && (at.back < 0 || at.knownBack == 0.0) &&
           (at.forward < 0 || at.knownForward == 0.0);
  }
  // Whether the step's terms are those of BareTermMemo: such a position
  // without a peak. A masked peak (st.peak false: it takes no part in
  // drop-in) has terms of 1, not those of a position without a peak.
  bool bare(const Step& st) const {
    return knownFree(st) && !st.peak && !(mk_.masked && mk_.masked[st.site.pos]);
  }

  // The log terms of this member's share of the step's terms (T0), and the
  // marks of those that are drop-in peaks (T1, until exponentiated): a peak
  // where the term expects nothing, when drop-in has a probability.
  // Returns the largest.
  double computeTerms(const Step& st, PositionTerms& terms) {
    const std::size_t n = termCount(st);
    const bool mark = in_.dropinProb > 0.0 && st.peak;
    const long noPair = -1;
    double* memo = memo_ && bare(st) ? memo_->values() : nullptr;
    const bool indexed = Stutter::kPairTable || (memo_ && knownFree(st));
    double localMax = st.site.pos >= 0 ? kNegInf : 0.0;
    // The member's share, taken once: the compiler would take its division
    // again for every term.
    const std::size_t lo = team_.begin(n), hi = team_.end(n);
    try {
      for (std::size_t r = lo; r < hi; ++r) {
        const std::size_t t = st.set[r];
        double v = kNegInf;
        bool dropin = false;
        if (carriableAt<Stutter>(L_, st.site, t)) {
          if (memo && !BareTermMemo::unset(memo[t])) {
            v = memo[t];
          } else {
            const Term term = termAt<Stutter>(in_, L_, terms, st.site, t,
                                              indexed ? static_cast<long>(t) : noPair);
            v = term.log;
            dropin = mark && term.bare;
            if (memo) memo[t] = v;
          }
        }
        ws_.T0[t] = v;
        ws_.T1[t] = dropin ? 1.0 : 0.0;
        if (v > localMax) localMax = v;
      }
    } catch (const std::exception& e) {
      team_.fail(ctl_, e.what());
    }
    return localMax;
  }

  double teamMax(const std::vector<double>& x, double from) const {
    double m = from;
    for (int r = 0; r < team_.size; ++r) m = std::max(m, x[static_cast<std::size_t>(r)]);
    return m;
  }

  // The terms as factors, by the member that computed them: shifted by the
  // step's largest log term (in the tilted walk by the best of their own
  // dose), drop-in ones moved to T1.
  void exponentiate(const Step& st, double M) {
    const std::size_t n = termCount(st);
    const Tilt* tilt = tiltOf();
    // A bare step shifted by 0: its log terms are the memo's values (or
    // -inf where a dose cannot be carried), and none is a drop-in.
    double* kept = memo_ && !tilt && M == 0.0 && bare(st) ? memo_->factors() : nullptr;
    const std::size_t lo = team_.begin(n), hi = team_.end(n);
    for (std::size_t r = lo; r < hi; ++r) {
      const std::size_t t = st.set[r];
      if (kept) {
        const double v = ws_.T0[t];
        if (v == kNegInf) {
          ws_.T0[t] = 0.0;
        } else {
          if (BareTermMemo::unset(kept[t])) kept[t] = std::exp(v);
          ws_.T0[t] = kept[t];
        }
        continue;  // T1 is 0 already
      }
      const double shift = tilt ? tilt->shift(st.step, L_.code[Stutter::kSelf][t]) : M;
      const double T = shift == kNegInf ? 0.0 : std::exp(ws_.T0[t] - shift);
      const bool dropin = ws_.T1[t] != 0.0;
      ws_.T0[t] = dropin ? 0.0 : T;
      ws_.T1[t] = dropin ? T : 0.0;
    }
  }

  // Genotype factors of the new states by total dose placed, with the
  // previous step's rescaling: the f-products of the dose at the position
  // placed (the heterozygote factors come per state); past the last
  // position only the dose 0.
  void factors(const Step& st, double* factor) const {
    const MarkerTerms& mt = ws_.marker;
    const int j = st.placed;
    for (int D = 0; D <= 2 * L_.k; ++D) {
      if (j < 0)
        factor[D] = D == 0 ? scaleIn_ : 0.0;
      else if (Stutter::kScreensEveryDose)
        factor[D] = mt.possible(j, D) ? mt.sampling(j, D) * scaleIn_ : 0.0;
      else
        factor[D] = (D == 0 || mk_.carriable[j]) ? mt.sampling(j, D) * scaleIn_ : 0.0;
    }
  }

  Gather gatherOf(const Step& st, const double* factor) const {
    const bool hasTerm = st.site.pos >= 0;
    Gather g;
    g.factor = factor;
    g.termBase = L_.termBase(st.readMask | (1u << Stutter::kSelf)).data();
    g.termVariant = static_cast<int>(L_.variant(st.readMask | (1u << Stutter::kSelf)));
    g.readsOldest = st.site.back >= 0;
    g.hasTerm = hasTerm;
    g.dropin = in_.dropinProb > 0.0;
    g.mix = g.dropin && st.peak;  // only a position with a peak has drop-in terms
    g.seen = Layers::kLayered && hasTerm ? mk_.seenMask[static_cast<std::size_t>(st.site.pos)] : 0u;
    g.step = st.step;
    g.tilt = tiltOf();
    return g;
  }

  // After a step: the new states rescaled by a power of two, the scales
  // counted. False when nothing is left to walk (every state 0).
  bool rescale(double vMax, double M) {
    if (!(vMax > 0.0)) {  // zero (or not a number): nothing left to rescale
      if (vMax == 0.0) {
        zero_ = vanished_ = true;
        return false;
      }
      scaleIn_ = 1.0;
      return true;
    }
    const int e = std::isfinite(vMax) ? std::ilogb(vMax) : 0;
    scaleIn_ = std::ldexp(1.0, -e);
    exponent_ += e;
    if (!tilted_) logScaleSum_ += M;  // the tilted walk's shifts cancel
    peakLog_ = std::max(peakLog_, logScaleSum_ + exponent_ * kLn2);
    return true;
  }

  // The marker's log-likelihood from the final states (first member only).
  MarkerResult finish() const {
    MarkerResult r;
    if (zero_) {
      r.logLik = kNegInf;
      r.mayHaveUnderflowed = Stutter::kTilts && vanished_ && !tilted_;
      return r;
    }
    double total = layers_.total(L_, in_);
    total *= scaleIn_;  // the last rescaling is counted in the exponent already
    double logLik = std::log(total) + logScaleSum_ + exponent_ * kLn2;
    if (const Tilt* tilt = tiltOf()) {
      logLik += tilt->start();
    } else if (Stutter::kTilts && !(logLik >= peakLog_ - kUnderflowMargin)) {
      // Paths that lead to the states reached may have been dropped below
      // the smallest double while others, which died later, dominated.
      r.mayHaveUnderflowed = true;
    }
    r.logLik = withDenominators(in_, mk_, logLik);
    return r;
  }

  const Tilt* tiltOf() const { return tilt_.empty() ? nullptr : &tilt_.front(); }

  const CallInput& in_;
  const CallTerms& call_;
  const Lay& L_;
  const PairTable& table_;
  const MarkerInput& mk_;
  const bool tilted_;
  Workspace& ws_;
  TermCache& cache_;
  BareTermMemo* memo_;  // the forward walk's memo of bare positions, else nullptr
  IndexedHeightCache* indexed_ = nullptr;  // with the memo: the thread's cache by term
  team::Control& ctl_;
  team::Team& team_;
  InterruptPoll* poll_;
  Layers layers_;
  std::vector<Tilt> tilt_;  // the tilted walk's weights (it has a team of one)
  // The walk's scales; the first member's make the result.
  double scaleIn_ = 1.0;  // 2^-exponent of the previous step's rescaling
  double logScaleSum_ = 0.0, peakLog_ = 0.0;
  int exponent_ = 0;
  bool zero_ = false, vanished_ = false;
};

}  // namespace allelewise
}  // namespace kestrova

#endif  // KESTROVA_ALLELEWISE_WALK_H
