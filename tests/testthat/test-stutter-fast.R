# contlikstutterdropC evaluates the last contributor's genotypes from
# per-position terms kept per dose pattern; contlikstutterdropDirectC scores
# every combination from scratch. Both are held to a brute-force enumeration
# in R and to each other, on inputs inside and outside the fast level's
# assumptions (shared stutter targets, a known last contributor, many
# contributors), and must raise the same errors.

direct_stutter <- function(args, NAOK = FALSE)
  run_stutter(args, NAOK, entry = "contlikstutterdropDirectC")

# Stutter positions of n alleles: "below" (each allele to the one below it),
# "mixed" (distinct targets in random order, some 0, possibly the allele
# itself) or "shared" (two alleles naming one target).
random_stutter <- function(n, kind) {
  switch(kind,
    below = c(0L, seq_len(n - 1L)),
    mixed = {
      s <- sample.int(n)
      s[sample.int(n, sample(1:2, 1))] <- 0L
      as.integer(s)
    },
    shared = {
      s <- c(0L, seq_len(n - 1L))
      s[n] <- s[n - 1L]
      s
    })
}

# One marker with n alleles: peaks (sometimes a repeated position, the later
# height counting, sometimes a listed peak of height 0, which only pruning
# reads), known genotypes at the given contributors, coancestry
# counts, and optionally a zero genotype probability or a zero frequency.
random_marker <- function(n, C, known_at, stutter_kind, zero = FALSE, fst = 0) {
  freq <- prop.table(runif(n, 0.2, 1))
  if (zero && fst > 0) freq[sample.int(n, 1)] <- 0
  geno <- all_genotypes(n)
  gprob <- hw_prob(geno, freq)
  if (zero && fst == 0) gprob[sample.int(length(gprob), 2)] <- 0
  obs <- sort(sample(0:(n - 1), sample(1:n, 1)))
  height <- round(runif(length(obs), 40, 900))
  if (length(obs) > 1 && runif(1) < 0.3) height[sample.int(length(obs), 1)] <- 0
  if (runif(1) < 0.3) {
    obs <- c(obs, obs[1])
    height <- c(height, round(runif(1, 40, 900)))
  }
  known <- rep(-1L, C)
  known[known_at] <- sample(nrow(geno), length(known_at), replace = TRUE) - 1L
  stutter_marker(freq, obs = obs, height = height, mu = runif(1, 800, 1600),
                 stutter = random_stutter(n, stutter_kind), geno = geno, gprob = gprob,
                 known = known, counts = sample(0:2, n, replace = TRUE),
                 ncount = sample(0:4, 1))
}

test_that("fast, direct and brute-force evaluation agree on a table of random cases", {
  set.seed(5150)
  cases <- expand.grid(model = c(1, 2, 0), dropin = c(0, 0.05, NaN), nContr = 1:4,
                       stutter = c(0, 0.06))
  placements <- list(integer(), 1L, "last", "middle")
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    C <- cs$nContr
    dropin <- cs$dropin
    fst <- c(0, 0.02)[r %% 2 + 1]
    rate <- c(0, 0.02)[(r %/% 2) %% 2 + 1]
    known_at <- placements[[(r %/% 4) %% 4 + 1]]
    if (identical(known_at, "last")) known_at <- if (C > 1) C else integer()
    if (identical(known_at, "middle")) known_at <- if (C > 2) 2L else integer()
    n <- if (C == 4 && length(known_at) == 0) 3 else sample(3:4, 1)
    markers <- list(
      random_marker(n, C, known_at, "below", zero = r %% 3 == 0, fst = fst),
      random_marker(sample(3:4, 1), C, known_at, c("mixed", "shared", "below")[r %% 3 + 1]))
    mix <- prop.table(runif(C, 0.3, 1))
    scale <- if (cs$model == 1) runif(1, 5, 30) else runif(1, 5, 40)
    args <- stutter_args(markers, c(mix[-C], scale, cs$stutter), cs$model, nContr = C,
                         dropinProb = dropin, threshold = 50, fst = fst, dropinRate = rate)
    fast <- run_stutter(args, NAOK = TRUE)
    want <- stutter_reference(markers, c(mix[-C], 1 - sum(mix[-C])), scale, cs$stutter,
                              cs$model, dropinProb = dropin, threshold = 50, fst = fst,
                              dropinRate = rate)
    label <- sprintf("case %d (model %g, %d contributors, known %s)", r, cs$model, C,
                     paste(known_at, collapse = ","))
    expect_equal(fast$lik, want, tolerance = 1e-12, label = label)
    expect_equal(fast$lik, direct_stutter(args, NAOK = TRUE)$lik, tolerance = 1e-12,
                 label = label)
    expect_identical(fast$alleleCount, args$alleleCount)
    expect_identical(fast$nAlleleCount, args$nAlleleCount)
    expect_identical(run_stutter(args, NAOK = TRUE)$lik, fast$lik)
  }
})

test_that("five contributors use the tables, six the direct evaluation; both agree", {
  set.seed(77)
  for (C in 5:6) {
    known_at <- seq_len(C - 2)
    mk <- random_marker(3, C, known_at, "below")
    mix <- prop.table(runif(C, 0.3, 1))
    for (model in 1:2) {
      args <- stutter_args(list(mk), c(mix[-C], 10, 0.05), model, nContr = C,
                           dropinProb = 0.05, fst = 0.01, dropinRate = 0.02)
      want <- stutter_reference(list(mk), c(mix[-C], 1 - sum(mix[-C])), 10, 0.05, model,
                                dropinProb = 0.05, fst = 0.01, dropinRate = 0.02)
      expect_equal(call_stutter(args), want, tolerance = 1e-12)
      expect_equal(call_stutter(args), direct_stutter(args)$lik, tolerance = 1e-12)
    }
  }
})

test_that("larger markers: the fast level against the direct evaluation", {
  # Too many combinations for the R enumeration: 8 alleles, three unknowns,
  # realistic heights. Both sum the same terms; the direct gamma log density
  # is a difference of sums of size sum(E log y) / scale, some 1e3 here, so
  # the two may differ by a few 1e-13 relative.
  set.seed(314)
  n <- 8
  freq <- prop.table(runif(n, 0.2, 1))
  mk <- stutter_marker(freq, obs = c(0, 2, 3, 5, 6), height = c(120, 900, 640, 300, 75),
                       mu = 1500, stutter = c(0L, seq_len(n - 1L)), known = c(-1L, -1L, -1L))
  for (model in 1:2) for (fst in c(0, 0.01)) {
    args <- stutter_args(list(mk, mk), c(0.5, 0.3, if (model == 1) 20 else 12, 0.08), model,
                         dropinProb = 0.05, threshold = 50, fst = fst, dropinRate = 0.02)
    fast <- call_stutter(args)
    expect_gt(fast, 0)
    expect_equal(fast, direct_stutter(args)$lik, tolerance = 1e-12)
    expect_identical(call_stutter(args), fast)
  }
})

test_that("terms that are not finite: the direct sum takes over for that partial combination", {
  # A zero frequency at a drop-in peak gives a log drop-in factor of -Inf;
  # the far lower tail of the normal law a drop-out term of -Inf.
  freq <- c(0, 0.5, 0.3, 0.2)
  mk <- stutter_marker(freq, obs = c(0, 1, 2), height = c(150, 500, 400),
                       stutter = c(0L, 1L, 2L, 3L), known = c(-1L, -1L))
  args <- stutter_args(list(mk), c(0.6, 8, 0.05), 2, dropinProb = 0.05, dropinRate = 0.02)
  want <- stutter_reference(list(mk), c(0.6, 0.4), 8, 0.05, 2, dropinProb = 0.05,
                            dropinRate = 0.02)
  expect_gt(want, 0)
  expect_equal(call_stutter(args), want, tolerance = 1e-12)
  # Contributor 0 (0.7) homozygous at allele 1 expects 1330 there, 29
  # standard deviations above the threshold, where 0.5 erfc(-z) is 0.
  tail <- stutter_marker(c(0.5, 0.3, 0.2), obs = 0, height = 1300, mu = 2000,
                         stutter = c(0L, 1L, 2L), known = c(-1L, -1L))
  args <- stutter_args(list(tail), c(0.7, 0.5, 0.05), 1, dropinProb = 0.05)
  want <- stutter_reference(list(tail), c(0.7, 0.3), 0.5, 0.05, 1, dropinProb = 0.05)
  expect_gt(want, 0)
  expect_equal(call_stutter(args), want, tolerance = 1e-12)
  expect_equal(call_stutter(args), direct_stutter(args)$lik, tolerance = 1e-12)
})

test_that("errors: the same message from the fast level and the direct evaluation", {
  freq <- c(0.3, 0.3, 0.2, 0.2)
  catch <- function(f, args) {
    out <- capture.output(err <- tryCatch(f(args), error = function(e) e))
    list(msg = if (inherits(err, "error")) conditionMessage(err) else NA_character_, out = out)
  }
  elem <- "Mat::elem(): index out of bounds"
  gamma_x <- "Argument x to the incomplete gamma function must be >= 0"
  # A negative threshold raises at the first combination with a drop-out
  # position and no ruled-out drop-in peak; a stutter position beyond the
  # marker at the first combination carrying its allele. Which comes first
  # depends on the enumeration order.
  cases <- list(
    # Allele 0 has the bad stutter position: genotype (0, 0) comes first.
    list(stutter = c(9L, 1L, 2L, 3L), obs = 0:3, threshold = -10, want = elem),
    # Allele 3's is bad, but the first combination already has drop-outs.
    list(stutter = c(0L, 1L, 2L, 9L), obs = 0:1, threshold = -10, want = gamma_x),
    # No peak is missing anywhere: only the stutter position can fail.
    list(stutter = c(0L, 1L, 2L, 9L), obs = 0:3, threshold = -10, want = elem),
    # Every peak present and the stutter positions valid: no error at all.
    list(stutter = c(0L, 1L, 2L, 3L), obs = 0:3, threshold = -10, want = NA),
    # A known first contributor 0/3 carries allele 3, whose stutter position
    # is bad: the very first combination fails, though its last genotype
    # (0, 0) does not carry it.
    list(stutter = c(0L, 1L, 2L, 9L), obs = 0:3, threshold = 50, known = 3L, want = elem))
  for (cs in cases) {
    mk <- stutter_marker(freq, obs = cs$obs, height = rep(300, length(cs$obs)),
                         stutter = cs$stutter, known = c(if (is.null(cs$known)) -1L else cs$known, -1L))
    args <- stutter_args(list(mk), c(0.6, 8, 0.05), 2, dropinProb = 0.05,
                         threshold = cs$threshold)
    fast <- catch(call_stutter, args)
    direct <- catch(function(a) direct_stutter(a)$lik, args)
    expect_identical(fast, direct)
    if (is.na(cs$want)) expect_true(is.na(fast$msg)) else expect_match(fast$msg, cs$want, fixed = TRUE)
  }
  # A drop-out term that would raise but belongs only to combinations ruled
  # out by a drop-in peak without drop-in probability: no error, no term.
  # Contributor 0 is 2/2 and leaves position 2 without a peak; the last
  # contributor cannot cover the three peaks at 0, 1 and 3 at once.
  mk <- stutter_marker(freq, obs = c(0, 1, 3), height = c(300, 300, 300),
                       stutter = c(0L, 0L, 0L, 0L), known = c(7L, -1L))
  args <- stutter_args(list(mk), c(0.6, 8, 0.05), 2, dropinProb = 0, threshold = -10)
  expect_identical(call_stutter(args), 0)
  expect_identical(direct_stutter(args)$lik, 0)
})
