# Builders for the flat argument vectors of contlikC, and an independent
# evaluation of the basic model from R's own densities.

# A marker: observed heights h, level b, and its combinations as a list of
# allele-count matrices A (alleles x contributors) with weights w.
# Combinations are coded as the model expects them: column c < C-1 holds
# A[, c] - A[, C], the last column A[, C], so that the weights param[c] and 1
# give sum over c of m[c] A[, c] with m[C] = 1 - sum(param[-C]).
code_combination <- function(A) {
  C <- ncol(A)
  G <- A
  if (C > 1) G[, -C] <- A[, -C] - A[, C]
  G
}

basic_args <- function(markers, param, model, nContr = NULL, lik = 1,
                       comb_order = NULL) {
  if (is.null(nContr)) nContr <- ncol(markers[[1]]$A[[1]])
  nObs <- vapply(markers, function(m) length(m$h), 1L)
  nComb <- vapply(markers, function(m) length(m$w), 1L)
  mats <- unlist(lapply(markers, function(m) lapply(m$A, code_combination)),
                 recursive = FALSE)
  # Store the matrices in comb_order (a permutation of the running numbers)
  # and point combMatOffset at them, so that only the offsets say where each
  # matrix starts.
  if (is.null(comb_order)) comb_order <- seq_along(mats)
  sizes <- vapply(mats, length, 1L)
  stored <- mats[comb_order]
  starts <- cumsum(c(0L, sizes[comb_order]))[seq_along(stored)]
  combMatOffset <- integer(length(mats))
  combMatOffset[comb_order] <- starts
  list(lik = as.double(lik), param = as.double(param),
       modelType = as.integer(model), nContr = as.integer(nContr),
       nMarker = length(markers), nObs = as.integer(nObs),
       nComb = as.integer(nComb),
       combProb = as.double(unlist(lapply(markers, `[[`, "w"))),
       combProbOffset = as.integer(cumsum(c(0L, nComb))[seq_along(markers)]),
       obsHeight = as.double(unlist(lapply(markers, `[[`, "h"))),
       obsOffset = as.integer(cumsum(c(0L, nObs))[seq_along(markers)]),
       combMat = as.double(unlist(stored)),
       combMatOffset = as.integer(combMatOffset),
       markerMu = as.double(vapply(markers, `[[`, 1, "b")))
}

call_contlikC <- function(args, NAOK = FALSE) {
  do.call(.C, c(list("contlikC"), args,
                list(NAOK = NAOK, PACKAGE = "kestrova")))$lik
}

# A single-source marker written for two contributors, the second with
# proportion 0 (param[1] = 1): the height laws need at least two columns.
single_source <- function(h, b, dose, w = 1) {
  list(h = h, b = b, A = lapply(dose, function(d) cbind(d, 0)), w = w)
}

# Genotype combinations of C contributors over alleles 1..n that explain
# every allele (the basic model has neither drop-out nor drop-in), weighted by
# Hardy-Weinberg genotype probabilities from the frequencies f.
explaining_combinations <- function(f, C) {
  n <- length(f)
  genos <- which(upper.tri(diag(n), diag = TRUE), arr.ind = TRUE)
  dose <- function(g) tabulate(genos[g, ], nbins = n)
  prob <- function(g) {
    a <- genos[g, ]
    if (a[1] == a[2]) f[a[1]]^2 else 2 * f[a[1]] * f[a[2]]
  }
  idx <- as.matrix(expand.grid(rep(list(seq_len(nrow(genos))), C)))
  A <- list(); w <- numeric()
  for (r in seq_len(nrow(idx))) {
    M <- vapply(idx[r, ], dose, numeric(n))
    M <- matrix(M, n, C)
    if (all(rowSums(M) > 0)) {
      A[[length(A) + 1]] <- M
      w <- c(w, prod(vapply(idx[r, ], prob, 1)))
    }
  }
  list(A = A, w = w)
}

# The basic model from R's densities: mixture m sums to 1, s is the
# dispersion. Returns the product over markers of sum_j w_j f(h | E_j).
basic_reference <- function(markers, m, s, model) {
  marker_value <- function(mk) {
    terms <- vapply(seq_along(mk$w), function(j) {
      E <- if (model == 4) 0.5 * drop(mk$A[[j]] %*% m) else
        0.5 * mk$b * drop(mk$A[[j]] %*% m)
      h <- mk$h
      d <- switch(as.character(model),
        "0" = 1,
        "1" = prod(dnorm(h, E, sqrt(s * mk$b))),
        "2" = prod(dlnorm(h, log(E), sqrt(s))),
        "3" = prod(dlnorm(h, log(E), sqrt(s / E))),
        "4" = exp(lgamma(sum(s * E)) - sum(lgamma(s * E)) +
                  sum((s * E - 1) * log(h))),
        "5" = prod(dnorm(h, E, sqrt(s * mk$b)) /
                   pnorm(0, E, sqrt(s * mk$b), lower.tail = FALSE)))
      mk$w[j] * d
    }, 1)
    sum(terms)
  }
  prod(vapply(markers, marker_value, 1))
}
