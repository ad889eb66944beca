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

fst_active <- function(a) isTRUE(a$fst > 0)

# Probability of genotype rows `rows` (0-based) of one marker for a person
# drawn after the allele copies `count` (total `n`): Hardy-Weinberg without
# coancestry, otherwise the sampling formula, each allele seeing the counts
# as they stand when it is drawn (the second copy of a homozygote sees the
# first).
genotype_prior <- function(a, rows, count = a$alleleCount, n = a$nAlleleCount) {
  if (!fst_active(a)) return(a$genoProb[rows + 1L])
  G <- a$nGeno
  a1 <- a$genoAllele[rows + 1L] + 1L
  a2 <- a$genoAllele[G + rows + 1L] + 1L
  sampling_genotype_prob(a$alleleFreq[c(a1, a2)], count[c(a1, a2)], n, a$fst, a1 == a2)
}

# The sampling formula for a genotype whose alleles have frequencies
# f[1:k], f[k + 1:k] and counts c[1:k], c[k + 1:k] among the n copies drawn
# before (k genotypes at once): the first allele against the counts, the
# second after it (seeing the first copy when the genotype is homozygous),
# times 2 for a heterozygote. At fst = 0 it is the Hardy-Weinberg
# probability.
sampling_genotype_prob <- function(f, c, n, fst, hom) {
  k <- length(hom)
  first <- seq_len(k)
  p1 <- (c[first] * fst + (1 - fst) * f[first]) / ((n - 1) * fst + 1)
  p2 <- ((c[k + first] + hom) * fst + (1 - fst) * f[k + first]) / (n * fst + 1)
  p1 * p2 * ifelse(hom, 1, 2)
}

# Log of the joint probability of the peaks of one marker and of contributor
# `contributor` carrying genotype row `genotype` (0-based; a vector gives one
# value per row): the marker's likelihood with the contributor held at the
# genotype, times the genotype's probability. With coancestry the genotype
# takes its sampling-formula probability after the typed persons' alleles,
# and its alleles join the counts the other unknown contributors are drawn
# after. Summed over the genotypes it gives the marker's likelihood.
clamped_marker_loglik <- function(hyp, par, marker, contributor, genotype) {
  par <- check_par(hyp, par)
  a <- hyp$args[[marker]]
  if (a$knownGeno[contributor] >= 0)
    stop(sprintf("contributor %d has a known genotype at marker %s", contributor,
                 names(hyp$args)[marker]), call. = FALSE)
  if (identical(hyp$spec$engine, "allelewise")) {
    # Known contributors come first, so an open slot of every marker is an
    # unknown contributor of the allele-wise sum.
    alleles <- hyp$markers[[marker]]$alleles
    geno <- hyp$markers[[marker]]$geno
    return(vapply(as.integer(genotype), function(g)
      allelewise_marker_loglik(hyp, par, marker,
                               clamp = list(contributor = contributor,
                                            alleles = alleles[geno[g + 1L, ] + 1L]),
                               threads = 1L), 1))
  }
  param <- as.double(native_param(hyp, par))
  G <- a$nGeno
  vapply(as.integer(genotype), function(g) {
    b <- a
    b$knownGeno[contributor] <- g
    if (fst_active(a)) {
      carried <- c(a$genoAllele[g + 1L], a$genoAllele[G + g + 1L]) + 1L
      b$alleleCount <- a$alleleCount + tabulate(carried, nbins = length(a$alleleCount))
      b$nAlleleCount <- a$nAlleleCount + 2L
    }
    h <- hyp
    h$args[[marker]] <- b
    log(marker_lik(h, marker, param, par)) + log(genotype_prior(a, g))
  }, 1)
}

contributor_names <- function(hyp) {
  c(hyp$known, if (hyp$n_contributors > length(hyp$known))
    sprintf("U%d", seq_len(hyp$n_contributors - length(hyp$known))))
}

# Posterior probabilities of the genotypes of every open contributor:
# a list by contributor name of lists by marker of named vectors over the
# marker's genotype table (NULL where the contributor's genotype is known).
genotype_posteriors <- function(hyp, par) {
  par <- check_par(hyp, par)
  names_c <- contributor_names(hyp)
  # Each marker's log-likelihood by the hypothesis's own engine.
  marker_loglik <- attr(loglik_checked(hyp, par), "per_marker")
  per_marker <- lapply(seq_along(hyp$args), function(m) {
    a <- hyp$args[[m]]
    log_lik <- marker_loglik[[m]]
    labels <- genotype_labels(hyp$markers[[m]])
    lapply(seq_len(hyp$n_contributors), function(k) {
      if (a$knownGeno[k] >= 0) return(NULL)
      setNames(exp(clamped_marker_loglik(hyp, par, m, k, seq_len(a$nGeno) - 1L) - log_lik),
               labels)
    })
  })
  out <- lapply(seq_len(hyp$n_contributors), function(k) {
    setNames(lapply(per_marker, `[[`, k), names(hyp$args))
  })
  setNames(out, names_c)
}

deconvolve <- function(fit, top = 10) {
  if (!inherits(fit, "kestrova_fit"))
    stop("`fit` must come from fit_hypothesis()", call. = FALSE)
  top <- as_int_arg(top, "top", len = 1)
  if (top < 1) stop(sprintf("`top` must be at least 1, not %d", top), call. = FALSE)
  post <- genotype_posteriors(fit$hypothesis, fit$par)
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
