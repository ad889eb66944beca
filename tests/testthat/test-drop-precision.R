# The fast last level of the drop-out model against the brute-force
# enumeration when the fit is very good: residuals of a few standard
# deviations at a very small variance, and heights of 10^5 RFU. The sum of
# squares is then tiny against its expanded terms, and the likelihood
# carries its relative error multiplied by Q / (2 scaleParam).

test_that("the fast last level keeps the sum of squares exact at small scale", {
  # Contributor 0 known as 0/1, contributor 1 unknown (true genotype 2/3);
  # six alleles, the full genotype table, so the fast level serves the last
  # contributor. Relative heights = expected + z sqrt(scale), the z summing
  # to 0 so that the relative heights still sum to 1.
  f <- c(0.1, 0.2, 0.15, 0.25, 0.2, 0.1)
  mx <- c(0.7, 0.3)
  expected <- 0.5 * c(mx[1], mx[1], mx[2], mx[2])
  z <- c(1.2, -0.7, 0.4, -0.9)
  for (scale in 10^-(4:10)) {
    rel <- expected + z * sqrt(scale)
    geno <- all_genotypes(length(f))
    mk <- drop_marker(f, obs = 0:3, h = 1e5 * rel, geno = geno,
                      known = c(which(geno[, 1] == 0 & geno[, 2] == 1) - 1L, -1L))
    args <- drop_args(list(mk), mx = mx, scale = scale, dropout = c(0.05, 0.1))
    got <- call_contlikdropC(args)
    ref <- drop_reference(list(mk), mx = mx, scale = scale, dropout = c(0.05, 0.1))
    expect_gt(ref, 0)
    # log(lik) = const - Q / (2 scale) with Q / (2 scale) about 1.5: a
    # relative error of 1e-12 in Q is one of about 1e-12 in the likelihood.
    expect_lt(abs(got / ref - 1), 1e-11, label = sprintf("relative error at scale %g", scale))
  }
})
