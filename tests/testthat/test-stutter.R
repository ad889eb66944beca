# contlikstutterdropC, the stutter model: expected heights with stutter, the
# normal and gamma height laws with drop-out below the threshold, drop-in,
# the enumeration with coancestry, pruning, the error path and the caller's
# counts. References are R's densities and a brute-force enumeration.

# A single known contributor with proportion 1 (nContr = 1): param is
# (scale, stutterProp).
one_known <- function(freq, geno, obs, height, mu = 1000, stutter = integer(length(freq))) {
  stutter_marker(freq, obs, height, mu = mu, stutter = stutter,
                 geno = matrix(geno, 1), gprob = 1, known = 0L)
}

test_that("the model constants: variance scale x level for the normal law, scale for the gamma law", {
  mk <- one_known(c(0.5, 0.5), c(0, 1), obs = 0:1, height = c(2.2, 0.4), mu = 3)
  # Expected heights 1.5 and 1.5; the normal variance is 2 x 3 = 6, so the
  # normaliser is 2 pi 6 = 37.699... for the two peaks together.
  got <- call_stutter(stutter_args(list(mk), c(2, 0), model = 1, threshold = 0))
  expect_equal(got, exp(-(0.7^2 + 1.1^2) / 12) / (2 * pi * 6), tolerance = 1e-14)
  expect_equal(got, prod(dnorm(c(2.2, 0.4), 1.5, sqrt(6))), tolerance = 1e-14)
  # Gamma: shape E / 2 and scale 2 at both peaks, whatever the level.
  got <- call_stutter(stutter_args(list(mk), c(2, 0), model = 2, threshold = 0))
  expect_equal(got, prod(dgamma(c(2.2, 0.4), shape = 0.75, scale = 2)), tolerance = 1e-13)
})

test_that("stutter moves a share to the stutter position: heights 50, 500, 450", {
  # Heterozygote at positions 2 and 3; 2 stutters to 1 and 3 to 2 (1-based
  # stutter positions 2 and 3), stutter proportion 0.1, level 1000.
  mk <- one_known(rep(0.2, 5), c(2, 3), obs = 1:3, height = c(58, 480, 460),
                  stutter = c(0, 0, 2, 3, 0))
  E <- c(50, 500, 450)
  got <- call_stutter(stutter_args(list(mk), c(20, 0.1), model = 1))
  expect_equal(got, prod(dnorm(mk$height, E, sqrt(20 * 1000))), tolerance = 1e-13)
  # The gamma law's log-density is a difference of terms of size shape x
  # log(height), some thousands here: its rounding is about 1e-13 relative.
  got <- call_stutter(stutter_args(list(mk), c(3, 0.1), model = 2))
  expect_equal(got, prod(dgamma(mk$height, shape = E / 3, scale = 3)), tolerance = 1e-11)
  # Without a peak at position 1 the stutter product there drops out.
  mk1 <- one_known(rep(0.2, 5), c(2, 3), obs = 2:3, height = c(480, 460),
                   stutter = c(0, 0, 2, 3, 0))
  got <- call_stutter(stutter_args(list(mk1), c(3, 0.1), model = 2))
  want <- prod(dgamma(c(480, 460), shape = c(500, 450) / 3, scale = 3)) *
    pgamma(50, shape = 50 / 3, scale = 3)
  expect_equal(got, want, tolerance = 1e-11)
})

test_that("two parents naming one position: the higher parent's share only", {
  # Contributor 1 (0.7) is 1/1, contributor 2 (0.3) is 2/2; alleles 1 and 2
  # both stutter to position 0. Position 0 gets 0.6 p mu / 2 (allele 2's
  # share), neither 1.4 p mu / 2 (allele 1's) nor the sum.
  p <- 0.1; mu <- 1000
  mk <- stutter_marker(rep(0.25, 4), obs = 0:2, height = c(40, 610, 280), mu = mu,
                       stutter = c(0, 1, 1, 0),
                       geno = rbind(c(1, 1), c(2, 2)), gprob = c(1, 1), known = c(0L, 1L))
  got <- call_stutter(stutter_args(list(mk), c(0.7, 1, p), model = 1))
  sd <- sqrt(1 * mu)
  E <- c(0.6 * p, 1.4 * (1 - p), 0.6 * (1 - p)) * mu / 2
  expect_equal(got, prod(dnorm(mk$height, E, sd)), tolerance = 1e-13)
  # The sum of both shares, or the lower parent's, would be far off.
  for (E0 in c(2 * p, 1.4 * p) * mu / 2)
    expect_gt(abs(got / prod(dnorm(mk$height, c(E0, E[2:3]), sd)) - 1), 0.3)
})

test_that("stutter positions 0 or absent lose the share; a target carrying alleles adds both parts", {
  p <- 0.2; mu <- 1000; sd <- sqrt(10 * mu)
  # Every present allele has stutter position 0: heights scaled by 1 - p.
  mk <- one_known(rep(0.25, 4), c(1, 2), obs = 1:2, height = c(430, 370),
                  stutter = c(0, 0, 0, 2))
  got <- call_stutter(stutter_args(list(mk), c(10, p), model = 1))
  expect_equal(got, prod(dnorm(c(430, 370), 500 * (1 - p), sd)), tolerance = 1e-13)
  # Allele 2 stutters onto allele 1, which is present; allele 1 has none.
  mk <- one_known(rep(0.25, 4), c(1, 2), obs = 1:2, height = c(560, 380),
                  stutter = c(0, 0, 2, 0))
  got <- call_stutter(stutter_args(list(mk), c(10, p), model = 1))
  E <- c(500 * (1 - p) + 500 * p, 500 * (1 - p))
  expect_equal(got, prod(dnorm(c(560, 380), E, sd)), tolerance = 1e-13)
  # A homozygote puts both copies' share on its stutter position.
  mk <- one_known(rep(0.25, 4), c(3, 3), obs = 2:3, height = c(190, 820),
                  stutter = c(0, 0, 0, 3))
  got <- call_stutter(stutter_args(list(mk), c(10, p), model = 1))
  expect_equal(got, prod(dnorm(c(190, 820), c(1000 * p, 1000 * (1 - p)), sd)),
               tolerance = 1e-13)
})

test_that("drop-in: the worked factor 1.83940e-5, without rate, without drop-in", {
  # Homozygote at position 0 explains its peak; position 1 (frequency 0.1)
  # has a peak of 150 that nothing explains. No height law (model 0), so the
  # likelihood is the drop-in factor itself.
  mk <- one_known(c(0.5, 0.1, 0.4), c(0, 0), obs = 0:1, height = c(700, 150))
  run <- function(model = 0, ...) call_stutter(stutter_args(list(mk), c(1, 0), model, ...))
  got <- run(dropinProb = 0.05, threshold = 50, dropinRate = 0.01)
  expect_equal(got, 0.005 * 0.01 * exp(-1), tolerance = 1e-14)
  expect_equal(signif(got, 6), 1.83940e-5)
  expect_equal(run(dropinProb = 0.05, dropinRate = 0), 0.005, tolerance = 1e-15)
  expect_equal(run(dropinProb = 0.05, dropinRate = -1), 0.005, tolerance = 1e-15)
  expect_equal(run(model = 7, dropinProb = 0.05, dropinRate = 0), 0.005, tolerance = 1e-15)
  expect_identical(run(dropinProb = 0), 0)
  expect_identical(call_stutter(stutter_args(list(mk), c(1, 0), 0, dropinProb = NaN),
                                NAOK = TRUE), 0)
  # Two drop-in peaks: both frequencies, both exponential densities.
  mk2 <- one_known(c(0.5, 0.1, 0.4), c(0, 0), obs = 0:2, height = c(700, 150, 90))
  got <- call_stutter(stutter_args(list(mk2), c(1, 0), 0, dropinProb = 0.05,
                                   threshold = 50, dropinRate = 0.02))
  expect_equal(got, 0.05^2 * 0.1 * 0.4 * prod(0.02 * exp(-0.02 * (c(150, 90) - 50))),
               tolerance = 1e-13)
  # Every peak explained: 1 - dropinProb.
  mk3 <- one_known(c(0.5, 0.1, 0.4), c(0, 0), obs = 0, height = 700)
  expect_equal(call_stutter(stutter_args(list(mk3), c(1, 0), 0, dropinProb = 0.05)), 0.95)
  expect_identical(call_stutter(stutter_args(list(mk3), c(1, 0), 0, dropinProb = 0)), 1)
  # With a height law the factor multiplies the density of the matched peak.
  got <- call_stutter(stutter_args(list(mk), c(4, 0), 2, dropinProb = 0.05,
                                   threshold = 50, dropinRate = 0.01))
  # Looser for the gamma law's log-density (terms of size 250 x log(700)).
  expect_equal(got, dgamma(700, shape = 250, scale = 4) * 0.005 * 0.01 * exp(-1),
               tolerance = 1e-11)
})

test_that("coancestry factors: 0.0109 for a homozygote, 0.0396 for a heterozygote", {
  single <- function(geno, counts = c(0L, 0L, 0L), ncount = 0L)
    stutter_marker(c(0.1, 0.2, 0.7), obs = unique(geno), height = rep(500, length(unique(geno))),
                   geno = matrix(geno, 1), gprob = 0.5, known = -1L,
                   counts = counts, ncount = ncount)
  run <- function(mk, fst) call_stutter(stutter_args(list(mk), c(1, 0), 0, fst = fst))
  expect_equal(run(single(c(0, 0)), 0.01), 0.0109, tolerance = 1e-14)
  expect_equal(run(single(c(0, 1)), 0.01), 0.0396, tolerance = 1e-14)
  # fst = 0 takes the table's probability; any positive fst the frequencies.
  expect_identical(run(single(c(0, 1)), 0), 0.5)
  expect_equal(run(single(c(0, 1)), 1e-300), 2 * 0.1 * 0.2, tolerance = 1e-14)
  # Counts already drawn: the sampling formula with them as the start.
  got <- run(single(c(0, 0), counts = c(3L, 1L, 0L), ncount = 4L), 0.05)
  want <- (3 * 0.05 + 0.95 * 0.1) / (3 * 0.05 + 1) * (4 * 0.05 + 0.95 * 0.1) / (4 * 0.05 + 1)
  expect_equal(got, want, tolerance = 1e-14)
})

test_that("height terms match dnorm / pnorm and dgamma / pgamma with drop-out", {
  # Known 0/2 at level 1000: peak at 0 matched (E 500), no peak at 2 (E 500,
  # drop-out), the peak at 1 is drop-in.
  mk <- one_known(c(0.3, 0.3, 0.4), c(0, 2), obs = 0:1, height = c(480, 90))
  for (thr in c(50, 500, 900)) {
    got <- call_stutter(stutter_args(list(mk), c(30, 0), 1, threshold = thr,
                                     dropinProb = 0.1))
    sd <- sqrt(30 * 1000)
    want <- dnorm(480, 500, sd) * pnorm(thr, 500, sd) * 0.1 * 0.3
    expect_equal(got, want, tolerance = 1e-13)
    got <- call_stutter(stutter_args(list(mk), c(6, 0), 2, threshold = thr,
                                     dropinProb = 0.1))
    want <- dgamma(480, shape = 500 / 6, scale = 6) * pgamma(thr, shape = 500 / 6, scale = 6) *
      0.1 * 0.3
    expect_equal(got, want, tolerance = 1e-12)
  }
  # Expected height equal to the threshold: the normal term is 1/2.
  got <- call_stutter(stutter_args(list(mk), c(30, 0), 1, threshold = 500, dropinProb = 0.1))
  expect_equal(got / (dnorm(480, 500, sqrt(30000)) * 0.03), 0.5, tolerance = 1e-14)
  # A peak below the threshold where something is expected is matched.
  low <- one_known(c(0.5, 0.5), c(0, 1), obs = 0:1, height = c(20, 510))
  got <- call_stutter(stutter_args(list(low), c(30, 0), 1, threshold = 50))
  expect_equal(got, prod(dnorm(c(20, 510), 500, sqrt(30000))), tolerance = 1e-13)
  # Later peaks at the same position overwrite earlier ones; a negative
  # height is neither a peak nor a drop-out.
  dup <- one_known(c(0.5, 0.25, 0.25), c(0, 1), obs = c(0, 0, 1), height = c(300, 520, -5))
  got <- call_stutter(stutter_args(list(dup), c(30, 0), 1))
  expect_equal(got, dnorm(520, 500, sqrt(30000)), tolerance = 1e-13)
})

test_that("drop-out probabilities far in the lower tail stay positive and accurate", {
  # Normal: a missing peak 28 standard deviations above the threshold.
  # 1 + erf(z) is exactly 0 there in double precision; 0.5 erfc(-z) is not.
  mk <- one_known(c(0.5, 0.5), c(0, 1), obs = 0, height = 1000, mu = 2000)
  got <- call_stutter(stutter_args(list(mk), c(0.578, 0), 1, threshold = 50))
  sd <- sqrt(0.578 * 2000)
  want <- dnorm(1000, 1000, sd, log = TRUE) + pnorm(50, 1000, sd, log.p = TRUE)
  expect_lt(want, -390)
  expect_gt(got, 0)
  expect_equal(log(got), want, tolerance = 1e-12)
  # Gamma: P(height < threshold) about exp(-1001), below the smallest double,
  # offset by a very sharp matched peak so that the product is representable.
  mk <- one_known(c(0.5, 0.5), c(0, 1), obs = 0, height = 1e-148, mu = 2e-148)
  got <- call_stutter(stutter_args(list(mk), c(1e-150, 0), 2, threshold = 1.7e-153))
  k <- 1e-148 / 1e-150
  want <- dgamma(1e-148, shape = k, scale = 1e-150, log = TRUE) +
    pgamma(1.7e-153, shape = k, scale = 1e-150, log.p = TRUE)
  expect_lt(pgamma(1.7e-153, shape = 100, scale = 1e-150, log.p = TRUE), log(4.9e-324))
  expect_gt(got, 0)
  # Looser: the sharp density's log is a difference of terms near 1e3 whose
  # rounding (about 1e-13 each) both R and the library carry.
  expect_equal(log(got), want, tolerance = 1e-11)
})

test_that("pruning applies only without drop-in and stutter, on the complete combination", {
  # A listed peak of height 0 at position 1: with pruning, combinations that
  # give position 1 no allele copy are skipped, even though they would get a
  # term (their peak there is no drop-in).
  freq <- c(0.3, 0.3, 0.4)
  mk <- stutter_marker(freq, obs = 0:1, height = c(500, 0))
  gp <- hw_prob(all_genotypes(3), freq)
  sd <- sqrt(30 * 1000)
  on <- call_stutter(stutter_args(list(mk), c(30, 0), 1))
  expect_equal(on, gp[2] * dnorm(500, 500, sd) * pnorm(50, 500, sd), tolerance = 1e-13)
  # A drop-in probability too small to matter switches pruning off.
  off <- call_stutter(stutter_args(list(mk), c(30, 0), 1, dropinProb = 1e-300))
  want <- gp[1] * dnorm(500, 1000, sd) +
    (gp[2] + gp[3]) * dnorm(500, 500, sd) * pnorm(50, 500, sd)
  expect_equal(off, want, tolerance = 1e-13)
  for (case in list(c(0, 0), c(1e-300, 0), c(0, 1e-9)))
    expect_equal(call_stutter(stutter_args(list(mk), c(30, case[2]), 1, dropinProb = case[1])),
                 stutter_reference(list(mk), 1, 30, case[2], 1, dropinProb = case[1]),
                 tolerance = 1e-12)
  # A known last contributor that leaves a peak uncovered ends its level:
  # only the first contributor's genotypes that cover it count.
  mk2 <- stutter_marker(freq, obs = c(0, 2), height = c(400, 300), known = c(-1L, 0L))
  got <- call_stutter(stutter_args(list(mk2), c(0.5, 30, 0), 1))
  expect_gt(got, 0)
  expect_equal(got, stutter_reference(list(mk2), c(0.5, 0.5), 30, 0, 1), tolerance = 1e-12)
  all_known <- stutter_marker(freq, obs = c(0, 2), height = c(400, 300), known = c(0L, 0L))
  expect_identical(call_stutter(stutter_args(list(all_known), c(0.5, 30, 0), 1)), 0)
  # Pruned combinations are never scored: with a negative threshold the
  # gamma law can only fail at a drop-out position, and pruning removes
  # every combination that has one.
  mk3 <- stutter_marker(freq, obs = 0:1, height = c(480, 520))
  got <- call_stutter(stutter_args(list(mk3), c(2, 0), 2, threshold = -10))
  expect_equal(got, gp[2] * prod(dgamma(c(480, 520), shape = 250, scale = 2)),
               tolerance = 1e-11)
  out <- capture.output(err <- tryCatch(
    call_stutter(stutter_args(list(mk3), c(2, 0), 2, threshold = -10, dropinProb = 0.01)),
    error = function(e) e))
  expect_match(conditionMessage(err),
               "Argument x to the incomplete gamma function must be >= 0 (got x=-5)",
               fixed = TRUE)
  expect_identical(out, character(0))
})

test_that("brute-force enumeration agrees on a table of small random cases", {
  set.seed(20260214)
  cases <- expand.grid(model = 1:2, nContr = 1:3, fst = c(0, 0.03),
                       stutter = c(0, 0.08), dropin = c(0, 0.05))
  cases$rate <- rep(c(0, 0.02), length.out = nrow(cases))
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    C <- cs$nContr
    make_marker <- function() {
      n <- sample(3:5, 1)
      freq <- prop.table(runif(n, 0.2, 1))
      obs <- sort(sample(0:(n - 1), sample(1:n, 1)))
      # Stutter positions: 0, the allele below (often shared) or any position.
      stutter <- vapply(seq_len(n), function(a)
        sample(c(0L, max(a - 1L, 0L), sample.int(n, 1)), 1), 1L)
      known <- sample(c(-1L, -1L, 0L), C, replace = TRUE)
      geno <- all_genotypes(n)
      known[known == 0L] <- sample(nrow(geno), sum(known == 0L), replace = TRUE) - 1L
      stutter_marker(freq, obs = obs, height = round(runif(length(obs), 40, 900)),
                     mu = runif(1, 800, 1600), stutter = stutter, known = known,
                     counts = sample(0:2, n, replace = TRUE), ncount = sample(0:4, 1))
    }
    markers <- list(make_marker(), make_marker())
    mix <- prop.table(runif(C, 0.3, 1))
    scale <- if (cs$model == 1) runif(1, 5, 30) else runif(1, 5, 40)
    args <- stutter_args(markers, c(mix[-C], scale, cs$stutter), cs$model, nContr = C,
                         dropinProb = cs$dropin, threshold = 50, fst = cs$fst,
                         dropinRate = cs$rate)
    res <- run_stutter(args)
    want <- stutter_reference(markers, c(mix[-C], 1 - sum(mix[-C])), scale, cs$stutter,
                              cs$model, dropinProb = cs$dropin, threshold = 50,
                              fst = cs$fst, dropinRate = cs$rate)
    # Sums in another order, and R's pgamma against Boost's: 1e-10 relative.
    expect_equal(res$lik, want, tolerance = 1e-10, label = paste("case", r))
    expect_identical(res$alleleCount, args$alleleCount)
    expect_identical(res$nAlleleCount, args$nAlleleCount)
  }
})

test_that("the entry point: lik multiplied, no markers, no genotypes, the completed proportions", {
  freq <- c(0.2, 0.5, 0.3)
  mk <- stutter_marker(freq, obs = 0:2, height = c(300, 500, 200), known = c(-1L, -1L, -1L))
  args <- stutter_args(list(mk, mk), c(0.5, 0.25, 8, 0.05), 2)
  one <- call_stutter(stutter_args(list(mk), c(0.5, 0.25, 8, 0.05), 2))
  want <- stutter_reference(list(mk), c(0.5, 0.25, 0.25), 8, 0.05, 2)
  expect_equal(one, want, tolerance = 1e-11)
  expect_equal(call_stutter(args), one^2, tolerance = 1e-14)
  args$lik <- 3
  expect_equal(call_stutter(args), 3 * one^2, tolerance = 1e-14)
  args$lik <- 0
  expect_identical(call_stutter(args), 0)
  args$lik <- 7; args$nMarker <- 0L
  expect_identical(call_stutter(args), 7)
  # A negative completed proportion is used as it is: (0.75, 0.5, -0.25).
  got <- call_stutter(stutter_args(list(mk), c(0.75, 0.5, 8, 0.05), 2, dropinProb = 0.05))
  want <- stutter_reference(list(mk), c(0.75, 0.5, -0.25), 8, 0.05, 2, dropinProb = 0.05)
  expect_gt(want, 0)
  expect_equal(got, want, tolerance = 1e-11)
  # A marker without genotypes has likelihood 0.
  none <- stutter_marker(freq, obs = 0, height = 100, geno = matrix(integer(), 0, 2),
                         gprob = numeric())
  expect_identical(call_stutter(stutter_args(list(mk, none), c(0.5, 0.25, 8, 0.05), 2)), 0)
})

test_that("a zero genotype factor does not turn the marker into NaN", {
  # Genotype 0 has probability 0; undoing it by division would leave
  # 0 / 0 in the running product for every later combination.
  freq <- c(0.2, 0.5, 0.3)
  mk <- stutter_marker(freq, obs = 0:2, height = c(300, 500, 200), known = c(-1L, -1L))
  mk$gprob[1] <- 0
  got <- call_stutter(stutter_args(list(mk), c(0.6, 8, 0.05), 2, dropinProb = 0.05))
  expect_false(is.nan(got))
  expect_equal(got, stutter_reference(list(mk), c(0.6, 0.4), 8, 0.05, 2, dropinProb = 0.05),
               tolerance = 1e-11)
  # With coancestry: an allele of frequency 0 never drawn gives factor 0.
  mk0 <- stutter_marker(c(0, 0.7, 0.3), obs = 1:2, height = c(500, 300), known = c(-1L, -1L))
  got <- call_stutter(stutter_args(list(mk0), c(0.6, 8, 0), 2, dropinProb = 0.05, fst = 0.02))
  expect_false(is.nan(got))
  expect_equal(got, stutter_reference(list(mk0), c(0.6, 0.4), 8, 0, 2, dropinProb = 0.05,
                                      fst = 0.02), tolerance = 1e-11)
})

test_that("index errors carry the vector library's messages and console lines", {
  freq <- c(0.3, 0.3, 0.4)
  base <- stutter_marker(freq, obs = 0:1, height = c(500, 400), stutter = c(0, 1, 2))
  args <- function(mk = base, param = c(5, 0.05), ...) stutter_args(list(mk), param, 2, ...)
  elem <- "Mat::elem(): index out of bounds"
  bad <- list(
    list(a = { a <- args(); a$nContr <- 0L; a$param <- c(5, 0.05); a },
         msg = "Col::subvec(): indices out of bounds or incorrectly used"),
    list(a = { a <- args(); a$nContr <- -2L; a }, msg = "Col::subvec(): indices out of bounds or incorrectly used"),
    list(a = { a <- args(); a$obsAllele[2] <- 3L; a }, msg = elem),
    list(a = { a <- args(); a$obsAllele[1] <- -1L; a }, msg = elem),
    list(a = args(stutter_marker(freq, obs = 0, height = 500, known = 6L)),
         msg = "Mat::row(): index out of bounds"),
    list(a = { a <- args(); a$genoAllele[3] <- 3L; a }, msg = elem),
    list(a = { a <- args(); a$stutterPos[2] <- 4L; a }, msg = elem),
    list(a = { a <- args(); a$stutterPos[1] <- -1L; a }, msg = elem))
  for (b in bad) {
    out <- capture.output(err <- tryCatch(call_stutter(b$a), error = function(e) e))
    expect_s3_class(err, "error")
    expect_identical(conditionMessage(err), b$msg)
    expect_identical(out, c("", paste("error:", b$msg), ""))
  }
  # Position nAllele is the last valid stutter position; a bad one at an
  # absent allele, or with stutter off, is never read.
  ok <- list({ a <- args(); a$stutterPos[3] <- 3L; a },
             args(stutter_marker(freq, obs = 0:1, height = c(500, 400),
                                 stutter = c(0, 1, 99), known = 1L)),
             { a <- args(param = c(5, 0)); a$stutterPos[2] <- 99L; a })
  for (a in ok) expect_gt(call_stutter(a), 0)
})

test_that("Boost's errors reach R with its message and no console output", {
  freq <- c(0.5, 0.5)
  drop <- one_known(freq, c(0, 1), obs = 0, height = 500)
  cases <- list(
    list(a = stutter_args(list(drop), c(2, 0), 2, threshold = -50),
         msg = "Argument x to the incomplete gamma function must be >= 0 (got x=-25)"),
    list(a = stutter_args(list(drop), c(-2, 0), 2, threshold = 50),
         msg = "Argument a to the incomplete gamma function must be greater than zero (got a=-250)"))
  for (cs in cases) {
    out <- capture.output(err <- tryCatch(call_stutter(cs$a), error = function(e) e))
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), "Error in function boost::math::gamma_p", fixed = TRUE)
    expect_match(conditionMessage(err), cs$msg, fixed = TRUE)
    expect_identical(out, character(0))
  }
  # No drop-out position, no incomplete gamma function, no error.
  both <- one_known(freq, c(0, 1), obs = 0:1, height = c(500, 450))
  expect_equal(call_stutter(stutter_args(list(both), c(2, 0), 2, threshold = -50)),
               prod(dgamma(c(500, 450), shape = 250, scale = 2)), tolerance = 1e-11)
})

test_that("the caller's counts are restored after an error; lik keeps the completed markers", {
  call_in_place <- in_place_caller("contlikstutterdropC")
  freq <- c(0.2, 0.3, 0.5)
  good <- stutter_marker(freq, obs = 0:2, height = c(300, 400, 500), known = c(-1L, -1L),
                         counts = c(2L, 0L, 1L), ncount = 3L)
  # The last allele's stutter position is out of range: the error comes when
  # the enumeration first reaches a combination carrying it, deep inside.
  late <- stutter_marker(freq, obs = 0:1, height = c(300, 400), known = c(-1L, -1L),
                         stutter = c(0L, 1L, 9L), counts = c(1L, 1L, 1L), ncount = 5L)
  # A known second contributor with a bad row, after the first level's counts.
  row <- stutter_marker(freq, obs = 0:1, height = c(300, 400), known = c(-1L, 8L),
                        counts = c(0L, 4L, 1L), ncount = 5L)
  for (second in list(late, row)) {
    args <- stutter_args(list(good, second), c(0.6, 6, 0.05), 2, fst = 0.02, lik = 2,
                         dropinProb = 0.05)
    res <- call_in_place(args)
    expect_match(res$error, "index out of bounds", fixed = TRUE)
    expect_identical(res$args$alleleCount, args$alleleCount)
    expect_identical(res$args$nAlleleCount, args$nAlleleCount)
    first <- stutter_reference(list(good), c(0.6, 0.4), 6, 0.05, 2, fst = 0.02,
                               dropinProb = 0.05)
    expect_equal(res$args$lik, 2 * first, tolerance = 1e-11)
  }
  # The same in-place call without an error changes nothing but lik.
  args <- stutter_args(list(good), c(0.6, 6, 0.05), 2, fst = 0.02, dropinProb = 0.05)
  res <- call_in_place(args)
  expect_null(res$error)
  expect_identical(res$args[names(args) != "lik"], args[names(args) != "lik"])
})

test_that("a failing call releases its working storage", {
  skip_if_not(file.exists("/proc/self/status"))
  rss <- function() {
    gc()
    line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024  # MB
  }
  # Half a million allele positions: some 40 MB of working data per call,
  # allocated before the observed position fails its check.
  n <- 500000L
  mk <- stutter_marker(rep(1 / n, n), obs = n, height = 100,
                       geno = matrix(c(0L, 1L), 1), gprob = 1, known = 0L)
  args <- stutter_args(list(mk), c(5, 0.1), 2)
  call_once <- function() tryCatch(capture.output(call_stutter(args)), error = function(e) e)
  call_once()
  before <- rss()
  for (i in 1:30) err <- call_once()
  expect_match(conditionMessage(err), "Mat::elem(): index out of bounds", fixed = TRUE)
  # A leak would hold about 30 x 40 MB.
  expect_lt(rss() - before, 200)
})

test_that("gamma heights of 10^4 RFU and more agree with dgamma to the rounding of their log", {
  # The gamma log density is formed as (E / scale - 1) log y - y / scale -
  # lgamma(E / scale) - (E / scale) log scale: terms of some E / scale x
  # log y, about 3e4 here, that cancel to a few units. Their rounding, about
  # 1e-16 x 3e4 per term, is the accuracy of the log density, so a
  # likelihood with peaks of 9 to 31 thousand RFU at scale 10 agrees with
  # dgamma to some 1e-11 relative, not 1e-13 as at ordinary heights.
  heights <- list(c(9000, 9350), c(19800, 20500), c(30600, 31000))
  markers <- lapply(heights, function(h)
    one_known(c(0.5, 0.5), c(0, 1), obs = 0:1, height = h, mu = sum(h)))
  got <- call_stutter(stutter_args(markers, c(10, 0), model = 2, threshold = 50))
  want <- sum(vapply(heights, function(h)
    sum(dgamma(h, shape = sum(h) / 2 / 10, scale = 10, log = TRUE)), 1))
  expect_gt(got, 0)
  expect_lt(abs(log(got) - want), 2e-11)
})
