# Calls an enumerating routine on the argument vectors themselves rather than
# on the copies .C makes, so that a test can see what a call (a failing one
# too) leaves in lik and in the caller's count vectors. The small shared
# object that does the call is built once per session.
in_place_shim <- local({
  dll <- NULL
  function() {
    if (!is.null(dll)) return(dll)
    dir <- tempfile("inplace"); dir.create(dir)
    src <- file.path(dir, "inplace.c")
    writeLines(c(
      "#include <R.h>",
      "#include <Rinternals.h>",
      "typedef void (*fn25)(void*, void*, void*, void*, void*, void*, void*, void*,",
      "  void*, void*, void*, void*, void*, void*, void*, void*, void*, void*,",
      "  void*, void*, void*, void*, void*, void*, void*);",
      "typedef void (*fn26)(void*, void*, void*, void*, void*, void*, void*, void*,",
      "  void*, void*, void*, void*, void*, void*, void*, void*, void*, void*,",
      "  void*, void*, void*, void*, void*, void*, void*, void*);",
      "SEXP call_in_place(SEXP fn, SEXP args) {",
      "  void *p[26];",
      "  int n = LENGTH(args);",
      "  if (n != 25 && n != 26) Rf_error(\"25 or 26 arguments expected\");",
      "  for (int i = 0; i < n; i++) {",
      "    SEXP a = VECTOR_ELT(args, i);",
      "    p[i] = TYPEOF(a) == REALSXP ? (void *) REAL(a) : (void *) INTEGER(a);",
      "  }",
      "  DL_FUNC f = R_ExternalPtrAddrFn(fn);",
      "  if (n == 25)",
      "    ((fn25) f)(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9],",
      "      p[10], p[11], p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19],",
      "      p[20], p[21], p[22], p[23], p[24]);",
      "  else",
      "    ((fn26) f)(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9],",
      "      p[10], p[11], p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19],",
      "      p[20], p[21], p[22], p[23], p[24], p[25]);",
      "  return R_NilValue;",
      "}"), src)
    so <- file.path(dir, paste0("inplace", .Platform$dynlib.ext))
    out <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                    c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                                    stdout = TRUE, stderr = TRUE))
    if (!file.exists(so)) stop("could not build the in-place caller:\n",
                               paste(out, collapse = "\n"))
    dll <<- dyn.load(so)
    dll
  }
})

# A function of a named argument list for `entry` that returns the vectors
# as the call left them (args) and the error message, or NULL (error).
in_place_caller <- function(entry) {
  shim <- getNativeSymbolInfo("call_in_place", PACKAGE = in_place_shim())$address
  fn <- getNativeSymbolInfo(entry, PACKAGE = "kestrova")$address
  function(args) {
    # Fresh vectors that nothing else refers to, written in place.
    own <- lapply(args, function(x) if (is.integer(x)) x + 0L else x * 1)
    err <- tryCatch({ capture.output(.Call(shim, fn, unname(own))); NULL },
                    error = function(e) conditionMessage(e))
    list(args = own, error = err)
  }
}
