# Prints the speed ratio of two benchmark CSV files, scenario by scenario.
#   Rscript bench/compare.R BASE.csv CURRENT.csv
f <- commandArgs(trailingOnly = TRUE)
base <- utils::read.csv(f[1]); cur <- utils::read.csv(f[2])
m <- merge(base, cur, by = "scenario", suffixes = c(".base", ".current"))
m$speedup <- m$median_seconds.base / m$median_seconds.current
m$same_log_lik <- abs(m$log_lik.base - m$log_lik.current) <=
  1e-12 * pmax(1, abs(m$log_lik.base))
print(m[, c("scenario", "combinations.current", "median_seconds.base",
            "median_seconds.current", "speedup", "same_log_lik")], row.names = FALSE)
