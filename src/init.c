/* init.c: registration of the .C entry points with their argument types, so
   that R checks the type of every argument at each call, and of the .Call
   entry of the allele-wise sum. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

/* When R loads the shared library it calls the init routine at the end, which hands two tables of
   routine names, addresses and argument counts to R. The prototypes supply the addresses, and for
   the .C routines a type array supplies one R vector type per parameter. R then uses these entries
   to find a routine and check a call before any native code runs. A changed signature therefore
   has to be carried through its prototype, its type array and its table row together. */
void contlikC(double *lik, double *param, int *modelType, int *nContr,
              int *nMarker, int *nObs, int *nComb, double *combProb,
              int *combProbOffset, double *obsHeight, int *obsOffset,
              double *combMat, int *combMatOffset, double *markerMu);

/* Entry i describes parameter i of the prototype, REALSXP for double * and INTSXP for int *. The
   compiler does not compare the two, so swapping two parameters of different type means swapping
   their entries here as well. */
static R_NativePrimitiveArgType contlikC_types[14] = {
    REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP,
    REALSXP, INTSXP, REALSXP, INTSXP, REALSXP, INTSXP, REALSXP};

void contlikdropC(double *lik, double *param, int *modelType, int *nContr,
                  int *nMarker, int *nObs, double *obsHeight, int *obsAllele,
                  int *obsOffset, double *markerMu, int *nAllele,
                  int *alleleOffset, int *genoAllele, int *nGeno,
                  int *genoProbOffset, int *genoOffset, double *genoProb,
                  double *alleleFreq, double *dropoutProb, double *dropinProb,
                  int *knownGeno, double *noPeakHeight, double *fst,
                  int *alleleCount, int *nAlleleCount);

/* The array length must equal the count given in the cMethods row, here 25, because R reads that
   many entries through the bare pointer. */
static R_NativePrimitiveArgType contlikdropC_types[25] = {
    REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP,
    INTSXP,  INTSXP,  REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,
    INTSXP,  INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,
    REALSXP, REALSXP, INTSXP,  INTSXP};

void contlikstutterdropC(double *lik, double *param, int *modelType,
                         int *nContr, int *nMarker, int *nObs,
                         double *obsHeight, int *obsAllele, int *obsOffset,
                         double *markerMu, int *stutterPos, int *nAllele,
                         int *alleleOffset, int *genoAllele, int *nGeno,
                         int *genoProbOffset, int *genoOffset,
                         double *genoProb, double *alleleFreq,
                         double *dropinProb, int *knownGeno, double *threshold,
                         double *fst, int *alleleCount, int *nAlleleCount,
                         double *dropinRate);

/* Not interchangeable with the drop-out array: stutterPos at position 11 makes the integer run
   cover positions 11 to 17 instead of 11 to 16, only three doubles follow it instead of four, and
   dropinRate adds a 26th entry. The direct variant shares this array, so both signatures have to
   change together. */
static R_NativePrimitiveArgType contlikstutterdropC_types[26] = {
    REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP,
    INTSXP,  INTSXP,  REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,
    INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, REALSXP, INTSXP,
    REALSXP, REALSXP, INTSXP,  INTSXP,  REALSXP};

/* The stutter model with every combination evaluated directly: the
   reference of the tests for the fast enumeration. Same arguments. */
void contlikstutterdropDirectC(double *lik, double *param, int *modelType,
                               int *nContr, int *nMarker, int *nObs,
                               double *obsHeight, int *obsAllele,
                               int *obsOffset, double *markerMu,
                               int *stutterPos, int *nAllele,
                               int *alleleOffset, int *genoAllele, int *nGeno,
                               int *genoProbOffset, int *genoOffset,
                               double *genoProb, double *alleleFreq,
                               double *dropinProb, int *knownGeno,
                               double *threshold, double *fst,
                               int *alleleCount, int *nAlleleCount,
                               double *dropinRate);

#ifdef KESTROVA_COUNT_CALLS
/* Diagnostic build only (tools/): call counts of the costly functions. */
void kestrovaCallCounts(double *counts);
static R_NativePrimitiveArgType kestrovaCallCounts_types[1] = {REALSXP};
#endif

/* The allele-wise sum of the stutter and drop-out models (allelewise.cpp). */
SEXP kestrova_allelewise(SEXP prep, SEXP par, SEXP threads);
SEXP kestrova_allelewise_limits(void);

/* A .Call row has no type array: R checks only the number of arguments, and the routine itself
   receives SEXPs of whatever type was passed. The all-NULL row ends the table, since R is given no
   length. */
static const R_CallMethodDef callMethods[] = {
    {"kestrova_allelewise", (DL_FUNC) &kestrova_allelewise, 3},
    {"kestrova_allelewise_limits", (DL_FUNC) &kestrova_allelewise_limits, 0},
    {NULL, NULL, 0}};

/* Each count must match both the prototype and the type array. */
static const R_CMethodDef cMethods[] = {
    {"contlikC", (DL_FUNC) &contlikC, 14, contlikC_types},
    {"contlikdropC", (DL_FUNC) &contlikdropC, 25, contlikdropC_types},
    {"contlikstutterdropC", (DL_FUNC) &contlikstutterdropC, 26,
     contlikstutterdropC_types},
    {"contlikstutterdropDirectC", (DL_FUNC) &contlikstutterdropDirectC, 26,
     contlikstutterdropC_types},
#ifdef KESTROVA_COUNT_CALLS
    {"kestrovaCallCounts", (DL_FUNC) &kestrovaCallCounts, 1,
     kestrovaCallCounts_types},
#endif
    {NULL, NULL, 0, NULL}};

/* R finds this function by its name, R_init_ followed by the library's name, so renaming the
   library means renaming it too. */
void R_init_kestrova(DllInfo *dll)
{
    /* The two NULLs stand for the .Fortran and .External tables, which are not used. */
    R_registerRoutines(dll, cMethods, callMethods, NULL, NULL);
    /* With dynamic lookup off, a routine that has no row in the tables cannot be called from R by
       name through this library, even if it is exported. */
    R_useDynamicSymbols(dll, FALSE);
}
