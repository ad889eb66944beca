// basic.cpp: the basic continuous model. contlikC sums, for every marker, the
// density of the observed peak heights over the caller's ready-made genotype
// combinations, weighted by their probabilities, under one of six peak-height
// laws, and multiplies the markers' values into lik.

#include "kestrova.h"

#include <cmath>
#include <vector>

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt2Pi = 2.5066282746310002;

// x raised to the power n >= 0 by square and multiply; ipow(x, 0) = 1.
double ipow(double x, int n) {
  double result = 1.0;
  while (n > 0) {
    if (n & 1) result *= x;
    n >>= 1;
    if (n > 0) x *= x;
  }
  return result;
}

// One marker as the combination loop sees it.
struct Marker {
  int nAllele;           // n(l): alleles of the marker, rows of its matrices
  const double* height;  // h(l, 0 .. n-1)
  double level;          // b(l) = markerMu[l]; 0 for a law that has no level
};

// E(i) = k * (G(i, 0) p[0] + ... + G(i, C-2) p[C-2] + G(i, C-1)): the first
// C-1 columns weighted by the proportions, the last with weight 1, and the
// factor k applied last. G is n x C, stored column by column.
void expectedHeights(const double* G, int n, int C, const double* param, double k,
                     double* E) {
  const double* last = G + static_cast<std::ptrdiff_t>(C - 1) * n;
  for (int i = 0; i < n; ++i) {
    double weighted = 0.0;
    for (int c = 0; c < C - 1; ++c) weighted += G[static_cast<std::ptrdiff_t>(c) * n + i] * param[c];
    E[i] = k * (weighted + last[i]);
  }
}

double sumSquaredResiduals(const double* h, const double* E, int n) {
  double R = 0.0;
  for (int i = 0; i < n; ++i) {
    const double r = h[i] - E[i];
    R += r * r;
  }
  return R;
}

// Product of the marker's heights, 1.0 x h(0) x ... x h(n-1) from the left.
double heightProduct(const Marker& mk) {
  double P = 1.0;
  for (int i = 0; i < mk.nAllele; ++i) P = P * mk.height[i];
  return P;
}

// Each law below provides
//   k(mk)              the factor of the expected heights;
//   beginMarker(mk)    the work that depends on the marker only;
//   term(mk, E)        t(l, j), the density of the heights given E;
//   update(S, lik, mk) the new lik[0] from the marker's weighted sum S.

// Model 1: independent normal heights with mean E(i) and variance s b(l).
struct NormalLaw {
  static constexpr bool readsLevel = true;
  double s, v = 0.0, sigma = 0.0, norm = 0.0;
  explicit NormalLaw(double s_) : s(s_) {}
  double k(const Marker& mk) const { return 0.5 * mk.level; }
  void beginMarker(const Marker& mk) {
    v = s * mk.level;
    sigma = std::sqrt(v);
    norm = ipow(sigma * kSqrt2Pi, mk.nAllele);
  }
  double density(const Marker& mk, const double* E) const {
    const double R = sumSquaredResiduals(mk.height, E, mk.nAllele);
    return std::exp((R / v) * -0.5) / norm;
  }
  double term(const Marker& mk, const double* E) const { return density(mk, E); }
  double update(double S, double lik, const Marker&) const { return S * lik; }
};

// Model 5: the normal law of model 1 renormalised to positive heights: each
// allele's density is divided by P(X > 0) = 0.5 erfc(-E(i) / (sigma sqrt 2)).
struct TruncatedNormalLaw : NormalLaw {
  double sigmaSqrt2 = 0.0;
  explicit TruncatedNormalLaw(double s_) : NormalLaw(s_) {}
  void beginMarker(const Marker& mk) {
    NormalLaw::beginMarker(mk);
    sigmaSqrt2 = sigma * kSqrt2;
  }
  double term(const Marker& mk, const double* E) const {
    double T = 1.0;
    for (int i = 0; i < mk.nAllele; ++i) T = 0.5 * (std::erfc((-E[i]) / sigmaSqrt2) * T);
    return density(mk, E) / T;
  }
};

// Shared by the two log-normal laws: the log-heights of the marker and their
// product P, both fixed for the marker.
void fillLogHeights(const Marker& mk, std::vector<double>& logHeight) {
  logHeight.resize(static_cast<std::size_t>(mk.nAllele));
  for (int i = 0; i < mk.nAllele; ++i) logHeight[i] = std::log(mk.height[i]);
}

struct LogHeights {
  std::vector<double> logHeight;
  double P = 1.0;
  void beginMarker(const Marker& mk) {
    fillLogHeights(mk, logHeight);
    P = heightProduct(mk);
  }
};

// Model 2: log h(i) normal with mean log E(i) and variance s. The Jacobian
// 1 / h(i) and the normaliser (sigma sqrt(2 pi))^n are applied per marker.
struct LogNormalLaw : LogHeights {
  static constexpr bool readsLevel = true;
  double s, sigma;
  explicit LogNormalLaw(double s_) : s(s_), sigma(std::sqrt(s_)) {}
  double k(const Marker& mk) const { return 0.5 * mk.level; }
  double term(const Marker& mk, const double* E) const {
    double R = 0.0;
    for (int i = 0; i < mk.nAllele; ++i) {
      const double r = logHeight[i] - std::log(E[i]);
      R += r * r;
    }
    return std::exp((R / s) * -0.5);
  }
  double update(double S, double lik, const Marker& mk) const {
    const double N = ipow(sigma * kSqrt2Pi, mk.nAllele);
    return ((S * lik) / N) / P;
  }
};

// Model 3: log h(i) normal with mean log E(i) and variance s / E(i), so a
// strong peak varies less on the log scale than a weak one.
struct LogNormalRelLaw : LogHeights {
  static constexpr bool readsLevel = true;
  double s;
  explicit LogNormalRelLaw(double s_) : s(s_) {}
  double k(const Marker& mk) const { return 0.5 * mk.level; }
  double term(const Marker& mk, const double* E) const {
    double Q = 0.0, D = 1.0;
    for (int i = 0; i < mk.nAllele; ++i) {
      const double r = logHeight[i] - std::log(E[i]);
      const double sigmaI = std::sqrt(s / E[i]);
      const double z = r / sigmaI;
      Q += z * z;
      D = D * sigmaI;
    }
    return std::exp(Q * -0.5) / D;
  }
  double update(double S, double lik, const Marker& mk) const {
    const double N = ipow(kSqrt2Pi, mk.nAllele);
    return ((S * lik) / N) / P;
  }
};

// Model 4: Dirichlet law with parameters s E(i) on the heights taken as
// proportions; Gamma(s) stands for Gamma(sum of the parameters), which it
// equals when the expected heights of a combination sum to 1 (k = 0.5).
struct DirichletLaw {
  static constexpr bool readsLevel = false;  // markerMu may be shorter than nMarker
  double s, logGammaS;
  std::vector<double> logHeight;
  explicit DirichletLaw(double s_) : s(s_), logGammaS(std::lgamma(s_)) {}
  double k(const Marker&) const { return 0.5; }
  void beginMarker(const Marker& mk) { fillLogHeights(mk, logHeight); }
  double term(const Marker& mk, const double* E) const {
    double J = logGammaS;
    for (int i = 0; i < mk.nAllele; ++i) {
      const double alpha = s * E[i];
      J = ((alpha - 1.0) * logHeight[i] + J) - std::lgamma(alpha);
    }
    return std::exp(J);
  }
  double update(double S, double lik, const Marker&) const { return S * lik; }
};

struct Evidence {
  int nContr, nMarker;
  const int *nObs, *nComb, *combProbOffset, *obsOffset, *combMatOffset;
  const double *param, *combProb, *obsHeight, *combMat, *markerMu;
};

// A negative allele count is read as 0, as in the enumerating models: the
// marker then has no heights, and no buffer is sized from the negative value.
// The level is read only by the laws that use it: the Dirichlet law's caller
// need not pass one per marker.
Marker markerAt(const Evidence& ev, int l, bool readsLevel) {
  const int n = ev.nObs[l] > 0 ? ev.nObs[l] : 0;
  return Marker{n, ev.obsHeight + ev.obsOffset[l], readsLevel ? ev.markerMu[l] : 0.0};
}

// Model 0: the weights alone; no heights, matrices or parameters are read.
void genotypeProbabilitiesOnly(const Evidence& ev, double* lik) {
  for (int l = 0; l < ev.nMarker; ++l) {
    const double* w = ev.combProb + ev.combProbOffset[l];
    double S = 0.0;
    for (int j = 0; j < ev.nComb[l]; ++j) S = S + w[j];
    lik[0] = lik[0] * S;
  }
}

template <class Law>
void sumOverCombinations(const Evidence& ev, Law law, double* lik) {
  const int C = ev.nContr;
  std::vector<double> E;  // expected heights, reused by every combination
  int running = 0;        // running combination number r(l, j) = R(l) + j
  for (int l = 0; l < ev.nMarker; ++l) {
    const Marker mk = markerAt(ev, l, Law::readsLevel);
    const int g = ev.nComb[l];
    law.beginMarker(mk);
    double S = 0.0;
    if (g >= 1) {
      // The weighted columns are the range 0 .. C-2, empty for C = 1.
      if (C < 2) kestrova::boundsError(kestrova::msg::colRange);
      const double k = law.k(mk);
      const double* w = ev.combProb + ev.combProbOffset[l];
      E.resize(static_cast<std::size_t>(mk.nAllele));
      for (int j = 0; j < g; ++j) {
        const double* G = ev.combMat + ev.combMatOffset[running + j];
        expectedHeights(G, mk.nAllele, C, ev.param, k, E.data());
        S = law.term(mk, E.data()) * w[j] + S;
      }
      running += g;
    }
    lik[0] = law.update(S, lik[0], mk);
  }
}

void basicLikelihood(double* lik, const Evidence& ev, int model) {
  if (model < 0 || model > 5) return;  // unknown code: lik unchanged
  if (model == 0) {
    if (ev.nMarker > 0) genotypeProbabilitiesOnly(ev, lik);
    return;
  }
  // Every law needs s = param[C-1] and, at its first combination, the last
  // column C-1 of a genotype matrix; with no contributor neither exists.
  if (ev.nContr < 1) kestrova::boundsError(kestrova::msg::colIndex);
  const double s = ev.param[ev.nContr - 1];
  if (ev.nMarker <= 0) return;
  switch (model) {
    case 1: sumOverCombinations(ev, NormalLaw(s), lik); break;
    case 2: sumOverCombinations(ev, LogNormalLaw(s), lik); break;
    case 3: sumOverCombinations(ev, LogNormalRelLaw(s), lik); break;
    case 4: sumOverCombinations(ev, DirichletLaw(s), lik); break;
    case 5: sumOverCombinations(ev, TruncatedNormalLaw(s), lik); break;
  }
}

}  // namespace

extern "C" void contlikC(double* lik, double* param, int* modelType, int* nContr,
                         int* nMarker, int* nObs, int* nComb, double* combProb,
                         int* combProbOffset, double* obsHeight, int* obsOffset,
                         double* combMat, int* combMatOffset, double* markerMu) {
  kestrova::ErrorReport report;
  const bool ok = kestrova::runGuarded(
      [&] {
        const Evidence ev{*nContr,  *nMarker,      nObs,     nComb,     combProbOffset,
                          obsOffset, combMatOffset, param,    combProb,  obsHeight,
                          combMat,  markerMu};
        basicLikelihood(lik, ev, *modelType);
      },
      report);
  if (!ok) kestrova_raise(report.message, report.echo);  // no C++ object is alive here
}
