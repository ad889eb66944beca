# The drop-out model contlikdropC: drop-out and drop-in factors, relative
# peak heights, coancestry genotype probabilities, the enumeration against a
# brute-force reference, the index errors and the caller's counts.

# Products of a handful of factors, summed over a few hundred combinations in
# another order than the reference: agreement to a few ulps per operation.
tol <- 1e-12

test_that("drop-out factor of a/b with a/a when only a has a peak", {
  f <- c(0.3, 0.7)
  # Contributor 0 is a/b (row 1), contributor 1 a/a (row 0); no drop-in.
  mk <- drop_marker(f, obs = 0, h = 500, known = c(1, 0))
  for (d in list(c(0.3, 0.2), c(0.05, 0.6))) {
    args <- drop_args(list(mk), mx = c(0.6, 0.4), scale = 1, dropout = d,
                      dropin = 0, modelType = 0L)
    # a: P = d0 d1 d1 and the peak is seen; b: P = d0 and no peak.
    expect_equal(call_contlikdropC(args), (1 - d[1] * d[2]^2) * d[1], tolerance = 1e-15)
  }
})

test_that("heights 300 and 100 of a/b give relative residuals of 0.25 and -0.25", {
  mk <- drop_marker(c(0.4, 0.6), obs = c(0, 1), h = c(300, 100), known = 1, mu = 1)
  for (s in c(0.01, 0.2)) {
    args <- drop_args(list(mk), mx = 1, scale = s, dropout = 0.1, dropin = 0)
    # Q = 0.125 over m = 2 alleles; both peaks seen: (1 - d)^2.
    closed <- (2 * pi * s)^-1 * exp(-0.125 / (2 * s)) * 0.9^2
    expect_equal(call_contlikdropC(args), closed, tolerance = tol)
    expect_equal(call_contlikdropC(args),
                 0.81 * dnorm(0.25, 0, sqrt(s)) * dnorm(-0.25, 0, sqrt(s)), tolerance = tol)
  }
})

test_that("drop-in: explained peaks, unexplained peaks, no peaks, no drop-in", {
  f <- c(0.1, 0.2, 0.3, 0.4)
  d <- 0.2; c <- 0.05
  geno <- all_genotypes(4)  # row 1 is a/b (positions 0 and 1)
  # One known a/b contributor in every case; heights are left out.
  cases <- list(
    list(obs = c(0, 1), dropin = c, want = (1 - d)^2 * (1 - c)),
    list(obs = c(0, 2, 3), dropin = c, want = (1 - d) * d * c^2 * f[3] * f[4]),
    list(obs = c(0, 2, 2), dropin = c, want = (1 - d) * d * c^2 * f[3]^2),  # per occurrence
    list(obs = integer(0), dropin = c, want = d^2 * (1 - c)),
    list(obs = c(0, 2), dropin = -1, want = (1 - d) * d),    # no factor, no pruning
    list(obs = c(0, 2), dropin = 0, want = 0))                # unexplained: pruned
  for (cs in cases) {
    mk <- drop_marker(f, obs = cs$obs, h = rep(100, length(cs$obs)), known = 1, geno = geno)
    args <- drop_args(list(mk), mx = 1, scale = 1, dropout = d, dropin = cs$dropin,
                      modelType = 0L)
    expect_equal(call_contlikdropC(args), cs$want, tolerance = 1e-15)
  }
})

test_that("a model type other than 1 leaves the heights out", {
  set.seed(11)
  mks <- lapply(1:2, function(i) random_marker(2, 0))
  d <- c(0.1, 0.3)
  for (mt in c(0L, 2L, 5L, -1L)) {
    args <- drop_args(mks, mx = c(0.7, 0.3), scale = 0.02, dropout = d, dropin = 0.05,
                      modelType = mt)
    lik <- call_contlikdropC(args)
    expect_equal(lik, drop_reference(mks, c(0.7, 0.3), 0.02, d, 0.05, modelType = 0L),
                 tolerance = tol)
    args$obsHeight <- args$obsHeight * runif(length(args$obsHeight))
    expect_identical(call_contlikdropC(args), lik)
  }
  args$modelType <- 1L
  expect_false(isTRUE(all.equal(call_contlikdropC(args), lik)))
})

# One unknown contributor on a table holding the single genotype asked about,
# every allele seen and no drop-out: lik is that genotype's probability.
coancestry_prob <- function(f, row, count, theta) {
  mk <- drop_marker(f, obs = seq_along(f) - 1L, h = rep(100, length(f)), known = -1,
                    geno = matrix(row, 1), count = count)
  args <- drop_args(list(mk), mx = 1, scale = 1, dropout = 0, dropin = -1, fst = theta,
                    modelType = 0L)
  r <- run_drop(args)
  expect_identical(r$alleleCount, args$alleleCount)
  expect_identical(r$nAlleleCount, args$nAlleleCount)
  r$lik
}

test_that("coancestry probabilities match the closed forms for a typed relative of the pool", {
  for (theta in c(0.01, 0.1, 0.3)) {
    for (p in list(c(0.15, 0.85), c(0.6, 0.4))) {
      pa <- p[1]; pb <- p[2]
      # Typed a/a: two copies of a already drawn.
      expect_equal(coancestry_prob(p, c(0L, 0L), c(2L, 0L), theta),
                   (2 * theta + (1 - theta) * pa) * (3 * theta + (1 - theta) * pa) /
                     ((1 + theta) * (1 + 2 * theta)), tolerance = 1e-14)
      # Typed a/b: one copy each.
      expect_equal(coancestry_prob(p, c(0L, 1L), c(1L, 1L), theta),
                   2 * (theta + (1 - theta) * pa) * (theta + (1 - theta) * pb) /
                     ((1 + theta) * (1 + 2 * theta)), tolerance = 1e-14)
      # Nothing drawn yet: a/b has probability 2 pa pb (1 - theta).
      expect_equal(coancestry_prob(p, c(0L, 1L), c(0L, 0L), theta),
                   2 * pa * pb * (1 - theta), tolerance = 1e-14)
    }
  }
  # fst = 0 takes the table and never reads the counts.
  f <- c(0.25, 0.75)
  mk <- drop_marker(f, obs = c(0, 1), h = c(1, 1), known = -1, geno = matrix(c(0L, 1L), 1),
                    gp = 0.123, count = c(40L, 3L))
  args <- drop_args(list(mk), mx = 1, scale = 1, dropout = 0, dropin = -1, fst = 0,
                    modelType = 0L)
  expect_identical(call_contlikdropC(args), 0.123)
})

test_that("random small cases agree with the brute-force enumeration", {
  set.seed(20240607)
  grid <- expand.grid(C = 1:3, fst = c(0, 0.1), dropin = c(0, 0.05, -1),
                      modelType = c(1L, 0L), pKnown = c(0, 0.4))
  nonzero <- 0
  for (i in seq_len(nrow(grid))) {
    cs <- grid[i, ]
    mks <- lapply(1:2, function(m) random_marker(cs$C, cs$pKnown))
    mx <- prop.table(runif(cs$C))
    d <- runif(cs$C, 0, 0.6)
    args <- drop_args(mks, mx, scale = 0.03, dropout = d, dropin = cs$dropin,
                      fst = cs$fst, noPeak = 10, modelType = cs$modelType)
    r <- run_drop(args)
    ref <- drop_reference(mks, mx, 0.03, d, cs$dropin, cs$fst, 10, cs$modelType)
    expect_equal(r$lik, ref, tolerance = tol, info = paste("case", i))
    expect_identical(r$alleleCount, args$alleleCount, info = paste("case", i))
    expect_identical(r$nAlleleCount, args$nAlleleCount, info = paste("case", i))
    nonzero <- nonzero + (ref > 0)
  }
  # The table is informative: most cases have combinations that survive.
  expect_gt(nonzero, nrow(grid) / 2)
})

test_that("pruning without drop-in drops exactly the unexplaining combinations", {
  set.seed(5)
  f <- c(0.2, 0.3, 0.5)
  mk <- drop_marker(f, obs = c(0, 1, 2), h = c(300, 200, 500), known = c(-1, -1))
  mx <- c(0.65, 0.35); d <- c(0.1, 0.25)
  for (dropin in c(0, -1)) {
    args <- drop_args(list(mk), mx, 0.05, d, dropin = dropin)
    expect_equal(call_contlikdropC(args), drop_reference(list(mk), mx, 0.05, d, dropin),
                 tolerance = tol)
  }
  on <- call_contlikdropC(drop_args(list(mk), mx, 0.05, d, dropin = 0))
  off <- call_contlikdropC(drop_args(list(mk), mx, 0.05, d, dropin = -1))
  expect_lt(on, off)
})

test_that("the entry point multiplies lik and completes the proportions", {
  f <- c(0.2, 0.3, 0.5)
  mk <- drop_marker(f, obs = c(0, 1, 2), h = c(300, 200, 500), known = c(-1, -1, -1))
  d <- c(0.1, 0.2, 0.3)
  L <- drop_reference(list(mk), c(0.5, 0.25, 0.25), 0.04, d, 0.05)
  args <- drop_args(list(mk), c(0.5, 0.25, 0.25), 0.04, d, 0.05, lik = 2.5)
  expect_equal(args$param, c(0.5, 0.25, 0.04))
  expect_equal(call_contlikdropC(args), 2.5 * L, tolerance = tol)
  args$lik <- 0
  expect_identical(call_contlikdropC(args), 0)
  args$lik <- 0.5; args$nMarker <- 0L
  expect_identical(call_contlikdropC(args), 0.5)
  # A negative completed proportion is used as it comes.
  args <- drop_args(list(mk), c(0.75, 0.5, -0.25), 0.04, d, 0.05)
  expect_equal(call_contlikdropC(args),
               drop_reference(list(mk), c(0.75, 0.5, -0.25), 0.04, d, 0.05), tolerance = tol)
  # One contributor: param[0] is the variance.
  one <- drop_marker(f, obs = c(0, 1), h = c(300, 100), known = -1)
  args <- drop_args(list(one), 1, 0.07, 0.2, 0.05)
  expect_identical(args$param, 0.07)
  expect_equal(call_contlikdropC(args), drop_reference(list(one), 1, 0.07, 0.2, 0.05),
               tolerance = tol)
  # A marker without genotypes has likelihood 0.
  empty <- drop_marker(f, obs = 0, h = 100, known = -1, geno = matrix(0L, 0, 2), gp = numeric())
  expect_identical(call_contlikdropC(drop_args(list(one, empty), 1, 0.07, 0.2, 0.05)), 0)
})

test_that("bad indices raise the vector library's errors with their console echo", {
  f <- c(0.2, 0.3, 0.5)
  base <- function() drop_marker(f, obs = c(0, 2), h = c(300, 200), known = c(-1, 1))
  cases <- list(
    list(msg = "Col::subvec(): indices out of bounds or incorrectly used",
         edit = function(a) { a$nContr <- 0L; a }),
    list(msg = "Mat::row(): index out of bounds",           # known row = nGeno
         edit = function(a) { a$knownGeno[2] <- a$nGeno; a }),
    list(msg = "Mat::elem(): index out of bounds",          # genotype allele = nAllele
         edit = function(a) { a$genoAllele[a$genoOffset + 6] <- 3L; a }),
    list(msg = "Mat::elem(): index out of bounds",          # negative: read as unsigned
         edit = function(a) { a$genoAllele[a$genoOffset + 1] <- -1L; a }),
    list(msg = "Mat::elem(): index out of bounds",          # observed allele = nAllele
         edit = function(a) { a$obsAllele[a$obsOffset + 2] <- 3L; a }),
    list(msg = "Mat::elem(): index out of bounds",
         edit = function(a) { a$obsAllele[a$obsOffset + 1] <- -2L; a }))
  for (cs in cases) {
    args <- cs$edit(drop_args(list(base()), c(0.6, 0.4), 0.05, c(0.1, 0.1), 0.05))
    res <- drop_failure(args)
    expect_identical(res$message, cs$msg)
    expect_identical(res$console, c("", paste("error:", cs$msg), ""))
  }
  # An out-of-range known row is never taken when the table is empty.
  mk <- drop_marker(f, obs = 0, h = 1, known = 5, geno = matrix(0L, 0, 2), gp = numeric())
  expect_identical(call_contlikdropC(drop_args(list(mk), 1, 1, 0.1, 0.05)), 0)
  # The session goes on.
  good <- drop_args(list(base()), c(0.6, 0.4), 0.05, c(0.1, 0.1), 0.05)
  expect_equal(call_contlikdropC(good),
               drop_reference(list(base()), c(0.6, 0.4), 0.05, c(0.1, 0.1), 0.05),
               tolerance = tol)
})

test_that("a failing call leaves the caller's counts as passed in and lik at the completed markers", {
  call_in_place <- in_place_caller("contlikdropC")
  f <- c(0.2, 0.3, 0.5)
  good <- drop_marker(f, obs = c(0, 1), h = c(300, 100), known = c(-1, -1),
                      count = c(1L, 0L, 2L))
  # The last genotype row holds position 3 of 3 alleles: the error comes when
  # contributor 1 reaches it, with contributor 0's copies still counted.
  bad <- drop_marker(f, obs = c(0, 2), h = c(200, 200), known = c(-1, -1),
                     count = c(0L, 1L, 1L))
  bad$geno[nrow(bad$geno), 2] <- 3L
  args <- drop_args(list(good, bad), c(0.6, 0.4), 0.05, c(0.1, 0.2), 0.05, fst = 0.1)
  res <- call_in_place(args)
  expect_identical(res$error, "Mat::elem(): index out of bounds")
  expect_identical(res$args$alleleCount, args$alleleCount)
  expect_identical(res$args$nAlleleCount, args$nAlleleCount)
  expect_equal(res$args$lik,
               drop_reference(list(good), c(0.6, 0.4), 0.05, c(0.1, 0.2), 0.05, fst = 0.1),
               tolerance = tol)
  # A normal return through the same path: counts untouched, lik complete.
  args <- drop_args(list(good, good), c(0.6, 0.4), 0.05, c(0.1, 0.2), 0.05, fst = 0.1)
  res <- call_in_place(args)
  expect_null(res$error)
  expect_identical(res$args$alleleCount, args$alleleCount)
  expect_identical(res$args$nAlleleCount, args$nAlleleCount)
  expect_equal(res$args$lik,
               drop_reference(list(good, good), c(0.6, 0.4), 0.05, c(0.1, 0.2), 0.05, fst = 0.1),
               tolerance = tol)
})

test_that("a genotype probability of 0 adds terms of 0 and keeps the sum finite", {
  f <- c(0.2, 0.3, 0.5)
  mk <- drop_marker(f, obs = c(0, 1, 2), h = c(300, 200, 500), known = c(-1, -1))
  mk$gp[c(1, 4)] <- 0  # a/a and b/b impossible
  mx <- c(0.6, 0.4); d <- c(0.1, 0.2)
  lik <- call_contlikdropC(drop_args(list(mk), mx, 0.05, d, 0.05))
  expect_true(is.finite(lik) && lik > 0)
  expect_equal(lik, drop_reference(list(mk), mx, 0.05, d, 0.05), tolerance = tol)
  # Under the sampling formula: an allele of frequency 0 not yet drawn.
  z <- drop_marker(c(0, 0.4, 0.6), obs = c(1, 2), h = c(300, 200), known = c(-1, -1))
  lik <- call_contlikdropC(drop_args(list(z), mx, 0.05, d, 0.05, fst = 0.05))
  expect_true(is.finite(lik) && lik > 0)
  expect_equal(lik, drop_reference(list(z), mx, 0.05, d, 0.05, fst = 0.05), tolerance = tol)
})

test_that("a combination whose carried alleles have heights summing to 0 gets height factor 1", {
  f <- c(0.2, 0.3, 0.5)
  # Known b/c, only a has a peak, no height elsewhere: S = 0.
  mk <- drop_marker(f, obs = 0, h = 500, known = 4, geno = all_genotypes(3))
  args <- drop_args(list(mk), 1, 0.05, 0.3, dropin = 0.05, noPeak = 0)
  expect_identical(all_genotypes(3)[5, ], c(1L, 2L))
  expect_equal(call_contlikdropC(args), 0.3^2 * 0.05 * f[1], tolerance = 1e-15)
  # Among other combinations it adds its finite term.
  mk$known <- -1L
  args <- drop_args(list(mk), 1, 0.05, 0.3, dropin = 0.05, noPeak = 0)
  lik <- call_contlikdropC(args)
  expect_true(is.finite(lik))
  expect_equal(lik, drop_reference(list(mk), 1, 0.05, 0.3, 0.05, noPeak = 0), tolerance = tol)
})

test_that("drop-in is decided by the unexplained peaks, not by the product's value", {
  # Known a/a; peaks at a and b, where b has frequency 1 and the drop-in
  # probability is 1: the drop-in product c f_b is 1, yet b is unexplained.
  mk <- drop_marker(c(0.5, 1), obs = c(0, 1), h = c(100, 100), known = 0)
  args <- drop_args(list(mk), 1, 1, 0.3, dropin = 1, modelType = 0L)
  expect_equal(call_contlikdropC(args), (1 - 0.3^2) * 1, tolerance = 1e-15)
})

test_that("a failing call releases what it allocated", {
  status <- "/proc/self/status"
  skip_if_not(file.exists(status))
  rss <- function() {
    gc()
    line <- grep("^VmRSS:", readLines(status), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024  # MiB
  }
  # A marker of 2 million allele positions: some 60 MiB of working storage,
  # filled before the known row fails its check.
  n <- 2e6
  mk <- drop_marker(rep(1 / n, n), obs = 0, h = 100, known = c(-1, 3),
                    geno = matrix(c(0L, 1L), 1), gp = 1)
  args <- drop_args(list(mk), c(0.5, 0.5), 0.05, c(0.1, 0.1), 0.05)
  expect_identical(drop_failure(args)$message, "Mat::row(): index out of bounds")
  before <- rss()
  for (i in 1:15) drop_failure(args)
  # Leaked, 15 calls would keep close to 1 GiB resident.
  expect_lt(rss() - before, 250)
})

# A marker of nA alleles with the whole genotype table in shuffled order, so
# that every partial combination meets all genotypes of an unknown last
# contributor. Heights follow a chosen combination (close fits make Q small,
# where an expanded sum of squares would lose digits first); a few genotype
# probabilities are set to 0, one peak may repeat, and alleles without a peak
# have height 0 so that some combinations carry no height at all (S = 0).
full_table_marker <- function(nA, C, mx, lastKnown, nZero) {
  f <- prop.table(rgamma(nA, 2))
  geno <- all_genotypes(nA)
  geno <- geno[sample(nrow(geno)), , drop = FALSE]
  rows <- sample(nrow(geno), C, TRUE)
  truth <- geno[rows, , drop = FALSE]
  X <- vapply(seq_len(nA) - 1L, function(a) sum(mx * rowSums(truth == a)), 1)
  seen <- which(X > 0)
  seen <- seen[runif(length(seen)) < 0.85]          # some peaks drop out
  if (runif(1) < 0.5) seen <- sort(c(seen, setdiff(seq_len(nA), seen)[1]))  # drop-in
  seen <- seen[!is.na(seen)]
  count <- sample(0:3, nA, TRUE)
  # Frequency and count 0 at an allele nobody shows: probability 0 under the
  # sampling formula too.
  spare <- setdiff(seq_len(nA), c(seen, truth + 1L))
  if (length(spare) && runif(1) < 0.5) {
    z <- spare[sample.int(length(spare), 1)]
    f[z] <- 0; count[z] <- 0L
  }
  gp <- hw_prob(geno, f)
  gp[sample(length(gp), nZero)] <- 0
  h <- 1000 * pmax(X[seen], 0.05) * exp(rnorm(length(seen), 0, 0.05))
  obs <- seen - 1L
  if (length(obs) > 1 && runif(1) < 0.4) {  # a repeated peak: the later height counts
    obs <- c(obs, obs[1]); h <- c(h, h[1] * 1.1)
  }
  known <- rep(-1L, C)  # a known contributor has its true genotype
  if (lastKnown) known[C] <- rows[C] - 1L
  if (C > 1 && runif(1) < 0.4) known[1] <- rows[1] - 1L
  drop_marker(f, obs, round(h), known, geno = geno, gp = gp, mu = runif(1, 0.8, 1.2),
              count = count)
}

test_that("full genotype tables in every branch agree with the brute-force enumeration", {
  set.seed(77)
  grid <- expand.grid(C = 1:3, fst = c(0, 0.05), dropin = c(0, 0.04, -1),
                      modelType = c(1L, 3L), lastKnown = c(FALSE, TRUE))
  nonzero <- 0
  for (i in seq_len(nrow(grid))) {
    cs <- grid[i, ]
    mx <- prop.table(runif(cs$C, 0.2, 1))
    nA <- c(8, 6, 4)[cs$C]  # up to 1000 combinations for the R enumeration
    mks <- lapply(1:2, function(m) full_table_marker(nA, cs$C, mx, cs$lastKnown, m))
    d <- runif(cs$C, 0.01, 0.5)
    # A small variance makes the density sensitive to rounding in Q.
    scale <- if (i %% 2) 0.002 else 0.04
    args <- drop_args(mks, mx, scale, dropout = d, dropin = cs$dropin, fst = cs$fst,
                      noPeak = 0, modelType = cs$modelType)
    r <- run_drop(args)
    ref <- drop_reference(mks, mx, scale, d, cs$dropin, cs$fst, 0, cs$modelType)
    expect_equal(r$lik, ref, tolerance = tol, info = paste("case", i))
    expect_identical(run_drop(args)$lik, r$lik, info = paste("case", i))
    expect_identical(r$alleleCount, args$alleleCount, info = paste("case", i))
    expect_identical(r$nAlleleCount, args$nAlleleCount, info = paste("case", i))
    nonzero <- nonzero + (ref > 0)
  }
  expect_gt(nonzero, 0.8 * nrow(grid))
})

test_that("negative heights that cancel give height factor 1 in the enumeration too", {
  # Known a/b (heights 100 and -100: S = 0) with an unknown second contributor
  # over the full table: the combinations that add nothing new have S = 0,
  # the others carry c at height 40.
  f <- c(0.2, 0.3, 0.5)
  mk <- drop_marker(f, obs = c(0, 1, 2), h = c(100, -100, 40), known = c(1, -1))
  mx <- c(0.6, 0.4); d <- c(0.1, 0.2)
  for (dropin in c(0.05, -1)) {
    args <- drop_args(list(mk), mx, 0.05, d, dropin)
    expect_equal(call_contlikdropC(args), drop_reference(list(mk), mx, 0.05, d, dropin),
                 tolerance = tol)
  }
})

test_that("a bad genotype row raises when an unknown last contributor reaches it, and only then", {
  f <- c(0.2, 0.3, 0.5)
  mk <- drop_marker(f, obs = c(0, 2), h = c(300, 200), known = c(-1, -1))
  nG <- nrow(mk$geno)
  elem <- "Mat::elem(): index out of bounds"
  cases <- list(
    # The last row's second allele is position 3 of 3: reached first by the
    # last contributor, under the table and under the sampling formula.
    list(known = c(-1, -1), fst = 0, row = nG, col = 2, value = 3L, msg = elem),
    list(known = c(-1, -1), fst = 0.1, row = nG, col = 2, value = 3L, msg = elem),
    list(known = c(-1, -1, -1), fst = 0, row = 3, col = 1, value = -1L, msg = elem),
    list(known = c(0, -1), fst = 0, row = nG, col = 1, value = 7L, msg = elem),
    # A known first contributor beyond the table fails before any row is read.
    list(known = c(nG, -1), fst = 0, row = nG, col = 2, value = 3L,
         msg = "Mat::row(): index out of bounds"))
  for (cs in cases) {
    mk$known <- as.integer(cs$known)
    mx <- prop.table(seq_along(cs$known))
    args <- drop_args(list(mk), mx, 0.05, rep(0.1, length(mx)), 0.05, fst = cs$fst)
    args$genoAllele[args$genoOffset + (cs$col - 1) * nG + cs$row] <- cs$value
    res <- drop_failure(args)
    expect_identical(res$message, cs$msg)
    expect_identical(res$console, c("", paste("error:", cs$msg), ""))
  }
  # Known contributors on good rows never read the bad one.
  mk$known <- c(4L, 1L)
  args <- drop_args(list(mk), c(0.6, 0.4), 0.05, c(0.1, 0.1), 0.05)
  args$genoAllele[args$genoOffset + nG + nG] <- 3L
  expect_equal(call_contlikdropC(args),
               drop_reference(list(mk), c(0.6, 0.4), 0.05, c(0.1, 0.1), 0.05), tolerance = tol)
})
