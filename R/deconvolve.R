# deconvolve.R: who carries what. Under the fitted parameters of a
# hypothesis, the posterior probability of each genotype of each contributor
# whose genotype the hypothesis leaves open, marker by marker: the sum over
# the genotype combinations of the other contributors with this one held at
# the genotype, over the sum with none held. Markers are independent given
# the parameters, so a contributor's most probable profile is its most
# probable genotype on every marker, with the product of their posteriors.

# Genotype rows of a marker as "a/b" labels.
genotype_labels <- function(mk) {
  paste(mk$alleles[mk$geno[, 1] + 1L], mk$alleles[mk$geno[, 2] + 1L], sep = "/")
}

# Log of the joint probability of the peaks of one marker and of contributor
# `contributor` carrying genotype row `genotype` (0-based; a vector gives one
# value per row): the marker's likelihood with the contributor held at the
# genotype, times the genotype's probability (marker_loglik()). Summed over
# the genotypes it gives the marker's likelihood.
clamped_marker_loglik <- function(hyp, par, marker, contributor, genotype) {
  marker_loglik(hyp, par, marker, hold = hold_matrix(hyp, contributor, genotype))
}

# Posterior probabilities of the genotypes of every open contributor:
# a list by contributor name of lists by marker of named vectors over the
# marker's genotype table (NULL where the contributor's genotype is known).
genotype_posteriors <- function(hyp, par) {
  check_compiled(hyp)
  par <- check_par(hyp, par)
  names_c <- contributor_labels(hyp)
  # Each marker's log-likelihood by the hypothesis's own engine.
  marker_logliks <- attr(loglik_checked(hyp, par), "per_marker")
  per_marker <- lapply(seq_along(hyp$markers), function(m) {
    mk <- hyp$markers[[m]]
    rows <- contributor_rows(hyp, mk)
    labels <- genotype_labels(mk)
    lapply(seq_len(hyp$n_contributors), function(k) {
      if (rows[k] >= 0) return(NULL)
      setNames(exp(clamped_marker_loglik(hyp, par, m, k, seq_len(nrow(mk$geno)) - 1L) -
                     marker_logliks[[m]]), labels)
    })
  })
  out <- lapply(seq_len(hyp$n_contributors), function(k) {
    setNames(lapply(per_marker, `[[`, k), names(hyp$markers))
  })
  setNames(out, names_c)
}

deconvolve <- function(fit, top = 10) {
  if (!inherits(fit, "kestrova_fit"))
    stop("`fit` must come from fit_hypothesis()", call. = FALSE)
  top <- as_int_arg(top, "top", len = 1)
  if (top < 1) stop(sprintf("`top` must be at least 1, not %d", top), call. = FALSE)
  post <- if (is.null(fit$integrated$draws)) genotype_posteriors(fit$hypothesis, fit$par)
          else averaged_posteriors(fit)
  open <- post[vapply(post, function(p) any(!vapply(p, is.null, TRUE)), TRUE)]
  rows <- list()
  profiles <- list()
  for (k in names(open)) {
    best <- list()
    for (m in names(open[[k]])) {
      p <- open[[k]][[m]]
      if (is.null(p)) next
      o <- order(p, decreasing = TRUE)
      n <- min(top, length(p))
      ps <- p[o]
      following <- c(ps[-1], NA)[seq_len(n)]
      rows[[length(rows) + 1]] <- data.frame(
        contributor = k, marker = m, rank = seq_len(n), genotype = names(ps)[seq_len(n)],
        probability = unname(ps[seq_len(n)]), ratio_to_next = unname(ps[seq_len(n)] / following),
        stringsAsFactors = FALSE)
      best[[m]] <- c(genotype = names(ps)[1], probability = ps[[1]])
    }
    probs <- vapply(best, function(b) as.numeric(b[["probability"]]), 1)
    profiles[[k]] <- list(genotypes = vapply(best, `[[`, "", "genotype"),
                          probabilities = probs, probability = prod(probs))
  }
  table <- if (length(rows)) do.call(rbind, rows) else
    data.frame(contributor = character(), marker = character(), rank = integer(),
               genotype = character(), probability = numeric(), ratio_to_next = numeric())
  rownames(table) <- NULL
  structure(list(table = table, profiles = profiles, posteriors = post, top = top,
                 hypothesis = fit$hypothesis),
            class = "kestrova_deconvolution")
}

as.data.frame.kestrova_deconvolution <- function(x, ...) x$table

print.kestrova_deconvolution <- function(x, ...) {
  if (!length(x$profiles)) {
    cat("deconvolution: every contributor's genotype is known\n")
    return(invisible(x))
  }
  for (k in names(x$profiles)) {
    pr <- x$profiles[[k]]
    cat(sprintf("%s: most probable profile, probability %.4g\n", k, pr$probability))
    t <- x$table[x$table$contributor == k, ]
    second <- t[t$rank == 2, ]
    first <- t[t$rank == 1, ]
    show <- data.frame(marker = first$marker, genotype = first$genotype,
                       probability = sprintf("%.4f", first$probability),
                       next_genotype = second$genotype[match(first$marker, second$marker)],
                       ratio = sprintf("%.3g", first$ratio_to_next))
    print(show, row.names = FALSE, right = FALSE)
  }
  cat(sprintf("(as.data.frame() gives the top %d genotypes per contributor and marker)\n", x$top))
  invisible(x)
}
