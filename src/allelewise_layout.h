// allelewise_layout.h: the numbering of the states of the allele-wise walk
// and of the dose tuples its terms are indexed by, for any number of doses a
// state remembers, and the index tables the walk reads, built from it.
//
// The walk places, position after position, every unknown contributor's
// dose there (0, 1 or 2 copies, 2 in all over the marker). A position's
// term depends on the doses at the position and at its stutter parents,
// which in the walk's order are the positions just before or just after it.
// So a contributor's state holds the copies placed so far, p, and the doses
// at the last H positions placed, h1 (the last) .. hH, with
// h1 + .. + hH <= p <= 2: with back stutter alone H = 1 (the dose at the
// position before, its back-stutter parent), with forward stutter as well
// H = 2. A term is indexed by the H + 1 last doses (d0, the dose just placed,
// .. dH), d0 + .. + dH <= 2.
//
// Both are numbered per contributor by their rank in lexicographic order:
//   H = 1  states (p, h1):      (0,0)=0 (1,0)=1 (1,1)=2 (2,0)=3 (2,1)=4 (2,2)=5
//          terms  (d0, d1):     (0,0)=0 (0,1)=1 (0,2)=2 (1,0)=3 (1,1)=4 (2,0)=5
//   H = 2  states (p, h1, h2):  (0,0,0)=0 (1,0,0)=1 (1,0,1)=2 (1,1,0)=3 (2,0,0)=4 ..
//          terms  (d0, d1, d2): (0,0,0)=0 (0,0,1)=1 (0,0,2)=2 (0,1,0)=3 (0,1,1)=4 ..
// and over the k unknowns as the digits of a number in base N, N the count
// of either (6 for H = 1, 10 for H = 2), the first unknown lowest. Placing a
// dose d moves the state (p, h1, .., hH) to (p + d, d, h1, .., hH-1) through
// the term (d, h1, .., hH): the oldest dose hH is forgotten. A new state is
// so reached from the old states that differ in their oldest dose b only, and
// through the terms that differ in their last component only; in both
// numberings the last component is the lowest in lexicographic order, so b
// adds b N^c to the old state and to the term alike, and the walk gathers a
// new state's value over one list of offsets from two bases.
#ifndef KESTROVA_ALLELEWISE_LAYOUT_H
#define KESTROVA_ALLELEWISE_LAYOUT_H

#include <cstddef>
#include <vector>

#include "allelewise_data.h"

namespace kestrova {
namespace allelewise {

constexpr int kMaxCopies = 2;  // of one contributor over a marker

// The numbering of one contributor's states and terms when a state
// remembers H doses.
template <int H>
struct Digits {
  static constexpr int kWidth = H + 1;
  static constexpr int kCount = (H + 3) * (H + 2) / 2;  // states, and as many terms
  int state[kCount][kWidth] = {};  // (p, h1, .., hH) of each state digit
  int term[kCount][kWidth] = {};   // (d0, .., dH) of each term digit
  // The (state, dose) moves of one contributor at one position: the old
  // states every new state gathers from, summed over the new states.
  int moves = 0;

  constexpr Digits() {
    int nState = 0, nTerm = 0;
    int all = 1;
    for (int c = 0; c < kWidth; ++c) all *= kMaxCopies + 1;
    for (int code = 0; code < all; ++code) {  // every tuple, in lexicographic order
      int t[kWidth] = {};
      int rest = code, sum = 0, history = 0;
      for (int c = kWidth - 1; c >= 0; --c) {
        t[c] = rest % (kMaxCopies + 1);
        rest /= kMaxCopies + 1;
        sum += t[c];
        if (c > 0) history += t[c];
      }
      if (history <= t[0]) {
        for (int c = 0; c < kWidth; ++c) state[nState][c] = t[c];
        ++nState;
        // (p', h1', .., hH') gathers over the oldest dose b of the old state
        // (p' - h1', h2', .., hH', b): b = 0 .. p' - (h1' + .. + hH').
        moves += t[0] - history + 1;
      }
      if (sum <= kMaxCopies) {
        for (int c = 0; c < kWidth; ++c) term[nTerm][c] = t[c];
        ++nTerm;
      }
    }
  }
  // The digit of the state (p, h1, .., hH) and of the term (d0, .., dH).
  constexpr int stateDigit(const int* t) const { return find(state, t); }
  constexpr int termDigit(const int* t) const { return find(term, t); }

 private:
  static constexpr int find(const int (&table)[kCount][kWidth], const int* t) {
    for (int r = 0; r < kCount; ++r) {
      bool same = true;
      for (int c = 0; c < kWidth; ++c) same = same && table[r][c] == t[c];
      if (same) return r;
    }
    return -1;
  }
};

// The terms a position needs when its term reads the doses of some of its
// components only: the term indices whose other components are 0, in
// increasing order; all of them (0 .. size - 1) when every component is read.
class TermSet {
 public:
  TermSet() = default;
  TermSet(std::size_t n, const std::vector<int>* list) : n_(n), list_(list) {}
  std::size_t size() const { return list_ ? list_->size() : n_; }
  std::size_t operator[](std::size_t r) const {
    return list_ ? static_cast<std::size_t>((*list_)[r]) : r;
  }

 private:
  std::size_t n_ = 0;
  const std::vector<int>* list_ = nullptr;
};

// The index tables of the walk for k unknown contributors whose states
// remember H doses; `self` is the component of a term that is the dose at the
// term's own position (0: the term is taken as the position's dose is placed;
// 1: one position late, when the dose of the position after it is placed).
// A term reads its last component (the oldest dose, a back-stutter parent's)
// or sums the old states over it first; any other component it does not read
// is taken as 0.
template <int H>
class Layout {
  static_assert(H >= 1, "a state remembers at least the dose before");

 public:
  static constexpr int kHistory = H;
  static constexpr Digits<H> kDigits{};
  static constexpr int kRadix = Digits<H>::kCount;
  static constexpr int kComponents = H + 1;
  // The term bases per new state: one per set of read components among
  // those before the last other than the self component (H - 1 of them).
  static constexpr int kVariants = 1 << (H - 1);

  int k = 0;
  std::size_t nState = 1;  // kRadix^k states, and as many terms
  std::size_t nCode = 1;   // 3^k: one dose per unknown as a base-3 code
  int self = 0;
  // Per new state: the old state with the oldest dose 0, the bound of the
  // oldest dose per unknown (a base-3 code: the pattern of its offsets), the
  // total dose placed, the number of unknowns completing a heterozygote.
  std::vector<int> oldBase, pattern, dose, nHet;
  std::vector<int> finalState;  // the states with every copy placed
  // Offsets sum_c b_c kRadix^c of every digit vector b with b_c <= bound_c,
  // per pattern: offset[patStart[p]] .. offset[patStart[p + 1] - 1].
  std::vector<int> patStart, patOffset;
  // Per term: the base-3 code of each component's doses.
  std::vector<int> code[kComponents];
  std::vector<int> codeDose;  // per base-3 code: the total dose

  // selfComponent (< H): the component of a term that is the dose at the
  // term's own position; the last one, the oldest dose, is its back parent's.
  Layout(int nUnknown, int selfComponent) : k(nUnknown), self(selfComponent) {
    for (int c = 0; c < k; ++c) {
      nState *= kRadix;
      nCode *= 3;
    }
    buildStates();
    buildPatterns();
    buildTerms();
  }

  // The term of each new state with the oldest dose 0, where the term reads
  // the components in `readMask` (bit c: component c; the self component is
  // always read, the last component plays no part here).
  const std::vector<int>& termBase(unsigned readMask) const {
    return termBase_[variant(readMask)];
  }
  // The terms needed when the term reads the components in readMask.
  TermSet terms(unsigned readMask) const {
    const unsigned m = readMask | (1u << self);
    if (m == (1u << kComponents) - 1u) return TermSet(nState, nullptr);
    return TermSet(0, &termList_[m]);
  }

  // The variant of termBase(readMask): its index among the term bases.
  std::size_t variant(unsigned readMask) const {
    // The read variable components, packed into the low bits.
    std::size_t v = 0, bit = 0;
    for (int c = 0; c < H; ++c) {
      if (c == self) continue;
      if (readMask & (1u << c)) v |= std::size_t{1} << bit;
      ++bit;
    }
    return v;
  }

  // What one unknown's digit of a new state adds to its entries (the block
  // tables of the gather, FirstUnknownMoves, read it too).
  struct StateDigit {
    int old = 0, pattern = 0, placed = 0, het = 0;
    int termBase[kVariants] = {};
    bool final = false;
  };

  static constexpr StateDigit stateDigit(int digit, int self) {
    const auto& D = kDigits;
    // The new state (p', h1, .., hH): the dose h1 was just placed onto the
    // old state (p' - h1, h2, .., hH, b).
    const int* st = D.state[digit];
    StateDigit r;
    r.placed = st[1];
    const int before = st[0] - st[1];
    int old[kComponents] = {}, term[kComponents] = {};
    old[0] = before;
    int history = 0;
    for (int c = 1; c < H; ++c) {
      old[c] = st[c + 1];
      history += st[c + 1];
    }
    for (int c = 0; c < H; ++c) term[c] = st[c + 1];
    r.old = D.stateDigit(old);
    for (int v = 0; v < kVariants; ++v) {
      int t[kComponents] = {};
      int bit = 0;
      for (int c = 0; c < H; ++c) {
        if (c == self) {
          t[c] = term[c];
          continue;
        }
        t[c] = (v >> bit) & 1 ? term[c] : 0;
        ++bit;
      }
      r.termBase[v] = D.termDigit(t);
    }
    r.pattern = before - history;
    r.het = before == 1 && r.placed == 1;
    r.final = st[0] == kMaxCopies;
    return r;
  }

 private:
  void buildStates() {
    StateDigit digit[kRadix];
    for (int d = 0; d < kRadix; ++d) digit[d] = stateDigit(d, self);
    oldBase.resize(nState);
    pattern.resize(nState);
    dose.resize(nState);
    nHet.resize(nState);
    for (auto& tb : termBase_) tb.resize(nState);
    for (std::size_t s = 0; s < nState; ++s) {
      std::size_t rest = s;
      int ob = 0, pat = 0, total = 0, het = 0, pN = 1, p3 = 1;
      int tb[kVariants] = {};
      bool final = true;
      for (int u = 0; u < k; ++u) {
        const StateDigit& g = digit[rest % kRadix];
        rest /= kRadix;
        ob += g.old * pN;
        for (int v = 0; v < kVariants; ++v) tb[v] += g.termBase[v] * pN;
        pat += g.pattern * p3;
        total += g.placed;
        het += g.het;
        final = final && g.final;
        pN *= kRadix;
        p3 *= 3;
      }
      oldBase[s] = ob;
      for (int v = 0; v < kVariants; ++v) termBase_[v][s] = tb[v];
      pattern[s] = pat;
      dose[s] = total;
      nHet[s] = het;
      if (final) finalState.push_back(static_cast<int>(s));
    }
  }

  void buildPatterns() {
    std::size_t nPattern = nCode;
    patStart.assign(nPattern + 1, 0);
    patOffset.clear();
    for (std::size_t pat = 0; pat < nPattern; ++pat) {
      patStart[pat] = static_cast<int>(patOffset.size());
      int bound[kLimits.unknown] = {0};
      std::size_t rest = pat;
      for (int c = 0; c < k; ++c) {
        bound[c] = static_cast<int>(rest % 3);
        rest /= 3;
      }
      int b[kLimits.unknown] = {0};
      for (;;) {  // every b with b[c] <= bound[c], first digit fastest
        int off = 0, power = 1;
        for (int c = 0; c < k; ++c) {
          off += b[c] * power;
          power *= kRadix;
        }
        patOffset.push_back(off);
        int c = 0;
        while (c < k && b[c] == bound[c]) b[c++] = 0;
        if (c == k) break;
        ++b[c];
      }
    }
    patStart[nPattern] = static_cast<int>(patOffset.size());
  }

  void buildTerms() {
    const auto& D = kDigits;
    for (int c = 0; c < kComponents; ++c) code[c].resize(nState);
    for (std::size_t t = 0; t < nState; ++t) {
      std::size_t rest = t;
      int codes[kComponents] = {};
      unsigned nonzero = 0;  // components with a dose of some unknown
      int p3 = 1;
      for (int u = 0; u < k; ++u) {
        const int digit = static_cast<int>(rest % kRadix);
        rest /= kRadix;
        for (int c = 0; c < kComponents; ++c) {
          codes[c] += D.term[digit][c] * p3;
          if (D.term[digit][c] != 0) nonzero |= 1u << c;
        }
        p3 *= 3;
      }
      for (int c = 0; c < kComponents; ++c) code[c][t] = codes[c];
      // The term serves every read mask that covers its nonzero components.
      for (unsigned m = 0; m < (1u << kComponents) - 1u; ++m)
        if ((m & (1u << self)) && (nonzero & ~m) == 0u) termList_[m].push_back(static_cast<int>(t));
    }
    codeDose.resize(nCode);
    for (std::size_t c3 = 0; c3 < nCode; ++c3) {
      std::size_t rest = c3;
      int total = 0;
      for (int u = 0; u < k; ++u) {
        total += static_cast<int>(rest % 3);
        rest /= 3;
      }
      codeDose[c3] = total;
    }
  }

  std::vector<int> termBase_[kVariants];
  std::vector<int> termList_[1u << kComponents];
};

// The new states whose digits differ in the first unknown's only form a
// block of kRadix consecutive states, which share the other unknowns' old
// base, term base and offsets: the block's old states and terms lie in windows
// of kRadix consecutive values at each of those offsets. The moves of the
// first unknown within such a window, grouped by the new digit they reach
// (ascending oldest dose), as indices the compiler sees: the gather of a
// block is then a fixed set of loads, products and sums per offset.
template <int H, int Self>
struct FirstUnknownMoves {
  using Lay = Layout<H>;
  static constexpr int kRadix = Lay::kRadix;
  static constexpr int kMoves = Lay::kDigits.moves;
  static constexpr int kVariants = Lay::kVariants;
  int first[kRadix + 1] = {};  // the moves of new digit e: first[e] .. first[e + 1] - 1
  int old[kMoves] = {};        // the old digit a move reads
  int term[kVariants][kMoves] = {};  // and its term's digit, per term base variant

  constexpr FirstUnknownMoves() {
    int m = 0;
    for (int e = 0; e < kRadix; ++e) {
      const typename Lay::StateDigit g = Lay::stateDigit(e, Self);
      first[e] = m;
      for (int b = 0; b <= g.pattern; ++b, ++m) {
        old[m] = g.old + b;
        for (int v = 0; v < kVariants; ++v) term[v][m] = g.termBase[v] + b;
      }
    }
    first[kRadix] = m;
  }
};

}  // namespace allelewise
}  // namespace kestrova

#endif  // KESTROVA_ALLELEWISE_LAYOUT_H
