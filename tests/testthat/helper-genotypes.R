# Genotype tables shared by the drop-out and stutter test helpers.

# All unordered genotypes of n alleles as a 2-column matrix of 0-based
# positions, and their Hardy-Weinberg probabilities under frequencies f.
all_genotypes <- function(n) {
  g <- which(upper.tri(diag(n), diag = TRUE), arr.ind = TRUE)
  unname(g[order(g[, 1], g[, 2]), , drop = FALSE] - 1L)
}
hw_prob <- function(geno, f) {
  ifelse(geno[, 1] == geno[, 2], f[geno[, 1] + 1]^2,
         2 * f[geno[, 1] + 1] * f[geno[, 2] + 1])
}
