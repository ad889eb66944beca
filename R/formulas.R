# formulas.R: the model's formulas as the R layer computes them, one home
# for each: the detection threshold of a marker, the expected height of a
# position with every factor (mixture proportions, degradation, the
# marker's efficiency, stutter per position, forward stutter), the law of a
# peak height (its distribution function, the probability of staying below
# the threshold, draws), the drop-in and drop-out factors, and the genotype
# probabilities with the sampling formula. The likelihood itself is summed
# by the native engines (src/model_terms.h holds the same formulas there);
# the simulator, the PITs of validate_fit(), the expected heights and their
# plot, deconvolution, the database search and the non-contributor test take
# them from here.
#
# A marker `mk` is one of a hypothesis's markers (markers.R): its positions,
# genotype table, peaks, coancestry counts, threshold and, with degradation,
# the size exponents of its positions. `m` is its index among the markers
# of the hypothesis, for the parameters that have one value per marker.

# ---------------------------------------------------------------------------
# Thresholds.

# The detection threshold of one marker of the evidence: the evidence's one
# threshold, or the marker's own.
marker_threshold <- function(evidence, marker) {
  th <- evidence$threshold
  if (length(th) == 1 && is.null(names(th))) return(th)
  unname(th[marker])
}

# ---------------------------------------------------------------------------
# Expected heights.

# The allele copies of genotype rows `rows` (0-based, one per contributor)
# at every position: positions x contributors.
dose_matrix <- function(mk, rows) {
  nA <- length(mk$alleles)
  vapply(rows, function(g) tabulate(mk$geno[g + 1L, ] + 1L, nbins = nA), numeric(nA))
}

# The peak-height level of marker m: mu times the marker's efficiency.
marker_level <- function(hyp, par, m) {
  par$mu * (if (is.null(par$efficiency)) 1 else par$efficiency[m])
}

# The proportion each position of marker m sends to its product of stutter
# type `type` (0 where the hypothesis does not model the type): by the
# form of the type's proportion (hypothesis(stutter = ), stutter-types.R),
# one per hypothesis, one per marker, or b0 + b1 x at the parent allele x;
# or the laboratory stutter model's per position.
stutter_share_at <- function(hyp, par, m, mk = hyp$markers[[m]], type = "back") {
  n <- length(mk$alleles)
  if (type != "back" && !has_stutter_type(hyp, type)) return(rep(0, n))
  if (has_stutter_model(hyp)) return(mk$stutter_fixed[[type]])
  p <- par[[stutter_type_fields[[type]]]]
  switch(stutter_form(hyp$spec, type),
         one = rep(p, n),
         marker = rep(p[m], n),
         allele = p[1] + p[2] * stutter_allele_values(mk))
}

# The proportion each position of marker m loses to its back-stutter product.
stutter_at <- function(hyp, par, m, mk = hyp$markers[[m]]) stutter_share_at(hyp, par, m, mk)

# The forward proportion of every position of marker m: one number with
# one forward proportion per hypothesis (0 without forward stutter), else
# per position.
forward_at <- function(hyp, par, m, mk = hyp$markers[[m]]) {
  if (!has_forward(hyp)) return(0)
  if (!has_stutter_model(hyp) && stutter_form(hyp$spec, "forward") == "one") return(forward_share(par))
  stutter_share_at(hyp, par, m, mk, "forward")
}

# Degradation factors beta_c^((size_i - s0) / 100) of the positions
# (positions x contributors); NULL without degradation.
degradation_factors <- function(hyp, par, mk) {
  if (!isTRUE(hyp$spec$degradation)) return(NULL)
  outer(mk$size_exp, par$beta, function(x, b) b^x)
}

# Expected heights at the positions of marker m given the allele copies
# `dose` (positions x contributors):
#   E_i = mu a_m / 2 [(1 - p_i - phi - q2_i - qb_i) X_i + p_j X_j + phi X_k
#                     + q2_l X_l + qb_r X_r],
# X_i = sum_c mx_c beta_c^((size_i - s0) / 100) dose_ci, p_i the proportion
# position i loses to its stutter product, j the position whose stutter
# product i is (one repeat longer), phi the forward proportion and k the
# position one repeat shorter; q2 and qb the double-back and -2 bp
# proportions, l and r the positions two repeats and two bases longer
# (stutter-types.R). The drop-out model describes relative
# heights: its expected height is the share X_i / 2 scaled back to RFU by
# the marker's observed total over the carried positions.
expected_height <- function(hyp, par, m, dose, mk = hyp$markers[[m]]) {
  G <- degradation_factors(hyp, par, mk)
  X <- if (!has_height_factors(hyp)) drop(dose %*% par$mx)
       else rowSums(dose * rep(par$mx, each = nrow(dose)) * (if (is.null(G)) 1 else G))
  carried <- rowSums(dose) > 0
  if (hyp$spec$model == "drop") return(0.5 * X * sum(observed_heights(mk)[carried]))
  p <- stutter_at(hyp, par, m, mk)
  phi <- forward_at(hyp, par, m, mk)
  S <- numeric(length(X))
  for (i in which(carried & mk$stutter > 0)) S[mk$stutter[i]] <- S[mk$stutter[i]] + X[i] * p[i]
  if (!is.null(mk$walk_order)) {
    # Double-back and -2 bp stutter: shares q_i to the products of each type.
    keep <- X * (1 - p - phi)
    for (t in c("double_back", "minus_2bp")) {
      to <- mk[[if (t == "double_back") "double_to" else "minus2_to"]]
      if (is.null(to)) next
      q <- stutter_share_at(hyp, par, m, mk, t)
      keep <- keep - X * q
      for (i in which(carried & to > 0)) S[to[i]] <- S[to[i]] + X[i] * q[i]
    }
    return((keep + S + forward_arrivals(mk, X * phi)) * (marker_level(hyp, par, m) / 2))
  }
  if (!any(phi > 0)) return((X * (1 - p) + S) * (marker_level(hyp, par, m) / 2))
  (X * (1 - p - phi) + S + forward_arrivals(mk, X * phi)) * (marker_level(hyp, par, m) / 2)
}

# The drop-out model's expected relative height of each position: its
# dose-weighted mixture share, half per copy (the shares of a combination
# sum to 1).
relative_share <- function(dose, par) 0.5 * drop(dose %*% par$mx)

# The drop-out model's relative heights: each height over the marker's
# total over the carried positions, the no-peak height standing in for
# those without a peak.
relative_heights <- function(hyp, dose, y) {
  y / sum(ifelse(y > 0, y, hyp$spec$no_peak_height)[rowSums(dose) > 0])
}

# The drop-out model's law of a peak's relative height: normal around the
# position's expected share with variance `scale`; cdf(x, share) and
# draw(share).
relative_height_law <- function(par) {
  sd <- sqrt(par$scale)
  list(cdf = function(x, share, lower.tail = TRUE) stats::pnorm((x - share) / sd, lower.tail = lower.tail),
       draw = function(share) stats::rnorm(length(share), share, sd))
}

# The observed height at every position of a marker (0 without a peak).
observed_heights <- function(mk) {
  y <- numeric(length(mk$alleles))
  y[mk$obs_allele + 1L] <- mk$obs_height
  y
}

# ---------------------------------------------------------------------------
# The law of a peak height at a position of marker m with expected height
# E > 0 (the stutter model): gamma with shape E / scale and scale `scale`,
# or normal with mean E and variance scale times the marker's level (times
# a replicate's level). The law's functions take E and return, position by
# position: cdf(x, E) P(height <= x), below(E) P(height < threshold), and
# draw(E) heights drawn from it.
height_law <- function(hyp, par, m, mk = hyp$markers[[m]], level = 1) {
  thr <- mk$threshold
  s <- par$scale
  if (hyp$spec$peak == "gamma") {
    cdf <- function(x, E, lower.tail = TRUE)
      stats::pgamma(x, shape = E / s, scale = s, lower.tail = lower.tail)
    draw <- function(E) stats::rgamma(length(E), shape = E / s, scale = s)
  } else {
    sd <- sqrt(height_variance(hyp, par, m, level))
    cdf <- function(x, E, lower.tail = TRUE) stats::pnorm(x, E, sd, lower.tail = lower.tail)
    draw <- function(E) stats::rnorm(length(E), E, sd)
  }
  list(threshold = thr, cdf = cdf, below = function(E) cdf(thr, E), draw = draw)
}

# The variance of the normal law at marker m: the scale times the marker's
# level (and a replicate's level), as the engines take it.
height_variance <- function(hyp, par, m, level = 1) par$scale * marker_level(hyp, par, m) * level

# ---------------------------------------------------------------------------
# Drop-in and drop-out.

# The probability of a drop-in peak at each position of a marker: the
# drop-in probability times the allele's frequency.
dropin_at <- function(hyp, mk) hyp$spec$dropin_prob * mk$freq

# The rate of the exponential law of a drop-in peak's height above the
# threshold: the stutter model's dropin_rate; 0 where there is no height law
# (the drop-out model, or a rate of 0).
dropin_height_rate <- function(hyp) if (hyp$spec$model == "stutter") hyp$spec$dropin_rate else 0

# P(a drop-in peak is higher than y) at the heights y of a marker's
# positions (1 without a height law).
dropin_tail <- function(hyp, mk, y) {
  rate <- dropin_height_rate(hyp)
  if (!(rate > 0)) return(rep(1, length(y)))
  exp(-rate * pmax(y - mk$threshold, 0))
}

# The height of one drop-in peak, added to `base`: above the threshold by
# an exponential of rate dropin_rate; the drop-out model has no law for it,
# and a simulated drop-in there takes an exponential of mean the threshold.
draw_dropin_height <- function(hyp, mk, base = 0) {
  rate <- dropin_height_rate(hyp)
  if (!(rate > 0)) rate <- 1 / mk$threshold
  base + mk$threshold + stats::rexp(1, rate)
}

# Drop-out model: the probability that every copy at a position drops out,
# prod_c dropout_c^dose_ci (1 at a position nobody carries).
dropout_all <- function(par, dose) apply(dose, 1, function(d) prod(par$dropout^d))

# ---------------------------------------------------------------------------
# Genotype probabilities.

# The sampling formula: the probability that the next allele copy drawn is
# an allele of frequency f of which `count` copies are among the n drawn
# before, (count fst + (1 - fst) f) / ((n - 1) fst + 1).
copy_prob <- function(count, n, f, fst) (count * fst + (1 - fst) * f) / ((n - 1) * fst + 1)

# The sampling formula for a genotype whose alleles have frequencies
# f[1:k], f[k + 1:k] and counts c[1:k], c[k + 1:k] among the n copies drawn
# before (k genotypes at once): the first allele against the counts, the
# second after it (seeing the first copy when the genotype is homozygous),
# times 2 for a heterozygote. At fst = 0 it is the Hardy-Weinberg
# probability.
sampling_genotype_prob <- function(f, c, n, fst, hom) {
  k <- length(hom)
  first <- seq_len(k)
  p1 <- copy_prob(c[first], n, f[first], fst)
  p2 <- copy_prob(c[k + first] + hom, n + 1, f[k + first], fst)
  p1 * p2 * ifelse(hom, 1, 2)
}

# The Hardy-Weinberg probabilities of a genotype table (0-based position
# pairs) at the position frequencies f.
hardy_weinberg_prob <- function(geno, f) {
  a <- f[geno[, 1] + 1L]
  b <- f[geno[, 2] + 1L]
  ifelse(geno[, 1] == geno[, 2], a^2, 2 * a * b)
}

# Probability of genotype rows `rows` (0-based) of a marker for a person
# drawn after the allele copies `count` (total `n`): the Hardy-Weinberg
# probability of the genotype table without coancestry, otherwise the
# sampling formula.
genotype_prior <- function(mk, rows, fst, count = mk$count, n = mk$n_count) {
  if (!(fst > 0)) return(mk$geno_prob[rows + 1L])
  a1 <- mk$geno[rows + 1L, 1] + 1L
  a2 <- mk$geno[rows + 1L, 2] + 1L
  sampling_genotype_prob(mk$freq[c(a1, a2)], count[c(a1, a2)], n, fst, a1 == a2)
}

# The coancestry counts of a marker with the alleles of genotype row `row`
# added (sign = -1: taken away); unchanged for a row < 0.
add_genotype_counts <- function(mk, row, sign = 1L) {
  if (row < 0) return(mk)
  carried <- mk$geno[row + 1L, ] + 1L
  mk$count <- as.integer(mk$count + sign * tabulate(carried, nbins = length(mk$count)))
  mk$n_count <- as.integer(mk$n_count + sign * 2L)
  mk
}

# Log probability of the genotypes of contributors drawn one after the
# other, each after the typed persons' alleles and the ones before it: for
# every row of `rows` (states x contributors, 0-based genotype rows) the
# contributors where `held` is TRUE, in contributor order.
held_log_prior <- function(mk, rows, held, fst) {
  total <- numeric(nrow(rows))
  done <- integer()
  for (j in which(colSums(held) > 0)) {
    at <- which(held[, j])
    g <- rows[at, j]
    if (fst > 0) {
      a1 <- mk$geno[g + 1L, 1] + 1L
      a2 <- mk$geno[g + 1L, 2] + 1L
      c1 <- mk$count[a1]
      c2 <- mk$count[a2]
      n <- rep(mk$n_count, length(at))
      # The copies of the held contributors before this one.
      for (k in done) {
        before <- held[at, k]
        gk <- mk$geno[rows[at, k] + 1L, , drop = FALSE] + 1L
        c1 <- c1 + before * ((gk[, 1] == a1) + (gk[, 2] == a1))
        c2 <- c2 + before * ((gk[, 1] == a2) + (gk[, 2] == a2))
        n <- n + 2L * before
      }
      p <- sampling_genotype_prob(mk$freq[c(a1, a2)], c(c1, c2), n, fst, a1 == a2)
    } else {
      p <- mk$geno_prob[g + 1L]
    }
    total[at] <- total[at] + log(p)
    done <- c(done, j)
  }
  total
}

# One allele position (1-based) drawn by the sampling formula after the
# copies `count`; positions no genotype carries have weight 0.
draw_allele <- function(mk, count, fst) {
  w <- copy_prob(count, sum(count), mk$freq, fst)
  w[mk$type == "stutter"] <- 0
  sample.int(length(w), 1, prob = w)
}

# ---------------------------------------------------------------------------
# Prior densities on the optimiser's reals: each is the density of the
# parameter times the Jacobian of the block's map, so that integrating over
# theta integrates over the parameter.

# A Dirichlet(alpha, ..., alpha) on x = softmax(c(theta, 0)): the density of
# the first C - 1 proportions times the Jacobian prod(x) of the map.
log_dirichlet_theta <- function(theta, alpha) {
  z <- c(theta, 0)
  log_x <- z - (max(z) + log(sum(exp(z - max(z)))))
  C <- length(z)
  lgamma(C * alpha) - C * lgamma(alpha) + alpha * sum(log_x)
}

# A beta(a, b) on p = plogis(theta): p^a (1 - p)^b / B(a, b), the Jacobian
# p (1 - p) included.
log_beta_theta <- function(theta, a, b) {
  sum(a * stats::plogis(theta, log.p = TRUE) + b * stats::plogis(-theta, log.p = TRUE) -
        lbeta(a, b))
}

# A log-normal on exp(theta) is a normal on theta.
log_normal_theta <- function(theta, mean, sd) sum(stats::dnorm(theta, mean, sd, log = TRUE))
