# Validation study of integrated against maximised likelihood ratios on
# simulated mixtures.
#
# Cases: SGM Plus mixtures (10 markers) of 2, 3 and 4 persons, simulated
# from the stutter model with gamma heights, back stutter, drop-in, a
# detection threshold of 50 RFU and degradation (one slope per contributor,
# uniform on 0.6 to 0.95), level uniform on 800 to 2500 RFU, scale on 15 to
# 40, stutter proportion on 0.05 to 0.1; and fitted with the same model
# (degradation included). Contributors and non-contributors are drawn
# without replacement from the NIST 1036 Caucasian genotypes shipped with
# the package, the frequencies are the UK Caucasian ones; the proportions
# are Dirichlet(1, ..., 1) draws kept where every share is at least 0.1.
#
# Per mixture: Hd = n unknowns, fitted once and shared by every person
# tested; Hp = the person typed + n - 1 unknowns, refitted for each person:
# every true contributor in turn, and K non-contributors (NIST persons not
# in the mixture; K by number of persons). Every fit is
# fit_hypothesis(method = "integrate", n_starts = 3) with the default
# priors; that fit first finds the maximum, so the maximised LR (Hp
# refitted) is log10_lr()'s attribute "ml" of the same two fits and the
# integrated LR its value. Deconvolution under Hd, on the ML parameters and
# averaged over the posterior draws, gives the genotype calibration: per
# unknown (kept in decreasing proportion) and marker, the top genotype and
# its posterior, right when it is the genotype of the true contributor
# matched to that unknown, either by the best match (the assignment of
# unknowns to true contributors with the largest product of the true
# genotypes' posteriors) or by the order of the proportions.
#
# Each mixture is one future (future.apply with chunks of one mixture:
# parallel_map() makes one contiguous chunk per worker, and the 4-person
# mixtures cost ten times the 2-person ones), started most expensive first,
# and is checkpointed to OUT/mixtures/mix-NNN.rds when done; a rerun with
# the same OUT and design skips the mixtures already there, and `summary`
# turns whatever checkpoints exist into the tables (markdown on stdout, CSV
# in OUT) and the plots (PNG in OUT).
#
# Usage:
#   Rscript validation-study.R run OUT [n2,n3,n4] [K2,K3,K4] [workers] [seed]
#     (defaults: 20,20,10 mixtures; 20,10,6 non-contributors; 6 workers; seed 1)
#   Rscript validation-study.R summary OUT
#   Rscript validation-study.R load (defines the functions, for a session)
#
# Cost of the default run (20, 20 and 10 mixtures of 2, 3 and 4 persons; 20,
# 10 and 2 non-contributors each, 619 of the 620 comparisons pooled, the
# other fit failed; 6 workers on a shared machine): 21,372 s CPU (5.9 h),
# 3,606 s wall. Per mixture: 2 persons 68 s CPU (median), 3 persons 254 s,
# 4 persons 1,550 s (at most 2,043 s). GlobalFiler (21 markers) was not run:
# at about twice the markers it did not fit in that time.

suppressPackageStartupMessages(library(kestrova))
args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args) >= 1) args[1] else "summary"
out <- if (length(args) >= 2) args[2] else "."
counts <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else c(20L, 20L, 10L)
n_non <- if (length(args) >= 4) as.integer(strsplit(args[4], ",")[[1]]) else c(20L, 10L, 6L)
n_non <- rep_len(n_non, 3)
workers <- if (length(args) >= 5) as.integer(args[5]) else 6L
seed <- if (length(args) >= 6) as.integer(args[6]) else 1L
stopifnot(mode %in% c("run", "summary", "load"), length(counts) == 3)
kit <- "SGM_Plus_v2"
threshold <- 50

x <- function(f) system.file("extdata", f, package = "kestrova")
wide <- read.csv(x("NIST1036_Caucasian_SGMPlus.csv"), colClasses = "character", check.names = FALSE)
markers <- unique(sub("\\.[12]$", "", names(wide)[-1]))
# The frequency table on the genotypes' markers (the kit's SGM Plus ones).
freqs <- read.csv(x("UKCaucasian_freqs.csv"))
freqs <- freqs[toupper(freqs$marker) %in% toupper(markers), ]
genotypes_of <- function(persons, labels = persons) {
  do.call(rbind, lapply(markers, function(m) {
    rows <- match(persons, wide$Sample)
    data.frame(contributor = labels, marker = if (m == "vWA") "VWA" else m,
               allele1 = wide[[paste0(m, ".1")]][rows], allele2 = wide[[paste0(m, ".2")]][rows])
  }))
}
as_refs <- function(g) setNames(g, c("person", "marker", "allele1", "allele2"))

# ---- design: one row per mixture, drawn in this session from `seed` ----

design_of <- function(counts, n_non, seed) {
  set.seed(seed)
  n_persons <- rep(2:4, counts)
  lapply(seq_along(n_persons), function(i) {
    n <- n_persons[i]
    people <- sample(wide$Sample, n + n_non[n - 1])
    repeat {
      mx <- stats::rgamma(n, 1)
      mx <- sort(mx / sum(mx), decreasing = TRUE)
      if (min(mx) >= 0.1) break
    }
    list(id = i, n = n, contributors = people[seq_len(n)],
         noncontributors = people[-seq_len(n)], mx = mx,
         mu = stats::runif(1, 800, 2500), scale = stats::runif(1, 15, 40),
         stutter = stats::runif(1, 0.05, 0.1), beta = stats::runif(n, 0.6, 0.95),
         seed = sample.int(.Machine$integer.max, 1))
  })
}

# ---- one mixture ----

# A fit, its warnings kept (not silenced: the integration's convergence
# warning belongs in the results) and its error returned as a value.
careful_fit <- function(hyp, seed) {
  warnings <- character()
  t0 <- proc.time()
  fit <- withCallingHandlers(
    tryCatch(fit_hypothesis(hyp, n_starts = 3, seed = seed, method = "integrate"),
             error = function(e) e),
    warning = function(w) { warnings <<- c(warnings, conditionMessage(w)); invokeRestart("muffleWarning") })
  t1 <- proc.time() - t0
  list(fit = fit, warnings = warnings, cpu = t1[["user.self"]] + t1[["sys.self"]],
       wall = t1[["elapsed"]])
}

# The genotype posteriors of every unknown of `fit` (a list by unknown of
# lists by marker), on the ML parameters or averaged over the draws.
posteriors_of <- function(fit, integrated) {
  if (!integrated) fit$integrated <- NULL
  deconvolve(fit, top = 1)$posteriors
}

# Whether genotype label "a/b" is the unordered pair (g1, g2).
same_genotype <- function(labels, g1, g2) {
  ab <- strsplit(labels, "/", fixed = TRUE)
  vapply(ab, function(p) setequal(p, c(g1, g2)) && (g1 == g2) == (p[1] == p[2]), TRUE)
}

# Log posterior of each true contributor's genotype (columns, in decreasing
# true proportion) under each unknown (rows, in the fit's order: decreasing
# proportion), summed over the markers.
match_scores <- function(post, truth) {
  true_ids <- unique(truth$contributor)
  n <- length(true_ids)
  score <- matrix(0, n, n)
  for (k in seq_len(n)) for (j in seq_len(n)) for (m in names(post[[k]])) {
    p <- post[[k]][[m]]
    tr <- truth[truth$contributor == true_ids[j] & toupper(truth$marker) == toupper(m), ]
    score[k, j] <- score[k, j] + log(max(sum(p[same_genotype(names(p), tr$allele1, tr$allele2)]), 1e-300))
  }
  score
}

all_perms <- function(v) if (length(v) <= 1) list(v) else
  do.call(c, lapply(seq_along(v), function(i) lapply(all_perms(v[-i]), function(p) c(v[i], p))))

# The two matchings of unknowns to true contributors: by the order of the
# proportions (unknown k to the k-th largest true share), and the best
# match (the assignment with the largest product over markers of the true
# genotypes' posteriors).
matchings <- function(post, truth) {
  score <- match_scores(post, truth)
  n <- nrow(score)
  perms <- all_perms(seq_len(n))
  best <- perms[[which.max(vapply(perms, function(p) sum(score[cbind(seq_len(n), p)]), 1))]]
  list(order = seq_len(n), best = best)
}

# Calibration rows of one posterior set: per unknown (in the fit's order,
# decreasing proportion) and marker, the top genotype's posterior, whether
# it is the genotype of the true contributor matched to the unknown
# (`match[k]`, an index into the true contributors in decreasing true
# proportion), and the posterior of that true genotype.
calibration_rows <- function(post, truth, match, kind, matching) {
  true_ids <- unique(truth$contributor)
  rows <- list()
  for (k in seq_along(post)) for (m in names(post[[k]])) {
    p <- post[[k]][[m]]
    if (is.null(p)) next
    tr <- truth[truth$contributor == true_ids[match[k]] & toupper(truth$marker) == toupper(m), ]
    hit <- same_genotype(names(p), tr$allele1, tr$allele2)
    top <- which.max(p)
    rows[[length(rows) + 1]] <- data.frame(
      kind = kind, matching = matching, unknown = k, matched = match[k], marker = m,
      stated = unname(p[top]), right = hit[top], p_true = if (any(hit)) sum(p[hit]) else 0,
      true_listed = any(hit))
  }
  do.call(rbind, rows)
}

run_mixture <- function(d, out_dir) {
  # The same random numbers in a worker and in a session.
  RNGkind("L'Ecuyer-CMRG")
  t0 <- proc.time()
  n <- d$n
  labels <- sprintf("c%d", seq_len(n))
  truth <- genotypes_of(d$contributors, labels)
  par <- list(mx = d$mx, mu = d$mu, scale = d$scale, stutter = d$stutter, beta = d$beta)
  peaks <- simulate_profile(freqs, par, genotypes = truth, threshold = threshold, kit = kit,
                            degradation = TRUE, seed = d$seed)
  people <- c(d$contributors, d$noncontributors)
  refs <- as_refs(genotypes_of(people))
  ev <- suppressMessages(prepare_evidence(peaks[, c("marker", "allele", "height")], freqs, refs,
                                          threshold = threshold, kit = kit))
  hd <- careful_fit(hypothesis(ev, n, degradation = TRUE), d$seed)
  lr_rows <- list()
  cal <- NULL
  best_order <- c(ML = NA, integrated = NA)
  if (!inherits(hd$fit, "error")) {
    for (j in seq_along(people)) {
      who <- people[j]
      hp <- careful_fit(hypothesis(ev, n, known = who, degradation = TRUE), d$seed + j)
      ok <- !inherits(hp$fit, "error")
      lr <- if (ok) log10_lr(hp$fit, hd$fit)
      lr_rows[[j]] <- data.frame(
        mixture = d$id, n = n, person = who, contributor = j <= n,
        proportion = if (j <= n) d$mx[j] else NA_real_, min_proportion = min(d$mx),
        ml_log10_lr = if (ok) attr(lr, "ml") else NA_real_,
        integrated_log10_lr = if (ok) as.numeric(lr) else NA_real_,
        mc_se = if (ok) attr(lr, "se") else NA_real_,
        laplace_log10_lr = if (ok) attr(lr, "laplace") else NA_real_,
        hp_converged = ok && isTRUE(hp$fit$integrated$converged),
        hp_draws = if (ok) hp$fit$integrated$n_draws else NA_real_,
        hp_cpu = hp$cpu, hp_warnings = paste(hp$warnings, collapse = " | "),
        error = if (ok) "" else conditionMessage(hp$fit), stringsAsFactors = FALSE)
    }
    # The true contributors are c1, c2, ... in decreasing true proportion.
    post <- list(ML = posteriors_of(hd$fit, FALSE), integrated = posteriors_of(hd$fit, TRUE))
    for (kind in names(post)) {
      mt <- matchings(post[[kind]], truth)
      best_order[kind] <- identical(mt$best, mt$order)
      for (how in names(mt))
        cal <- rbind(cal, calibration_rows(post[[kind]], truth, mt[[how]], kind, how))
    }
    cal$mixture <- d$id
    cal$n <- n
    cal$true_proportion <- d$mx[cal$matched]
  }
  t1 <- proc.time() - t0
  res <- list(design = d, lr = do.call(rbind, lr_rows), calibration = cal,
              best_match_is_order = best_order,
              hd = list(error = if (inherits(hd$fit, "error")) conditionMessage(hd$fit) else "",
                        warnings = hd$warnings, cpu = hd$cpu,
                        converged = !inherits(hd$fit, "error") && isTRUE(hd$fit$integrated$converged),
                        draws = if (!inherits(hd$fit, "error")) hd$fit$integrated$n_draws,
                        mx = if (!inherits(hd$fit, "error")) hd$fit$par$mx,
                        loglik = if (!inherits(hd$fit, "error")) as.numeric(hd$fit$loglik),
                        log10_marginal = if (!inherits(hd$fit, "error")) hd$fit$integrated$log10_marginal,
                        se = if (!inherits(hd$fit, "error")) hd$fit$integrated$se),
              cpu = t1[["user.self"]] + t1[["sys.self"]], wall = t1[["elapsed"]],
              finished = format(Sys.time()))
  f <- file.path(out_dir, sprintf("mix-%03d.rds", d$id))
  saveRDS(res, paste0(f, ".part"))
  file.rename(paste0(f, ".part"), f)
  sprintf("mixture %d (%d persons) done: %.0f s CPU", d$id, n, res$cpu)
}

if (mode == "run") {
  mix_dir <- file.path(out, "mixtures")
  dir.create(mix_dir, showWarnings = FALSE, recursive = TRUE)
  design <- design_of(counts, n_non, seed)
  dfile <- file.path(out, "design.rds")
  if (file.exists(dfile) && !identical(readRDS(dfile), design))
    stop("OUT holds checkpoints of another design (counts, K or seed differ)")
  saveRDS(design, dfile)
  done <- file.exists(file.path(mix_dir, sprintf("mix-%03d.rds", seq_along(design))))
  todo <- design[!done]
  # The expensive mixtures first, so that the last futures are short ones.
  todo <- todo[order(-vapply(todo, `[[`, 1, "n"))]
  cat(sprintf("%d mixtures, %d done, %d to run on %d workers\n", length(design), sum(done),
              length(todo), workers))
  wall <- system.time({
    future::plan(future::multisession, workers = workers)
    msgs <- future.apply::future_lapply(todo, run_mixture, out_dir = mix_dir,
                                        future.chunk.size = 1, future.seed = TRUE)
  })[["elapsed"]]
  cat(unlist(msgs), sep = "\n")
  cat(sprintf("run: %.0f s wall\n", wall))
  mode <- "summary"
}

# ---- summary: tables and plots from whatever checkpoints exist ----

md_table <- function(df, digits = 3) {
  f <- function(v) {
    if (!is.numeric(v)) return(as.character(v))
    if (all(is.na(v) | v == round(v))) return(ifelse(is.na(v), "", format(v, scientific = FALSE)))
    ifelse(is.na(v), "", formatC(v, digits = digits, format = "fg", flag = "#"))
  }
  cells <- vapply(df, f, character(nrow(df)))
  if (!is.matrix(cells)) cells <- matrix(cells, nrow = nrow(df))
  lines <- c(paste("|", paste(names(df), collapse = " | "), "|"),
             paste("|", paste(rep("---", ncol(df)), collapse = " | "), "|"),
             apply(cells, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
  paste(lines, collapse = "\n")
}

show <- function(title, df, file, digits = 3) {
  utils::write.csv(df, file.path(out, file), row.names = FALSE)
  cat(sprintf("\n### %s\n\n%s\n", title, md_table(df, digits)))
}

summarise_study <- function(out) {
  files <- sort(list.files(file.path(out, "mixtures"), pattern = "^mix-[0-9]+\\.rds$", full.names = TRUE))
  if (!length(files)) stop("no checkpoints in ", file.path(out, "mixtures"))
  res <- lapply(files, readRDS)
  design <- if (file.exists(file.path(out, "design.rds"))) readRDS(file.path(out, "design.rds"))
  lr <- do.call(rbind, lapply(res, `[[`, "lr"))
  cal <- do.call(rbind, lapply(res, `[[`, "calibration"))
  n_by <- table(factor(vapply(res, function(r) r$design$n, 1), levels = 2:4))
  cpu <- vapply(res, `[[`, 1, "cpu")
  cat(sprintf("## Validation study: %d of %d mixtures done (%s of 2, 3, 4 persons)\n",
              length(res), if (is.null(design)) NA else length(design), paste(n_by, collapse = ", ")))
  np <- vapply(res, function(r) r$design$n, 1)
  wall <- vapply(res, `[[`, 1, "wall")
  per <- vapply(sort(unique(np)), function(k)
    sprintf("%d persons: median %.0f s, max %.0f s", k, stats::median(cpu[np == k]), max(cpu[np == k])), "")
  cat(sprintf("CPU: %.0f s in all (%.1f h); per mixture by persons: %s\n", sum(cpu), sum(cpu) / 3600,
              paste(per, collapse = "; ")))
  times <- as.POSIXct(vapply(res, `[[`, "", "finished"))
  cat(sprintf("checkpoints written %s to %s\n", format(min(times - wall), "%H:%M"), format(max(times), "%H:%M")))
  # Failures and warnings, said.
  hd_err <- vapply(res, function(r) r$hd$error, "")
  for (i in which(hd_err != "")) cat(sprintf("Hd fit of mixture %d failed: %s\n", res[[i]]$design$id, hd_err[i]))
  hd_unconv <- sum(!vapply(res, function(r) isTRUE(r$hd$converged), TRUE))
  bad <- lr[lr$error != "", ]
  for (i in seq_len(nrow(bad))) cat(sprintf("Hp fit of mixture %d, person %s failed: %s\n",
                                            bad$mixture[i], bad$person[i], bad$error[i]))
  cat(sprintf("integrations short of their target se: Hd %d of %d, Hp %d of %d\n", hd_unconv, length(res),
              sum(!lr$hp_converged), nrow(lr)))
  starts_hd <- sum(vapply(res, function(r) any(grepl("starts of the fit", r$hd$warnings)), TRUE))
  cat(sprintf("ML fits whose starts disagreed (\"the maximum may not have been found\"): Hd %d of %d, Hp %d of %d\n",
              starts_hd, length(res), sum(grepl("starts of the fit", lr$hp_warnings)), nrow(lr)))
  lr <- lr[lr$error == "", ]
  se_by <- vapply(sort(unique(lr$n)), function(k) {
    v <- lr$mc_se[lr$n == k]
    sprintf("%d persons: median %.3f, 90%% %.3f, max %.3f", k, stats::median(v),
            stats::quantile(v, 0.9, names = FALSE), max(v))
  }, "")
  cat(sprintf("Monte Carlo se of the integrated log10 LRs: %s\n", paste(se_by, collapse = "; ")))
  tc <- lr[lr$contributor, ]
  nc <- lr[!lr$contributor, ]

  # True contributors: quantiles by proportion.
  bins <- c(0.1, 0.2, 0.3, 0.45, 1)
  tc$bin <- cut(tc$proportion, bins, right = FALSE, include.lowest = TRUE)
  q <- function(v) stats::quantile(v, c(0.05, 0.25, 0.5, 0.75, 0.95), names = FALSE)
  qt <- do.call(rbind, lapply(c(levels(tc$bin), "all"), function(b) {
    s <- if (b == "all") tc else tc[tc$bin == b, ]
    if (!nrow(s)) return(NULL)
    rbind(data.frame(proportion = b, n = nrow(s), LR = "ML", t(q(s$ml_log10_lr))),
          data.frame(proportion = b, n = nrow(s), LR = "integrated", t(q(s$integrated_log10_lr))),
          data.frame(proportion = b, n = nrow(s), LR = "ML - integrated",
                     t(q(s$ml_log10_lr - s$integrated_log10_lr))))
  }))
  names(qt)[4:8] <- c("q05", "q25", "median", "q75", "q95")
  show("True contributors: log10 LR quantiles by mixture proportion", qt, "true-contributor-quantiles.csv")

  groups <- c(list(`true contributors` = tc),
              setNames(lapply(2:4, function(k) tc[tc$n == k, ]),
                       sprintf("true contributors, %d persons", 2:4)),
              list(`non-contributors` = nc),
              setNames(lapply(2:4, function(k) nc[nc$n == k, ]),
                       sprintf("non-contributors, %d persons", 2:4)))
  groups <- groups[vapply(groups, nrow, 1) > 0]
  dq <- do.call(rbind, lapply(names(groups), function(g) {
    s <- groups[[g]]
    d <- s$ml_log10_lr - s$integrated_log10_lr
    data.frame(persons = g, n = length(d), q25 = q(d)[2], median = q(d)[3], q75 = q(d)[4],
               min = min(d), max = max(d), integrated_lower = mean(d > 0))
  }))
  show("ML minus integrated log10 LR (bans)", dq, "ml-minus-integrated.csv")

  # Non-contributors: exceedance against 1/x.
  n_nc <- nrow(nc)
  grid <- c(1, 2, 5) * rep(10^(0:8), each = 3)
  grid <- grid[grid <= max(1, n_nc / 10)]
  ex <- data.frame(x = grid, bound = 1 / grid,
                   ml_count = vapply(grid, function(v) sum(nc$ml_log10_lr >= log10(v)), 1),
                   integrated_count = vapply(grid, function(v) sum(nc$integrated_log10_lr >= log10(v)), 1))
  ex$ml_fraction <- ex$ml_count / n_nc
  ex$integrated_fraction <- ex$integrated_count / n_nc
  ex$ml_within <- ex$ml_fraction <= ex$bound
  ex$integrated_within <- ex$integrated_fraction <= ex$bound
  show(sprintf("Non-contributors: P(LR >= x) against 1/x (n = %d pooled, x up to n/10 = %.0f)",
               n_nc, n_nc / 10), ex, "noncontributor-exceedance.csv")
  cat(sprintf("\nintegrated non-contributor LRs within 1/x at every x up to %.0f: %s; ML: %s\n",
              n_nc / 10, all(ex$integrated_within), all(ex$ml_within)))
  cat(sprintf("largest non-contributor log10 LR: ML %.2f, integrated %.2f; mean LR: ML %.3g, integrated %.3g\n",
              max(nc$ml_log10_lr), max(nc$integrated_log10_lr), mean(10^nc$ml_log10_lr),
              mean(10^nc$integrated_log10_lr)))

  # Cllr.
  perf <- list(ML = lr_performance(tc$ml_log10_lr, nc$ml_log10_lr),
               integrated = lr_performance(tc$integrated_log10_lr, nc$integrated_log10_lr))
  by_n <- function(k, kind) {
    s <- lr[lr$n == k, ]
    v <- s[[if (kind == "ML") "ml_log10_lr" else "integrated_log10_lr"]]
    if (!any(s$contributor) || all(s$contributor)) return(NULL)
    p <- lr_performance(v[s$contributor], v[!s$contributor])
    data.frame(persons = k, LR = kind, cllr = p$cllr, cllr_min = p$cllr_min,
               misleading_tc = p$misleading[["contributors"]],
               misleading_nc = p$misleading[["noncontributors"]],
               n_tc = p$n[["contributors"]], n_nc = p$n[["noncontributors"]])
  }
  ct <- do.call(rbind, c(lapply(names(perf), function(kind) {
    p <- perf[[kind]]
    data.frame(persons = "all", LR = kind, cllr = p$cllr, cllr_min = p$cllr_min,
               misleading_tc = p$misleading[["contributors"]],
               misleading_nc = p$misleading[["noncontributors"]],
               n_tc = p$n[["contributors"]], n_nc = p$n[["noncontributors"]])
  }), unlist(lapply(2:4, function(k) lapply(names(perf), function(kind) by_n(k, kind))),
             recursive = FALSE)))
  show("Cllr and Cllr_min (lr_performance())", ct, "cllr.csv")
  for (kind in names(perf)) {
    plot(perf[[kind]], "tippett", file = file.path(out, sprintf("tippett-%s.png", kind)))
    plot(perf[[kind]], "ece", file = file.path(out, sprintf("ece-%s.png", kind)))
  }

  # Deconvolution calibration.
  cbins <- c(0.5, 0.6, 0.7, 0.8, 0.9, 0.95, 0.99, 1)
  cal$bin <- cut(cal$stated, cbins, right = FALSE, include.lowest = TRUE)
  calibration_table <- function(how) do.call(rbind, lapply(c("ML", "integrated"), function(kind) {
    do.call(rbind, lapply(levels(cal$bin), function(b) {
      s <- cal[cal$kind == kind & cal$matching == how & cal$bin %in% b, ]
      if (!nrow(s)) return(NULL)
      f <- mean(s$right)
      st <- mean(s$stated)
      se <- sqrt(f * (1 - f) / nrow(s))
      se0 <- sqrt(st * (1 - st) / nrow(s))
      data.frame(kind = kind, bin = b, n = nrow(s), mean_stated = st, fraction_right = f,
                 se = se, z = (f - st) / se0, within_2se = abs(f - st) <= 2 * se0)
    }))
  }))
  cbs <- list(best = calibration_table("best"), order = calibration_table("order"))
  show("Deconvolution calibration under Hd, unknowns matched to the true contributors by best match (top genotype per unknown and marker)",
       cbs$best, "deconvolution-calibration-best-match.csv", digits = 4)
  show("The same, unknowns matched by the order of the proportions", cbs$order,
       "deconvolution-calibration-proportion-order.csv", digits = 4)
  one <- cal[cal$matching == "best", ]
  cat(sprintf("\n(genotypes stated below 0.5: ML %d, integrated %d of %d each; se is the fraction's binomial standard error, z and within_2se use the standard error at the bin's mean stated value)\n",
              sum(one$kind == "ML" & one$stated < 0.5), sum(one$kind == "integrated" & one$stated < 0.5),
              sum(one$kind == "ML")))
  bm <- do.call(rbind, lapply(res, function(r) r$best_match_is_order))
  if (!is.null(bm))
    cat(sprintf("unknowns matched by proportion order = the best-matching assignment in %d of %d mixtures (ML), %d of %d (integrated)\n",
                sum(bm[, "ML"]), nrow(bm), sum(bm[, "integrated"]), nrow(bm)))

  # Plots.
  grDevices::png(file.path(out, "noncontributor-exceedance.png"), width = 800, height = 600)
  all_nc <- c(nc$ml_log10_lr, nc$integrated_log10_lr)
  xs <- 10^seq(max(-6, min(all_nc)) - 0.1, max(log10(n_nc / 10), max(all_nc)) + 0.5, length.out = 600)
  # A fraction of 0 drawn at half of 1/n, below the smallest possible non-zero fraction.
  floor_p <- 0.5 / n_nc
  pm <- vapply(xs, function(v) mean(nc$ml_log10_lr >= log10(v)), 1)
  p_ig <- vapply(xs, function(v) mean(nc$integrated_log10_lr >= log10(v)), 1)
  graphics::plot(log10(xs), log10(pmax(pm, floor_p)), type = "s", col = "red", lwd = 2,
                 ylim = c(log10(floor_p), 0), xlab = "log10 x", ylab = "log10 P(LR >= x)",
                 main = sprintf("Non-contributors (n = %d): exceedance against 1/x", n_nc))
  graphics::lines(log10(xs), log10(pmax(p_ig, floor_p)), type = "s", col = "blue", lwd = 2)
  graphics::abline(0, -1, lty = 2)
  graphics::abline(v = log10(n_nc / 10), lty = 3)
  graphics::abline(h = log10(1 / n_nc), lty = 3, col = "grey")
  graphics::legend("bottomleft", c("ML (Hp refitted)", "integrated", "1/x", "x = n/10", "1/n"),
                   col = c("red", "blue", "black", "black", "grey"), lty = c(1, 1, 2, 3, 3), lwd = c(2, 2, 1, 1, 1))
  grDevices::dev.off()

  grDevices::png(file.path(out, "true-contributor-lr.png"), width = 900, height = 600)
  graphics::plot(tc$proportion, tc$ml_log10_lr, col = "red", pch = c(1, 2, 0)[tc$n - 1], log = "x",
                 ylim = range(c(tc$ml_log10_lr, tc$integrated_log10_lr)),
                 xlab = "true mixture proportion (log scale)", ylab = "log10 LR",
                 main = "True contributors: ML (red) and integrated (blue) log10 LR")
  graphics::points(tc$proportion, tc$integrated_log10_lr, col = "blue", pch = c(1, 2, 0)[tc$n - 1])
  graphics::legend("topleft", c("2 persons", "3 persons", "4 persons", "ML", "integrated"),
                   pch = c(1, 2, 0, 15, 15), col = c(1, 1, 1, "red", "blue"))
  graphics::segments(tc$proportion, tc$ml_log10_lr, tc$proportion, tc$integrated_log10_lr, col = "grey")
  graphics::abline(v = bins, lty = 3, col = "grey")
  graphics::abline(h = 0, lty = 2)
  grDevices::dev.off()

  grDevices::png(file.path(out, "deconvolution-calibration.png"), width = 1200, height = 620)
  graphics::par(mfrow = c(1, 2))
  for (how in names(cbs)) {
    low <- min(0.5, unlist(lapply(cbs, `[[`, "fraction_right")))
    graphics::plot(c(0.5, 1), c(low, 1), type = "n", xlab = "mean stated posterior in bin",
                   ylab = "fraction right",
                   main = sprintf("Genotype calibration, %s (bars: 2 se)",
                                  if (how == "best") "best match" else "proportion order"))
    graphics::abline(0, 1, lty = 2)
    for (kind in c("ML", "integrated")) {
      s <- cbs[[how]][cbs[[how]]$kind == kind, ]
      off <- if (kind == "ML") -0.003 else 0.003
      col <- if (kind == "ML") "red" else "blue"
      se0 <- sqrt(s$mean_stated * (1 - s$mean_stated) / s$n)
      graphics::arrows(s$mean_stated + off, s$mean_stated - 2 * se0, s$mean_stated + off,
                       pmin(1, s$mean_stated + 2 * se0), angle = 90, code = 3, length = 0.03, col = col)
      graphics::points(s$mean_stated + off, s$fraction_right, pch = 19, col = col)
    }
    graphics::legend("topleft", c("ML", "integrated"), col = c("red", "blue"), pch = 19)
  }
  grDevices::dev.off()
  cat(sprintf("\nplots: %s\n", paste(file.path(out, c("noncontributor-exceedance.png", "true-contributor-lr.png",
                                                      "deconvolution-calibration.png", "tippett-ML.png",
                                                      "tippett-integrated.png", "ece-ML.png", "ece-integrated.png")),
                                      collapse = ", ")))
  invisible(list(lr = lr, calibration = cal))
}

if (mode == "summary") summarise_study(out)
