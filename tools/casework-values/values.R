# The numbers of the R layer's casework on a table of cases, written to an
# RDS file so that two builds can be compared (compare.R):
#   R_LIBS=<library> Rscript tools/casework-values/values.R <out.rds> [<helpers dir>]
# Per-marker log-likelihoods of both engines over models, coancestry,
# contributors, pooling, height factors, forward stutter and replicates at
# drawn parameters; deconvolution posteriors, expected heights, PITs,
# database-search and non-contributor LRs, simulated profiles and a few
# fitted maxima. The fixtures come from the test helpers (the second
# argument, by default tests/testthat), so both builds see the same cases.
# Only functions both sides have are called.
suppressPackageStartupMessages(library(kestrova))
argv <- commandArgs(trailingOnly = TRUE)
out_file <- argv[1]
helpers <- if (length(argv) > 1) argv[2] else file.path("tests", "testthat")
for (f in c("helper-casework.R", "helper-forward.R", "helper-replicates.R",
            "helper-allelewise.R", "helper-heights.R", "helper-rlayer.R"))
  sys.source(file.path(helpers, f), envir = globalenv())
options(kestrova.threads = 1L)
k <- asNamespace("kestrova")
values <- list()
put <- function(key, v) values[[key]] <<- v

draw_par <- function(h, seed) {
  set.seed(seed)
  k$theta_to_par(h, k$random_theta(h))
}
as_fit <- function(h, par) structure(list(hypothesis = h, par = par), class = "kestrova_fit")

# Per-marker log-likelihoods.
mc <- mc15_evidence()
mc_small <- mc15_evidence(markers = c("D3S1358", "TH01", "FGA", "D8S1179"))
thresholds <- c(D3S1358 = 60, TH01 = 150, FGA = 80, D8S1179 = 50)
mc_th <- mc15_evidence(threshold = thresholds, markers = names(thresholds))
kit_ev <- kit_evidence()
grid <- expand.grid(model = c("stutter-gamma", "stutter-normal", "drop-normal", "drop-none"),
                    fst = c(0, 0.02), known = 0:2, engine = c("allelewise", "enumerate"),
                    pool = c(TRUE, FALSE), ev = c("mc", "mc_th"), stringsAsFactors = FALSE)
for (r in seq_len(nrow(grid))) {
  g <- grid[r, ]
  mp <- strsplit(g$model, "-")[[1]]
  if (mp[1] == "drop" && mp[2] == "normal" && g$engine == "allelewise") next
  known <- c("K1", "K3")[seq_len(g$known)]
  ev <- if (g$ev == "mc") mc_small else mc_th
  C <- g$known + 2
  h <- tryCatch(hypothesis(ev, C, known = known, model = mp[1], peak = mp[2], fst = g$fst,
                           engine = g$engine, pool = g$pool), error = function(e) NULL)
  if (is.null(h)) next
  for (s in 1:2) {
    par <- draw_par(h, 100 * r + s)
    key <- sprintf("loglik/%s/%s/fst%g/known%d/%s/pool%d/%d", g$ev, g$model, g$fst, g$known,
                   g$engine, g$pool, s)
    put(key, attr(loglik_hypothesis(h, par), "per_marker"))
  }
}
for (f in c("degradation", "efficiency", "marker", "allele")) for (fst in c(0, 0.02)) {
  h <- hypothesis(kit_ev, 3, known = "K1", fst = fst, degradation = f == "degradation",
                  efficiency = f == "efficiency",
                  stutter = if (f %in% c("marker", "allele")) f else "one")
  for (s in 1:2) put(sprintf("loglik/kit/%s/fst%g/%d", f, fst, s),
                     attr(loglik_hypothesis(h, draw_par(h, s)), "per_marker"))
}
for (seed in 1:3) {
  ev <- forward_evidence(600 + seed, n_known = 1)
  h <- hypothesis(ev, 3, known = "K1", forward_stutter = TRUE, fst = 0.01 * seed)
  put(sprintf("loglik/forward/%d", seed), attr(loglik_hypothesis(h, draw_par(h, seed)), "per_marker"))
  ev <- replicate_evidence(700 + seed, R = 2, n_known = 1)
  for (lv in c(FALSE, TRUE)) {
    h <- hypothesis(ev, 2, known = "K1", replicate_level = lv)
    put(sprintf("loglik/replicates/%d/level%d", seed, lv),
        attr(loglik_hypothesis(h, draw_par(h, seed)), "per_marker"))
  }
}

# Casework at fixed parameters.
par3 <- list(mx = c(0.6, 0.3, 0.1), mu = 1800, scale = 40, stutter = 0.08)
cases <- list(
  aw = list(ev = mc_small, C = 3, known = "K1", engine = "allelewise", pool = FALSE, par = par3),
  en = list(ev = mc_small, C = 3, known = "K1", engine = "enumerate", pool = TRUE, par = par3),
  aw_th = list(ev = mc_th, C = 3, known = "K1", engine = "allelewise", pool = FALSE, par = par3),
  drop = list(ev = mc_small, C = 3, known = "K1", engine = "enumerate", pool = TRUE, model = "drop",
              par = list(mx = c(0.6, 0.3, 0.1), scale = 0.02, dropout = c(0.05, 0.1, 0.3))),
  none = list(ev = mc_small, C = 3, known = "K1", model = "drop", peak = "none",
              par = list(mx = c(1, 1, 1) / 3, dropout = c(0.05, 0.1, 0.3))))
for (nm in names(cases)) for (fst in c(0, 0.03)) {
  cs <- cases[[nm]]
  h <- hypothesis(cs$ev, cs$C, known = cs$known, fst = fst, engine = if (is.null(cs$engine)) "auto" else cs$engine,
                  pool = cs$pool, model = if (is.null(cs$model)) "stutter" else cs$model,
                  peak = if (is.null(cs$peak)) c("gamma", "normal", "none") else cs$peak)
  fit <- as_fit(h, cs$par)
  key <- sprintf("%s/fst%g", nm, fst)
  d <- deconvolve(fit, top = 3)
  put(paste0("deconvolve/", key), unlist(d$posteriors))
  if (!identical(h$spec$peak, "none")) {
    for (lim in c(1e5, 1)) {
      e <- expected_heights(fit, max_combinations = lim)
      put(sprintf("expected/%s/%g", key, lim), c(e$expected, e$carried))
    }
    v <- validate_fit(fit, n_boot = 0, seed = 1)
    put(paste0("pits/", key), unlist(as.data.frame(v)[c("pit", "upper", "below", "expected")]))
  }
  nist <- nist_refs()
  nist <- nist[nist$person %in% unique(nist$person)[1:40], ]
  fit$loglik <- loglik_hypothesis(h, cs$par)
  fit$start_logliks <- c(0, 0)
  s <- database_search(fit, nist, refit = 0)
  put(paste0("search/", key), setNames(s$log10_lr, s$person))
  put(paste0("search_max/", key), setNames(s$log10_lr_max, s$person))
  hp <- update(h, known = c("K1", "K3"))
  fit_hp <- as_fit(hp, cs$par)
  fit_hp$loglik <- loglik_hypothesis(hp, cs$par)
  fit_hp$start_logliks <- c(0, 0)
  nc <- noncontributor_test(fit_hp, fit, n = 30, fast = TRUE, seed = 2)
  put(paste0("noncontributor_fast/", key), c(nc$log10_lr, nc$observed_at_hd))
}

# Simulated profiles (one threshold).
h <- hypothesis(mc_small, 3, known = "K1", fst = 0.02)
for (s in 1:3) {
  p <- k$simulate_profile(h, par3, seed = s)
  put(sprintf("simulate/%d", s), p$height)
}

# Fitted maxima and the refitting casework.
hd <- hypothesis(mc_small, 2, known = "K1")
hp <- hypothesis(mc_small, 2, known = c("K1", "K3"))
fit_hd <- fit_hypothesis(hd, n_starts = 2, seed = 1)
fit_hp <- fit_hypothesis(hp, n_starts = 2, seed = 1)
put("fit/hd", c(as.numeric(fit_hd$loglik), unlist(fit_hd$par)))
put("fit/hp", c(as.numeric(fit_hp$loglik), unlist(fit_hp$par)))
nc <- noncontributor_test(fit_hp, fit_hd, n = 2, seed = 4)
put("noncontributor_refit", nc$log10_lr)
nist <- nist_refs()
s <- database_search(fit_hd, nist[nist$person %in% unique(nist$person)[1:20], ], refit = 2)
put("search_refit", s$log10_lr_refit[1:2])
v <- validate_fit(fit_hd, n_boot = 3, refit = FALSE, seed = 5)
put("validate_boot", c(v$statistic, v$boot_statistic))

saveRDS(values, out_file)
message(sprintf("%d values written to %s", length(values), out_file))
