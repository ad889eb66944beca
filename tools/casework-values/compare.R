# Compares two files of tools/casework-values/values.R: every key on both
# sides, the same lengths, and the largest relative difference per group of
# keys; exits with status 1 beyond the tolerance.
#   Rscript tools/casework-values/compare.R <base.rds> <current.rds> [tolerance]
argv <- commandArgs(trailingOnly = TRUE)
a <- readRDS(argv[1])
b <- readRDS(argv[2])
tol <- if (length(argv) > 2) as.numeric(argv[3]) else 1e-12
missing <- union(setdiff(names(a), names(b)), setdiff(names(b), names(a)))
if (length(missing)) cat("keys on one side only:", paste(missing, collapse = ", "), "\n")
rel <- function(x, y) {
  same <- (x == y) | (is.na(x) & is.na(y))
  d <- ifelse(same, 0, abs(x - y) / pmax(abs(x), abs(y)))
  d[is.na(d)] <- Inf
  max(c(0, d))
}
keys <- intersect(names(a), names(b))
diffs <- vapply(keys, function(k) {
  x <- unname(a[[k]]); y <- unname(b[[k]])
  if (length(x) != length(y)) return(Inf)
  rel(as.numeric(x), as.numeric(y))
}, 1)
group <- sub("/.*", "", keys)
tab <- do.call(rbind, lapply(split(seq_along(keys), factor(group, unique(group))), function(i)
  data.frame(group = group[i[1]], keys = length(i), values = sum(lengths(a[keys[i]])),
             identical = sum(diffs[i] == 0), max_rel_diff = max(diffs[i]))))
print(tab, row.names = FALSE)
bad <- keys[diffs > tol]
if (length(bad)) {
  cat(sprintf("%d keys beyond %g:\n", length(bad), tol))
  for (k in head(bad, 30)) cat(sprintf("  %s: %.3g\n", k, diffs[[k]]))
}
quit(status = if (length(bad) || length(missing)) 1 else 0)
