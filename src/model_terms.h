// model_terms.h: the formulas of the stutter and drop-out models that depend
// on one allele position only: the sampling-formula factor of one allele
// copy, the expected height with stutter, and the log terms of a position
// (peak-height density, probability of staying below the threshold, drop-in
// factor, drop-out factor). The allele-wise engine builds every position's
// term from these; they are written so that a caller evaluating whole
// genotype combinations can use them too.
#ifndef KESTROVA_MODEL_TERMS_H
#define KESTROVA_MODEL_TERMS_H

#include <boost/math/special_functions/gamma.hpp>

#include <cmath>
#include <exception>

#include "kestrova.h"

namespace kestrova {
namespace terms {

constexpr double kTwoPi = 6.283185307179586;

// Sampling formula: the probability of the next copy of allele a given that
// `count` copies of a are among the `total` copies drawn so far,
//   (count theta + (1 - theta) f) / ((total - 1) theta + 1),
// split into numerator and denominator: over many copies the numerators
// depend only on the allele and the denominators only on the copy's rank.
inline double samplingNumerator(double count, double theta, double freq) {
  return count * theta + (1.0 - theta) * freq;
}
inline double samplingDenominator(double total, double theta) {
  return (total - 1.0) * theta + 1.0;
}

// Expected height at a position whose dose-weighted mixture share is X:
// (1 - p) of every copy stays, p of its stutter parent's copies arrive
// (Xparent is 0 without a parent); without stutter the whole height stays.
inline double expectedHeight(double X, double Xparent, double stutterProp, double halfMu) {
  if (!(stutterProp > 0.0)) return X * halfMu;
  return (X * (1.0 - stutterProp) + Xparent * stutterProp) * halfMu;
}

// With forward stutter as well: of every copy's share, backProp goes to the
// allele one repeat shorter and forwardProp to the one repeat longer, the
// rest stays. So the position receives backProp of the copies at its back
// parent (one repeat longer, Xback) and forwardProp of those at its forward
// parent (one repeat shorter, Xforward), 0 where that is not a position.
// Both proportions are shares of the copy, as the back-stutter-only formula
// above reads its one, so the copies' expected heights still sum to mu / 2
// per copy; a stutter ratio (stutter over parent height) is
// backProp / (1 - backProp - forwardProp).
inline double expectedHeight(double X, double Xback, double Xforward, double backProp,
                             double forwardProp, double halfMu) {
  return (X * (1.0 - backProp - forwardProp) + Xback * backProp + Xforward * forwardProp) *
         halfMu;
}

// Normal law with mean E and variance var: the log density at y, and
// log P(height < threshold) as 0.5 erfc(-z), which keeps its relative
// accuracy deep in the lower tail.
inline double normalLogDensity(double y, double E, double var) {
  const long double r = static_cast<long double>(y) - E;
  return static_cast<double>(-0.5L * std::log(static_cast<long double>(var * kTwoPi)) -
                             (r * r / var) * 0.5L);
}
inline double normalLogBelow(double threshold, double E, double var) {
  const double z = (threshold - E) / std::sqrt(var + var);
  return std::log(0.5 * std::erfc(-z));
}

// Gamma law with shape k = E / scale and scale `scale`: the log density at y
// given log y and lgamma(k); the terms of size k log y are combined in long
// double because they nearly cancel.
inline double gammaLogDensity(double y, double logY, double E, double scale, double logScale,
                              double lgammaShape) {
  const long double s = scale;
  const long double k = static_cast<long double>(E) / s;
  return static_cast<double>((k - 1.0L) * logY - y / s - k * logScale - lgammaShape);
}
// log P(height < threshold): the regularised lower incomplete gamma function
// in long double, its logarithm taken before narrowing, so that a
// probability below the smallest double keeps a finite log.
inline double gammaLogBelow(double E, double scale, double threshold) {
  long double P;
  try {
    P = boost::math::gamma_p<long double>(static_cast<long double>(E) / scale,
                                          static_cast<long double>(threshold) / scale);
  } catch (const std::exception& err) {
    throw NumericLibraryError(err.what());
  }
  return static_cast<double>(std::log(P));
}

// Log drop-in factor of one peak of height y at an allele of frequency f:
// dropinProb f, times rate exp(-rate (y - threshold)) with a positive rate.
inline double dropinLogFactor(double dropinProb, double freq, double rate, double threshold,
                              double y) {
  double v = std::log(dropinProb * freq);
  if (rate > 0.0) v += rate * threshold + std::log(rate) - rate * y;
  return v;
}

// Drop-out model: with P the probability that every copy of a carried allele
// drops out, the log factor of the position is log(1 - P) when it shows a
// peak and log P when it does not.
inline double dropoutLogFactor(double P, bool seen) {
  return seen ? std::log(1.0 - P) : std::log(P);
}

}  // namespace terms
}  // namespace kestrova

#endif  // KESTROVA_MODEL_TERMS_H
