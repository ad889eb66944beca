# Prints the speed ratio of two benchmark CSV files, scenario by scenario.
# The log-likelihoods of the evaluation scenarios must agree to 1e-12
# relative; those of the fit scenarios (an evaluations column) are maxima
# of an optimiser, and agree to 1e-6 log units.
#   Rscript bench/compare.R BASE.csv CURRENT.csv
f <- commandArgs(trailingOnly = TRUE)
base <- utils::read.csv(f[1]); cur <- utils::read.csv(f[2])
for (nm in c("base", "cur")) {
  d <- get(nm)
  if (is.null(d$evaluations)) d$evaluations <- NA_real_
  assign(nm, d)
}
m <- merge(base, cur, by = "scenario", suffixes = c(".base", ".current"))
m$speedup <- m$median_seconds.base / m$median_seconds.current
fit <- !is.na(m$evaluations.current)
m$same_log_lik <- abs(m$log_lik.base - m$log_lik.current) <=
  ifelse(fit, 1e-6, 1e-12 * pmax(1, abs(m$log_lik.base)))
print(m[, c("scenario", "combinations.current", "median_seconds.base",
            "median_seconds.current", "speedup", "same_log_lik")], row.names = FALSE)
if (any(fit)) {
  cat("\nfit scenarios: evaluations per call\n")
  print(m[fit, c("scenario", "evaluations.base", "evaluations.current")], row.names = FALSE)
}
