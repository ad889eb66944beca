// allelewise_input.h: the arguments of the allele-wise sum's .Call entry,
// read from R's lists into plain data (allelewise_data.h) and checked before
// any work. With the entry point itself, the only code of the engine that
// uses R's API.
#ifndef KESTROVA_ALLELEWISE_INPUT_H
#define KESTROVA_ALLELEWISE_INPUT_H

#include "allelewise_data.h"

#define R_NO_REMAP
#include <Rinternals.h>

namespace kestrova {
namespace allelewise {

// Main thread only. Throws InputError, naming the field, for a field that
// is missing, of the wrong type or length, unknown to the engine or given
// twice, for an index outside its vector, for stutter products that do not
// form chains, for a value outside the engine's limits (kLimits) and for a
// value outside the domain the R layer holds it to (R/domain.R and the
// checks of par beside it: the few domain rules checked here are R's own).
// Calls no R function that can raise an R error.
void readInput(SEXP prep, SEXP par, SEXP threads, CallInput& in);

// The number of markers of `prep` (0 when it has no list `markers`), for
// the result's length before anything is read.
R_xlen_t markerCount(SEXP prep);

}  // namespace allelewise
}  // namespace kestrova

#endif  // KESTROVA_ALLELEWISE_INPUT_H
