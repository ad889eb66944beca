// model_terms.h: the formulas of the stutter and drop-out models that depend
// on one allele position only: the sampling-formula factor of one allele
// copy, the expected height with stutter, and the log terms of a position
// (peak-height density, probability of staying below the threshold, drop-in
// factor, drop-out factor). The allele-wise engine builds every position's
// term from these, and the enumerating models use them wherever their own
// order of operations is the same.
#ifndef KESTROVA_MODEL_TERMS_H
#define KESTROVA_MODEL_TERMS_H

#include <boost/math/special_functions/gamma.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>

#include "boundary.h"

namespace kestrova {
namespace terms {

constexpr double kTwoPi = 6.283185307179586;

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
// (1 - p) of every copy stays, where p is the proportion the position loses
// to its own stutter product, and pParent of its stutter parent's copies
// (share Xparent, 0 without a parent) arrive; without stutter the whole
// height stays. The shares may already carry per-contributor factors (the
// degradation at the position's fragment size).
inline double expectedHeight(double X, double Xparent, double pSelf, double pParent,
                             double halfMu) {
  if (!(pSelf > 0.0) && !(pParent > 0.0)) return X * halfMu;
  return (X * (1.0 - pSelf) + Xparent * pParent) * halfMu;
}
// One stutter proportion for every position.
inline double expectedHeight(double X, double Xparent, double stutterProp, double halfMu) {
  return expectedHeight(X, Xparent, stutterProp, stutterProp, halfMu);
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
// selfProp is the position's own back-stutter proportion (the share it
// loses), backProp that of its back parent (the share it receives).
// With forward proportions per position: selfForward is the share the
// position loses to its forward product, parentForward the share its forward
// parent sends it.
inline double expectedHeight(double X, double Xback, double Xforward, double selfProp,
                             double backProp, double selfForward, double parentForward,
                             double halfMu) {
  return (X * (1.0 - selfProp - selfForward) + Xback * backProp + Xforward * parentForward) *
         halfMu;
}
inline double expectedHeight(double X, double Xback, double Xforward, double selfProp,
                             double backProp, double forwardProp, double halfMu) {
  return expectedHeight(X, Xback, Xforward, selfProp, backProp, forwardProp, forwardProp, halfMu);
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

// log P(height >= s) of the normal law: a saturated peak.
inline double normalLogAbove(double s, double E, double var) {
  const double z = (s - E) / std::sqrt(var + var);
  return std::log(0.5 * std::erfc(z));
}

// Gamma law with shape k = E / scale and scale `scale`: the log density at y
// given log y, log scale and lgamma(k). The terms of size k log y nearly
// cancel, so they are combined in long double, and the logs are taken in
// long double by the caller.
// yScaled: y / scale in long double, for a caller that takes it once per peak.
inline double gammaLogDensityScaled(long double yScaled, long double logY, double E, double scale,
                                    long double logScale, long double lgammaShape) {
  const long double s = scale;
  const long double k = static_cast<long double>(E) / s;
  return static_cast<double>((k - 1.0L) * logY - yScaled - k * logScale - lgammaShape);
}
inline double gammaLogDensity(double y, long double logY, double E, double scale,
                              long double logScale, long double lgammaShape) {
  return gammaLogDensityScaled(y / static_cast<long double>(scale), logY, E, scale, logScale,
                               lgammaShape);
}
// log P(height < threshold) for the gamma law, from the two arguments of the
// regularised lower incomplete gamma function (shape, threshold / scale): it
// is evaluated in long double and its logarithm taken before narrowing, so
// that a probability below the smallest double keeps a finite log. Boost's
// own errors reach the caller as a NumericLibraryError.
inline double gammaLogBelowAt(long double shape, long double x) {
  long double P;
  try {
    P = boost::math::gamma_p<long double>(shape, x);
  } catch (const std::exception& err) {
    throw NumericLibraryError(err.what());
  }
  return static_cast<double>(std::log(P));
}
inline double gammaLogBelow(double E, double scale, double threshold) {
  return gammaLogBelowAt(static_cast<long double>(E) / scale,
                         static_cast<long double>(threshold) / scale);
}

// log P(height >= s) of the gamma law (a saturated peak), by the regularised
// upper incomplete gamma function, as gammaLogBelowAt() does the lower.
inline double gammaLogAbove(double E, double scale, double s) {
  long double Q;
  try {
    Q = boost::math::gamma_q<long double>(static_cast<long double>(E) / scale,
                                          static_cast<long double>(s) / scale);
  } catch (const std::exception& err) {
    throw NumericLibraryError(err.what());
  }
  return static_cast<double>(std::log(Q));
}

// log Gamma(x) in double (reentrant, for the reason given at logGamma()).
inline double logGammaFast(double x) {
#if defined(__GLIBC__)
  int sign;
  return lgamma_r(x, &sign);
#else
  return std::lgamma(x);
#endif
}

// log P(height < threshold) in double precision, for the allele-wise sum, whose
// terms are taken millions of times a call. Where the series below does not
// serve, Boost's double policy computes without promoting to long double,
// about five times faster. P itself has a
// relative error of a few units in the last place, and the log keeps it as an
// absolute one, except where P is near 1 (log P near 0: taken as
// log1p(-Q) from the complement, which keeps it relative) or below what a
// double holds with full precision (there the long double form above, whose
// log stays finite). So the log term keeps about 1e-14, relative where
// |log P| exceeds 1 and absolute below.
//
// Where the threshold lies well below the expected height (x <= shape / 2,
// the usual case of a position without a peak) the log is taken from the
// series P = x^a e^-x / Gamma(a + 1) sum_n x^n / ((a + 1) ... (a + n)) on
// the log scale: no power at all (a log x, log x given once per call), no
// underflow, and its positive terms, each at most half the one before,
// keep the sum to a few units in the last place. So it is for a threshold
// of at most kSeriesX scales above the expected height or anywhere below
// it (a small shape): the terms grow while a + n < x, then fall, all
// positive, and some 50 of them reach the last place. There the sum of logs
// is of terms of at most about 2 kSeriesX, so log P keeps an absolute error
// of a few 1e-15 (where log P is near 0, no longer a relative one), which
// is what the log-likelihood it adds to sees.
constexpr double kSeriesX = 10.0;
inline double gammaLogBelowSeries(double a, double x, double logX) {
  // Four terms a division: after the term t come t x^j / (d0 .. d(j-1)),
  // j = 1 .. 4, d_i = a + n + i, whose sum is t x (d1 d2 d3 + x (d2 d3 +
  // x (d3 + x))) / (d0 d1 d2 d3). The products stay finite for any shape
  // below 1e60; above it the terms after the first are below the last place.
  double term = 1.0, sum = 1.0;
  if (!(a < 1e60)) return a * logX - x - logGammaFast(a + 1.0);  // the sum is 1
  const double x4 = (x * x) * (x * x);
  for (double n = 1.0; term > sum * 1e-17; n += 4.0) {
    const double d0 = a + n, d1 = a + (n + 1.0), d2 = a + (n + 2.0), d3 = a + (n + 3.0);
    const double d23 = d2 * d3;
    const double r = 1.0 / ((d0 * d1) * d23);
    sum += term * x * r * (d1 * d23 + x * (d23 + x * (d3 + x)));
    term *= x4 * r;
  }
  // Where P is near 1 the sum of logs can round to just above 0.
  return std::min(0.0, a * logX - x - logGammaFast(a + 1.0) + std::log(sum));
}
constexpr double kDoubleBelowFloor = 1e-290;  // P under this: long double
// logX: log(threshold / scale).
inline double gammaLogBelowFast(double E, double scale, double threshold, double logX) {
  namespace pol = boost::math::policies;
  using Double = pol::policy<pol::promote_double<false>>;
  const double shape = E / scale, x = threshold / scale;
  if (x <= 0.5 * shape || (x <= kSeriesX && shape >= DBL_MIN))
    return gammaLogBelowSeries(shape, x, logX);
  // A shape below the smallest normal double (an expected height all but 0,
  // e.g. a contributor degraded to nothing at a long fragment): Boost's
  // double path overflows in Gamma(shape) or returns NaN there, the long
  // double form holds it.
  if (shape < DBL_MIN) return gammaLogBelow(E, scale, threshold);
  double P;
  try {
    P = boost::math::gamma_p(shape, x, Double());
    if (P > 0.5) return std::log1p(-boost::math::gamma_q(shape, x, Double()));
  } catch (const std::exception& err) {
    throw NumericLibraryError(err.what());
  }
  if (P >= kDoubleBelowFloor) return std::log(P);
  return gammaLogBelow(E, scale, threshold);
}

// Log drop-in factor of one peak of height y at an allele of frequency f:
// dropinProb f, times rate exp(-rate (y - threshold)) with a positive rate.
inline double dropinLogFactor(double dropinProb, double freq, double rate, double threshold,
                              double y) {
  double v = std::log(dropinProb * freq);
  if (rate > 0.0) v += rate * threshold + std::log(rate) - rate * y;
  return v;
}

// Log drop-in factor of a saturated peak that nothing explains: dropinProb f
// times the probability that a drop-in peak reaches s, exp(-rate (s -
// threshold)) with a positive rate (without one drop-in peaks have no
// height law, and the factor is that of any drop-in peak).
inline double dropinLogReach(double dropinProb, double freq, double rate, double threshold,
                             double s) {
  double v = std::log(dropinProb * freq);
  if (rate > 0.0) v -= rate * (s - threshold);
  return v;
}

// Drop-out model: with P the probability that every copy of a carried allele
// drops out, the factor of the position is 1 - P when it shows a peak and P
// when it does not.
inline double dropoutFactor(double P, bool seen) { return seen ? 1.0 - P : P; }
inline double dropoutLogFactor(double P, bool seen) { return std::log(dropoutFactor(P, seen)); }

}  // namespace terms
}  // namespace kestrova

#endif  // KESTROVA_MODEL_TERMS_H
