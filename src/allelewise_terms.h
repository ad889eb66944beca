// allelewise_terms.h: the factors of the allele-wise sum that belong to one
// allele position: the genotype factor of the unknowns' total dose there, and
// the log term of the position given the unknowns' doses (the peak-height
// density, the probability of staying below the threshold, a drop-in, the
// drop-out factors), per profile or summed over the replicates. The formulas
// themselves are those of model_terms.h; here they are put together from a
// marker's data, and the functions of expected heights are kept in caches.
// Every function returns what it computes.
#ifndef KESTROVA_ALLELEWISE_TERMS_H
#define KESTROVA_ALLELEWISE_TERMS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

#include "allelewise_data.h"
#include "height_cache.h"
#include "model_terms.h"

namespace kestrova {
namespace allelewise {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr int kMaxTotalDose = 2 * kLimits.unknown;  // of the unknowns at one position

using TermCache = HeightTermCache;
constexpr unsigned char kLogBelow = TermCache::kLogBelow;  // bits of what an entry holds
constexpr unsigned char kLogGamma = TermCache::kLogGamma;

// What the terms need of the call besides the marker: per base-3 code of the
// unknowns' doses at a position, their dose-weighted mixture share and their
// drop-out product; the log of the scale.
struct CallTerms {
  const CallInput& in;
  int k;
  std::size_t nCode;
  std::vector<double> selfShare;  // sum over unknowns of dose x mx
  std::vector<double> selfDrop;   // product over unknowns of dropout^dose
  double logScale;  // narrowed to a double, as the terms have always read it

  CallTerms(const CallInput& input, std::size_t codes)
      : in(input), k(input.nUnknown()), nCode(codes), selfShare(codes, 0.0), selfDrop(codes, 1.0),
        logScale(std::log(static_cast<long double>(input.scale))) {
    for (std::size_t code = 0; code < nCode; ++code) {
      std::size_t rest = code;
      double x = 0.0, p = 1.0;
      for (int u = 0; u < k; ++u) {
        const int d = static_cast<int>(rest % 3);
        rest /= 3;
        const int c = in.unknown[static_cast<std::size_t>(u)];
        x += d * in.mx[c];
        if (in.model == Model::Drop) {
          if (d >= 1) p *= in.dropout[c];
          if (d == 2) p *= in.dropout[c];
        }
      }
      selfShare[code] = x;
      selfDrop[code] = p;
    }
  }
};

// The genotype factor of a total unknown dose D at a position: f^D, or with
// coancestry the sampling-formula numerators prod_{j<D} (c + j) theta +
// (1 - theta) f (the denominators depend on the copies' ranks only and are
// taken off the marker's sum at the end: withDenominators()).
inline double samplingFactor(double freq, int count, double fst, int D) {
  double v = 1.0;
  if (fst > 0.0) {
    for (int j = 0; j < D; ++j)
      v *= terms::samplingNumerator(static_cast<double>(count) + j, fst, freq);
  } else {
    for (int j = 0; j < D; ++j) v *= freq;
  }
  return v;
}

// The log-likelihood given that of the numerators: with coancestry, the
// sampling-formula denominators of the unknowns' 2k copies taken off one by one.
inline double withDenominators(const CallInput& in, const MarkerInput& mk, double logLik) {
  if (in.fst > 0.0) {
    for (int j = 0; j < 2 * in.nUnknown(); ++j)
      logLik -= std::log(terms::samplingDenominator(static_cast<double>(mk.nCount) + j, in.fst));
  }
  return logLik;
}

// A marker's per-position data, prepared once per marker (by the first
// member of the team that walks it) and read by every term.
class MarkerTerms {
 public:
  // The known contributors' share, dose and drop-out product at every
  // position; every position's stutter proportion; with degradation the
  // unknowns' degraded shares (a copy of contributor c at position i counts
  // mx_c beta_c^sizeExp_i); the genotype factors of every total dose; the
  // log of every peak height (gamma law).
  void prepare(const CallTerms& call, const MarkerInput& mk) {
    const CallInput& in = call.in;
    in_ = &in;
    mk_ = &mk;
    k_ = call.k;
    nCode_ = call.nCode;
    selfShare_ = call.selfShare.data();
    const int n = mk.nAllele;
    const std::size_t N = static_cast<std::size_t>(n);
    knownShare.assign(N, 0.0);
    knownDrop.assign(N, 1.0);
    knownDose.assign(N, 0);
    if (mk.stutterAt)
      stutterAt.assign(mk.stutterAt, mk.stutterAt + N);
    else
      stutterAt.assign(N, in.stutter);
    if (in.heights() && !in.beta.empty()) prepareDegradation(call, mk);
    std::vector<int> dose(N);
    for (std::size_t j = 0; j < in.known.size(); ++j) {
      std::fill(dose.begin(), dose.end(), 0);
      dose[mk.knownAllele[2 * j]] += 1;
      dose[mk.knownAllele[2 * j + 1]] += 1;
      const int c = in.known[j];
      for (int i = 0; i < n; ++i) {
        if (dose[i] == 0) continue;
        if (in.beta.empty())
          knownShare[i] += dose[i] * in.mx[c];
        else
          knownShare[i] += dose[i] * (in.mx[c] * std::pow(in.beta[c], mk.sizeExp[i]));
        knownDose[i] += dose[i];
        if (in.model == Model::Drop)
          knownDrop[i] *= dose[i] == 1 ? in.dropout[c] : in.dropout[c] * in.dropout[c];
      }
    }
    const int nDose = 2 * k_ + 1;
    sampling_.resize(N * nDose);
    possible_.resize(N * nDose);
    for (int i = 0; i < n; ++i)
      for (int D = 0; D < nDose; ++D) {
        const double f = samplingFactor(mk.freq[i], mk.count[i], in.fst, D);
        sampling_[i * nDose + D] = f;
        possible_[i * nDose + D] = D == 0 || (mk.carriable[i] && f > 0.0);
      }
    logHeight_.assign(in.model == Model::Gamma ? N * mk.nRep : 0, 0.0L);
    heightScaled_.assign(logHeight_.size(), 0.0L);
    for (std::size_t j = 0; j < logHeight_.size(); ++j) {
      const double y = mk.nRep > 1 ? mk.repHeight[j] : mk.height[j];
      if (y > 0.0) logHeight_[j] = std::log(static_cast<long double>(y));
      heightScaled_[j] = y / static_cast<long double>(in.scale);
    }
  }

  // The genotype factor of total unknown dose D at position i, and whether
  // that dose can be carried there at all.
  double sampling(int i, int D) const { return sampling_[i * (2 * k_ + 1) + D]; }
  bool possible(int i, int D) const { return possible_[i * (2 * k_ + 1) + D] != 0; }
  // possible(i, D) for every D.
  const char* possibleAt(int i) const { return possible_.data() + i * (2 * k_ + 1); }
  // The unknowns' share at position i per base-3 dose code.
  const double* unknownShare(int i) const {
    return in_->beta.empty() ? selfShare_ : degradedShare.data() + static_cast<std::size_t>(i) * nCode_;
  }
  // Whether the term of position i reads the doses at its back-stutter
  // parent: a height model, a parent, and a share of it that stutters.
  bool hasStutterParent(int i) const {
    const int p = mk_->parent[static_cast<std::size_t>(i)];
    return in_->heights() && p >= 0 && stutterAt[p] > 0.0;
  }
  // Whether position i shows a peak (in some replicate).
  bool anyPeak(int i) const {
    if (mk_->masked && mk_->masked[i]) return false;  // an artefact takes no part in drop-in
    if (mk_->nRep > 1) return mk_->seenMask[static_cast<std::size_t>(i)] != 0u;
    return in_->heights() ? mk_->height[i] > 0.0 : mk_->obsMult[i] > 0;
  }
  // log y of the height y at [r * nAllele + i], and y / scale (gamma law).
  long double logHeight(std::size_t cell) const { return logHeight_[cell]; }
  long double heightScaled(std::size_t cell) const { return heightScaled_[cell]; }

  std::vector<double> knownShare, knownDrop;
  std::vector<int> knownDose;
  std::vector<double> stutterAt;      // the proportion each position loses to its product
  std::vector<double> degradedShare;  // 3^k per position, with degradation

 private:
  void prepareDegradation(const CallTerms& call, const MarkerInput& mk) {
    const CallInput& in = call.in;
    const std::size_t n = static_cast<std::size_t>(mk.nAllele);
    degradedShare.resize(n * nCode_);
    double weight[kLimits.unknown];
    for (std::size_t i = 0; i < n; ++i) {
      for (int u = 0; u < k_; ++u) {
        const int c = in.unknown[static_cast<std::size_t>(u)];
        weight[u] = in.mx[c] * std::pow(in.beta[c], mk.sizeExp[i]);
      }
      double* share = degradedShare.data() + i * nCode_;
      for (std::size_t code = 0; code < nCode_; ++code) {
        std::size_t rest = code;
        double x = 0.0;
        for (int u = 0; u < k_; ++u) {
          x += static_cast<int>(rest % 3) * weight[u];
          rest /= 3;
        }
        share[code] = x;
      }
    }
  }

  const CallInput* in_ = nullptr;
  const MarkerInput* mk_ = nullptr;
  int k_ = 0;
  std::size_t nCode_ = 1;
  const double* selfShare_ = nullptr;
  std::vector<double> sampling_;
  std::vector<char> possible_;
  std::vector<long double> logHeight_, heightScaled_;
};

// The functions of the expected heights that a position's terms need, per
// pair of doses (at the position and at its back-stutter parent), computed
// once per call by all threads together. Where no known contributor has a
// copy at a position or at its parent, the expected height of a pair is the
// same at every position of every marker with the same level mu: the table
// holds those of one level. An entry serves a position only if its expected
// height has the same bits as the position's (otherwise the thread's cache
// is asked), so it never changes a result.
class PairTable {
 public:
  struct Entry {
    std::uint64_t key;  // bits of the expected height
    double logBelow, logGamma;
    unsigned char have;  // kLogBelow, kLogGamma
  };

  PairTable() = default;  // serves nothing
  // The pairs' dose codes at the position and at its parent; no table for
  // the drop-out model, whose terms need no such functions, nor where
  // worthFilling() says no.
  PairTable(const CallTerms& call, const int* selfCode, const int* parentCode, std::size_t nPair)
      : call_(&call), selfCode_(selfCode), parentCode_(parentCode) {
    const CallInput& in = call.in;
    if (!in.heights() || in.markers.empty() || !worthFilling(in)) return;
    mu_ = in.markers.front().mu;
    entry_.resize(nPair);
  }
  std::size_t size() const { return entry_.size(); }
  // The table's expected heights are those of plain back stutter with the
  // call's proportion; with degradation, forward stutter or per-position
  // proportions a position's heights rarely match them, so no table.
  static bool worthFilling(const CallInput& in) {
    if (!in.beta.empty() || in.forward > 0.0) return false;
    for (const MarkerInput& mk : in.markers)
      if (mk.stutterAt) return false;
    return true;
  }
  // Whether the table serves a marker with level mu.
  bool serves(double mu, double threshold) const {
    return !entry_.empty() && mu == mu_ && threshold == call_->in.threshold;
  }

  // Entries lo .. hi-1. An entry whose function fails is left out: a
  // position that needs it computes it itself and reports the failure.
  void fill(std::size_t lo, std::size_t hi) {
    using namespace terms;
    const CallInput& in = call_->in;
    const double halfMu = mu_ * 0.5, var = in.scale * mu_;
    const double logX = std::log(in.threshold / in.scale);
    for (std::size_t t = lo; t < hi; ++t) {
      Entry& e = entry_[t];
      e.have = 0;
      const double X = 0.0 + call_->selfShare[selfCode_[t]];
      const double Xp = 0.0 + call_->selfShare[parentCode_[t]];
      const double E = expectedHeight(X, Xp, in.stutter, halfMu);
      std::memcpy(&e.key, &E, sizeof E);
      if (!(E > 0.0)) continue;
      try {
        if (in.model == Model::Normal) {
          e.logBelow = normalLogBelow(in.threshold, E, var);
          e.have = kLogBelow;
        } else {
          e.logGamma = logGammaFast(E / in.scale);
          e.have = kLogGamma;
          e.logBelow = gammaLogBelowFast(E, in.scale, in.threshold, logX);
          e.have = kLogGamma | kLogBelow;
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
  const CallTerms* call_ = nullptr;
  const int* selfCode_ = nullptr;
  const int* parentCode_ = nullptr;
  double mu_ = 0.0;
  std::vector<Entry> entry_;
};

// One thread's term caches, kept from one marker to the next while what their
// entries depend on besides the expected height stays the same: the call's
// scale and threshold, and for the normal law the marker's variance. The
// hashed one serves any expected height, the one indexed by term those of
// the forward walk's terms where no known contributor adds to them.
class ThreadCache {
 public:
  explicit ThreadCache(std::size_t capacity) { cache_.reset(capacity); }
  TermCache& forMarker(double var, double threshold) {
    if (!(started_ && var == var_ && threshold == threshold_)) {
      cache_.nextMarker();
      if (indexed_.size()) indexed_.reset(indexed_.size());
      started_ = true;
      var_ = var;
      threshold_ = threshold;
    }
    return cache_;
  }
  // The indexed cache for nTerm terms, after forMarker().
  IndexedHeightCache& indexed(std::size_t nTerm) {
    if (indexed_.size() != nTerm) indexed_.reset(nTerm);
    return indexed_;
  }

 private:
  TermCache cache_;
  IndexedHeightCache indexed_;
  bool started_ = false;
  double var_ = 0.0, threshold_ = 0.0;
};

// The forward walk's analogue of the pair table, one per thread: the log
// term of every term index t at a position without a peak where no known
// contributor has a copy at the position or at the parents the term reads
// (their doses are then the unknowns' alone, and a parent the term does not
// read adds exactly what dose 0 would). Without degradation and with one
// back and one forward proportion for all positions (no stutterAt, no
// forwardAt), the expected height of t is then the
// same at every such position of every marker with the same level and
// threshold, so its probability below the threshold is computed once a call.
// Such a position's largest log term is that of no dose at all, 0, which is
// then its shift: the exponentiated terms are kept as well.
class BareTermMemo {
 public:
  // Whether the memo may serve the call at all (otherwise it stays empty).
  static bool applies(const CallInput& in) {
    if (!in.heights() || !in.beta.empty() || in.nRep > 1) return false;
    for (const MarkerInput& mk : in.markers)
      if (mk.stutterAt || mk.forwardAt) return false;
    return true;
  }
  // Ready for a marker with level mu and threshold: the values kept serve it
  // if both are those they were computed for.
  void forMarker(std::size_t nTerm, double mu, double threshold) {
    if (value_.size() != nTerm || mu != mu_ || threshold != threshold_) {
      value_.assign(nTerm, kUnset);
      factor_.assign(nTerm, kUnset);
      mu_ = mu;
      threshold_ = threshold;
    }
  }
  double* values() { return value_.data(); }
  // exp of the values, for a position whose shift is 0.
  double* factors() { return factor_.data(); }
  static bool unset(double v) { return v != v; }  // NaN: not computed yet

 private:
  static constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> value_, factor_;
  double mu_ = 0.0, threshold_ = 0.0;
};

// Slots for 4 entries per state, between 2^8 and 2^maxLog2.
inline std::size_t cacheCapacity(std::size_t nState, int maxLog2 = 15) {
  std::size_t capacity = 256;
  while (capacity < 4 * nState && capacity < (std::size_t{1} << maxLog2)) capacity <<= 1;
  return capacity;
}

// A position's log term, and whether the position carries nothing there
// (no expected height; in the drop-out model no copy): a peak at such a
// position is a drop-in.
struct Term {
  double log;
  bool bare;
};

// The terms of one marker's positions on one thread.
class PositionTerms {
 public:
  // `table`: the pair table where it serves the marker, else nullptr;
  // `indexed`: the thread's cache indexed by term, for the terms whose
  // `pair` is their index (the forward walk's), else nullptr.
  PositionTerms(const CallTerms& call, const MarkerInput& mk, const MarkerTerms& mt,
                TermCache& cache, const PairTable* table, IndexedHeightCache* indexed = nullptr)
      : in_(call.in), call_(call), mk_(mk), mt_(mt), cache_(cache), table_(table),
        indexed_(indexed), keeps_(call.in.beta.empty()), halfMu_(mk.mu * 0.5),
        var_(call.in.scale * mk.mu), logX_(std::log(mk.threshold / call.in.scale)) {}

  double halfMu() const { return halfMu_; }

  // The height models: the term of position i whose expected height is E.
  // `pair`: the entry of the pair table or of the indexed cache that may
  // hold E's functions (-1: none).
  Term height(int i, double E, long pair) {
    if (mk_.masked && mk_.masked[i]) return Term{0.0, E == 0.0};
    if (mk_.saturated && mk_.saturated[i]) return Term{saturatedLog(i, E, mk_.height[i], var_, true), E == 0.0};
    const PairTable* table = pair >= 0 ? table_ : nullptr;
    const std::size_t slot = static_cast<std::size_t>(pair);
    if (mk_.nRep > 1) return Term{replicates(i, E, table, slot), E == 0.0};
    return Term{heightLog(i, mk_.height, static_cast<std::size_t>(i), E, var_, true, table, slot),
                E == 0.0};
  }

  // The drop-out model: the term of position i where the unknowns' doses
  // have the base-3 code `code`.
  Term drop(int i, int code, int unknownDose) {
    using namespace terms;
    const int D = mt_.knownDose[i] + unknownDose;
    const double P = D > 0 ? mt_.knownDrop[i] * call_.selfDrop[code] : 1.0;
    if (mk_.masked && mk_.masked[i]) return Term{0.0, D == 0};
    if (mk_.nRep > 1) return Term{replicatesDrop(i, D, P), D == 0};
    const bool seen = mk_.obsMult[i] > 0;
    if (D > 0) return Term{dropoutLogFactor(P, seen), false};
    if (!seen) return Term{0.0, true};
    if (in_.dropinProb > 0.0) return Term{mk_.obsMult[i] * std::log(in_.dropinProb * mk_.freq[i]), true};
    if (in_.dropinProb == 0.0) return Term{kNegInf, true};
    return Term{0.0, true};
  }

 private:
  // A peak at or above the saturation value s (held as its height): the
  // probability of reaching s, or a drop-in that reaches it. A marker has
  // one saturation value, so its upper tails are kept by expected height
  // in a cache of their own, as the probabilities below the threshold are.
  // `fixed`: E fixes the tail (the cache holds it), as in heightLog().
  double saturatedLog(int i, double E, double s, double var, bool fixed) {
    using namespace terms;
    if (E > 0.0 && !fixed)
      return in_.model == Model::Normal ? normalLogAbove(s, E, var) : gammaLogAbove(E, in_.scale, s);
    if (E > 0.0) {
      if (!satCacheReady_) {
        satCache_.reset(std::size_t{1} << 14);
        satCacheReady_ = true;
      }
      TermCache::Entry* e = satCache_.find(E);
      if (e && (e->have & kLogBelow)) return e->logBelow;
      const double v = in_.model == Model::Normal ? normalLogAbove(s, E, var) : gammaLogAbove(E, in_.scale, s);
      if (e) {
        e->logBelow = v;  // the slot of the one function kept: here the upper tail
        e->have |= kLogBelow;
      }
      return v;
    }
    if (in_.dropinProb > 0.0)
      return dropinLogReach(in_.dropinProb, mk_.freq[i], in_.dropinRate, mk_.threshold, s);
    return kNegInf;
  }

  // Log term of the height y = heights[cell] (0 without a peak) at position
  // i whose expected height is E: the density of a matched peak, the
  // probability of staying below the threshold, or the drop-in factor of a
  // peak nothing explains. The probability below the threshold is kept by E
  // (in the pair table's entry or the cache) only where `fixed` says that E
  // fixes it (the normal law's variance follows the level).
  double heightLog(int i, const double* heights, std::size_t cell, double E, double var, bool fixed,
                   const PairTable* table, std::size_t slot) {
    using namespace terms;
    const double y = heights[cell];
    if (y > 0.0) {
      if (E > 0.0) {
        if (in_.model == Model::Normal) return normalLogDensity(y, E, var);
        const long double logY = mt_.logHeight(cell), yScaled = mt_.heightScaled(cell);
        if (table && fixed)
          if (const PairTable::Entry* p = table->find(slot, E, kLogGamma))
            return gammaLogDensityScaled(yScaled, logY, E, in_.scale, call_.logScale, p->logGamma);
        TermCache::Entry* e = entryOf(E, slot);
        double lg;
        if (e && (e->have & kLogGamma)) {
          lg = e->logGamma;
        } else {
          lg = logGammaFast(E / in_.scale);
          if (e) {
            e->logGamma = lg;
            e->have |= kLogGamma;
          }
        }
        return gammaLogDensityScaled(yScaled, logY, E, in_.scale, call_.logScale, lg);
      }
      if (E == 0.0) {
        if (in_.dropinProb > 0.0)
          return dropinLogFactor(in_.dropinProb, mk_.freq[i], in_.dropinRate, mk_.threshold, y);
        return kNegInf;
      }
      return 0.0;
    }
    if (y == 0.0 && E > 0.0) {
      if (table && fixed)
        if (const PairTable::Entry* p = table->find(slot, E, kLogBelow)) return p->logBelow;
      TermCache::Entry* e = fixed ? entryOf(E, slot) : nullptr;
      if (e && (e->have & kLogBelow)) return e->logBelow;
      const double v = in_.model == Model::Normal ? normalLogBelow(mk_.threshold, E, var)
                                                  : gammaLogBelowFast(E, in_.scale, mk_.threshold, logX_);
      if (e) {
        e->logBelow = v;
        e->have |= kLogBelow;
      }
      return v;
    }
    return 0.0;
  }

  // The entry that keeps the functions of E: the indexed cache's at `slot`
  // where there is one, else the hashed cache's. With degradation no two
  // positions of a marker have the same shares, nor two terms of a position
  // the same expected height, so nothing kept would be asked for again: the
  // functions are computed without a probe of the cache.
  TermCache::Entry* entryOf(double E, std::size_t slot) {
    if (indexed_ && slot < indexed_->size()) return indexed_->find(slot, E);
    return keeps_ ? cache_.find(E) : nullptr;
  }

  // Replicate profiles of one sample. The contributors' doses are those of
  // the whole sum, so a position's term is the product over the replicates
  // of their own terms (a sum of logs): each replicate with its own height,
  // its expected height E times its level, its own drop-in factors. A term
  // with no expected height is a drop-in in every replicate that shows a
  // peak there (the walk sets those replicates' drop-in bits at once).
  double replicates(int i, double E, const PairTable* table, std::size_t slot) {
    const int n = mk_.nAllele;
    double v = 0.0;
    for (int r = 0; r < mk_.nRep && v > kNegInf; ++r) {
      const double l = in_.level[static_cast<std::size_t>(r)];
      const std::size_t cell = static_cast<std::size_t>(r) * n + i;
      const bool fixed = in_.model == Model::Gamma || l == 1.0;
      if (mk_.repMasked && mk_.repMasked[cell]) continue;  // an artefact's term is 1
      if (mk_.repSaturated && mk_.repSaturated[cell])
        v += saturatedLog(i, E * l, mk_.repHeight[cell], var_ * l, fixed);
      else
        v += heightLog(i, mk_.repHeight, cell, E * l, var_ * l, fixed, table, slot);
    }
    return v;
  }

  // The drop-out model: every replicate drops each carried copy
  // independently (P: all copies of the position drop out); a peak at a
  // position without copies is a drop-in in its replicate.
  double replicatesDrop(int i, int D, double P) const {
    using namespace terms;
    const int n = mk_.nAllele;
    double v = 0.0;
    for (int r = 0; r < mk_.nRep; ++r) {
      if (mk_.repMasked && mk_.repMasked[r * n + i]) continue;
      const int mult = mk_.repMult[r * n + i];
      if (D > 0) {
        v += dropoutLogFactor(P, mult > 0);
      } else if (mult > 0) {
        if (in_.dropinProb > 0.0) v += mult * std::log(in_.dropinProb * mk_.freq[i]);
        else if (in_.dropinProb == 0.0) return kNegInf;
      }
    }
    return v;
  }

  const CallInput& in_;
  const CallTerms& call_;
  const MarkerInput& mk_;
  const MarkerTerms& mt_;
  TermCache& cache_;
  const PairTable* table_;
  IndexedHeightCache* indexed_;
  bool keeps_;  // whether the hashed cache is asked (no degradation)
  double halfMu_, var_;
  double logX_;  // log(threshold / scale), for the gamma law's probability below the threshold
  TermCache satCache_;  // saturated positions' upper tails, set up on first use
  bool satCacheReady_ = false;
};

}  // namespace allelewise
}  // namespace kestrova

#endif  // KESTROVA_ALLELEWISE_TERMS_H
