// stutter.cpp: the stutter model. contlikstutterdropC sums, marker by marker,
// the probability of the observed peak heights over the genotype combinations
// of known and unknown contributors, with stutter peaks, drop-out below a
// detection threshold, drop-in peaks with an exponential height law and a
// normal or gamma law on the heights, and multiplies the markers' values into
// lik.
//
// For one combination with doses D (alleles x contributors) and proportions
// mx, the expected height at allele position i is
//   E[i] = (X[i] (1 - p) + S[i] p) h,   X = D mx,  h = markerMu / 2,
// where p is the stutter proportion and S[t] = X[parent] for the present
// allele (the highest one, when several name t) whose stutter product is at
// position t. The combination's term is
//   exp(heights log-likelihood) x genotype factors x drop-in factor,
// with matched peaks scored by the density, drop-out positions by the
// probability of staying below the threshold, and drop-in peaks by
// dropinProb x freq x rate exp(-rate (y - threshold)).

#include "height_cache.h"
#include "kestrova.h"
#include "model_terms.h"

#include <cmath>
#include <cstdint>
#include <cstddef>
#include <vector>

#ifdef KESTROVA_COUNT_CALLS
// Diagnostic build only: how often the incomplete gamma function is called
// and how many drop-out terms asked for it.
static double gammaPCalls = 0.0;
static double belowThresholdTerms = 0.0;
extern "C" void kestrovaCallCounts(double* counts) {
  counts[0] = gammaPCalls;
  counts[1] = belowThresholdTerms;
  gammaPCalls = belowThresholdTerms = 0.0;
}
#endif

namespace {

using kestrova::HeightTermCache;
namespace terms = kestrova::terms;

// Table size for nContr contributors: the doses at a position and at its
// stutter parent give at most 9^nContr distinct expected heights.
std::size_t cacheCapacity(int nContr) {
  std::size_t want = 4;
  for (int c = 0; c < nContr && want < (std::size_t{1} << 17); ++c) want *= 9;
  std::size_t capacity = 64;
  while (capacity < want && capacity < (std::size_t{1} << 16)) capacity <<= 1;
  return capacity;
}

// Observed height at a position, as the classification sees it.
enum PeakClass : unsigned char { kNoPeak, kPeak, kUnusable };

// The term of one allele position in a combination, for one pattern of doses
// at the position and at its stutter parent: its share of the log-likelihood
// (log density, log P(below threshold) or the log drop-in factor) and what it
// adds to the combination's counts, packed as kDropinUnit per drop-in peak,
// kNoTermUnit per drop-in peak without a drop-in probability and kRaisesUnit
// per drop-out whose incomplete gamma function raises an error. packed < 0:
// not computed yet.
struct PositionTerm {
  double value;
  int packed;
};
constexpr int kDropinUnit = 1, kNoTermUnit = 1 << 10, kRaisesUnit = 1 << 20;
constexpr int kCountMask = kNoTermUnit - 1;
// Limits of the fast last level: dose codes are base-3 numbers over the
// contributors, the packed counts hold up to 1023 positions, and the term
// tables of a marker are kept below this many entries.
constexpr int kMaxFastContr = 5;
constexpr unsigned int kMaxFastAllele = 1000;
constexpr std::size_t kMaxTermEntries = std::size_t{1} << 21;

// The positions whose term a last-level genotype changes: its alleles and
// their stutter products (at most 4, each once), with what the genotype adds
// to the dose code of the position and of its stutter parent, and the
// resulting step of the position's index in the term table.
struct GenotypeChange {
  unsigned int count;
  unsigned int pos[4];
  int selfStep[4];
  int parentStep[4];
  std::ptrdiff_t tableStep[4];
};

std::size_t lengthOf(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

}  // namespace

// One marker of the stutter model. The constructor does the whole work: it
// wraps the marker's slices of the caller's arrays, prepares the model
// constants and the per-marker tables, enumerates the genotype combinations
// (recUpdateXM1) and leaves the marker's likelihood in markerLik.
class recurseClassStutter {
 public:
  recurseClassStutter(int* modelType, double* dropinProb, double* genoProb, double* alleleFreq,
                      arma::Row<int> knownGeno, unsigned int* obsAllele, double* obsHeight,
                      unsigned int* genoAllele, int* nContr, int* nObs, int* nAllele, int* nGeno,
                      arma::Col<double>* mx, double* markerMu, unsigned int* stutterPos,
                      double* param, double* threshold, double* fst, int* alleleCount,
                      int* nAlleleCount, double* dropinRate, bool allowFastLevel = true);

  double markerLik = 0.0;

 private:
  void recUpdateXM1(int depth);
  double genotypeFactor(unsigned int a0, unsigned int a1);
  bool leavesObservedUncovered() const;
  void computeExpHeight();
  void evalCombination();
  double logBelowThreshold(double E);
  double logGammaShape(double E);
  void prepareMarker();
  bool fastLevelApplies() const;
  void prepareFastLevel();
  bool evalLastLevel();
  std::size_t termIndex(unsigned int i, int selfCode, int parentCode) const;
  void fillPositionTerm(unsigned int i, int selfCode, int parentCode, PositionTerm& t);
  void prepareLastFactors();
  void evalDirect(unsigned int a0, unsigned int a1, double prob);

  // Counts and settings of the marker (read once from the caller).
  int nContr, nObs, nAllele, nGeno, modelType;
  double dropinProb, threshold, dropinRate, fst;
  arma::Row<int> knownGeno;

  // Views over the caller's slices; alleleCount and *nAlleleCount are raised
  // and lowered by the enumeration.
  arma::Col<unsigned int> obsAllele;
  arma::Col<double> obsHeight;
  arma::Mat<unsigned int> genoAllele;
  arma::Col<double> genoProb, alleleFreq;
  arma::Col<int> alleleCount;
  arma::Col<unsigned int> stutterPos;
  int* nAlleleCount;
  const arma::Col<double>& mx;

  // Model constants.
  double markerMu, scaleParam, stutterProp, scaleTerm = 0.0, invScale = 0.0;

  // Owned working data, sized once per marker.
  arma::Col<double> alleleHeight;
  arma::Mat<int> contrDose;    // nAllele x nContr
  arma::Col<int> totalDose;    // nAllele
  arma::Mat<double> doseMix;   // column k: sum over contributors < k of dose x mx
  arma::Mat<double> doseWeight;  // 3 x nContr: d x mx[c] for d = 0, 1, 2
  arma::Col<double> mixShare;  // X = contrDose x mx of the current combination
  arma::Col<double> expHeight;
  arma::Col<unsigned int> stutterTarget, stutterParent;
  arma::Col<unsigned int> matchAllele, dropoutAllele, dropinAllele;
  arma::Col<unsigned int> observedPos;  // distinct positions listed in obsAllele
  std::vector<unsigned char> peakClass;
  arma::Col<double> logAlleleHeight;  // gamma law: log of the observed heights
  arma::Col<double> dropinTerm;       // dropinProb x alleleFreq
  HeightTermCache cache;

  // Marker-only quantities of the combination step.
  bool prune = false, dropinAllowed = false, useDropinRate = false;
  double halfMu = 0.0, zeroShare = 0.0, dropinLogRate = 0.0;
  double noDropinFactor = 1.0, logScaleTerm = 0.0, gammaX = 0.0;

  // Running state of the enumeration and of the current combination.
  double genoProbProd = 1.0, dropinFactor = 1.0, combLogLik = 0.0;
  std::uintptr_t stackAnchor = 0;  // C stack address of the first level
  kestrova::InterruptPoll interrupt{kestrova::kInterruptPeriod, kestrova::kInterruptStride};
  unsigned int nStutter = 0, nMatch = 0, nDropout = 0, nDropin = 0;

  // The fast last level (evalLastLevel). doseCode[i] = sum over the
  // contributors above the last of dose x 3^contributor; doseCode[nAllele]
  // stays 0 and is the code of "no stutter parent".
  bool fastLevel = false;
  int levelUnit[kMaxFastContr] = {0, 0, 0, 0, 0};
  std::vector<int> doseCode;
  std::vector<unsigned int> parentOf;        // stutter parent, nAllele if none
  std::vector<unsigned char> badStutter;     // stutter position beyond the marker
  std::vector<unsigned char> observedFlag;   // listed in obsAllele (pruning)
  std::vector<double> codeShare;             // X at a position of that dose code
  std::vector<double> dropinLog;             // log drop-in factor of a peak
  std::vector<long double> logHeightL;       // gamma law: log y, log scale
  long double logScaleL = 0.0L;
  std::vector<std::size_t> termOffset;
  std::vector<int> termStride;
  std::vector<PositionTerm> termTable;
  std::vector<GenotypeChange> lastChange;    // per genotype of the table
  std::vector<double> firstCopy, secondCopy, secondSame;  // prepareLastFactors
  std::vector<double> baseTerm;              // terms of the partial combination
  std::vector<int> basePacked;
  std::vector<std::size_t> baseIndex;        // their entries in termTable
};

recurseClassStutter::recurseClassStutter(
    int* modelType_, double* dropinProb_, double* genoProb_, double* alleleFreq_,
    arma::Row<int> knownGeno_, unsigned int* obsAllele_, double* obsHeight_,
    unsigned int* genoAllele_, int* nContr_, int* nObs_, int* nAllele_, int* nGeno_,
    arma::Col<double>* mx_, double* markerMu_, unsigned int* stutterPos_, double* param_,
    double* threshold_, double* fst_, int* alleleCount_, int* nAlleleCount_,
    double* dropinRate_, bool allowFastLevel)
    : nContr(*nContr_),
      nObs(*nObs_),
      nAllele(*nAllele_),
      nGeno(*nGeno_),
      modelType(*modelType_),
      dropinProb(*dropinProb_),
      threshold(*threshold_),
      dropinRate(*dropinRate_),
      fst(*fst_),
      knownGeno(knownGeno_),
      // Views: the caller's memory, used in place with its size fixed.
      obsAllele(obsAllele_, lengthOf(*nObs_), false, true),
      obsHeight(obsHeight_, lengthOf(*nObs_), false, true),
      genoAllele(genoAllele_, lengthOf(*nGeno_), 2, false, true),
      genoProb(genoProb_, lengthOf(*nGeno_), false, true),
      alleleFreq(alleleFreq_, lengthOf(*nAllele_), false, true),
      alleleCount(alleleCount_, lengthOf(*nAllele_), false, true),
      stutterPos(stutterPos_, lengthOf(*nAllele_), false, true),
      nAlleleCount(nAlleleCount_),
      mx(*mx_),
      markerMu(*markerMu_),
      scaleParam(param_[0]),
      stutterProp(param_[1]) {
  if (modelType == 1) {  // normal: the variance grows with the marker's level
    scaleParam = scaleParam * markerMu;
    scaleTerm = scaleParam * terms::kTwoPi;
  } else if (modelType == 2) {  // gamma: scaleParam is the scale
    scaleTerm = std::log(scaleParam);
    invScale = 1.0 / scaleParam;
  }

  const std::size_t n = lengthOf(nAllele), C = lengthOf(nContr);
  alleleHeight.zeros(n);
  totalDose.zeros(n);
  contrDose.zeros(n, C);
  doseMix.zeros(n, C + 1);
  doseWeight.set_size(3, C);
  mixShare.zeros(n);
  expHeight.zeros(n);
  stutterTarget.set_size(n);
  stutterParent.set_size(n);
  matchAllele.set_size(n);
  dropoutAllele.set_size(n);
  dropinAllele.set_size(n);
  observedPos.set_size(lengthOf(nObs));

  // Scatter the observations; a later peak at a position overwrites an
  // earlier one.
  const unsigned int* pos = obsAllele.memptr();
  for (std::size_t j = 0; j < lengthOf(nObs); ++j) {
    if (pos[j] >= n) kestrova::boundsError(kestrova::msg::elemIndex);
    alleleHeight[pos[j]] = obsHeight[j];
  }

  prepareMarker();
  fastLevel = allowFastLevel && fastLevelApplies();
  if (fastLevel) prepareFastLevel();
  markerLik = 0.0;
  genoProbProd = 1.0;
  recUpdateXM1(0);
}

// Everything of the combination step that depends on the marker only.
void recurseClassStutter::prepareMarker() {
  const std::size_t n = lengthOf(nAllele), C = lengthOf(nContr);

  for (std::size_t c = 0; c < C; ++c)
    for (int d = 0; d < 3; ++d) doseWeight(d, c) = static_cast<double>(d) * mx[c];
  // The dose-weighted share of a position without any allele copy (0 unless
  // a proportion is not finite), formed like every other share.
  zeroShare = 0.0;
  for (std::size_t c = 0; c < C; ++c) zeroShare = zeroShare + doseWeight(0, c);
  halfMu = markerMu * 0.5;

  peakClass.assign(n, kUnusable);
  for (std::size_t i = 0; i < n; ++i) {
    const double y = alleleHeight[i];
    peakClass[i] = y > 0.0 ? kPeak : (y == 0.0 ? kNoPeak : kUnusable);
  }

  // Pruning needs the distinct observed positions (all checked above).
  prune = dropinProb == 0.0 && stutterProp == 0.0;
  if (prune) {
    std::vector<unsigned char> seen(n, 0);
    unsigned int k = 0;
    for (std::size_t j = 0; j < lengthOf(nObs); ++j) {
      const unsigned int a = obsAllele[j];
      if (!seen[a]) {
        seen[a] = 1;
        observedPos[k++] = a;
      }
    }
    observedPos.resize(k);
  }

  dropinAllowed = dropinProb > 0.0;
  noDropinFactor = 1.0 - dropinProb;
  useDropinRate = dropinRate > 0.0;
  if (useDropinRate) dropinLogRate = dropinRate * threshold + std::log(dropinRate);
  dropinTerm.set_size(n);
  for (std::size_t i = 0; i < n; ++i) dropinTerm[i] = dropinProb * alleleFreq[i];

  if (modelType == 1) {
    logScaleTerm = std::log(scaleTerm);
  } else if (modelType == 2) {
    gammaX = invScale * threshold;
    logAlleleHeight.set_size(n);
    for (std::size_t i = 0; i < n; ++i)
      logAlleleHeight[i] = peakClass[i] == kPeak ? std::log(alleleHeight[i]) : 0.0;
  }
  if (modelType == 1 || modelType == 2) cache.reset(cacheCapacity(nContr));
}

// Sampling-formula factor of an unknown contributor's genotype (a0, a1): each
// copy in turn, seeing the counts raised by the copies before it.
double recurseClassStutter::genotypeFactor(unsigned int a0, unsigned int a1) {
  int* count = alleleCount.memptr();
  double f = 1.0;
  for (const unsigned int a : {a0, a1}) {
    f = f * terms::samplingNumerator(static_cast<double>(count[a]), fst, alleleFreq[a]) /
        terms::samplingDenominator(static_cast<double>(*nAlleleCount), fst);
    kestrova::stepCount(count[a], 1);
    kestrova::stepCount(*nAlleleCount, 1);
  }
  if (a0 != a1) f = f + f;
  return f;
}

bool recurseClassStutter::leavesObservedUncovered() const {
  const int* dose = totalDose.memptr();
  for (const unsigned int a : observedPos)
    if (dose[a] == 0) return true;
  return false;
}

// One level per contributor: a known contributor takes its genotype, an
// unknown one every genotype of the table in turn. Every change is undone on
// the way back; the genotype-factor product is restored from its value
// before the level's factor, so a factor of 0 cannot turn it into NaN. The
// last level runs in evalLastLevel when the marker allows it; the loop below
// is then the fallback for a partial combination that it declines.
void recurseClassStutter::recUpdateXM1(int depth) {
  if (nGeno < 1) return;
  kestrova::checkStack(stackAnchor, depth);
  interrupt.poll();
  const bool last = depth == nContr - 1;
  if (last && fastLevel && evalLastLevel()) return;
  const int unit = fastLevel && !last ? levelUnit[depth] : 0;
  int* code = doseCode.data();
  const int known = knownGeno[depth];
  const unsigned int n = static_cast<unsigned int>(nAllele);
  int* total = totalDose.memptr();
  int* dose = contrDose.colptr(depth);
  int i = 0;
  do {
    const int g = known >= 0 ? known : i;
    if (g >= nGeno) kestrova::boundsError(kestrova::msg::rowIndex);
    const unsigned int a0 = genoAllele(g, 0), a1 = genoAllele(g, 1);
    if (a0 >= n || a1 >= n) kestrova::boundsError(kestrova::msg::elemIndex);
    total[a0] += 1;
    total[a1] += 1;
    if (last && prune && leavesObservedUncovered()) {
      total[a0] -= 1;
      total[a1] -= 1;
    } else {
      dose[a0] += 1;
      dose[a1] += 1;
      const double probBefore = genoProbProd;
      if (known < 0) {
        const double f = fst > 0.0 ? genotypeFactor(a0, a1) : genoProb[g];
        genoProbProd = f * genoProbProd;
      }
      if (last) {
        dropinFactor = 1.0;
        computeExpHeight();
        evalCombination();
      } else {
        const double* before = doseMix.colptr(depth);
        double* after = doseMix.colptr(depth + 1);
        const double* w = doseWeight.colptr(depth);
        for (unsigned int a = 0; a < n; ++a) after[a] = before[a] + w[dose[a]];
        if (unit != 0) {
          code[a0] += unit;
          code[a1] += unit;
        }
        recUpdateXM1(depth + 1);
        if (unit != 0) {
          code[a0] -= unit;
          code[a1] -= unit;
        }
      }
      dose[a0] -= 1;
      dose[a1] -= 1;
      total[a0] -= 1;
      total[a1] -= 1;
      if (known < 0) {
        genoProbProd = probBefore;
        if (fst > 0.0) {
          kestrova::stepCount(alleleCount[a0], -1);
          kestrova::stepCount(alleleCount[a1], -1);
          kestrova::stepCount(*nAlleleCount, -2);
        }
      }
    }
    if (known >= 0) break;
    i = g + 1;
  } while (i < nGeno);
}

// Expected heights of the current combination. X = contrDose x mx is formed
// contributor by contributor (the levels above left their partial sums in
// doseMix); with stutter on, a share stutterProp of every present allele's
// height moves to its stutter position. When two present alleles name the
// same position, the higher one's share is the one it receives.
void recurseClassStutter::computeExpHeight() {
  const unsigned int n = static_cast<unsigned int>(nAllele);
  const int last = nContr - 1;
  const double* before = doseMix.colptr(last);
  const double* w = doseWeight.colptr(last);
  const int* dose = contrDose.colptr(last);
  double* X = mixShare.memptr();
  double* E = expHeight.memptr();
  for (unsigned int i = 0; i < n; ++i) X[i] = before[i] + w[dose[i]];

  if (!(stutterProp > 0.0)) {
    for (unsigned int i = 0; i < n; ++i)
      E[i] = terms::expectedHeight(X[i], 0.0, stutterProp, halfMu);
    return;
  }

  const int* total = totalDose.memptr();
  const unsigned int* sp = stutterPos.memptr();
  nStutter = 0;
  for (unsigned int a = 0; a < n; ++a) {
    if (total[a] <= 0 || sp[a] == 0) continue;
    if (sp[a] > n) kestrova::boundsError(kestrova::msg::elemIndex);
    stutterTarget[nStutter] = sp[a] - 1;
    stutterParent[nStutter] = a;
    ++nStutter;
  }

  if (nStutter == 0) {
    // No present allele stutters: every position keeps (1 - p) of its copies
    // and receives nothing. Written out, because the shared formula with a
    // parent share of 0 adds 0 x p, which is NaN instead of 0 for an
    // infinite p.
    const double keep = 1.0 - stutterProp;
    for (unsigned int i = 0; i < n; ++i) E[i] = (X[i] * keep) * halfMu;
    return;
  }
  // A position that no present allele stutters to receives the share of a
  // position without copies (0 unless a proportion is not finite).
  for (unsigned int i = 0; i < n; ++i)
    E[i] = terms::expectedHeight(X[i], zeroShare, stutterProp, halfMu);
  for (unsigned int j = 0; j < nStutter; ++j) {
    const unsigned int t = stutterTarget[j];
    E[t] = terms::expectedHeight(X[t], X[stutterParent[j]], stutterProp, halfMu);
  }
}

// log P(height < threshold) for a peak with expected height E, by the
// shared formulas (model_terms.h), once per value of E in the marker. The
// gamma law's shape is E times the reciprocal scale, as everywhere in this
// model.
double recurseClassStutter::logBelowThreshold(double E) {
#ifdef KESTROVA_COUNT_CALLS
  belowThresholdTerms += 1.0;
#endif
  HeightTermCache::Entry* slot = cache.find(E);
  if (slot && (slot->have & HeightTermCache::kLogBelow)) return slot->logBelow;
  double value;
  if (modelType == 1) {
    value = terms::normalLogBelow(threshold, E, scaleParam);
  } else {
#ifdef KESTROVA_COUNT_CALLS
    gammaPCalls += 1.0;
#endif
    value = terms::gammaLogBelowAt(E * invScale, gammaX);
  }
  if (slot) {
    slot->logBelow = value;
    slot->have |= HeightTermCache::kLogBelow;
  }
  return value;
}

double recurseClassStutter::logGammaShape(double E) {
  HeightTermCache::Entry* slot = cache.find(E);
  if (slot && (slot->have & HeightTermCache::kLogGamma)) return slot->logGamma;
  const double value = std::lgamma(invScale * E);
  if (slot) {
    slot->logGamma = value;
    slot->have |= HeightTermCache::kLogGamma;
  }
  return value;
}

// Scores the current combination and adds its term to markerLik. Positions
// are matched (peak and E > 0), dropped out (no peak and E > 0) or dropped in
// (peak and E = 0); the tests are strict, so negative or NaN values belong to
// no class. A drop-in peak without a drop-in probability rules the
// combination out.
//
// The direct evaluation keeps its own order of operations: the drop-in
// factor is a product of dropinProb f over the peaks times one exponential of
// the summed rate terms, and the densities enter as sums over the matched
// peaks (squared residuals; E log y, E, log y and y for the gamma law), each
// a paired sum, before any per-position term. The per-position formulas of
// model_terms.h, summed position by position, round differently, so they
// serve the fast last level and the drop-out terms only.
void recurseClassStutter::evalCombination() {
  const unsigned int n = static_cast<unsigned int>(nAllele);
  const double* E = expHeight.memptr();
  const double* y = alleleHeight.memptr();
  unsigned int* match = matchAllele.memptr();
  unsigned int* dropout = dropoutAllele.memptr();
  unsigned int* dropin = dropinAllele.memptr();
  nMatch = nDropout = nDropin = 0;
  for (unsigned int i = 0; i < n; ++i) {
    const double e = E[i];
    if (peakClass[i] == kPeak) {
      if (e > 0.0) {
        match[nMatch++] = i;
      } else if (e == 0.0) {
        if (!dropinAllowed) return;
        dropin[nDropin++] = i;
      }
    } else if (peakClass[i] == kNoPeak && e > 0.0) {
      dropout[nDropout++] = i;
    }
  }

  if (dropinAllowed) {
    if (nDropin > 0) {
      dropinFactor = 1.0;
      for (unsigned int j = 0; j < nDropin; ++j) dropinFactor = dropinFactor * dropinTerm[dropin[j]];
      if (useDropinRate) {
        const double H =
            kestrova::pairedSumOf(static_cast<int>(nDropin), [&](int j) { return y[dropin[j]]; });
        const double expo = static_cast<double>(nDropin) * dropinLogRate - dropinRate * H;
        dropinFactor = std::exp(expo) * dropinFactor;
      }
    } else {
      dropinFactor = noDropinFactor;
    }
  }

  combLogLik = 0.0;
  if (modelType == 1) {
    // Normal densities with mean E and variance scaleParam.
    const double SS = kestrova::pairedSumOf(static_cast<int>(nMatch), [&](int j) {
      const double r = y[match[j]] - E[match[j]];
      return r * r;
    });
    combLogLik = logScaleTerm * (static_cast<double>(nMatch) * -0.5) - (SS / scaleParam) * 0.5;
    for (unsigned int j = 0; j < nDropout; ++j)
      combLogLik = logBelowThreshold(E[dropout[j]]) + combLogLik;
  } else if (modelType == 2) {
    // Gamma densities with shape E / scale and scale scaleParam:
    // (k - 1) log y - y / scale - k log scale - lgamma(k), summed.
    const double* logY = logAlleleHeight.memptr();
    const int m = static_cast<int>(nMatch);
    const double D = kestrova::pairedSumOf(m, [&](int j) { return E[match[j]] * logY[match[j]]; });
    const double sumE = kestrova::pairedSumOf(m, [&](int j) { return E[match[j]]; });
    const double sumLogY = kestrova::pairedSumOf(m, [&](int j) { return logY[match[j]]; });
    const double sumY = kestrova::pairedSumOf(m, [&](int j) { return y[match[j]]; });
    double base = D * invScale - (sumE * scaleTerm) * invScale;
    base = base - sumLogY - sumY * invScale;
    for (unsigned int j = 0; j < nMatch; ++j) base = base - logGammaShape(E[match[j]]);
    combLogLik = base;
    for (unsigned int j = 0; j < nDropout; ++j)
      combLogLik = logBelowThreshold(E[dropout[j]]) + combLogLik;
  }

  markerLik = std::exp(combLogLik) * genoProbProd * dropinFactor + markerLik;
}

// ---------------------------------------------------------------------------
// The fast last level.
//
// The log term of a combination is a sum over the allele positions, and the
// term of position i depends only on the expected height E[i], which depends
// only on the doses at i and, with stutter, at its stutter parent:
//   E[i] = (X[i] (1 - p) + X[parent] p) h   when the parent is present,
//   E[i] = X[i] (1 - p) h                   otherwise (X[i] h without stutter),
// with X a sum over the contributors of dose x mx. The doses of a position
// over the contributors are kept as a base-3 code, and a term, once
// computed, is kept in a per-marker table keyed by (position, code at the
// position, code at its parent). At the last level every genotype (a0, a1)
// changes the codes of a0 and a1 only, so it changes the terms of a0, a1 and
// of the positions they stutter to; the combination's log term is
//   (sum of the partial combination's terms) - (their old terms) + (new terms).
// The drop-in factor enters as a sum of log factors plus the count of drop-in
// peaks (none: 1 - dropinProb); a drop-in peak without drop-in probability
// rules the combination out, as in evalCombination.
//
// The fast level is used when every position has at most one stutter parent
// and the parameters are finite where the direct evaluation would turn a
// degenerate value into NaN independently of the positions; otherwise, and
// for a known last contributor, the direct evaluation runs.

// Whether the marker's inputs fit the fast last level.
bool recurseClassStutter::fastLevelApplies() const {
  if (nContr < 1 || nContr > kMaxFastContr || knownGeno[nContr - 1] >= 0) return false;
  if (nAllele < 1 || static_cast<unsigned int>(nAllele) > kMaxFastAllele || nGeno < 1) return false;
  const unsigned int n = static_cast<unsigned int>(nAllele);
  for (int c = 0; c < nContr; ++c)
    if (!std::isfinite(mx[c])) return false;
  if (!std::isfinite(markerMu) || !std::isfinite(threshold) || std::isinf(dropinProb)) return false;
  if (dropinRate > 0.0 && !std::isfinite(dropinRate)) return false;
  if (stutterProp > 0.0 && !std::isfinite(stutterProp)) return false;
  if (modelType == 1 && !(scaleParam > 0.0 && std::isfinite(scaleTerm))) return false;
  if (modelType == 2 && !(scaleParam > 0.0 && std::isfinite(scaleParam) && std::isfinite(invScale)))
    return false;
  for (unsigned int i = 0; i < n; ++i)
    if (std::isinf(alleleHeight[i])) return false;

  std::size_t nCode = 1;
  for (int c = 0; c < nContr; ++c) nCode *= 3;
  std::vector<unsigned char> named(n, 0);
  if (stutterProp > 0.0) {
    for (unsigned int a = 0; a < n; ++a) {
      const unsigned int t = stutterPos[a];
      if (t == 0 || t > n) continue;
      if (named[t - 1]) return false;  // the later present parent's share only: direct
      named[t - 1] = 1;
    }
  }
  std::size_t entries = 0;
  for (unsigned int i = 0; i < n; ++i) entries += named[i] ? nCode * nCode : nCode;
  return entries <= kMaxTermEntries;
}

void recurseClassStutter::prepareFastLevel() {
  const unsigned int n = static_cast<unsigned int>(nAllele);
  const int C = nContr;
  int nCode = 1;
  for (int c = 0; c < C; ++c) {
    levelUnit[c] = nCode;
    nCode *= 3;
  }
  doseCode.assign(n + 1, 0);
  parentOf.assign(n, n);
  badStutter.assign(n, 0);
  std::vector<unsigned int> child(n, n);
  if (stutterProp > 0.0) {
    for (unsigned int a = 0; a < n; ++a) {
      const unsigned int t = stutterPos[a];
      if (t > n) {
        badStutter[a] = 1;
      } else if (t > 0) {
        parentOf[t - 1] = a;
        child[a] = t - 1;
      }
    }
  }

  // X of a dose code, summed contributor by contributor like mixShare.
  codeShare.assign(static_cast<std::size_t>(nCode), 0.0);
  for (int code = 0; code < nCode; ++code) {
    double x = 0.0;
    int rest = code;
    for (int c = 0; c < C; ++c) {
      x = x + doseWeight(static_cast<arma::uword>(rest % 3), static_cast<arma::uword>(c));
      rest /= 3;
    }
    codeShare[code] = x;
  }

  // log(dropinProb freq) + rate threshold + log(rate) - rate y, the rate part
  // only for a positive rate.
  dropinLog.assign(n, 0.0);
  for (unsigned int i = 0; i < n; ++i) {
    dropinLog[i] = terms::dropinLogFactor(dropinProb, alleleFreq[i], dropinRate, threshold,
                                          alleleHeight[i]);
  }

  if (modelType == 2) {
    logHeightL.assign(n, 0.0L);
    for (unsigned int i = 0; i < n; ++i)
      if (peakClass[i] == kPeak) logHeightL[i] = std::log(static_cast<long double>(alleleHeight[i]));
    logScaleL = std::log(static_cast<long double>(scaleParam));
  }

  termOffset.assign(n, 0);
  termStride.assign(n, 1);
  std::size_t entries = 0;
  for (unsigned int i = 0; i < n; ++i) {
    termOffset[i] = entries;
    const bool hasParent = parentOf[i] < n;
    termStride[i] = hasParent ? nCode : 1;
    entries += hasParent ? static_cast<std::size_t>(nCode) * nCode : nCode;
  }
  termTable.assign(entries, PositionTerm{0.0, -1});

  if (prune) {
    observedFlag.assign(n, 0);
    for (const unsigned int a : observedPos) observedFlag[a] = 1;
  }

  const int u = levelUnit[C - 1];
  const unsigned int* first = genoAllele.memptr();
  const unsigned int* second = first + nGeno;
  lastChange.assign(lengthOf(nGeno), GenotypeChange{});
  for (int g = 0; g < nGeno; ++g) {
    const unsigned int a0 = first[g], a1 = second[g];
    if (a0 >= n || a1 >= n) continue;  // raised when the level reaches it
    GenotypeChange& ch = lastChange[g];
    const auto copies = [&](unsigned int j) { return (j == a0 ? u : 0) + (j == a1 ? u : 0); };
    for (const unsigned int j : {a0, a1, child[a0], child[a1]}) {
      if (j >= n) continue;
      bool seen = false;
      for (unsigned int k = 0; k < ch.count; ++k) seen = seen || ch.pos[k] == j;
      if (seen) continue;
      ch.pos[ch.count] = j;
      ch.selfStep[ch.count] = copies(j);
      ch.parentStep[ch.count] = parentOf[j] < n ? copies(parentOf[j]) : 0;
      ch.tableStep[ch.count] = static_cast<std::ptrdiff_t>(ch.selfStep[ch.count]) * termStride[j] +
                               ch.parentStep[ch.count];
      ++ch.count;
    }
  }
  if (fst > 0.0) {
    firstCopy.assign(n, 0.0);
    secondCopy.assign(n, 0.0);
    secondSame.assign(n, 0.0);
  }
  baseTerm.assign(n, 0.0);
  basePacked.assign(n, 0);
  baseIndex.assign(n, 0);
}

// The entry of position i for dose codes (selfCode, parentCode) in termTable.
inline std::size_t recurseClassStutter::termIndex(unsigned int i, int selfCode,
                                                  int parentCode) const {
  return termOffset[i] + static_cast<std::size_t>(selfCode) * termStride[i] +
         static_cast<std::size_t>(parentCode);
}

// One position's term, classified as in evalCombination:
//   matched (y > 0, E > 0):  normal  -log(2 pi var) / 2 - (y - E)^2 / (2 var),
//                            gamma   (k - 1) log y - y / s - k log s - lgamma(k),
//                                    k = E / s;
//   drop-out (y = 0, E > 0): log P(height < threshold | E);
//   drop-in (y > 0, E = 0):  log(dropinProb freq) [+ rate threshold + log(rate)
//                            - rate y], or no term without drop-in probability;
//   anything else (negative or NaN values): 0.
// The density terms are formed in long double: they are differences of terms
// of size k log y. An incomplete gamma function that raises an error marks
// the term instead of raising: the error belongs to the first combination
// that uses it (evalDirect raises it there).
void recurseClassStutter::fillPositionTerm(unsigned int i, int selfCode, int parentCode,
                                           PositionTerm& t) {
  // Code 0 at the parent (none carried, or no parent) gives the share of a
  // position without copies, as in computeExpHeight.
  const double E =
      terms::expectedHeight(codeShare[selfCode], codeShare[parentCode], stutterProp, halfMu);
  const double y = alleleHeight[i];
  double value = 0.0;
  int packed = 0;
  if (peakClass[i] == kPeak) {
    if (E > 0.0) {
      if (modelType == 1) {
        value = terms::normalLogDensity(y, E, scaleParam);
      } else if (modelType == 2) {
        const long double shape = static_cast<long double>(E) / scaleParam;
        value = terms::gammaLogDensity(y, logHeightL[i], E, scaleParam, logScaleL,
                                       std::lgamma(shape));
      }
    } else if (E == 0.0) {
      if (dropinAllowed) {
        value = dropinLog[i];
        packed = kDropinUnit;
      } else {
        packed = kNoTermUnit;
      }
    }
  } else if (peakClass[i] == kNoPeak && E > 0.0 && (modelType == 1 || modelType == 2)) {
    try {
      value = logBelowThreshold(E);
    } catch (const kestrova::NumericLibraryError&) {
      packed = kRaisesUnit;
    }
  }
  t.value = value;
  t.packed = packed;
}

// Sampling-formula factors of the last contributor's copies, as in
// genotypeFactor but without raising the counts (no level below reads
// them): per allele the first copy's factor, the second copy's after a
// first copy of another allele and after a first copy of the same allele.
// The factor of genotype (a0, a1) is then firstCopy[a0] x the second
// copy's, doubled for a heterozygote.
void recurseClassStutter::prepareLastFactors() {
  const unsigned int n = static_cast<unsigned int>(nAllele);
  const int* count = alleleCount.memptr();
  const double den0 = terms::samplingDenominator(static_cast<double>(*nAlleleCount), fst);
  // The second copy sees the counts as the recursion would step them
  // (wrapping at the ends of the int range, like the direct evaluation).
  const double den1 = terms::samplingDenominator(
      static_cast<double>(kestrova::steppedCount(*nAlleleCount, 1)), fst);
  for (unsigned int a = 0; a < n; ++a) {
    const double f = alleleFreq[a];
    const double num = terms::samplingNumerator(static_cast<double>(count[a]), fst, f);
    firstCopy[a] = num / den0;
    secondCopy[a] = num / den1;
    secondSame[a] =
        terms::samplingNumerator(static_cast<double>(kestrova::steppedCount(count[a], 1)), fst, f) /
        den1;
  }
}

// The direct evaluation of one last-level genotype; used for a combination
// whose incomplete gamma function raises, so that the error and its message
// are the direct evaluation's own.
void recurseClassStutter::evalDirect(unsigned int a0, unsigned int a1, double prob) {
  int* dose = contrDose.colptr(nContr - 1);
  int* total = totalDose.memptr();
  dose[a0] += 1;
  dose[a1] += 1;
  total[a0] += 1;
  total[a1] += 1;
  const double probBefore = genoProbProd;
  genoProbProd = prob;
  dropinFactor = 1.0;
  computeExpHeight();
  evalCombination();
  genoProbProd = probBefore;
  dose[a0] -= 1;
  dose[a1] -= 1;
  total[a0] -= 1;
  total[a1] -= 1;
}

// The last level for the current partial combination (doseCode): the terms
// of every position once, then each genotype of the table from at most four
// changed terms. Returns false, having done nothing, when the partial
// combination carries an allele whose stutter position is beyond the marker
// (the direct loop raises the error at its first genotype) or when a term is
// not finite (an infinite term cannot be taken out of a sum again).
bool recurseClassStutter::evalLastLevel() {
  const unsigned int n = static_cast<unsigned int>(nAllele);
  const int* code = doseCode.data();
  for (unsigned int a = 0; a < n; ++a)
    if (code[a] != 0 && badStutter[a]) return false;

  double baseSum = 0.0;
  int packedSum = 0;
  PositionTerm* table = termTable.data();
  for (unsigned int i = 0; i < n; ++i) {
    const std::size_t at = termIndex(i, code[i], code[parentOf[i]]);
    PositionTerm& t = table[at];
    if (t.packed < 0) fillPositionTerm(i, code[i], code[parentOf[i]], t);
    baseIndex[i] = at;
    baseTerm[i] = t.value;
    basePacked[i] = t.packed;
    baseSum += t.value;
    packedSum += t.packed;
  }
  if (!std::isfinite(baseSum)) return false;

  int uncovered = 0;
  if (prune)
    for (const unsigned int a : observedPos) uncovered += code[a] == 0 ? 1 : 0;
  if (fst > 0.0) prepareLastFactors();
  const double noDropinTerm = dropinAllowed ? noDropinFactor : 1.0;
  const bool coancestry = fst > 0.0;

  const unsigned int* first = genoAllele.memptr();
  const unsigned int* second = first + nGeno;
  const double* prob = genoProb.memptr();
  for (int g = 0; g < nGeno; ++g) {
    const unsigned int a0 = first[g], a1 = second[g];
    if (a0 >= n || a1 >= n) kestrova::boundsError(kestrova::msg::elemIndex);
    if (prune) {
      int left = uncovered;
      if (observedFlag[a0] && code[a0] == 0) --left;
      if (a1 != a0 && observedFlag[a1] && code[a1] == 0) --left;
      if (left > 0) continue;
    }
    if (badStutter[a0] || badStutter[a1]) kestrova::boundsError(kestrova::msg::elemIndex);

    const GenotypeChange& ch = lastChange[g];
    double delta = 0.0;
    int packed = packedSum;
    for (unsigned int k = 0; k < ch.count; ++k) {
      const unsigned int j = ch.pos[k];
      PositionTerm& t = table[baseIndex[j] + ch.tableStep[k]];
      if (t.packed < 0)
        fillPositionTerm(j, code[j] + ch.selfStep[k], code[parentOf[j]] + ch.parentStep[k], t);
      delta += t.value - baseTerm[j];
      packed += t.packed - basePacked[j];
    }
    if ((packed / kNoTermUnit) & kCountMask) continue;  // a drop-in peak without drop-in probability

    double f = prob[g];
    if (coancestry) {
      f = firstCopy[a0] * (a1 == a0 ? secondSame[a1] : secondCopy[a1]);
      if (a0 != a1) f = f + f;
    }
    const double combProb = f * genoProbProd;
    if (packed >= kRaisesUnit) {
      evalDirect(a0, a1, combProb);
      continue;
    }
    const double factor = (packed & kCountMask) == 0 ? noDropinTerm : 1.0;
    markerLik = std::exp(baseSum + delta) * combProb * factor + markerLik;
  }
  return true;
}

namespace {

// The body of the entry points: every marker in turn, its likelihood
// multiplied into lik. Returns false with the report filled when it failed;
// no C++ object of it is alive then.
bool stutterLikelihood(bool allowFastLevel, kestrova::ErrorReport& report, double* lik,
                       double* param, int* modelType, int* nContr, int* nMarker, int* nObs,
                       double* obsHeight, int* obsAllele, int* obsOffset, double* markerMu,
                       int* stutterPos, int* nAllele, int* alleleOffset, int* genoAllele,
                       int* nGeno, int* genoProbOffset, int* genoOffset, double* genoProb,
                       double* alleleFreq, double* dropinProb, int* knownGeno, double* threshold,
                       double* fst, int* alleleCount, int* nAlleleCount, double* dropinRate) {
  return kestrova::runGuarded(
      [&] {
        arma::Col<double> mx;
        kestrova::completeMixture(param, *nContr, mx);
        if (*nMarker <= 0) return;
        // Markers by contributors, column by column, in the caller's memory.
        const arma::Mat<int> known(knownGeno, static_cast<arma::uword>(*nMarker),
                                   static_cast<arma::uword>(*nContr), false, true);
        // Allele and genotype positions are read as unsigned: a negative
        // value becomes a huge position and fails the index checks.
        unsigned int* obsPos = reinterpret_cast<unsigned int*>(obsAllele);
        unsigned int* stutterTo = reinterpret_cast<unsigned int*>(stutterPos);
        unsigned int* genoPos = reinterpret_cast<unsigned int*>(genoAllele);
        for (int m = 0; m < *nMarker; ++m) {
          // Puts the marker's coancestry counts back however the marker ends.
          kestrova::CoancestryCountGuard guard(alleleCount + alleleOffset[m], nAllele[m],
                                               nAlleleCount + m);
          const recurseClassStutter marker(
              modelType, dropinProb, genoProb + genoProbOffset[m], alleleFreq + alleleOffset[m],
              known.row(m), obsPos + obsOffset[m], obsHeight + obsOffset[m],
              genoPos + genoOffset[m], nContr, nObs + m, nAllele + m, nGeno + m, &mx,
              markerMu + m, stutterTo + alleleOffset[m], param + (*nContr - 1), threshold, fst,
              alleleCount + alleleOffset[m], nAlleleCount + m, dropinRate, allowFastLevel);
          lik[0] = lik[0] * marker.markerLik;
        }
      },
      report);
}

}  // namespace

#define KESTROVA_STUTTER_ARGS                                                                  \
  lik, param, modelType, nContr, nMarker, nObs, obsHeight, obsAllele, obsOffset, markerMu,     \
      stutterPos, nAllele, alleleOffset, genoAllele, nGeno, genoProbOffset, genoOffset,        \
      genoProb, alleleFreq, dropinProb, knownGeno, threshold, fst, alleleCount, nAlleleCount, \
      dropinRate

extern "C" void contlikstutterdropC(double* lik, double* param, int* modelType, int* nContr,
                                    int* nMarker, int* nObs, double* obsHeight, int* obsAllele,
                                    int* obsOffset, double* markerMu, int* stutterPos,
                                    int* nAllele, int* alleleOffset, int* genoAllele, int* nGeno,
                                    int* genoProbOffset, int* genoOffset, double* genoProb,
                                    double* alleleFreq, double* dropinProb, int* knownGeno,
                                    double* threshold, double* fst, int* alleleCount,
                                    int* nAlleleCount, double* dropinRate) {
  kestrova::reserveRecursionStack(*nContr);  // may raise R's error: no C++ object yet
  kestrova::ErrorReport report;
  if (!stutterLikelihood(true, report, KESTROVA_STUTTER_ARGS))
    kestrova::raiseReport(report);  // no C++ object is alive here
}

// The same likelihood with every combination evaluated directly (no fast
// last level): the reference the tests hold the fast level to.
extern "C" void contlikstutterdropDirectC(
    double* lik, double* param, int* modelType, int* nContr, int* nMarker, int* nObs,
    double* obsHeight, int* obsAllele, int* obsOffset, double* markerMu, int* stutterPos,
    int* nAllele, int* alleleOffset, int* genoAllele, int* nGeno, int* genoProbOffset,
    int* genoOffset, double* genoProb, double* alleleFreq, double* dropinProb, int* knownGeno,
    double* threshold, double* fst, int* alleleCount, int* nAlleleCount, double* dropinRate) {
  kestrova::reserveRecursionStack(*nContr);  // may raise R's error: no C++ object yet
  kestrova::ErrorReport report;
  if (!stutterLikelihood(false, report, KESTROVA_STUTTER_ARGS))
    kestrova::raiseReport(report);  // no C++ object is alive here
}

#undef KESTROVA_STUTTER_ARGS
