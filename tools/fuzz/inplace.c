/* inplace.c: calls one of kestrova's .C entry points the way a C caller
   would, for the fuzz driver.

   .C hands the callee copies of the R vectors and throws them away when the
   callee raises an error, so the caller never sees what an error left behind
   in alleleCount and nAlleleCount. And small R vectors live inside R's own
   memory pages, where an address sanitizer cannot see a read one element
   past the end. This shim therefore copies every argument into a heap block
   of exactly its length, calls the entry point on those blocks, catches an R
   error raised inside, and returns all the blocks' final contents together
   with the error message, if any, and the time the call took.

   kestrova_fuzz_call(name, args) with args a list of double and integer
   vectors returns list(args = <list of the same shape>, error = <string or
   NULL>, seconds = <double>). */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_ARGS 26

typedef void (*entry14)(void *, void *, void *, void *, void *, void *, void *,
                        void *, void *, void *, void *, void *, void *, void *);
typedef void (*entry25)(void *, void *, void *, void *, void *, void *, void *,
                        void *, void *, void *, void *, void *, void *, void *,
                        void *, void *, void *, void *, void *, void *, void *,
                        void *, void *, void *, void *);
typedef void (*entry26)(void *, void *, void *, void *, void *, void *, void *,
                        void *, void *, void *, void *, void *, void *, void *,
                        void *, void *, void *, void *, void *, void *, void *,
                        void *, void *, void *, void *, void *);

struct call {
    DL_FUNC fn;
    int n;
    void *buf[MAX_ARGS];
};

struct failure {
    int failed;
    char message[4096];
};

static SEXP run_entry(void *data)
{
    struct call *c = (struct call *) data;
    void **b = c->buf;
    switch (c->n) {
    case 14:
        ((entry14) c->fn)(b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8],
                          b[9], b[10], b[11], b[12], b[13]);
        break;
    case 25:
        ((entry25) c->fn)(b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8],
                          b[9], b[10], b[11], b[12], b[13], b[14], b[15], b[16],
                          b[17], b[18], b[19], b[20], b[21], b[22], b[23], b[24]);
        break;
    case 26:
        ((entry26) c->fn)(b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8],
                          b[9], b[10], b[11], b[12], b[13], b[14], b[15], b[16],
                          b[17], b[18], b[19], b[20], b[21], b[22], b[23], b[24],
                          b[25]);
        break;
    }
    return R_NilValue;
}

/* Keeps the message of the R error; cond is the condition object, a list
   whose first element is the message. */
static SEXP keep_error(SEXP cond, void *data)
{
    struct failure *f = (struct failure *) data;
    f->failed = 1;
    f->message[0] = '\0';
    if (TYPEOF(cond) == VECSXP && XLENGTH(cond) > 0) {
        SEXP msg = VECTOR_ELT(cond, 0);
        if (TYPEOF(msg) == STRSXP && XLENGTH(msg) > 0) {
            strncpy(f->message, CHAR(STRING_ELT(msg, 0)), sizeof f->message - 1);
            f->message[sizeof f->message - 1] = '\0';
        }
    }
    return R_NilValue;
}

static size_t elem_size(SEXP x)
{
    return TYPEOF(x) == REALSXP ? sizeof(double) : sizeof(int);
}

SEXP kestrova_fuzz_call(SEXP name, SEXP args)
{
    if (TYPEOF(name) != STRSXP || XLENGTH(name) != 1)
        error("name must be one string");
    if (TYPEOF(args) != VECSXP) error("args must be a list");
    int n = (int) XLENGTH(args);
    if (n != 14 && n != 25 && n != 26) error("unsupported argument count %d", n);
    DL_FUNC fn = R_FindSymbol(CHAR(STRING_ELT(name, 0)), "kestrova", NULL);
    if (fn == NULL) error("entry point %s is not registered", CHAR(STRING_ELT(name, 0)));
    for (int i = 0; i < n; ++i) {
        SEXP x = VECTOR_ELT(args, i);
        if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP)
            error("argument %d is neither double nor integer", i + 1);
    }

    /* Everything R allocates is allocated before the heap blocks exist, so
       that nothing can jump out of this function while they do. */
    SEXP out = PROTECT(allocVector(VECSXP, n));
    for (int i = 0; i < n; ++i) {
        SEXP x = VECTOR_ELT(args, i);
        SET_VECTOR_ELT(out, i, allocVector(TYPEOF(x), XLENGTH(x)));
    }
    SEXP result = PROTECT(allocVector(VECSXP, 3));
    SEXP names = PROTECT(allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, mkChar("args"));
    SET_STRING_ELT(names, 1, mkChar("error"));
    SET_STRING_ELT(names, 2, mkChar("seconds"));
    SEXP seconds = PROTECT(allocVector(REALSXP, 1));

    struct call c;
    c.fn = fn;
    c.n = n;
    for (int i = 0; i < n; ++i) {
        SEXP x = VECTOR_ELT(args, i);
        size_t bytes = (size_t) XLENGTH(x) * elem_size(x);
        /* malloc(0) gives a block of no usable bytes: any access is caught. */
        c.buf[i] = malloc(bytes);
        if (c.buf[i] == NULL && bytes > 0) {
            for (int j = 0; j < i; ++j) free(c.buf[j]);
            error("out of memory");
        }
        if (bytes > 0) memcpy(c.buf[i], DATAPTR(x), bytes);
    }

    struct failure f;
    f.failed = 0;
    f.message[0] = '\0';
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    R_tryCatchError(run_entry, &c, keep_error, &f);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    REAL(seconds)[0] = (double) (t1.tv_sec - t0.tv_sec) + 1e-9 * (double) (t1.tv_nsec - t0.tv_nsec);

    for (int i = 0; i < n; ++i) {
        SEXP y = VECTOR_ELT(out, i);
        size_t bytes = (size_t) XLENGTH(y) * elem_size(y);
        if (bytes > 0) memcpy(DATAPTR(y), c.buf[i], bytes);
        free(c.buf[i]);
    }
    SET_VECTOR_ELT(result, 0, out);
    SET_VECTOR_ELT(result, 1, f.failed ? mkString(f.message) : R_NilValue);
    SET_VECTOR_ELT(result, 2, seconds);
    setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(4);
    return result;
}
