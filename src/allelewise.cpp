// allelewise.cpp: the .Call entry of the allele-wise sum, the exact
// likelihoods of the stutter model (normal and gamma laws) and of the
// drop-out model without heights, summed allele by allele instead of
// genotype combination by combination.
//
//   allelewise_input.cpp   the lists prep and par read and checked
//   allelewise_layout.h    the numbering of the walk's states and terms
//   allelewise_terms.h     a position's terms
//   allelewise_walk.h      the walk over a marker's positions
//   allelewise_runner.cpp  the threads of a call

#include "allelewise_engine.h"
#include "allelewise_input.h"
#include "boundary.h"
#include "team.h"

// Per-marker log-likelihoods of the allele-wise sum.
//   prep: list(model, nContr, known, dropinProb, dropinRate, threshold, fst,
//              markers = list of list(height, obsMult, freq, count, nCount,
//              carriable, stutterTo, knownAllele[, sizeExp, threshold,
//              repHeight, repMult])[, nRep]): with nRep > 1 replicate
//              profiles, each marker's repHeight and repMult (positions x
//              replicates) replace its height and obsMult
//   par:  list(mx, scale, stutter, mu[, beta, stutterAt, forward, forwardAt, level]) or,
//         for the drop-out model, list(mx, dropout); level: per replicate,
//         relative to the first
//   threads: integer
// No C++ exception leaves it, and R's error or interrupt is raised only once
// every C++ object of the call is gone.
extern "C" SEXP kestrova_allelewise(SEXP prep, SEXP par, SEXP threads) {
  using namespace kestrova::allelewise;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, markerCount(prep)));
  double* res = REAL(out);
  for (R_xlen_t m = 0; m < XLENGTH(out); ++m) res[m] = NA_REAL;
  kestrova::ErrorReport report;
  report.interrupted = 0;
  const bool ok = kestrova::runGuarded(
      [&] {
        CallInput in;
        try {
          readInput(prep, par, threads, in);
        } catch (const InputError& e) {
          // Reported like the host's limits: an R error without the console
          // echo of the vector library's checks.
          throw kestrova::HostLimitError(e.what());
        }
        if (static_cast<R_xlen_t>(in.markers.size()) != XLENGTH(out))
          throw kestrova::HostLimitError("`prep$markers` changed while it was read");
        kestrova::team::Control ctl;
        evaluate(in, res, ctl);
        if (ctl.interrupted.load()) throw kestrova::InterruptedError();
        if (ctl.failed.load()) throw kestrova::HostLimitError(ctl.message);
      },
      report);
  UNPROTECT(1);
  if (!ok) kestrova::raiseReport(report);  // no C++ object is alive here
  return out;
}

// The engine's size limits, for R's choice of engine and its messages:
// unknowns (with back stutter, with forward stutter as well), replicate
// profiles, contributors, positions of a marker. Reads nothing, cannot fail.
extern "C" SEXP kestrova_allelewise_limits(void) {
  using kestrova::allelewise::kLimits;
  const char* names[] = {"unknown", "unknown_forward", "replicates", "contributors", "positions",
                         "general_states", "general_window"};
  const int values[] = {kLimits.unknown, kLimits.unknownForward, kLimits.replicates,
                        kLimits.contributors, kLimits.positions,
                        static_cast<int>(kLimits.generalStates), kLimits.window};
  const int n = static_cast<int>(sizeof values / sizeof values[0]);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) {
    INTEGER(out)[i] = values[i];
    SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  }
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}
