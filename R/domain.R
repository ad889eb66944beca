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
