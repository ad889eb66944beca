// allelewise_general.h: the walk of the allele-wise sum with double-back
// stutter (an allele sends a share to the allele two repeats shorter) and
// -2 bp stutter (to the allele two bases shorter), beside back and forward
// stutter.
//
// -2 bp stutter links the chains of x and x.2, so the positions are walked
// in order of length in bases (the order R gives, prep$markers[[m]]$walkOrder),
// and a position's term reads the doses at itself and at each of its
// parents: back (one repeat longer), double-back (two repeats longer),
// forward (one repeat shorter) and -2 bp (two bases longer). The term of a
// position (a site) is taken at the step that places the last of those.
//
// After each step the walk keeps, per unknown contributor, the copies placed
// so far and the doses at the live positions: those placed that a site
// taken later still reads. They are at most the marker's window H
// (allelewise_input.cpp, the longest reach of a site in steps), and often
// fewer; a position where no unknown can carry a copy (idle: not carriable,
// or of frequency 0) is never live, and the terms read dose 0 there. A
// contributor's doses at l live positions are a multiset of at most
// two of them (GeneralIndex), and its state (p, that multiset), p the copies
// placed, p <= 2: (l + 3)(l + 2) / 2 states. Placing dose d at position j
// moves state (p, m) to (p + d, m and d copies of j, less the positions no
// longer live) through the term tuple (m and d copies of j), whose
// components are the live positions and j. Where several sites are taken at
// one step, the step's term is their product (a drop-in if any of them is
// one).
//
// The joint states and term tuples of the unknowns are numbered as the
// digits of a number, the first unknown lowest. A step's terms are taken
// from a table per site over the doses at the positions it reads alone (a
// site without a peak or a known copy at what it reads has the table of
// every such site of the marker with the same parents: kept), and the
// genotype factor of the total dose placed is folded into them. The update
// is a gather over the new states, each summed in a fixed order. The terms
// are shifted by their maximum and the states rescaled by a power of two
// after every step, both carried on the log scale. The back-stutter walk's
// tilted second walk has no counterpart here.
#ifndef KESTROVA_ALLELEWISE_GENERAL_H
#define KESTROVA_ALLELEWISE_GENERAL_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <vector>

#include "allelewise_data.h"
#include "allelewise_engine.h"
#include "allelewise_terms.h"
#include "allelewise_walk.h"
#include "model_terms.h"
#include "team.h"

namespace kestrova {
namespace allelewise {

// One contributor's states and term tuples for a window H, and its moves:
// the engine's bound on the states and moves of any step of a marker with
// window at most H.
struct GeneralDigits {
  struct Move {
    int dose, next, term, het;
  };
  int H = 0, nState = 0, nTerm = 0;
  std::vector<int> placed;               // per state: p
  std::vector<std::vector<Move>> moves;  // per old state
  std::vector<int> termDose;             // per term tuple, H + 1 doses
  int finalDigitMask = 0;

  explicit GeneralDigits(int window) : H(window) {
    const int W = H + 1;
    // States (p, h1 .. hH) and terms (d0 .. dH), each by its rank among the
    // tuples with their constraint.
    std::vector<std::vector<int>> states, terms;
    std::vector<int> t(static_cast<std::size_t>(W), 0);
    for (;;) {
      int hist = 0, sum = 0;
      for (int c = 0; c < W; ++c) {
        sum += t[c];
        if (c > 0) hist += t[c];
      }
      if (hist <= t[0]) states.push_back(t);
      if (sum <= 2) terms.push_back(t);
      int c = W - 1;
      while (c >= 0 && t[c] == 2) t[c--] = 0;
      if (c < 0) break;
      ++t[c];
    }
    nState = static_cast<int>(states.size());
    nTerm = static_cast<int>(terms.size());
    auto rank = [](const std::vector<std::vector<int>>& list, const std::vector<int>& x) {
      for (std::size_t r = 0; r < list.size(); ++r)
        if (list[r] == x) return static_cast<int>(r);
      return -1;
    };
    termDose.resize(static_cast<std::size_t>(nTerm) * W);
    for (int r = 0; r < nTerm; ++r)
      for (int c = 0; c < W; ++c) termDose[static_cast<std::size_t>(r) * W + c] = terms[r][c];
    placed.resize(static_cast<std::size_t>(nState));
    moves.resize(static_cast<std::size_t>(nState));
    for (int s = 0; s < nState; ++s) {
      const std::vector<int>& st = states[s];
      const int p = st[0];
      placed[s] = p;
      for (int d = 0; d + p <= 2; ++d) {
        std::vector<int> nx(static_cast<std::size_t>(W)), tt(static_cast<std::size_t>(W));
        nx[0] = p + d;
        nx[1] = d;
        for (int c = 2; c < W; ++c) nx[c] = st[c - 1];
        tt[0] = d;
        for (int c = 1; c < W; ++c) tt[c] = st[c];
        moves[s].push_back(Move{d, rank(states, nx), rank(terms, tt), p == 1 && d == 1});
      }
    }
  }
};

// The multisets of at most two of the components 0, 1, 2, .. (a
// contributor's copies among them), numbered so that those over the first c
// components come first, 1 + c (c + 3) / 2 of them: {}, then by the larger
// component b, {b} and {a, b} for a = 0 .. b. A state (p, m), |m| <= p <= 2,
// is numbered after the multisets: base[m] + p - |m|, so that the states
// over c components, (c + 3)(c + 2) / 2, come first too.
struct GeneralIndex {
  static constexpr int kComponents = kLimits.window + 2;
  static constexpr int kSets = 1 + kComponents * (kComponents + 3) / 2;
  int lo[kSets], hi[kSets], size[kSets], base[kSets];
  int stateSet[3 * kSets], statePlaced[3 * kSets];

  GeneralIndex() {
    for (int b = -1; b < kComponents; ++b)
      for (int a = -1; a <= b; ++a) {
        if (b < 0 && a >= 0) continue;
        const int m = set(a, b);
        lo[m] = a;
        hi[m] = b;
        size[m] = (a >= 0) + (b >= 0);
      }
    int s = 0;
    for (int m = 0; m < kSets; ++m) {
      base[m] = s;
      for (int p = size[m]; p <= 2; ++p, ++s) {
        stateSet[s] = m;
        statePlaced[s] = p;
      }
    }
  }
  // {a, b} with a <= b, -1 for no copy (a only with b).
  static constexpr int set(int a, int b) { return b < 0 ? 0 : 1 + b * (b + 3) / 2 + a + 1; }
  // The multiset of the copies x and y, in any order (-1: none).
  static int of(int x, int y) { return x <= y ? set(x, y) : set(y, x); }
  static constexpr int sets(int c) { return 1 + c * (c + 3) / 2; }
  static constexpr int states(int c) { return (c + 3) * (c + 2) / 2; }
};

inline const GeneralIndex& generalIndex() {
  static const GeneralIndex index;
  return index;
}

// What the term of one position reads: its own dose and its parents' (-1:
// none) with their proportions.
struct GeneralSite {
  int pos = -1;
  int parent[4] = {-1, -1, -1, -1};  // back, double-back, forward, -2 bp
  double send[4] = {0, 0, 0, 0};     // the proportion each parent sends
  double keep = 1.0;                 // 1 minus the shares the position loses
  int mask = 0;  // bit r: parent r is read and not idle; bit 4: the position is idle
  // Plain: no known copy read, the call's proportions everywhere, no
  // degradation, not masked or saturated; its expected heights are then
  // those of every plain site of the marker with the same parents. Bare:
  // plain and no peak, which fixes its terms too.
  bool plain = false, bare = false;
};

// The storage of one walk: the state values without and with a drop-in
// peak, old and new; the step's terms (the log, then the factor) and their
// part that is a drop-in; one site's table; the marker's sites and the
// step's moves; the tables kept for plain sites, per set of parents read:
// their expected heights, the log gamma function of their shapes and the
// terms of bare sites.
struct GeneralWorkspace : TeamStorage {
  static constexpr int kMaxStates = GeneralIndex::states(kLimits.window);
  // The doubles the kept tables may take: 8 times the states, up to 64 MB.
  static constexpr std::size_t kMemoLimit = std::size_t{1} << 23;
  std::vector<double> V0, V1, W0, W1, T, Tb, siteLog;
  std::vector<char> T1, siteDin;
  MarkerTerms marker;
  std::vector<int> step, take, lastUse, siteStart;
  std::vector<char> idle;  // per position: no unknown can carry a copy there
  std::vector<GeneralSite> sites, byStep;  // by position, and by the step taking their terms
  // Per new state of one contributor, its moves: old state, term tuple and
  // heterozygote factor.
  std::vector<int> predStart, predState, predTerm;
  std::vector<double> predFactor;
  std::vector<int> termDose;  // per term tuple of one contributor: the dose placed
  std::vector<int> proj;      // per term tuple of one contributor: a site's reads
  // The first two contributors' moves combined (GeneralWalk::pairMoves()).
  std::vector<int> pairStart, pairState, pairTerm;
  std::vector<double> pairFactor;
  static constexpr int kMasks = 32;
  std::vector<double> memoE[kMasks], memoGamma[kMasks], memo[kMasks];
  bool memoSetE[kMasks] = {}, memoSetGamma[kMasks] = {}, memoSet[kMasks] = {};
  double memoMu = 0.0, memoThreshold = 0.0;
  std::size_t memoUsed = 0, memoBudget;

  explicit GeneralWorkspace(std::size_t n)
      : V0(n), V1(n), W0(n), W1(n), T(n), Tb(n), siteLog(n), T1(n), siteDin(n),
        predStart(kMaxStates + 1), predState(3 * kMaxStates), predTerm(3 * kMaxStates),
        predFactor(3 * kMaxStates), termDose(kMaxStates), proj(kMaxStates), pairStart(22 * 22 + 1), memoBudget(std::min<std::size_t>(8 * n, kMemoLimit)) {}
};

struct GeneralThreadSpace : ThreadStorage {
  explicit GeneralThreadSpace(std::size_t capacity) : cache(capacity) {}
  ThreadCache cache;
};

class GeneralWalk {
 public:
  GeneralWalk(const CallTerms& call, const MarkerInput& mk, GeneralWorkspace& ws, TermCache& cache)
      : in_(call.in), call_(call), mk_(mk), ws_(ws), cache_(cache), X_(generalIndex()) {}

  MarkerResult run() {
    MarkerTerms& mt = ws_.marker;
    mt.prepare(call_, mk_);
    const int n = mk_.nAllele, k = call_.k;
    prepareSites(mt);
    if (!(mk_.mu == ws_.memoMu && mk_.threshold == ws_.memoThreshold)) {
      std::fill(ws_.memoSet, ws_.memoSet + GeneralWorkspace::kMasks, false);
      std::fill(ws_.memoSetE, ws_.memoSetE + GeneralWorkspace::kMasks, false);
      std::fill(ws_.memoSetGamma, ws_.memoSetGamma + GeneralWorkspace::kMasks, false);
      ws_.memoUsed = 0;
      ws_.memoMu = mk_.mu;
      ws_.memoThreshold = mk_.threshold;
    }
    const bool dropin = in_.dropinProb > 0.0;
    PositionTerms terms(call_, mk_, mt, cache_, nullptr);
    int live[GeneralIndex::kComponents];  // the live positions, in the order placed
    int l = 0;
    std::size_t S0 = 1;  // the joint states before the first step: 3 per unknown
    for (int u = 0; u < k; ++u) S0 *= 3;
    std::fill(ws_.V0.begin(), ws_.V0.begin() + S0, 0.0);
    std::fill(ws_.V1.begin(), ws_.V1.begin() + S0, 0.0);
    ws_.V0[0] = 1.0;
    double logScale = 0.0, scale = 1.0;
    for (int t = 0; t < n; ++t) {
      const int j = mk_.order[static_cast<std::size_t>(t)];
      // The live positions after this step: the old ones and j, less those
      // no later site reads.
      int next[GeneralIndex::kComponents], slot[GeneralIndex::kComponents + 1];
      int l2 = 0;
      for (int c = 0; c <= l; ++c) {
        const int pos = c < l ? live[c] : j;
        slot[c] = -1;
        if (!ws_.idle[static_cast<std::size_t>(pos)] && ws_.lastUse[static_cast<std::size_t>(pos)] > t) {
          slot[c] = l2;
          next[l2++] = pos;
        }
      }
      const bool placeable = k == 0 || mt.possible(j, 1);
      const int nOld = GeneralIndex::states(l), nNew = GeneralIndex::states(l2);
      const int nTerm = GeneralIndex::sets(l + 1);
      buildMoves(l, nOld, nNew, slot, placeable);
      std::size_t S = 1, SNew = 1;
      for (int u = 0; u < k; ++u) {
        S *= static_cast<std::size_t>(nTerm);
        SNew *= static_cast<std::size_t>(nNew);
      }
      // The terms: the sum of the sites' logs, shifted by the maximum.
      double M = 0.0;
      const int first = ws_.siteStart[static_cast<std::size_t>(t)];
      const int last = ws_.siteStart[static_cast<std::size_t>(t) + 1];
      if (last > first) {
        std::fill(ws_.T.begin(), ws_.T.begin() + S, 0.0);
        if (dropin) std::fill(ws_.T1.begin(), ws_.T1.begin() + S, 0);
        for (int g = first; g < last; ++g)
          addSite(mt, terms, ws_.byStep[static_cast<std::size_t>(g)], live, l, j, nTerm, S, dropin);
        M = kNegInf;
        for (std::size_t x = 0; x < S; ++x) M = std::max(M, ws_.T[x]);
        if (M == kNegInf) return zero();
      } else {
        std::fill(ws_.T.begin(), ws_.T.begin() + S, 0.0);
        if (dropin) std::fill(ws_.T1.begin(), ws_.T1.begin() + S, 0);
      }
      logScale += M;
      double factor[kMaxTotalDose + 1];
      for (int D = 0; D <= 2 * k; ++D) factor[D] = (mt.possible(j, D) ? mt.sampling(j, D) : 0.0) * scale;
      finishTerms(k, nTerm, S, M, factor, dropin);
      gather(k, nOld, nTerm, nNew, SNew, dropin);
      double vMax = 0.0;
      for (std::size_t s = 0; s < SNew; ++s) vMax = std::max(vMax, ws_.W0[s]);
      if (dropin)
        for (std::size_t s = 0; s < SNew; ++s) vMax = std::max(vMax, ws_.W1[s]);
      std::swap(ws_.V0, ws_.W0);
      std::swap(ws_.V1, ws_.W1);
      if (!(vMax > 0.0)) return zero();
      const int e = std::ilogb(vMax);
      scale = std::ldexp(1.0, -e);
      logScale += e * kLn2General;
      l = l2;
      std::copy(next, next + l2, live);
    }
    // No position is live at the end: the complete states are those where
    // every unknown has placed both copies, state 2 of each.
    std::size_t complete = 0, power = 1;
    for (int u = 0; u < k; ++u, power *= GeneralIndex::states(l)) complete += 2 * power;
    const double noDropin = dropin ? 1.0 - in_.dropinProb : 1.0;
    // The last step's rescaling, already on the log scale.
    const double total = (ws_.V0[complete] * noDropin + (dropin ? ws_.V1[complete] : 0.0)) * scale;
    MarkerResult r;
    r.logLik = total > 0.0 ? withDenominators(in_, mk_, std::log(total) + logScale) : kNegInf;
    return r;
  }

 private:
  static constexpr double kLn2General = 0.6931471805599453;
  // The largest states of one contributor whose moves are combined with the
  // next one's.
  static constexpr int kPairStates = 21;

  // The sites of the marker by the step that takes their terms, and the
  // last step at which each position is read.
  void prepareSites(const MarkerTerms& mt) {
    const int n = mk_.nAllele;
    const std::size_t N = static_cast<std::size_t>(n);
    ws_.step.assign(N, 0);
    ws_.take.assign(N, 0);
    ws_.lastUse.assign(N, 0);
    ws_.idle.resize(N);
    for (int i = 0; i < n; ++i) ws_.idle[static_cast<std::size_t>(i)] = call_.k == 0 || !mt.possible(i, 1);
    for (int t = 0; t < n; ++t) ws_.step[static_cast<std::size_t>(mk_.order[static_cast<std::size_t>(t)])] = t;
    const bool bareCall =
        in_.beta.empty() && !mk_.stutterAt && !mk_.forwardAt && !mk_.doubleAt && !mk_.minus2At;
    ws_.sites.resize(N);
    for (int i = 0; i < n; ++i) {
      GeneralSite& g = ws_.sites[static_cast<std::size_t>(i)];
      g = GeneralSite();
      g.pos = i;
      int last = ws_.step[static_cast<std::size_t>(i)];
      const int parents[4] = {mt.hasStutterParent(i) ? mk_.parent[static_cast<std::size_t>(i)] : -1,
                              parentOf(mk_.doubleTo, i), forwardParent(i), parentOf(mk_.minus2To, i)};
      g.plain = bareCall && mt.knownShare[i] == 0.0 && !(mk_.masked && mk_.masked[i]) &&
                !(mk_.saturated && mk_.saturated[i]);
      for (int r = 0; r < 4; ++r) {
        g.parent[r] = parents[r];
        if (parents[r] < 0) continue;
        last = std::max(last, ws_.step[static_cast<std::size_t>(parents[r])]);
        g.send[r] = share(r, parents[r]);
        if (!ws_.idle[static_cast<std::size_t>(parents[r])]) g.mask |= 1 << r;
        if (mt.knownShare[parents[r]] != 0.0) g.plain = false;
      }
      g.keep = 1.0 - mt.stutterAt[i] - share(1, i) - share(2, i) - share(3, i);
      g.bare = g.plain && !(mk_.height[i] > 0.0);
      if (ws_.idle[static_cast<std::size_t>(i)]) g.mask |= 16;
      ws_.take[static_cast<std::size_t>(i)] = last;
    }
    for (int i = 0; i < n; ++i) {
      const GeneralSite& g = ws_.sites[static_cast<std::size_t>(i)];
      const int T = ws_.take[static_cast<std::size_t>(i)];
      ws_.lastUse[static_cast<std::size_t>(i)] = std::max(ws_.lastUse[static_cast<std::size_t>(i)], T);
      for (int r = 0; r < 4; ++r)
        if (g.parent[r] >= 0)
          ws_.lastUse[static_cast<std::size_t>(g.parent[r])] =
              std::max(ws_.lastUse[static_cast<std::size_t>(g.parent[r])], T);
    }
    // By step taken, by position within a step (a counting sort).
    ws_.siteStart.assign(N + 1, 0);
    for (int i = 0; i < n; ++i) ++ws_.siteStart[static_cast<std::size_t>(ws_.take[static_cast<std::size_t>(i)]) + 1];
    for (std::size_t t = 0; t < N; ++t) ws_.siteStart[t + 1] += ws_.siteStart[t];
    ws_.byStep.resize(N);
    for (int i = 0; i < n; ++i)
      ws_.byStep[static_cast<std::size_t>(ws_.siteStart[static_cast<std::size_t>(ws_.take[static_cast<std::size_t>(i)])]++)] =
          ws_.sites[static_cast<std::size_t>(i)];
    for (std::size_t t = N; t > 0; --t) ws_.siteStart[t] = ws_.siteStart[t - 1];
    ws_.siteStart[0] = 0;
  }

  // One contributor's moves of a step from l live positions, by new state;
  // slot[c]: the place of old live position c (c = l: the position placed)
  // among the new ones, -1 where it is no longer live.
  void buildMoves(int l, int nOld, int nNew, const int* slot, bool placeable) {
    int* start = ws_.predStart.data();
    std::fill(start, start + nNew + 1, 0);
    for (int pass = 0; pass < 2; ++pass) {
      for (int s = 0; s < nOld; ++s) {
        const int m = X_.stateSet[s], p = X_.statePlaced[s];
        const int a = X_.lo[m], b = X_.hi[m];
        for (int d = 0; p + d <= (placeable ? 2 : p); ++d) {
          // The term tuple: m and d copies of the position placed (component l).
          const int term = d == 0 ? m : d == 2 ? GeneralIndex::set(l, l) : GeneralIndex::set(b, l);
          int c0 = a >= 0 ? slot[a] : -1, c1 = b >= 0 ? slot[b] : -1;
          if (d >= 1) (c0 < 0 ? c0 : c1) = slot[l];
          if (d == 2) c1 = slot[l];
          const int nm = GeneralIndex::of(c0, c1);
          const int ns = X_.base[nm] + (p + d) - X_.size[nm];
          if (pass == 0) {
            ++start[ns + 1];
          } else {
            const int e = start[ns]++;
            ws_.predState[static_cast<std::size_t>(e)] = s;
            ws_.predTerm[static_cast<std::size_t>(e)] = term;
            ws_.predFactor[static_cast<std::size_t>(e)] = p == 1 && d == 1 ? 2.0 : 1.0;
          }
        }
      }
      if (pass == 0) {
        for (int x = 0; x < nNew; ++x) start[x + 1] += start[x];
      } else {
        for (int x = nNew; x > 0; --x) start[x] = start[x - 1];
        start[0] = 0;
      }
    }
    const int nTerm = GeneralIndex::sets(l + 1);
    for (int m = 0; m < nTerm; ++m) ws_.termDose[static_cast<std::size_t>(m)] = (X_.lo[m] == l) + (X_.hi[m] == l);
  }

  // Adds the log terms of site g to every joint term tuple of the step;
  // live[0 .. l-1] and j are the components of a contributor's tuple.
  void addSite(const MarkerTerms& mt, PositionTerms& terms, const GeneralSite& g, const int* live, int l,
               int j, int nTerm, std::size_t S, bool dropin) {
    // The components the site reads: itself, then its parents.
    int comp[5], r = 0;
    const int reads[5] = {g.pos, g.parent[0], g.parent[1], g.parent[2], g.parent[3]};
    int role[5];
    for (int q = 0; q < 5; ++q) {
      // An idle position's dose is 0: not a component.
      if (reads[q] < 0 || ws_.idle[static_cast<std::size_t>(reads[q])]) continue;
      int c = l;
      if (reads[q] != j)
        for (c = 0; c < l && live[c] != reads[q]; ++c) {
        }
      comp[r] = c;
      role[r++] = q;
    }
    // Per term tuple of one contributor, its copies among the reads.
    for (int m = 0; m < nTerm; ++m) {
      int x = -1, y = -1;
      for (int q = 0; q < r; ++q) {
        if (X_.lo[m] == comp[q]) x = q;
        if (X_.hi[m] == comp[q]) y = q;
      }
      ws_.proj[static_cast<std::size_t>(m)] = GeneralIndex::of(x, y);
    }
    const int P = GeneralIndex::sets(r);
    const int k = call_.k;
    std::size_t nTable = 1;
    for (int u = 0; u < k; ++u) nTable *= static_cast<std::size_t>(P);
    const double* table = nullptr;
    const char* din = nullptr;
    if (g.bare && ws_.memoSet[g.mask]) {
      table = ws_.memo[g.mask].data();
    } else {
      if (const double* E = g.plain ? plainHeights(mt, terms, g, role, P, nTable) : nullptr)
        fillPlainTable(mt, terms, g, E, nTable, dropin);
      else
        fillTable(mt, terms, g, role, P, nTable, dropin);
      table = ws_.siteLog.data();
      din = dropin ? ws_.siteDin.data() : nullptr;
      if (g.bare && ws_.memoUsed + nTable <= ws_.memoBudget) {
        ws_.memo[g.mask].assign(table, table + nTable);
        ws_.memoSet[g.mask] = true;
        ws_.memoUsed += nTable;
      }
    }
    // T[x] += table[projection of x], over the joint tuples x, the first
    // contributor innermost.
    const int* proj = ws_.proj.data();
    int digit[kLimits.unknown] = {};
    const std::size_t inner = k == 0 ? 1 : static_cast<std::size_t>(nTerm);
    for (std::size_t x0 = 0; x0 < S; x0 += inner) {
      std::size_t base = 0, pw = static_cast<std::size_t>(P);
      for (int u = 1; u < k; ++u, pw *= static_cast<std::size_t>(P))
        base += static_cast<std::size_t>(proj[digit[u]]) * pw;
      double* T = ws_.T.data() + x0;
      if (k == 0) {
        T[0] += table[0];
        if (din) ws_.T1[x0] |= din[0];
      } else {
        for (int m = 0; m < nTerm; ++m) T[m] += table[base + static_cast<std::size_t>(proj[m])];
        if (din)
          for (int m = 0; m < nTerm; ++m) ws_.T1[x0 + m] |= din[base + static_cast<std::size_t>(proj[m])];
      }
      for (int u = 1; u < k; ++u) {
        if (++digit[u] < nTerm) break;
        digit[u] = 0;
      }
    }
  }

  // The log term of site g for every joint dose of the unknowns at its r
  // reads (per contributor a multiset of at most two of them), and whether
  // it is a drop-in.
  void fillTable(const MarkerTerms& mt, PositionTerms& terms, const GeneralSite& g, const int* role, int P,
                 std::size_t nTable, bool dropin) {
    const int k = call_.k;
    int digit[kLimits.unknown] = {};
    const bool peak = dropin && mt.anyPeak(g.pos);
    for (std::size_t x = 0; x < nTable; ++x) {
      int code[5] = {0, 0, 0, 0, 0};  // by role: self, then the parents
      int p3 = 1;
      for (int u = 0; u < k; ++u, p3 *= 3) {
        const int m = digit[u];
        if (X_.lo[m] >= 0) code[role[X_.lo[m]]] += p3;
        if (X_.hi[m] >= 0) code[role[X_.hi[m]]] += p3;
      }
      const Term term = siteTerm(mt, terms, g, code);
      ws_.siteLog[x] = term.log;
      ws_.siteDin[x] = peak && term.bare;
      for (int u = 0; u < k; ++u) {
        if (++digit[u] < P) break;
        digit[u] = 0;
      }
    }
  }

  // The expected heights of plain site g for every joint dose at its reads
  // (as fillTable() orders them), kept per set of parents; nullptr where
  // the tables kept would take more than their budget.
  const double* plainHeights(const MarkerTerms& mt, PositionTerms& terms, const GeneralSite& g,
                             const int* role, int P, std::size_t nTable) {
    if (ws_.memoSetE[g.mask]) return ws_.memoE[g.mask].data();
    if (ws_.memoUsed + 2 * nTable > ws_.memoBudget) return nullptr;
    std::vector<double>& E = ws_.memoE[g.mask];
    E.resize(nTable);
    const int k = call_.k;
    int digit[kLimits.unknown] = {};
    for (std::size_t x = 0; x < nTable; ++x) {
      int code[5] = {0, 0, 0, 0, 0};
      int p3 = 1;
      for (int u = 0; u < k; ++u, p3 *= 3) {
        const int m = digit[u];
        if (X_.lo[m] >= 0) code[role[X_.lo[m]]] += p3;
        if (X_.hi[m] >= 0) code[role[X_.hi[m]]] += p3;
      }
      E[x] = siteHeight(mt, terms, g, code);
      for (int u = 0; u < k; ++u) {
        if (++digit[u] < P) break;
        digit[u] = 0;
      }
    }
    ws_.memoSetE[g.mask] = true;
    ws_.memoUsed += nTable;
    return E.data();
  }

  // The terms of plain site g from its expected heights E: a peak of the
  // gamma law with the log gamma function of the shapes kept (the density of
  // PositionTerms::height() with the same numbers), else as height() gives.
  void fillPlainTable(const MarkerTerms& mt, PositionTerms& terms, const GeneralSite& g, const double* E,
                      std::size_t nTable, bool dropin) {
    const int i = g.pos;
    const bool peak = dropin && mt.anyPeak(i);
    const double y = mk_.height[i];
    if (in_.model == Model::Gamma && y > 0.0 && ws_.memoUsed + nTable <= ws_.memoBudget) {
      std::vector<double>& lg = ws_.memoGamma[g.mask];
      if (!ws_.memoSetGamma[g.mask]) {
        lg.resize(nTable);
        for (std::size_t x = 0; x < nTable; ++x) lg[x] = E[x] > 0.0 ? terms::logGammaFast(E[x] / in_.scale) : 0.0;
        ws_.memoSetGamma[g.mask] = true;
        ws_.memoUsed += nTable;
      }
      const long double logY = mt.logHeight(static_cast<std::size_t>(i));
      for (std::size_t x = 0; x < nTable; ++x) {
        if (E[x] > 0.0) {
          ws_.siteLog[x] = terms::gammaLogDensity(y, logY, E[x], in_.scale, call_.logScale, lg[x]);
          ws_.siteDin[x] = 0;
        } else {
          const Term term = terms.height(i, E[x], -1);
          ws_.siteLog[x] = term.log;
          ws_.siteDin[x] = peak && term.bare;
        }
      }
      return;
    }
    for (std::size_t x = 0; x < nTable; ++x) {
      const Term term = terms.height(i, E[x], -1);
      ws_.siteLog[x] = term.log;
      ws_.siteDin[x] = peak && term.bare;
    }
  }

  // The terms exponentiated after the shift M, times the genotype factor of
  // the total dose placed (with the rescaling of the last step); Tb: their
  // part that is a drop-in.
  void finishTerms(int k, int nTerm, std::size_t S, double M, const double* factor, bool dropin) {
    int digit[kLimits.unknown] = {};
    const std::size_t inner = k == 0 ? 1 : static_cast<std::size_t>(nTerm);
    const int* dose = ws_.termDose.data();
    for (std::size_t x0 = 0; x0 < S; x0 += inner) {
      int outerDose = 0;
      for (int u = 1; u < k; ++u) outerDose += dose[digit[u]];
      for (std::size_t m = 0; m < inner; ++m) {
        const std::size_t x = x0 + m;
        const double f = factor[outerDose + (k == 0 ? 0 : dose[m])];
        const double v = f == 0.0 ? 0.0 : std::exp(ws_.T[x] - M) * f;
        ws_.T[x] = v;
        if (dropin) ws_.Tb[x] = ws_.T1[x] ? v : 0.0;
      }
      for (int u = 1; u < k; ++u) {
        if (++digit[u] < nTerm) break;
        digit[u] = 0;
      }
    }
  }

  // The first two contributors' moves combined, by their joint new state
  // (the first lower), when the block of their joint states is small: the
  // gather's inner loop then runs over that block rather than over one
  // contributor's few states.
  bool pairMoves(int k, int nNew) {
    if (k < 2 || nNew > kPairStates) return false;
    const int* start = ws_.predStart.data();
    const int nPair = nNew * nNew;
    ws_.pairStart.resize(static_cast<std::size_t>(nPair) + 1);
    const std::size_t nMove = static_cast<std::size_t>(start[nNew]) * static_cast<std::size_t>(start[nNew]);
    ws_.pairState.resize(nMove);
    ws_.pairTerm.resize(nMove);
    ws_.pairFactor.resize(nMove);
    int e = 0;
    for (int b = 0; b < nNew; ++b)
      for (int a = 0; a < nNew; ++a) {
        ws_.pairStart[static_cast<std::size_t>(a + b * nNew)] = e;
        for (int y = start[b]; y < start[b + 1]; ++y)
          for (int x = start[a]; x < start[a + 1]; ++x, ++e) {
            ws_.pairState[static_cast<std::size_t>(e)] = ws_.predState[static_cast<std::size_t>(x)] +
                                                         ws_.predState[static_cast<std::size_t>(y)] * nOldPair_;
            ws_.pairTerm[static_cast<std::size_t>(e)] = ws_.predTerm[static_cast<std::size_t>(x)] +
                                                        ws_.predTerm[static_cast<std::size_t>(y)] * nTermPair_;
            ws_.pairFactor[static_cast<std::size_t>(e)] =
                ws_.predFactor[static_cast<std::size_t>(x)] * ws_.predFactor[static_cast<std::size_t>(y)];
          }
      }
    ws_.pairStart[static_cast<std::size_t>(nPair)] = e;
    return true;
  }

  // W[new] = sum over its moves of factor x V[old] x T[term], the moves in a
  // fixed order: the outer contributors' in odometer order, then the inner
  // block's (the first contributor's, or the first two's combined).
  void gather(int k, int nOld, int nTerm, int nNew, std::size_t SNew, bool dropin) {
    const double* V0 = ws_.V0.data();
    const double* V1 = ws_.V1.data();
    const double* T = ws_.T.data();
    const double* Tb = ws_.Tb.data();
    double* W0 = ws_.W0.data();
    double* W1 = ws_.W1.data();
    if (k == 0) {
      W0[0] = V0[0] * (T[0] - (dropin ? Tb[0] : 0.0));
      if (dropin) W1[0] = V1[0] * T[0] + V0[0] * Tb[0];
      return;
    }
    const int* start = ws_.predStart.data();
    const int* ps = ws_.predState.data();
    const int* pt = ws_.predTerm.data();
    const double* pf = ws_.predFactor.data();
    nOldPair_ = nOld;
    nTermPair_ = nTerm;
    const bool paired = pairMoves(k, nNew);
    const int inner = paired ? 2 : 1;  // the contributors of the inner block
    const int* start0 = paired ? ws_.pairStart.data() : start;
    const int* ps0 = paired ? ws_.pairState.data() : ps;
    const int* pt0 = paired ? ws_.pairTerm.data() : pt;
    const double* pf0 = paired ? ws_.pairFactor.data() : pf;
    const int n0 = paired ? nNew * nNew : nNew;
    std::size_t powOld[kLimits.unknown], powTerm[kLimits.unknown];
    powOld[inner - 1] = paired ? static_cast<std::size_t>(nOld) : 1;
    powTerm[inner - 1] = paired ? static_cast<std::size_t>(nTerm) : 1;
    for (int u = inner; u < k; ++u) {
      powOld[u] = powOld[u - 1] * static_cast<std::size_t>(nOld);
      powTerm[u] = powTerm[u - 1] * static_cast<std::size_t>(nTerm);
    }
    int digit[kLimits.unknown] = {};  // the outer contributors' new states
    int choice[kLimits.unknown] = {};  // and their moves
    const std::size_t N0 = static_cast<std::size_t>(n0);
    for (std::size_t o = 0; o < SNew; o += N0) {
      double* w0 = W0 + o;
      double* w1 = W1 + o;
      std::fill(w0, w0 + N0, 0.0);
      if (dropin) std::fill(w1, w1 + N0, 0.0);
      bool any = true;
      for (int u = inner; u < k; ++u) {
        choice[u] = start[digit[u]];
        if (choice[u] == start[digit[u] + 1]) any = false;
      }
      while (any) {
        std::size_t sOff = 0, tOff = 0;
        double f = 1.0;
        for (int u = inner; u < k; ++u) {
          sOff += static_cast<std::size_t>(ps[choice[u]]) * powOld[u];
          tOff += static_cast<std::size_t>(pt[choice[u]]) * powTerm[u];
          f *= pf[choice[u]];
        }
        const double* v0 = V0 + sOff;
        const double* tt = T + tOff;
        if (!dropin) {
          for (int x = 0; x < n0; ++x) {
            double acc = 0.0;
            for (int e = start0[x]; e < start0[x + 1]; ++e) acc += pf0[e] * v0[ps0[e]] * tt[pt0[e]];
            w0[x] += f * acc;
          }
        } else {
          const double* v1 = V1 + sOff;
          const double* tb = Tb + tOff;
          for (int x = 0; x < n0; ++x) {
            double a0 = 0.0, a1 = 0.0;
            for (int e = start0[x]; e < start0[x + 1]; ++e) {
              const double va = v0[ps0[e]], vb = v1[ps0[e]], ta = tt[pt0[e]], td = tb[pt0[e]];
              a0 += pf0[e] * (va * (ta - td));
              a1 += pf0[e] * (vb * ta + va * td);
            }
            w0[x] += f * a0;
            w1[x] += f * a1;
          }
        }
        // The next combination of the outer contributors' moves.
        int u = inner;
        for (; u < k; ++u) {
          if (++choice[u] < start[digit[u] + 1]) break;
          choice[u] = start[digit[u]];
        }
        if (u == k) break;
      }
      for (int u = inner; u < k; ++u) {
        if (++digit[u] < nNew) break;
        digit[u] = 0;
      }
    }
  }

  MarkerResult zero() const {
    MarkerResult r;
    r.logLik = kNegInf;
    return r;
  }

  // The position whose product of a type (to) is i, -1: none.
  int parentOf(const std::vector<int>& to, int i) const {
    if (to.empty()) return -1;
    for (std::size_t j = 0; j < to.size(); ++j)
      if (to[j] == i) return static_cast<int>(j);
    return -1;
  }
  // The forward parent of i: the position one repeat shorter, whose back
  // parent i is.
  int forwardParent(int i) const {
    if (!(in_.forward > 0.0)) return -1;
    for (std::size_t j = 0; j < mk_.parent.size(); ++j)
      if (mk_.parent[j] == i) return static_cast<int>(j);
    return -1;
  }
  // The share position j loses to its product of type r (0 back, 1
  // double-back, 2 forward, 3 -2 bp).
  double share(int r, int j) const {
    switch (r) {
      case 0: return ws_.marker.stutterAt[j];
      case 1: return in_.hasDouble ? (mk_.doubleAt ? mk_.doubleAt[j] : in_.doubleBack) : 0.0;
      case 2: return in_.forward > 0.0 ? (mk_.forwardAt ? mk_.forwardAt[j] : in_.forward) : 0.0;
      default: return in_.hasMinus2 ? (mk_.minus2At ? mk_.minus2At[j] : in_.minus2) : 0.0;
    }
  }

  // The term of site g where the unknowns' doses have the base-3 codes
  // code[0] at the position and code[1 + r] at its parent r.
  Term siteTerm(const MarkerTerms& mt, PositionTerms& terms, const GeneralSite& g, const int* code) {
    return terms.height(g.pos, siteHeight(mt, terms, g, code), -1);
  }
  double siteHeight(const MarkerTerms& mt, const PositionTerms& terms, const GeneralSite& g, const int* code) const {
    const int i = g.pos;
    const double X = mt.knownShare[i] + mt.unknownShare(i)[code[0]];
    double E = X * g.keep;
    for (int r = 0; r < 4; ++r) {
      const int p = g.parent[r];
      if (p < 0) continue;
      E += (mt.knownShare[p] + mt.unknownShare(p)[code[1 + r]]) * g.send[r];
    }
    E *= terms.halfMu();
    return E;
  }

  const CallInput& in_;
  const CallTerms& call_;
  const MarkerInput& mk_;
  GeneralWorkspace& ws_;
  TermCache& cache_;
  const GeneralIndex& X_;
  int nOldPair_ = 0, nTermPair_ = 0;  // the step's states and term tuples of one contributor
};

}  // namespace allelewise
}  // namespace kestrova

#endif  // KESTROVA_ALLELEWISE_GENERAL_H
