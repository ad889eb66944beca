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
// position is taken at the step that places the last of those; the marker's
// window H (allelewise_input.cpp) is the longest reach of a term in steps,
// and a contributor's state is (p, h1 .. hH): the copies placed so far and
// the doses at the last H positions placed, h1 + .. + hH <= p <= 2. Placing
// a dose d moves it to (p + d, d, h1 .. hH-1) through the term tuple
// (d, h1 .. hH), whose component c is the dose at the position placed c
// steps before. Where several terms are taken at one step, the step's term
// is their product (a drop-in if any of them is one).
//
// The states of all unknowns are numbered as the digits of a number in base
// N = (H + 3)(H + 2) / 2, the first unknown lowest, and so are the term
// tuples. The sum is a scatter over the old states, one thread per marker
// (the other members of a team wait); the terms are shifted by their
// maximum and the states rescaled by a power of two after every step, both
// carried on the log scale. The back-stutter walk's tilted second walk has
// no counterpart here.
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

// One contributor's states and term tuples for a window H, and its moves.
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

// The storage of one walk: the state values without and with a drop-in
// peak, old and new, and the step's terms.
struct GeneralWorkspace : TeamStorage {
  std::vector<double> V0, V1, W0, W1, T;
  std::vector<char> T1;  // the term is a drop-in
  MarkerTerms marker;
  explicit GeneralWorkspace(std::size_t n)
      : V0(n), V1(n), W0(n), W1(n), T(n), T1(n) {}
};

struct GeneralThreadSpace : ThreadStorage {
  explicit GeneralThreadSpace(std::size_t capacity) : cache(capacity) {}
  ThreadCache cache;
};

// What the term of one position reads: its own dose and its parents' (the
// component of each, -1: none) with their proportions.
struct GeneralSite {
  int pos = -1;
  int self = 0;
  int parent[4] = {-1, -1, -1, -1};  // back, double-back, forward, -2 bp
  int comp[4] = {-1, -1, -1, -1};
  double send[4] = {0, 0, 0, 0};     // the proportion each parent sends
  double keep = 1.0;                 // 1 minus the shares the position loses
};

class GeneralWalk {
 public:
  GeneralWalk(const CallTerms& call, const MarkerInput& mk, GeneralWorkspace& ws, TermCache& cache)
      : in_(call.in), call_(call), mk_(mk), ws_(ws), cache_(cache), D_(mk.window) {}

  MarkerResult run() {
    MarkerTerms& mt = ws_.marker;
    mt.prepare(call_, mk_);
    const int n = mk_.nAllele, k = call_.k, H = D_.H, W = H + 1;
    std::size_t S = 1;
    for (int u = 0; u < k; ++u) S *= static_cast<std::size_t>(D_.nState);
    std::vector<int> step(static_cast<std::size_t>(n));
    for (int t = 0; t < n; ++t) step[static_cast<std::size_t>(mk_.order[static_cast<std::size_t>(t)])] = t;
    // The sites, by the step that takes their terms.
    std::vector<std::vector<GeneralSite>> at(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      GeneralSite g;
      g.pos = i;
      int last = step[i];
      const int parents[4] = {mt.hasStutterParent(i) ? mk_.parent[static_cast<std::size_t>(i)] : -1,
                              parentOf(mk_.doubleTo, i), forwardParent(i), parentOf(mk_.minus2To, i)};
      for (int r = 0; r < 4; ++r) {
        g.parent[r] = parents[r];
        if (parents[r] >= 0) last = std::max(last, step[parents[r]]);
      }
      g.self = last - step[i];
      for (int r = 0; r < 4; ++r)
        if (parents[r] >= 0) {
          g.comp[r] = last - step[parents[r]];
          g.send[r] = share(r, parents[r]);
        }
      g.keep = 1.0 - mt.stutterAt[i] - share(1, i) - share(2, i) - share(3, i);
      at[static_cast<std::size_t>(last)].push_back(g);
    }
    std::fill(ws_.V0.begin(), ws_.V0.begin() + S, 0.0);
    std::fill(ws_.V1.begin(), ws_.V1.begin() + S, 0.0);
    ws_.V0[0] = 1.0;
    double logScale = 0.0;
    const bool dropin = in_.dropinProb > 0.0;
    std::vector<std::size_t> power(static_cast<std::size_t>(k) + 1, 1);
    for (int u = 0; u < k; ++u) power[u + 1] = power[u] * static_cast<std::size_t>(D_.nState);
    std::vector<int> codes;  // per term tuple, the base-3 code of each component
    PositionTerms terms(call_, mk_, mt, cache_, nullptr);
    std::vector<MemoEntry> memo;
    for (int t = 0; t < n; ++t) {
      const int j = mk_.order[static_cast<std::size_t>(t)];
      const std::vector<GeneralSite>& sites = at[static_cast<std::size_t>(t)];
      const bool hasTerm = !sites.empty();
      // A step whose sites are all bare (allelewise_terms.h's BareTermMemo:
      // no peak, no known copy at them or at their parents, the call's
      // proportions everywhere, no degradation) has the terms of an earlier
      // step of the marker with the same sites' reads.
      std::vector<int> signature;
      const bool bare = hasTerm && bareSites(mt, sites, signature);
      const MemoEntry* hit = nullptr;
      if (bare)
        for (const MemoEntry& e : memo)
          if (e.signature == signature) hit = &e;
      if (hit) {
        std::copy(hit->value.begin(), hit->value.end(), ws_.T.begin());
        std::fill(ws_.T1.begin(), ws_.T1.begin() + S, 0);
        logScale += hit->shift;
      } else if (hasTerm) {
        double M = kNegInf;
        // The components' codes of every term tuple, kept for the marker
        // where they take at most kCodeTable ints.
        const bool table = S * static_cast<std::size_t>(W) <= kCodeTable;
        if (table && codes.empty()) codes = termCodes(S, k, W, 0);
        std::vector<int> one;
        for (std::size_t T = 0; T < S; ++T) {
          if (!table) one = termCodes(1, k, W, T);
          const int* code = table ? codes.data() + T * static_cast<std::size_t>(W) : one.data();
          double v = 0.0;
          bool din = false;
          for (const GeneralSite& g : sites) {
            const Term term = siteTerm(mt, terms, g, code);
            v += term.log;
            din = din || (dropin && term.bare && mt.anyPeak(g.pos));
            if (v == kNegInf) break;
          }
          ws_.T[T] = v;
          ws_.T1[T] = din;
          M = std::max(M, v);
        }
        if (M == kNegInf) return zero();
        for (std::size_t T = 0; T < S; ++T) ws_.T[T] = std::exp(ws_.T[T] - M);
        logScale += M;
        if (bare && memo.size() < kMemoEntries)
          memo.push_back(MemoEntry{signature, std::vector<double>(ws_.T.begin(), ws_.T.begin() + S), M});
      }
      double factor[kMaxTotalDose + 1];
      for (int Dd = 0; Dd <= 2 * k; ++Dd) factor[Dd] = mt.possible(j, Dd) ? mt.sampling(j, Dd) : 0.0;
      std::fill(ws_.W0.begin(), ws_.W0.begin() + S, 0.0);
      std::fill(ws_.W1.begin(), ws_.W1.begin() + S, 0.0);
      // possible(j, 1) false: no dose above 0 can be carried at j.
      Scatter sc{this, hasTerm, factor, power.data(), {}, 0.0, 0.0, k == 0 || mt.possible(j, 1)};
      for (std::size_t s = 0; s < S; ++s) {
        sc.v0 = ws_.V0[s];
        sc.v1 = ws_.V1[s];
        if (sc.v0 == 0.0 && sc.v1 == 0.0) continue;
        std::size_t rest = s;
        for (int u = 0; u < k; ++u) {
          sc.moves[u] = &D_.moves[rest % static_cast<std::size_t>(D_.nState)];
          rest /= static_cast<std::size_t>(D_.nState);
        }
        // Every combination of the unknowns' moves.
        sc.from(k - 1, 0, 0, 0, 0);
      }
      double vMax = 0.0;
      for (std::size_t s = 0; s < S; ++s) vMax = std::max(vMax, std::max(ws_.W0[s], ws_.W1[s]));
      std::swap(ws_.V0, ws_.W0);
      std::swap(ws_.V1, ws_.W1);
      if (!(vMax > 0.0)) return zero();
      const int e = std::ilogb(vMax);
      const double scale = std::ldexp(1.0, -e);
      for (std::size_t s = 0; s < S; ++s) {
        ws_.V0[s] *= scale;
        ws_.V1[s] *= scale;
      }
      logScale += e * kLn2General;
    }
    // The complete states: every unknown has placed both copies.
    double total = 0.0;
    const double noDropin = dropin ? 1.0 - in_.dropinProb : 1.0;
    for (std::size_t s = 0; s < S; ++s) {
      std::size_t rest = s;
      bool complete = true;
      for (int u = 0; u < k && complete; ++u) {
        complete = D_.placed[rest % static_cast<std::size_t>(D_.nState)] == 2;
        rest /= static_cast<std::size_t>(D_.nState);
      }
      if (complete) total += ws_.V0[s] * noDropin + ws_.V1[s];
    }
    MarkerResult r;
    r.logLik = total > 0.0 ? withDenominators(in_, mk_, std::log(total) + logScale) : kNegInf;
    return r;
  }

 private:
  static constexpr double kLn2General = 0.6931471805599453;
  static constexpr std::size_t kMemoEntries = 8;
  static constexpr std::size_t kCodeTable = std::size_t{1} << 23;

  // The moves of one old state's unknowns, the last first: each combination
  // adds the old values times its genotype factor and term to its new state.
  struct Scatter {
    GeneralWalk* walk;
    bool hasTerm;
    const double* factor;
    const std::size_t* power;
    const std::vector<GeneralDigits::Move>* moves[kLimits.unknown];
    double v0, v1;
    bool placeable;

    // At a position no genotype can carry (placeable false) only the moves
    // of dose 0, each state's first, are followed.
    void from(int u, std::size_t next, std::size_t term, int dose, int het) {
      if (u < 0) {  // no unknown contributor: the one state
        leaf(next, term, dose, het);
        return;
      }
      const std::size_t nMove = placeable ? moves[u]->size() : 1;
      const GeneralDigits::Move* mv = moves[u]->data();
      if (u > 0) {
        for (std::size_t r = 0; r < nMove; ++r)
          from(u - 1, next + static_cast<std::size_t>(mv[r].next) * power[u],
               term + static_cast<std::size_t>(mv[r].term) * power[u], dose + mv[r].dose,
               het + mv[r].het);
        return;
      }
      for (std::size_t r = 0; r < nMove; ++r)
        leaf(next + static_cast<std::size_t>(mv[r].next), term + static_cast<std::size_t>(mv[r].term),
             dose + mv[r].dose, het + mv[r].het);
    }

    void leaf(std::size_t n, std::size_t t, int dose, int het) {
      double f = factor[dose];
      if (f == 0.0) return;
      f *= kPow2.of[het];
      GeneralWorkspace& ws = walk->ws_;
      if (!hasTerm) {
        ws.W0[n] += v0 * f;
        ws.W1[n] += v1 * f;
        return;
      }
      const double T = ws.T[t] * f;
      if (ws.T1[t]) {
        ws.W1[n] += (v0 + v1) * T;
      } else {
        ws.W0[n] += v0 * T;
        ws.W1[n] += v1 * T;
      }
    }
  };
  struct MemoEntry {
    std::vector<int> signature;
    std::vector<double> value;  // the terms, exponentiated after the shift
    double shift;
  };

  // Per joint term tuple (base nTerm, the first unknown lowest), the base-3
  // code of the unknowns' doses at each of its W components.
  // `n` tuples from tuple `first`.
  std::vector<int> termCodes(std::size_t n, int k, int W, std::size_t first) const {
    std::vector<int> out(n * static_cast<std::size_t>(W), 0);
    for (std::size_t T = 0; T < n; ++T) {
      std::size_t rest = first + T;
      int p3 = 1;
      int* code = out.data() + T * static_cast<std::size_t>(W);
      for (int u = 0; u < k; ++u) {
        const int r = static_cast<int>(rest % static_cast<std::size_t>(D_.nTerm));
        rest /= static_cast<std::size_t>(D_.nTerm);
        for (int c = 0; c < W; ++c) code[c] += D_.termDose[static_cast<std::size_t>(r) * W + c] * p3;
        p3 *= 3;
      }
    }
    return out;
  }

  // Whether every site of a step is bare, and the signature of what their
  // terms read (which then fixes the terms within the marker).
  bool bareSites(const MarkerTerms& mt, const std::vector<GeneralSite>& sites,
                 std::vector<int>& signature) const {
    if (!in_.beta.empty() || mk_.stutterAt || mk_.forwardAt || mk_.doubleAt || mk_.minus2At)
      return false;
    for (const GeneralSite& g : sites) {
      if (mk_.height[g.pos] > 0.0 || mt.knownShare[g.pos] != 0.0) return false;
      signature.push_back(g.self);
      for (int r = 0; r < 4; ++r) {
        if (g.parent[r] >= 0 && mt.knownShare[g.parent[r]] != 0.0) return false;
        signature.push_back(g.parent[r] >= 0 ? g.comp[r] : -1);
      }
    }
    return true;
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

  Term siteTerm(const MarkerTerms& mt, PositionTerms& terms, const GeneralSite& g, const int* code) {
    const int i = g.pos;
    const double X = mt.knownShare[i] + mt.unknownShare(i)[code[g.self]];
    double E = X * g.keep;
    for (int r = 0; r < 4; ++r) {
      const int p = g.parent[r];
      if (p < 0) continue;
      E += (mt.knownShare[p] + mt.unknownShare(p)[code[g.comp[r]]]) * g.send[r];
    }
    E *= terms.halfMu();
    return terms.height(i, E, -1);
  }

  const CallInput& in_;
  const CallTerms& call_;
  const MarkerInput& mk_;
  GeneralWorkspace& ws_;
  TermCache& cache_;
  const GeneralDigits D_;
};

}  // namespace allelewise
}  // namespace kestrova

#endif  // KESTROVA_ALLELEWISE_GENERAL_H
