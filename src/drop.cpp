// drop.cpp: the drop-out model. contlikdropC enumerates, marker by marker,
// the genotype combinations of known and unknown contributors, scores each
// with drop-out, drop-in and (model 1) a normal law on relative peak heights,
// weighted by its genotype probability, and multiplies the markers' sums into
// lik.
//
// The term of one combination of C contributors is
//   genoProbProd x dropFactor x h, where
//   genoProbProd  product of the unknown contributors' genotype probabilities,
//                 from the genotype table or, when fst > 0, from the sampling
//                 formula P(a | counts) = (n_a fst + (1 - fst) p_a) / (1 + (n - 1) fst)
//                 applied allele after allele (Balding and Nichols 1994);
//   dropFactor    for every carried allele a, with P = prod_j d_j^dose(a, j)
//                 the chance that all its copies drop out: 1 - P if a has a
//                 peak, P if not; times, when dropinProb c > 0, the product of
//                 c p_b over the observed peaks b that no contributor carries
//                 (each occurrence counted), or 1 - c if there is none;
//   h             model 1: prod over the m carried alleles of the normal
//                 density (variance scaleParam) of y_a / S - (mu / 2) sum_j dose(a, j) mx_j,
//                 y the heights at the carried alleles, S their sum; else 1.
// Degenerate input: a combination whose carried heights sum to S = 0 has no
// relative heights and gets h = 1; a genotype probability of 0 gives terms of
// 0 (the running product is restored from a saved value, not by division);
// with c exactly 0 a combination that leaves a peak unexplained is skipped.
// Negative allele, genotype or peak counts are read as 0.
//
// Two evaluations of the term: evaluateCombination forms it from the doses
// of one complete combination (used when the last contributor is known, its
// genotype table too sparse to pay for tables, or a height negative);
// evaluateLastLevel, for an unknown last contributor, tabulates per allele
// what its genotype can change and gives every genotype's term in a fixed
// number of operations. The two agree to rounding (the products and sums are
// taken in other orders).

#include "kestrova.h"
#include "model_terms.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace {

constexpr double kSqrt2Pi = 2.5066282746310002;
// Below this fraction of its terms the last level's expanded sum of squares
// is recomputed residual by residual (evaluateLastLevel).
constexpr double kCancellation = 1.0 / 256;

namespace terms = kestrova::terms;

inline int nonNegative(int n) { return n > 0 ? n : 0; }

// Writes to dst the ascending, distinct union of src[0 .. n-1] (ascending,
// distinct) and the alleles a1, a2; returns its length.
inline int mergeAlleles(const unsigned int* src, int n, unsigned int a1, unsigned int a2,
                        unsigned int* dst) {
  if (a2 < a1) std::swap(a1, a2);
  int i = 0, out = 0;
  for (const unsigned int a : {a1, a2}) {
    while (i < n && src[i] < a) dst[out++] = src[i++];
    if (i < n && src[i] == a) ++i;
    if (out == 0 || dst[out - 1] != a) dst[out++] = a;
  }
  while (i < n) dst[out++] = src[i++];
  return out;
}

// The inputs of one marker: the caller's slices and the shared parameters.
struct DropMarker {
  int modelType, nContr, nGeno, nObs, nAllele;
  const unsigned int* obsAllele;   // nObs allele positions
  const double* obsHeight;         // nObs heights, parallel to obsAllele
  const unsigned int* genoAllele;  // nGeno x 2, column by column
  const double* genoProb;          // nGeno
  const double* alleleFreq;        // nAllele
  const double* dropoutProb;       // nContr
  double dropinProb, noPeakHeight, fst;
  int* alleleCount;                // nAllele, raised and lowered in place
  int* nAlleleCount;
  const arma::Col<double>* mx;     // completed mixture proportions
  double scaleParam, markerMu;
};

// One marker's likelihood under the drop-out model. The constructor does the
// whole work; markerLik is its result. All storage is held by value, so an
// index error thrown from the recursion releases it on the way out.
class recurseClassDrop {
 public:
  recurseClassDrop(const DropMarker& in, arma::Row<int> knownGenoRow);
  recurseClassDrop(const recurseClassDrop&) = delete;
  recurseClassDrop& operator=(const recurseClassDrop&) = delete;

  double markerLik = 0.0;

 private:
  void recUpdateXM1(int k);
  bool peakUnexplained() const;
  void evaluateCombination();
  void evaluateLastLevel();
  void prepareLastLevel();
  double lastLevelSumOfSquares(unsigned int lo, unsigned int hi, double S) const;

  const DropMarker& in;
  const int nContr, nGeno, nObs;
  const arma::uword nAllele;
  const arma::Row<int> knownGeno;  // row of the marker, negative: unknown
  const bool pruneUnexplained;     // dropinProb exactly 0
  const bool useSampling;          // fst > 0
  const double normTerm;           // sqrt(2 pi scaleParam)

  // Sized once per marker.
  arma::Col<double> alleleHeight;   // height at each allele position
  arma::Col<int> totalDose;         // copies of each allele over contributors 0..k-1
  arma::Mat<int> contrDose;         // nAllele x nContr: copies per contributor
  arma::Col<int> peakCount;         // observed peaks at each allele position
  arma::Col<unsigned int> peakAllele;  // distinct observed positions
  arma::Col<double> dropinTerm;     // dropinProb x alleleFreq[b], per peak
  arma::Col<double> normPow;        // normTerm^m, m = 0 .. nAllele
  arma::Col<double> invNormPow;     // 1 / normTerm^m
  arma::Mat<double> dosePow;        // 3 x nContr: d_j^n for the doses n = 0, 1, 2
  // Per level k, the ascending alleles carried by contributors 0 .. k (`slot`
  // entries each) and their number; the last level's are the present alleles.
  // They are distinct positions of the marker, so slot = min(2 nContr,
  // nAllele) entries suffice.
  arma::Col<unsigned int> presentAllele;
  std::size_t slot = 0;
  arma::Col<int> nPresent;
  // Working vectors of one combination, reused by all of them.
  arma::Col<double> presentHeight, presentExp, relResidual;

  double genoProbProd = 1.0;
  std::uintptr_t stackAnchor = 0;  // C stack address of the first level
  kestrova::InterruptPoll interrupt{kestrova::kInterruptPeriod, kestrova::kInterruptStride};
  double dropFactor = 1.0;
  double dropinProd = 1.0;

  // The last contributor's genotypes, when it is unknown, sorted by their
  // lower and then higher allele so that the products over the other alleles
  // are formed by one running product per lower allele (evaluateLastLevel).
  struct LastGeno {
    unsigned int lo, hi;  // the two allele positions, lo <= hi
    unsigned int first;   // genoAllele(row, 0): the allele drawn first
    int row;
  };
  std::vector<LastGeno> lastGeno;
  bool fastLast = false;     // the last level is evaluated by evaluateLastLevel
  bool lastRowBad = false;   // some row holds a position >= nAllele

  // Per allele position, everything the last contributor's genotype can
  // change, given the doses of contributors 0 .. C-2 (evaluateLastLevel).
  struct LastAllele {
    double f1, f2;           // drop-out/drop-in factor with 1 or 2 more copies
    double prefix;           // product of factor0 over the positions below
    double suffix;           // product of factor0 over this and the positions above
    double factor0;          // the factor without the last contributor
    int explains;            // 1: an observed position not yet carried
    int newlyPresent;        // 1: not yet carried
    double newY, newYY;      // height (and its square) if not yet carried, else 0
    double x0;               // X = sum_j dose mx_j over contributors 0 .. C-2
    double yx1, yx2;         // change of sum y X with 1 or 2 more copies
    double xx1, xx2;         // change of sum X^2 with 1 or 2 more copies
    double draw1;            // sampling formula of the first allele drawn
    double num2, num2Hom;    // numerator for the second allele: after another / the same
  };
  std::vector<LastAllele> lastAllele;  // nAllele + 1: the last holds suffix 1
};

recurseClassDrop::recurseClassDrop(const DropMarker& in_, arma::Row<int> knownGenoRow)
    : in(in_),
      nContr(in_.nContr),
      nGeno(nonNegative(in_.nGeno)),
      nObs(nonNegative(in_.nObs)),
      nAllele(static_cast<arma::uword>(nonNegative(in_.nAllele))),
      knownGeno(std::move(knownGenoRow)),
      pruneUnexplained(in_.dropinProb == 0.0),
      useSampling(in_.fst > 0.0),
      normTerm(std::sqrt(in_.scaleParam) * kSqrt2Pi) {
  const arma::uword C = static_cast<arma::uword>(nContr);
  alleleHeight.set_size(nAllele);
  alleleHeight.fill(in.noPeakHeight);
  totalDose.zeros(nAllele);
  contrDose.zeros(nAllele, C);
  peakCount.zeros(nAllele);
  peakAllele.set_size(static_cast<arma::uword>(nObs));
  dropinTerm.set_size(static_cast<arma::uword>(nObs));
  // The size in 64 bits: the vector library's 32-bit sizes would wrap.
  slot = std::min<std::uint64_t>(2 * std::uint64_t(C), nAllele);
  const std::uint64_t slots = slot * std::uint64_t(C);
  if (slots > std::numeric_limits<arma::uword>::max())
    kestrova::boundsError(kestrova::msg::initSize);
  presentAllele.set_size(static_cast<arma::uword>(slots));
  nPresent.set_size(C);
  dosePow.set_size(3, C);
  for (arma::uword j = 0; j < C; ++j) {
    const double d = in.dropoutProb[j];
    dosePow(0, j) = 1.0;
    dosePow(1, j) = d;
    dosePow(2, j) = d * d;  // the correctly rounded square, as pow(d, 2)
  }
  presentHeight.set_size(nAllele);
  presentExp.set_size(nAllele);
  relResidual.set_size(nAllele);
  normPow.set_size(nAllele + 1);
  for (arma::uword m = 0; m <= nAllele; ++m) normPow[m] = std::pow(normTerm, static_cast<double>(m));
  invNormPow = 1.0 / normPow;

  // Scatter the peaks to their positions (a repeated position keeps the later
  // height); every position is checked here once, so the combination loop may
  // index by them freely.
  arma::uword nDistinct = 0;
  for (int t = 0; t < nObs; ++t) {
    const arma::uword b = in.obsAllele[t];
    if (b >= nAllele) kestrova::boundsError(kestrova::msg::elemIndex);
    alleleHeight[b] = in.obsHeight[t];
    if (peakCount[b]++ == 0) peakAllele[nDistinct++] = static_cast<unsigned int>(b);
    dropinTerm[t] = in.dropinProb * in.alleleFreq[b];
  }
  peakAllele.resize(nDistinct);

  prepareLastLevel();
  recUpdateXM1(0);
}

// Decides how the last level is evaluated. An unknown last contributor runs
// through the whole genotype table for every partial combination of the
// others, so that level is worth the per-allele tables of evaluateLastLevel
// as long as setting them up (about 3 nAllele steps, plus the running
// products between the two alleles of each lower allele's genotypes) costs
// no more than about four steps per genotype it serves. Negative heights are left to the direct
// evaluation: there a sum of heights that cancels to 0 is decided in the
// order of the present alleles, which the running sums do not keep.
void recurseClassDrop::prepareLastLevel() {
  if (nGeno < 1 || knownGeno[nContr - 1] >= 0) return;
  lastGeno.reserve(static_cast<std::size_t>(nGeno));
  for (int u = 0; u < nGeno; ++u) {
    const unsigned int a1 = in.genoAllele[u], a2 = in.genoAllele[u + nGeno];
    if (a1 >= nAllele || a2 >= nAllele) {
      // Raised by evaluateLastLevel when the recursion gets there, as the
      // direct evaluation would raise it on reaching the row.
      lastRowBad = fastLast = true;
      lastGeno.clear();
      return;
    }
    lastGeno.push_back({std::min(a1, a2), std::max(a1, a2), a1, u});
  }
  if (in.modelType == 1) {
    for (arma::uword a = 0; a < nAllele; ++a)
      if (alleleHeight[a] < 0.0) {
        lastGeno.clear();
        return;
      }
  }
  std::sort(lastGeno.begin(), lastGeno.end(), [](const LastGeno& x, const LastGeno& y) {
    return x.lo != y.lo ? x.lo < y.lo : x.hi != y.hi ? x.hi < y.hi : x.row < y.row;
  });
  double setUp = 3.0 * static_cast<double>(nAllele);
  for (std::size_t i = 0; i < lastGeno.size(); ++i)
    if (i + 1 == lastGeno.size() || lastGeno[i + 1].lo != lastGeno[i].lo)
      setUp += lastGeno[i].hi - lastGeno[i].lo;  // steps of the running product
  if (setUp > 4.0 * nGeno) {
    lastGeno.clear();
    return;
  }
  fastLast = true;
  lastAllele.resize(nAllele + 1);
}

// True when some observed peak lies at a position no contributor carries.
bool recurseClassDrop::peakUnexplained() const {
  const int* total = totalDose.memptr();
  const unsigned int* b = peakAllele.memptr();
  for (arma::uword i = 0; i < peakAllele.n_elem; ++i)
    if (total[b[i]] <= 0) return true;
  return false;
}

// Fixes contributor k's genotype (its given row, or every row of the table in
// turn) and recurses to k + 1, or scores the complete combination at the last
// level. Every change to the doses, the running product and the caller's
// counts is taken back before the next genotype.
void recurseClassDrop::recUpdateXM1(int k) {
  if (nGeno < 1) return;
  kestrova::checkStack(stackAnchor, k);
  interrupt.poll();
  const int given = knownGeno[k];
  const bool known = given >= 0;
  if (known && given >= nGeno) kestrova::boundsError(kestrova::msg::rowIndex);
  const bool last = k == nContr - 1;
  if (last && fastLast && !known) {
    evaluateLastLevel();
    return;
  }
  const double probBefore = genoProbProd;  // restored exactly, also after a factor 0
  int* total = totalDose.memptr();
  int* dose = contrDose.colptr(static_cast<arma::uword>(k));
  int* count = in.alleleCount;

  for (int g = known ? given : 0;;) {
    const int u = g;
    const arma::uword a1 = in.genoAllele[u];
    const arma::uword a2 = in.genoAllele[u + nGeno];
    if (a1 >= nAllele) kestrova::boundsError(kestrova::msg::elemIndex);
    ++total[a1];
    if (a2 >= nAllele) kestrova::boundsError(kestrova::msg::elemIndex);
    ++total[a2];

    // Without drop-in a combination that leaves a peak unexplained has
    // probability 0: skip it.
    if (!(last && pruneUnexplained && peakUnexplained())) {
      ++dose[a1];
      ++dose[a2];
      unsigned int* carried = presentAllele.memptr() + static_cast<std::size_t>(k) * slot;
      nPresent[k] = k == 0 ? mergeAlleles(nullptr, 0, a1, a2, carried)
                           : mergeAlleles(carried - slot, nPresent[k - 1], a1, a2, carried);
      if (!known) {
        if (useSampling) {
          // Draw a1, then a2, each against the counts as they stand.
          const double fst = in.fst;
          double p = 1.0;
          for (const arma::uword a : {a1, a2}) {
            p = p * terms::samplingNumerator(count[a], fst, in.alleleFreq[a]) /
                terms::samplingDenominator(*in.nAlleleCount, fst);
            kestrova::stepCount(count[a], 1);
            kestrova::stepCount(*in.nAlleleCount, 1);
          }
          if (a1 != a2) p = p + p;
          genoProbProd = p * genoProbProd;
        } else {
          genoProbProd = genoProbProd * in.genoProb[u];
        }
      }

      if (last)
        evaluateCombination();
      else
        recUpdateXM1(k + 1);

      --dose[a1];
      --dose[a2];
      if (!known) {
        genoProbProd = probBefore;
        if (useSampling) {
          kestrova::stepCount(count[a1], -1);
          kestrova::stepCount(count[a2], -1);
          kestrova::stepCount(*in.nAlleleCount, -2);
        }
      }
    }
    --total[a1];
    --total[a2];

    if (known || ++g >= nGeno) break;
  }
}

// Adds the term of the complete combination held in totalDose / contrDose,
// directly from the formula above: the present alleles' drop-out factors in
// ascending order, the drop-in factor over the peaks in their order, and
// Q = sum over the present alleles of (y / S - (mu / 2) X)^2, with h = 1
// when S = 0.
void recurseClassDrop::evaluateCombination() {
  const int* total = totalDose.memptr();
  const int* dose = contrDose.memptr();
  const int* peaks = peakCount.memptr();
  const double* pw = dosePow.memptr();
  const unsigned int* present = presentAllele.memptr() + static_cast<std::size_t>(nContr - 1) * slot;
  const int m = nPresent[nContr - 1];

  // Drop-out of the carried alleles, in ascending order.
  dropFactor = 1.0;
  for (int q = 0; q < m; ++q) {
    const arma::uword a = present[q];
    double P = 1.0;  // every copy of a drops out
    for (int j = 0; j < nContr; ++j) P = pw[3 * j + dose[a + j * nAllele]] * P;
    dropFactor = terms::dropoutFactor(P, peaks[a] != 0) * dropFactor;
  }

  // Drop-in: c p_b for every unexplained peak, or 1 - c when all are explained.
  const double c = in.dropinProb;
  if (c > 0.0) {
    dropinProd = 1.0;
    bool unexplained = false;
    for (int t = 0; t < nObs; ++t) {
      // Multiplying by 1 for an explained peak is exact and spares a branch.
      const bool none = total[in.obsAllele[t]] <= 0;
      dropinProd = (none ? dropinTerm[t] : 1.0) * dropinProd;
      unexplained |= none;
    }
    dropFactor = (unexplained ? dropinProd : 1.0 - c) * dropFactor;
  }

  double h = 1.0;
  if (in.modelType == 1) {
    const double* mx = in.mx->memptr();
    const double scale = in.markerMu * 0.5;
    double* y = presentHeight.memptr();
    double* e = presentExp.memptr();
    for (int q = 0; q < m; ++q) {
      const arma::uword a = present[q];
      const double X =
          kestrova::pairedSumOf(nContr, [&](int j) { return dose[a + j * nAllele] * mx[j]; });
      e[q] = X * scale;
      y[q] = alleleHeight[a];
    }
    const double S = kestrova::pairedSum(y, m);
    if (S != 0.0) {  // S = 0: no relative heights, no height information
      double* r = relResidual.memptr();
      for (int q = 0; q < m; ++q) r[q] = y[q] / S - e[q];
      const double Q = kestrova::pairedSumOf(m, [r](int q) { return r[q] * r[q]; });
      h = std::exp((Q / in.scaleParam) * -0.5) / normPow[m];
    }
  }

  markerLik = ((h * genoProbProd) * dropFactor) + markerLik;
}

// The whole last level at once, for an unknown last contributor: the terms
// of all its genotypes, given the genotypes of contributors 0 .. C-2. One
// pass over the alleles folds those into per-allele tables, after which each
// genotype (a1, a2) costs a fixed handful of operations:
//   dropFactor = prod over a not in {a1, a2} of factor0(a) x factor1(a1) x factor1(a2)
//                (a homozygote a/a: the others' product x factor2(a)),
//     factorN(a) = 1 - P0(a) d^N if a has a peak, else P0(a) d^N, when a is
//                  carried with N more copies (P0: all other copies drop out,
//                  d: the last contributor's drop-out probability);
//     factor0(a) = the same for an allele already carried; for one not
//                  carried, (c p_a)^(its peaks) with drop-in c > 0, else 1;
//   the products over the others come from prefix and suffix products of
//   factor0 and one running product per lower allele (no division, so a
//   factor 0 is harmless); the number of unexplained observed positions is
//   the count before, less the positions a1 and a2 newly explain: with c > 0
//   none left gives the factor 1 - c, with c = 0 any left prunes the genotype;
//   h = exp(-Q / (2 scaleParam)) / normTerm^m with the sum of squares expanded
//   into running sums over the carried alleles (y height, X = sum_j dose mx_j,
//   k = markerMu / 2):
//     Q = sum (y / S - k X)^2 = SYY / S^2 - 2 k SYX / S + k^2 SXX,
//   to which the genotype adds its alleles' heights if not yet carried and
//   its copies' mx to X. Where Q is small against its terms (a genotype
//   close to the expectation) the expansion would cancel, and Q is summed
//   residual by residual instead (lastLevelSumOfSquares). S = 0 (all
//   heights carried are 0; negative heights never come here) gives h = 1,
//   as in the direct evaluation.
// genoProbProd is the product before times the genotype's probability, from
// the table or from the sampling formula with the allele a1 drawn first, in
// the same operations as the direct evaluation.
void recurseClassDrop::evaluateLastLevel() {
  if (lastRowBad) kestrova::boundsError(kestrova::msg::elemIndex);
  const int L = nContr - 1;
  const int* total = totalDose.memptr();
  const int* dose = contrDose.memptr();
  const int* peaks = peakCount.memptr();
  const double* pw = dosePow.memptr();
  const double d1 = pw[3 * L + 1], d2 = pw[3 * L + 2];
  const double c = in.dropinProb;
  const bool dropin = c > 0.0;
  const bool heights = in.modelType == 1;
  const double* mx = in.mx->memptr();
  const double mxL = mx[L];
  const double fst = in.fst;
  const int* count = in.alleleCount;

  double S0 = 0.0, SYY0 = 0.0, SYX0 = 0.0, SXX0 = 0.0;
  int m0 = 0, unexplained0 = 0;
  double prefix = 1.0;
  for (arma::uword a = 0; a < nAllele; ++a) {
    LastAllele& e = lastAllele[a];
    double P = 1.0;  // every copy of a of contributors 0 .. C-2 drops out
    for (int j = 0; j < L; ++j) P = pw[3 * j + dose[a + j * nAllele]] * P;
    const bool seen = peaks[a] != 0;
    const bool carried = total[a] > 0;
    double f0 = 1.0;
    if (carried) {
      f0 = terms::dropoutFactor(P, seen);
    } else if (seen && dropin) {
      const double term = c * in.alleleFreq[a];
      for (int t = 0; t < peaks[a]; ++t) f0 = term * f0;
    }
    e.factor0 = f0;
    e.prefix = prefix;
    prefix = prefix * f0;
    const double P1 = d1 * P, P2 = d2 * P;
    e.f1 = terms::dropoutFactor(P1, seen);
    e.f2 = terms::dropoutFactor(P2, seen);
    e.explains = !carried && seen;
    unexplained0 += e.explains;
    if (heights) {
      double X0 = 0.0;
      for (int j = 0; j < L; ++j) X0 += dose[a + j * nAllele] * mx[j];
      const double y = alleleHeight[a];
      if (carried) {
        S0 += y;
        SYY0 += y * y;
        SYX0 += y * X0;
        SXX0 += X0 * X0;
        ++m0;
      }
      e.x0 = X0;
      e.newlyPresent = !carried;
      e.newY = carried ? 0.0 : y;
      e.newYY = e.newY * e.newY;
      e.yx1 = y * mxL;
      e.yx2 = y * (2.0 * mxL);
      e.xx1 = mxL * (2.0 * X0 + mxL);                    // (X0 + mx)^2 - X0^2
      e.xx2 = (2.0 * mxL) * (2.0 * X0 + 2.0 * mxL);      // (X0 + 2 mx)^2 - X0^2
    }
    if (useSampling) {
      // Counts as the recursion would step them, wrapping at the ends of
      // the int range like the direct evaluation.
      const double f = in.alleleFreq[a];
      e.num2 = terms::samplingNumerator(count[a], fst, f);
      e.draw1 = e.num2 / terms::samplingDenominator(*in.nAlleleCount, fst);
      e.num2Hom = terms::samplingNumerator(kestrova::steppedCount(count[a], 1), fst, f);
    }
  }
  double suffix = 1.0;
  lastAllele[nAllele].suffix = 1.0;
  for (arma::uword a = nAllele; a-- > 0;) {
    suffix = lastAllele[a].factor0 * suffix;
    lastAllele[a].suffix = suffix;
  }

  // After the first allele is drawn the total count stands one higher.
  const double den2 = terms::samplingDenominator(kestrova::steppedCount(*in.nAlleleCount, 1), fst);
  const double probBefore = genoProbProd;
  const double oneMinusC = 1.0 - c;
  const double k = in.markerMu * 0.5;
  const double twoK = 2.0 * k, kSq = k * k;
  const double expScale = -0.5 / in.scaleParam;
  const double* invNorm = invNormPow.memptr();
  const LastAllele* tab = lastAllele.data();

  unsigned int groupLo = static_cast<unsigned int>(nAllele);  // no group yet
  unsigned int pos = 0;
  double between = 1.0;  // factor0 over the positions below pos, in this group
  double sum = markerLik;
  for (const LastGeno& g : lastGeno) {
    const LastAllele& A = tab[g.lo];
    const LastAllele& B = tab[g.hi];
    if (g.lo != groupLo) {
      groupLo = g.lo;
      between = A.prefix;
      pos = g.lo + 1;
    }
    const bool hom = g.hi == g.lo;
    int unexplained = unexplained0 - A.explains;
    double D;
    if (hom) {
      D = (A.prefix * tab[g.lo + 1].suffix) * A.f2;
    } else {
      while (pos < g.hi) between = between * tab[pos++].factor0;
      D = ((between * tab[g.hi + 1].suffix) * A.f1) * B.f1;
      unexplained -= B.explains;
    }
    if (pruneUnexplained && unexplained > 0) continue;
    if (dropin && unexplained == 0) D = oneMinusC * D;

    double gp;
    if (useSampling) {
      const unsigned int second = g.lo + g.hi - g.first;
      double p = tab[g.first].draw1 * (hom ? A.num2Hom : tab[second].num2) / den2;
      if (!hom) p = p + p;
      gp = p * probBefore;
    } else {
      gp = probBefore * in.genoProb[g.row];
    }

    double h = 1.0;
    if (heights) {
      double S, SYY, SYX, SXX;
      int m;
      if (hom) {
        S = S0 + A.newY;
        SYY = SYY0 + A.newYY;
        SYX = SYX0 + A.yx2;
        SXX = SXX0 + A.xx2;
        m = m0 + A.newlyPresent;
      } else {
        S = S0 + A.newY + B.newY;
        SYY = SYY0 + A.newYY + B.newYY;
        SYX = SYX0 + A.yx1 + B.yx1;
        SXX = SXX0 + A.xx1 + B.xx1;
        m = m0 + A.newlyPresent + B.newlyPresent;
      }
      if (S != 0.0) {
        const double r = 1.0 / S;
        double Q = (SYY * r - twoK * SYX) * r + kSq * SXX;
        // The expansion loses the digits that its terms have in common: when
        // the fit is good, Q is small against them and the residuals are
        // summed directly instead (only genotypes close to the expectation).
        // The middle term is bounded by the sum T of the outer ones, so the
        // rounding error of the expansion is about (number of alleles + 3)
        // ulps of T: below 1e-12 of Q while Q >= T / 256.
        const double T = SYY * r * r + kSq * SXX;
        if (Q < T * kCancellation) Q = lastLevelSumOfSquares(g.lo, g.hi, S);
        h = std::exp(Q * expScale) * invNorm[m];
      }
    }
    sum = ((h * gp) * D) + sum;
  }
  markerLik = sum;
}

// The sum of squares of the last level for the genotype lo/hi of the last
// contributor, residual by residual as evaluateCombination forms it: the
// alleles carried by contributors 0 .. C-2, then lo and hi if they are new.
double recurseClassDrop::lastLevelSumOfSquares(unsigned int lo, unsigned int hi,
                                               double S) const {
  const int L = nContr - 1;
  const double k = in.markerMu * 0.5;
  const double mxL = (*in.mx)[static_cast<arma::uword>(L)];
  const LastAllele* tab = lastAllele.data();
  auto residual = [&](unsigned int a) {
    const double X = tab[a].x0 + (a == lo ? mxL : 0.0) + (a == hi ? mxL : 0.0);
    return alleleHeight[a] / S - X * k;
  };
  double Q = 0.0;
  if (L > 0) {
    const unsigned int* carried = presentAllele.memptr() + static_cast<std::size_t>(L - 1) * slot;
    for (int q = 0; q < nPresent[L - 1]; ++q) {
      const double e = residual(carried[q]);
      Q += e * e;
    }
  }
  if (tab[lo].newlyPresent) {
    const double e = residual(lo);
    Q += e * e;
  }
  if (hi != lo && tab[hi].newlyPresent) {
    const double e = residual(hi);
    Q += e * e;
  }
  return Q;
}

}  // namespace

extern "C" void contlikdropC(double* lik, double* param, int* modelType, int* nContr,
                             int* nMarker, int* nObs, double* obsHeight, int* obsAllele,
                             int* obsOffset, double* markerMu, int* nAllele,
                             int* alleleOffset, int* genoAllele, int* nGeno,
                             int* genoProbOffset, int* genoOffset, double* genoProb,
                             double* alleleFreq, double* dropoutProb, double* dropinProb,
                             int* knownGeno, double* noPeakHeight, double* fst,
                             int* alleleCount, int* nAlleleCount) {
  kestrova::reserveRecursionStack(*nContr);  // may raise R's error: no C++ object yet
  kestrova::ErrorReport report;
  const bool ok = kestrova::runGuarded(
      [&] {
        const int C = *nContr;
        arma::Col<double> mx;
        kestrova::completeMixture(param, C, mx);
        const int markerStride = *nMarker;  // rows of the knownGeno matrix
        // Positions arrive as 32-bit integers and are read as unsigned, so a
        // negative one is a huge index and fails the bounds checks.
        const unsigned int* obsPos = reinterpret_cast<const unsigned int*>(obsAllele);
        const unsigned int* genoPos = reinterpret_cast<const unsigned int*>(genoAllele);
        for (int m = 0; m < *nMarker; ++m) {
          arma::Row<int> knownRow(static_cast<arma::uword>(C));
          for (int k = 0; k < C; ++k)
            knownRow[k] = knownGeno[m + static_cast<std::ptrdiff_t>(k) * markerStride];
          const DropMarker in{*modelType,
                              C,
                              nGeno[m],
                              nObs[m],
                              nAllele[m],
                              obsPos + obsOffset[m],
                              obsHeight + obsOffset[m],
                              genoPos + genoOffset[m],
                              genoProb + genoProbOffset[m],
                              alleleFreq + alleleOffset[m],
                              dropoutProb,
                              *dropinProb,
                              *noPeakHeight,
                              *fst,
                              alleleCount + alleleOffset[m],
                              nAlleleCount + m,
                              &mx,
                              param[C - 1],
                              markerMu[m]};
          // The recursion raises and lowers the caller's counts; on an error
          // the guard puts back what it left outstanding.
          std::optional<kestrova::CoancestryCountGuard> counts;
          if (in.fst > 0.0) counts.emplace(in.alleleCount, in.nAllele, in.nAlleleCount);
          const recurseClassDrop marker(in, std::move(knownRow));
          lik[0] = lik[0] * marker.markerLik;
        }
      },
      report);
  if (!ok) kestrova::raiseReport(report);  // no C++ object is alive here
}
