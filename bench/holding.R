# Time of holding or replacing a person on the example case MC15 with four
# unknown contributors (K1 known, every allele of the table a position):
#   - expected_heights() of Hd (K1 + 4 unknowns), whose open contributors
#     take their most probable genotypes, each summed over the others;
#   - one refit draw of the non-contributor test without the fit: K3 of Hp
#     (K1, K3 + 3 unknowns) replaced by a random profile, and the
#     log-likelihood of the result.
#   Rscript bench/holding.R [--markers D3S1358,TH01] [--threads 1]
# Run it against any build on the library path (R_LIBS=...).
opt <- list(markers = "", threads = "1")
argv <- commandArgs(trailingOnly = TRUE)
for (i in seq_len(length(argv) / 2) * 2 - 1) opt[[sub("^--", "", argv[i])]] <- argv[i + 1]
suppressPackageStartupMessages(library(kestrova))
options(kestrova.threads = as.integer(opt$threads))

source(file.path("bench", "mc15.R"))
ev <- mc15_evidence(if (nzchar(opt$markers)) strsplit(opt$markers, ",")[[1]])
hd <- hypothesis(ev, 5, known = "K1", pool = FALSE)
hp <- hypothesis(ev, 5, known = c("K1", "K3"), pool = FALSE)
par <- list(mx = c(0.4, 0.25, 0.15, 0.12, 0.08), mu = 1800, scale = 40, stutter = 0.08)
genotypes <- vapply(hd$args, `[[`, 1L, "nGeno")
cat(sprintf("%d markers (%s genotypes), engine %s\n", length(hd$args),
            paste(genotypes, collapse = ", "), hd$spec$engine))

fit <- structure(list(hypothesis = hd, par = par), class = "kestrova_fit")
t_eh <- system.time(eh <- expected_heights(fit))[["elapsed"]]
cat(sprintf("expected_heights, 4 unknowns:          %8.2f s\n", t_eh))

set.seed(1)
draw <- kestrova:::draw_profiles(hd, 2)[1, ]
old <- vapply(hp$args, function(a) a$knownGeno[2], 1L)
t_rp <- system.time({
  h <- kestrova:::replace_person(hp, 2, old, draw)
  ll <- loglik_hypothesis(h, par)
})[["elapsed"]]
cat(sprintf("person replaced + log-likelihood, 3 unknowns: %8.2f s (log lik %.6f)\n",
            t_rp, as.numeric(ll)))
