# domain.R: the ranges in which the models' settings and parameters mean
# something. The native routines compute with whatever they are given (a
# negative level or a proportion above 1 gives a finite number that is no
# likelihood), so the R layer refuses values outside these ranges with an
# error that names the value. The errors carry the class
# kestrova_domain_error, so that an optimiser's objective can tell them from
# other failures and score such a point as very poor.

domain_fail <- function(arg, value, rule) {
  shown <- paste(vapply(value, format, "", digits = 15), collapse = ", ")
  msg <- sprintf("`%s` must be %s, not %s", arg, rule, shown)
  stop(structure(class = c("kestrova_domain_error", "error", "condition"),
                 list(message = msg, call = NULL)))
}

check_number <- function(x, arg, len = 1) {
  if (!is.numeric(x) || length(x) != len)
    domain_fail(arg, if (is.numeric(x)) x else class(x)[1],
                if (len == 1) "one number" else sprintf("%d numbers", len))
}

# Finite and positive: mu, scale.
check_positive <- function(x, arg) {
  if (any(!is.finite(x) | x <= 0)) domain_fail(arg, x, "finite and positive")
}

# The kernels compute a density's terms y / scale, E / scale and their
# logarithms in doubles: below this they overflow (the enumerating
# routines give NaN from about 1e-300), while every height is already
# improbable beyond any likelihood from about 1e-10.
min_scale <- 1e-100

check_scale <- function(x, arg) {
  check_positive(x, arg)
  if (any(x < min_scale))
    domain_fail(arg, x, sprintf(paste("at least %g (below it the density's terms y / scale overflow",
                                      "the numbers the native routines compute with)"), min_scale))
}

# Drop-in heights above the threshold follow an exponential law of this rate
# per RFU. The enumerating routines form its log as rate x threshold - rate x
# height, which lose a digit of the drop-in term with every factor of 10 of
# the rate beyond about 1e3 (all of them from about 1e13); a rate of 1e3 is a
# mean drop-in height 0.001 RFU above the threshold, below the resolution of
# any height.
max_dropin_rate <- 1e3

check_dropin_rate <- function(x, arg) {
  if (!is.finite(x) || x < 0) domain_fail(arg, x, "finite and not negative")
  if (x > max_dropin_rate)
    domain_fail(arg, x, sprintf(paste("at most %g per RFU (a mean drop-in height of 1/%g RFU above",
                                      "the threshold; beyond it the enumerating routines lose the digits",
                                      "of the drop-in term)"), max_dropin_rate, max_dropin_rate))
}

# A probability that may be 0 but not 1: stutter, drop-out, drop-in, fst.
check_unit_interval <- function(x, arg) {
  if (any(is.na(x) | x < 0 | x >= 1)) domain_fail(arg, x, "in [0, 1)")
}

# Mixture proportions: finite, non-negative, summing to 1. The native
# routines take the last one as 1 minus the others, so a vector that does not
# sum to 1 would silently have its last entry replaced.
check_proportions <- function(mx, arg = "par$mx") {
  if (any(!is.finite(mx))) domain_fail(arg, mx, "finite")
  if (any(mx < 0)) domain_fail(arg, mx, "non-negative")
  if (abs(sum(mx) - 1) > 1e-8)
    domain_fail(arg, mx, sprintf("summing to 1 (within 1e-8; the sum is %.10g)", sum(mx)))
}
