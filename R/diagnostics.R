# diagnostics.R: how a fit explains each observed peak. A peak the
# references cannot explain may decide a likelihood ratio on its own (a
# reference lacking a variant allele makes the variant a drop-in of
# thousands of RFU under Hp), so every peak gets the fit's posterior
# probability that a contributor carries its allele, that it is stutter,
# that it is a drop-in, and what masking it as an artefact would do.
#
# The probabilities come from the per-marker likelihood with the unknowns
# barred from alleles (marker_loglik(bar = )): its ratio to the marker's
# likelihood is the posterior probability that no unknown carries them.
# The enumerating routines can neither bar the unknowns from an allele nor
# mask a peak, so a fit of theirs is diagnosed through the allele-wise sum
# at the fit's parameters where that evaluates the same model on the same
# positions (checked: it must give the fit's per-marker log-likelihoods),
# and otherwise its barred likelihoods are summed over the unknowns' held
# genotypes (diagnostics_route()).

peak_diagnostics <- function(fit, hd = NULL, flag_height = 300, flag_delta = 2,
                             low_share = 0.01) {
  if (!inherits(fit, "kestrova_fit"))
    stop("`fit` must come from fit_hypothesis()", call. = FALSE)
  if (!is.null(hd)) {
    if (!inherits(hd, "kestrova_fit"))
      stop("`hd` must be NULL or come from fit_hypothesis()", call. = FALSE)
    check_compatible(fit, hd, c("fit", "hd"))
  }
  for (a in c("flag_height", "flag_delta", "low_share")) {
    v <- get(a)
    if (!is.numeric(v) || length(v) != 1 || is.na(v) || v < 0)
      stop(sprintf("`%s` must be one non-negative number, not %s", a,
                   paste(format(v), collapse = ", ")), call. = FALSE)
  }
  hyp <- fit$hypothesis
  base <- attr(loglik_checked(hyp, fit$par), "per_marker")
  base_hd <- if (!is.null(hd)) attr(loglik_checked(hd$hypothesis, hd$par), "per_marker")
  route <- diagnostics_route(fit, base)
  route_hd <- if (!is.null(hd)) diagnostics_route(hd, base_hd)
  rows <- lapply(seq_along(hyp$markers), function(m)
    marker_diagnostics(fit, m, base[[m]], route, hd, if (!is.null(hd)) base_hd[[m]], route_hd))
  out <- do.call(rbind, rows)
  if (is.null(out)) out <- empty_diagnostics()
  rownames(out) <- NULL
  dropin <- (out$height >= flag_height & out$p_dropin > 0.5) %in% TRUE
  rests <- (out$delta_log10_lr < -flag_delta) %in% TRUE
  against <- (out$delta_log10_lr > flag_delta) %in% TRUE
  out$flagged <- dropin | rests | against
  out$note <- ifelse(dropin & fits_a_share(fit, out),
                     "behaves as an allele of a contributor: check the references",
              ifelse(rests, "the marker's likelihood ratio rests on this peak",
              ifelse(against, "masking it would raise the marker's likelihood ratio", "")))
  shares <- setNames(fit$par$mx, contributor_labels(hyp))
  structure(out, class = c("kestrova_peak_diagnostics", "data.frame"),
            low_share = shares[names(shares) %in% hyp$known & shares < low_share],
            with_hd = !is.null(hd),
            computed = diagnostics_computed(out, route, route_hd, !is.null(hd)))
}

# How the diagnostics of a fit are computed, given its per-marker
# log-likelihoods `base`: `hyp`, the hypothesis whose marker_loglik() bars
# and masks (the fit's own, or the same model built for the allele-wise
# sum), or, where neither applies, `sums` TRUE (barred likelihoods summed
# over the unknowns' held genotypes, masking not computed); `why` says
# what stood in the way of the allele-wise sum.
diagnostics_route <- function(fit, base) {
  hyp <- fit$hypothesis
  if (identical(hyp$spec$engine, "allelewise"))
    return(list(hyp = hyp, via = "allelewise", why = NULL))
  aw <- tryCatch(suppressWarnings(suppressMessages(
    update(hyp, engine = "allelewise", pool = hyp$spec$pool))), error = function(e) e)
  why <- if (inherits(aw, "error")) conditionMessage(aw)
         else same_model_elsewhere(hyp, aw, fit$par, base)
  if (is.null(why)) return(list(hyp = aw, via = "the allele-wise sum", why = NULL))
  list(hyp = hyp, via = "sums", why = sub("^the allele-wise sum does not apply: ", "", why))
}

# NULL when hypothesis `aw` has the positions and genotype tables of `hyp`
# and gives its per-marker log-likelihoods `base` at `par` (to 1e-9
# relative); otherwise why not.
same_model_elsewhere <- function(hyp, aw, par, base) {
  same <- length(aw$markers) == length(hyp$markers) &&
    all(mapply(function(a, b) identical(a$alleles, b$alleles) && identical(a$geno, b$geno),
               aw$markers, hyp$markers))
  if (!same) return("the allele-wise sum builds other allele positions")
  L <- tryCatch(attr(loglik_checked(aw, par), "per_marker"), error = function(e) NULL)
  if (is.null(L) || any(abs(L - base) > 1e-9 * pmax(1, abs(base)))) 
    return("the allele-wise sum does not give the fit's log-likelihoods")
  NULL
}

# The most genotype combinations of the unknowns summed over per marker
# for a fit diagnosed by sums.
diagnostics_max_combinations <- 20000

# The joint log-likelihoods of marker m's peaks and of each combination of
# the unknowns' genotypes (one held genotype row per unknown, in `rows`), or
# NULL beyond diagnostics_max_combinations.
held_combinations <- function(hyp, par, m) {
  mk <- hyp$markers[[m]]
  base <- contributor_rows(hyp, mk)
  unknown <- which(base < 0)
  if (nrow(mk$geno)^length(unknown) > diagnostics_max_combinations) return(NULL)
  grid <- if (!length(unknown)) matrix(integer(), 1, 0)
          else as.matrix(expand.grid(rep(list(seq_len(nrow(mk$geno)) - 1L), length(unknown))))
  hold <- matrix(-1L, nrow(grid), length(base))
  hold[, unknown] <- grid
  list(rows = grid, loglik = marker_loglik(hyp, par, m, hold = hold))
}

# What could not be computed and why, for print().
diagnostics_computed <- function(out, route, route_hd, with_hd) {
  scored <- out$explanation != "masked as an artefact"
  why <- character()
  if (any(scored & is.na(out$p_allelic)))
    why["p_allelic"] <- sprintf("the enumerating fit's markers have more than %d genotype combinations of the unknowns to sum over, and the allele-wise sum does not apply (%s)",
                                diagnostics_max_combinations, route$why)
  lacking <- c(if (!is.null(route$why)) route$why,
               if (with_hd && !is.null(route_hd$why)) route_hd$why)
  unmasked <- if (with_hd) is.na(out$delta_log10_lr) else is.na(out$delta_log10_lik)
  if (any(scored & unmasked) && length(lacking))
    why["masking"] <- sprintf("the enumerating routines cannot mask a peak, and the allele-wise sum does not apply (%s)",
                              paste(unique(lacking), collapse = "; "))
  list(via = route$via, not_computed = why)
}

empty_diagnostics <- function() {
  data.frame(marker = character(), allele = character(), height = numeric(),
             explanation = character(), p_allelic = numeric(), p_stutter = numeric(),
             p_dropin = numeric(), delta_log10_lr = numeric(), delta_log10_lik = numeric(),
             stringsAsFactors = FALSE)
}

# The rows of marker m, whose log-likelihood under the fit is `L` (and
# `L_hd` under hd), computed along `route` (`route_hd`).
marker_diagnostics <- function(fit, m, L, route, hd, L_hd, route_hd) {
  hyp <- fit$hypothesis
  mk <- hyp$markers[[m]]
  if (!length(mk$obs_allele)) return(NULL)
  carried <- typed_alleles(hyp, mk)
  by_sums <- identical(route$via, "sums")
  held <- if (by_sums) tryCatch(held_combinations(hyp, fit$par, m), error = function(e) NULL)
  # The likelihood with the unknowns barred from positions `pos`, over L.
  barred_ratio <- function(pos) {
    if (!by_sums) return(exp(marker_loglik(route$hyp, fit$par, m, bar = mk$alleles[pos]) - L))
    if (is.null(held)) return(NA_real_)
    has <- apply(mk$geno + 1L, 1, function(g) any(g %in% pos))
    ok <- rowSums(matrix(has[held$rows + 1L], nrow(held$rows))) == 0
    if (!any(ok)) return(0)
    exp(log_sum_exp(held$loglik[ok]) - L)
  }
  rows <- lapply(seq_along(mk$obs_allele), function(j) {
    i <- mk$obs_allele[j] + 1L
    a <- mk$alleles[i]
    row <- data.frame(marker = mk$marker, allele = a, height = mk$obs_height[j],
                      explanation = NA_character_, p_allelic = NA_real_, p_stutter = NA_real_,
                      p_dropin = NA_real_, delta_log10_lr = NA_real_, delta_log10_lik = NA_real_,
                      stringsAsFactors = FALSE)
    if (isTRUE(mk$obs_artefact[j])) {
      row$explanation <- "masked as an artefact"
      return(row)
    }
    parents <- stutter_parents(hyp, mk, i)
    p_none <- function(pos) {
      if (any(pos %in% carried)) return(0)
      min(1, barred_ratio(pos))
    }
    row$p_allelic <- 1 - p_none(i)
    row$p_dropin <- if (has_heights(hyp) && stutter_model(hyp)) p_none(c(i, parents))
                    else 1 - row$p_allelic
    row$p_stutter <- max(0, 1 - row$p_allelic - row$p_dropin)
    row$explanation <- if (is.na(row$p_allelic)) "not computed (enumerating engine)"
                       else peak_explanation(row, mk, parents, carried, n_unknown(hyp) > 0)
    if (by_sums) return(row)
    masked <- marker_loglik(route$hyp, fit$par, m, mask = a)
    row$delta_log10_lik <- (masked - L) / log(10)
    if (!is.null(hd) && !identical(route_hd$via, "sums")) {
      masked_hd <- marker_loglik(route_hd$hyp, hd$par, m, mask = a)
      row$delta_log10_lr <- ((masked - L) - (masked_hd - L_hd)) / log(10)
    }
    row
  })
  do.call(rbind, rows)
}

# Positions (1-based) carried by the hypothesis's typed contributors.
typed_alleles <- function(hyp, mk) {
  rows <- contributor_rows(hyp, mk)
  rows <- rows[rows >= 0]
  unique(as.vector(mk$geno[rows + 1L, , drop = FALSE]) + 1L)
}

# The positions whose stutter lands on position i, named by the type's
# label: the one a repeat longer (back stutter) and, with the further types,
# the one a repeat shorter (forward), two repeats longer (double-back) and
# two bases longer (-2 bp).
stutter_parents <- function(hyp, mk, i) {
  if (!stutter_model(hyp)) return(integer())
  labels <- stutter_type_labels
  back <- which(mk$stutter == i)
  fwd <- integer()
  if (isTRUE(hyp$spec$forward_stutter)) {
    v <- allele_value(mk$alleles)
    fwd <- which(abs(v - (v[i] - 1)) < 1e-6)
  }
  dbl <- if (!is.null(mk$double_to)) which(mk$double_to == i) else integer()
  m2 <- if (!is.null(mk$minus2_to)) which(mk$minus2_to == i) else integer()
  c(setNames(back, rep(labels[["back"]], length(back))),
    setNames(fwd, rep(labels[["forward"]], length(fwd))),
    setNames(dbl, rep(labels[["double_back"]], length(dbl))),
    setNames(m2, rep(labels[["minus_2bp"]], length(m2))))
}

# The explanation of a peak: "allele", "drop-in" or the stutter of its
# parents that can hold copies (those of the typed contributors, and with
# unknown contributors every position a genotype carries; all of them
# where none can), "stutter of 16 (back) or 18 (double-back)".
peak_explanation <- function(row, mk, parents, carried, open = TRUE) {
  p <- c(allele = row$p_allelic, stutter = row$p_stutter, dropin = row$p_dropin)
  best <- names(p)[which.max(p)]
  if (best == "allele") return("allele")
  if (best == "dropin") return("drop-in")
  can <- parents %in% carried | (open & mk$type[parents] != "stutter")
  if (any(can)) parents <- parents[can]
  sprintf("stutter of %s", paste(sprintf("%s (%s)", mk$alleles[parents], names(parents)), collapse = " or "))
}

# Whether a peak's height lies within a factor of two of the expected
# height of one copy (or two) of some contributor's share.
fits_a_share <- function(fit, d) {
  if (!nrow(d) || is.null(fit$par$mu)) return(rep(FALSE, nrow(d)))
  hyp <- fit$hypothesis
  vapply(seq_len(nrow(d)), function(r) {
    level <- marker_level(hyp, fit$par, match(d$marker[r], names(hyp$markers)))
    one <- fit$par$mx * level / 2
    any(d$height[r] >= one / 2 & d$height[r] <= 4 * one)
  }, TRUE)
}

print.kestrova_peak_diagnostics <- function(x, all = FALSE, ...) {
  shown <- if (all) x else x[x$flagged, , drop = FALSE]
  cat(sprintf("peak diagnostics: %d peaks, %d flagged\n", nrow(x), sum(x$flagged)))
  if (nrow(shown)) {
    cols <- c("marker", "allele", "height", "explanation", "p_allelic",
              if (isTRUE(attr(x, "with_hd"))) "delta_log10_lr" else "delta_log10_lik", "note")
    df <- as.data.frame(unclass(shown)[cols], stringsAsFactors = FALSE)
    num <- vapply(df, is.numeric, TRUE) & names(df) != "height"
    df[num] <- lapply(df[num], function(v) signif(v, 3))
    print(df, row.names = FALSE, right = FALSE)
  }
  print_low_share(attr(x, "low_share"))
  print_not_computed(attr(x, "computed"))
  invisible(x)
}

print_not_computed <- function(computed) {
  if (!length(computed)) return(invisible())
  if (!identical(computed$via, "allelewise"))
    cat(sprintf("  the enumerating fit's peaks are diagnosed by %s\n",
                if (identical(computed$via, "sums"))
                  "sums over the unknowns' genotype combinations, without masking"
                else "the allele-wise sum at its parameters (the same model and log-likelihoods)"))
  for (w in names(computed$not_computed))
    cat(sprintf("  %s not computed: %s\n", w, computed$not_computed[[w]]))
  invisible()
}

print_low_share <- function(low) {
  if (length(low))
    cat(sprintf("  %s: fitted share near zero (%s); the likelihood ratio then says little about %s\n",
                paste(names(low), collapse = ", "), paste(signif(low, 2), collapse = ", "),
                if (length(low) > 1) "them" else "this person"))
}

# The flagged peaks of a fit, for its print(): never an error.
print_flagged_peaks <- function(fit) {
  d <- tryCatch(peak_diagnostics(fit), error = function(e) NULL)
  if (is.null(d)) return(invisible())
  f <- d[d$flagged, , drop = FALSE]
  if (nrow(f))
    cat("  flagged peaks (peak_diagnostics()):",
        paste(sprintf("%s %s (%g RFU, %s)", f$marker, f$allele, f$height, f$explanation),
              collapse = "; "), "\n")
  print_low_share(attr(d, "low_share"))
  for (w in names(attr(d, "computed")$not_computed))
    cat(sprintf("  peak diagnostics: %s not computed (see peak_diagnostics())\n", w))
  invisible()
}
