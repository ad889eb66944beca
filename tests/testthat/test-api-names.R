# The former argument names of the casework functions: the same result as
# the new names, one deprecation warning (class kestrova_deprecated) per
# former name used, and an error when a name and its former name are both
# given.

# The value of `expr` and the messages of the deprecation warnings it gave;
# any other warning passes on.
with_deprecations <- function(expr) {
  seen <- character()
  value <- withCallingHandlers(expr, kestrova_deprecated = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = seen)
}

names_fixture <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      ev <- mc15_evidence(markers = c("D3S1358", "TH01", "VWA"))
      cache <<- list(
        ev = ev,
        hp = fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3")), n_starts = 1, seed = 1),
        hd = fit_hypothesis(hypothesis(ev, 2, known = "K1"), n_starts = 1, seed = 1),
        refs = subset(nist_refs(), person %in% c("BC11352", "GC03394")))
    }
    cache
  }
})

test_that("former argument names give the same result with one warning each", {
  fx <- names_fixture()
  hp <- fx$hp
  hd <- fx$hd
  refs <- fx$refs
  sides <- function(name) list(setNames(list(2, c("K1", "K3")), c(name, "known")),
                               setNames(list(2, "K1"), c(name, "known")))
  cases <- list(
    list(fun = "noncontributor_test", old = c("fit_hp", "fit_hd"),
         new = function() noncontributor_test(hp, hd, n = 20, fast = TRUE, seed = 1)$log10_lr,
         former = function() noncontributor_test(fit_hp = hp, fit_hd = hd, n = 20, fast = TRUE,
                                                 seed = 1)$log10_lr),
    list(fun = "lr_sensitivity", old = c("fit_hp", "fit_hd", "dropinProb"),
         new = function() lr_sensitivity(hp, hd, dropin_prob = 0.01)$table,
         former = function() lr_sensitivity(fit_hp = hp, fit_hd = hd, dropinProb = 0.01)$table),
    list(fun = "lr_sensitivity", old = "dropinRate",
         new = function() lr_sensitivity(hp, hd, dropin_rate = 0.02)$table,
         former = function() lr_sensitivity(hp, hd, dropinRate = 0.02)$table),
    list(fun = "database_search", old = "fit_hd",
         new = function() as.data.frame(database_search(hd, refs, refit = 0)),
         former = function() as.data.frame(database_search(fit_hd = hd, refs = refs, refit = 0))),
    # The database given by position after the former name: it is the
    # references, not a second Hd.
    list(fun = "database_search", old = "fit_hd",
         new = function() as.data.frame(database_search(hd, refs, refit = 0)),
         former = function() as.data.frame(database_search(fit_hd = hd, refs, refit = 0))),
    list(fun = "log10_lr", old = c("fit_hp", "fit_hd"),
         new = function() log10_lr(hp, hd),
         former = function() log10_lr(fit_hp = hp, fit_hd = hd)),
    # Each side of the case names its number of contributors the old way.
    list(fun = "fit_case", old = c("nContr", "nContr"),
         new = function() {
           s <- sides("n_contributors")
           lapply(fit_case(fx$ev, s[[1]], s[[2]], n_starts = 1), function(f) as.numeric(f$loglik))
         },
         former = function() {
           s <- sides("nContr")
           lapply(fit_case(fx$ev, s[[1]], s[[2]], n_starts = 1), function(f) as.numeric(f$loglik))
         }),
    list(fun = "hypothesis", old = "nContr",
         new = function() update(hd$hypothesis, n_contributors = 3)$args,
         former = function() update(hd$hypothesis, nContr = 3)$args))
  for (cs in cases) {
    label <- paste(cs$fun, paste(cs$old, collapse = ", "))
    # The same random starts for the refits of both calls.
    now <- withr_seed(1, with_deprecations(cs$new()))
    expect_identical(now$warnings, character(), label = label)
    then <- withr_seed(1, with_deprecations(cs$former()))
    expect_identical(then$value, now$value, label = label)
    expect_identical(then$warnings,
                     sprintf("%s(): `%s` is deprecated; use `%s`", cs$fun, cs$old,
                             c(fit_hp = "hp", fit_hd = "hd", dropinProb = "dropin_prob",
                               dropinRate = "dropin_rate", nContr = "n_contributors")[cs$old]),
                     label = label)
  }
})

test_that("a name and its former name together are an error", {
  fx <- names_fixture()
  cases <- list(
    list(call = quote(database_search(fx$hd, fx$refs, fit_hd = fx$hd)), new = "hd", old = "fit_hd"),
    list(call = quote(noncontributor_test(fx$hp, fx$hd, fit_hp = fx$hp)), new = "hp", old = "fit_hp"),
    list(call = quote(lr_sensitivity(fx$hp, fx$hd, dropin_prob = 0.1, dropinProb = 0.1)),
         new = "dropin_prob", old = "dropinProb"),
    list(call = quote(log10_lr(fx$hp, fx$hd, fit_hd = fx$hd)), new = "hd", old = "fit_hd"),
    list(call = quote(fit_case(fx$ev, list(n_contributors = 2, nContr = 2, known = "K1"),
                               list(n_contributors = 2, known = "K1"))),
         new = "n_contributors", old = "nContr"))
  for (cs in cases)
    expect_error(eval(cs$call), sprintf("`%s` and its former name `%s` are both given", cs$new, cs$old),
                 fixed = TRUE, label = deparse1(cs$call))
})
