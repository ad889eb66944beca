# Fixtures of the stutter types beyond back and forward: evidence typed
# with a kit (repeat length 4) or given repeat lengths, whose frequency tables hold microvariants
# so that -2 bp stutter joins the chains of x and x.2 (16.2 -> 16 -> 15.2,
# 17 -> 16.2) and reaches .1 and .3 alleles (16.1 -> 15.3), and a
# brute-force sum over genotype combinations written from the model's
# description, not from the package's code.

types_evidence <- function(seed, n_known = 0, markers = c("D16S539", "TH01"), kit = "SGM_Plus_v2",
                           repeat_length = NULL) {
  all_markers <- c("D16S539", "TH01")
  set.seed(seed)
  alleles <- list(c("13", "14", "15.2", "16", "16.2", "17"), c("6", "7", "8", "9", "9.3", "10"))
  alleles <- setNames(alleles, all_markers)[markers]
  tables <- fixture_tables(alleles)
  freqs <- tables$freqs
  refs <- tables$refs
  peaks <- do.call(rbind, lapply(names(alleles), function(m) {
    seen <- fixture_seen(alleles[[m]], refs[refs$marker == m, ], n_known)
    h <- round(runif(length(seen), 300, 2500))
    # Small peaks two repeats and two bases below the first allele: double-
    # back and -2 bp stutter, or alleles the table lacks.
    v <- as.numeric(seen[1])
    small <- setdiff(c(as.character(v - 2), types_minus_2bp(v, 4)), seen)
    data.frame(marker = m, allele = c(seen, small),
               height = c(h, round(runif(length(small), 55, 140))))
  }))
  suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50, kit = kit,
                                    markers = markers, repeat_length = repeat_length))
}

# The designation two bases shorter than the numeric designation v with
# repeat length L, through the length in bases.
types_minus_2bp <- function(v, L) {
  n <- floor(v + 1e-9)
  bases <- n * L + round((v - n) * 10) - 2
  n2 <- bases %/% L
  k2 <- bases %% L
  ifelse(k2 == 0, as.character(n2), sprintf("%d.%d", n2, k2))
}

# The product of each position of mk per type (NA: none).
types_products <- function(mk, L = 4) {
  v <- suppressWarnings(as.numeric(mk$alleles))
  pos_of <- function(labels) match(labels, ifelse(is.na(v), mk$alleles, format_allele(v)))
  list(back = pos_of(format_allele(v - 1)), forward = pos_of(format_allele(v + 1)),
       double = pos_of(format_allele(v - 2)),
       m2 = pos_of(ifelse(is.na(v), NA, types_minus_2bp(v, L))))
}

# Each position's share of every type at marker number m, from the
# proportions of `par` in the forms `forms` (a list by field of par:
# "one", "marker": par[[field]][m], "allele": b0 + b1 x at the parent's
# designation x; the fixtures' designations are all numbers).
types_shares <- function(mk, m, par, forms = list()) {
  x <- as.numeric(mk$alleles)
  share <- function(nm) {
    p <- par[[nm]]
    if (is.null(p)) return(rep(0, length(x)))
    form <- if (is.null(forms[[nm]])) "one" else forms[[nm]]
    switch(form, one = rep(p, length(x)), marker = rep(p[m], length(x)), allele = p[1] + p[2] * x)
  }
  list(back = share("stutter"), forward = share("forward"), double = share("double_back"),
       m2 = share("minus_2bp"))
}

# Expected heights at the positions of mk given the doses (positions x
# contributors); `to` from types_products(), `shares` from types_shares()
# (default: the proportions of `par`, one per type).
types_expected <- function(mk, dose, par, L = 4, to = types_products(mk, L),
                           shares = types_shares(mk, 1, par)) {
  X <- drop(matrix(dose, length(mk$alleles)) %*% par$mx)
  E <- X * (1 - Reduce(`+`, shares))
  for (t in names(to)) {
    # Each type sends every allele to one product, no two alleles to one.
    i <- which(!is.na(to[[t]]) & X > 0)
    E[to[[t]][i]] <- E[to[[t]][i]] + X[i] * shares[[t]][i]
  }
  E * par$mu / 2
}

# The log-likelihood of one marker of a hypothesis by brute force: every
# combination of the unknowns' genotypes (stutter_marker_logref() of
# helper-rlayer.R) with the expected heights of types_expected().
types_marker_logref <- function(mk, known_rows, nContr, par, threshold, dropin, rate,
                                peak = "gamma", fst = 0, L = 4, shares = types_shares(mk, 1, par)) {
  to <- types_products(mk, L)
  stutter_marker_logref(mk, known_rows, nContr, par, threshold, dropin, rate, peak = peak, fst = fst,
                        expected = function(dose) types_expected(mk, dose, par, L, to, shares))
}

# Designations as the evidence writes them (16, 15.2).
format_allele <- function(x) ifelse(is.na(x), NA, as.character(round(x, 1)))

# Per-marker logs of `h` by the allele-wise sum and by brute force, the
# proportions of `par` in the forms `forms` (types_shares()).
types_logs <- function(h, par, threads = 1, forms = list()) {
  pm <- attr(loglik_hypothesis(h, par, threads = threads), "per_marker")
  ref <- vapply(seq_along(h$markers), function(m) {
    mk <- h$markers[[m]]
    types_marker_logref(mk, unname(mk$known[h$known]), h$n_contributors, par,
                        h$evidence$threshold, h$spec$dropin_prob, h$spec$dropin_rate,
                        peak = h$spec$peak, fst = h$spec$fst,
                        shares = types_shares(mk, m, par, forms))
  }, 1)
  list(allelewise = unname(pm), reference = ref)
}
