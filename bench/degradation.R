# Degradation on simulated mixtures: profiles drawn from the model with
# degradation (SGM Plus fragment sizes, UK Caucasian frequencies, two
# contributors), fitted with and without it. Prints, per simulation, the
# fitted beta of each contributor with its standard error (Hessian of the
# fit, delta method), whether the truth is within two standard errors, and
# the minor contributor's log10 LR under both models; then how many of the
# simulations had each beta within two standard errors.
#
# Usage: Rscript bench/degradation.R [n_sim]   (from the repository, after make install)

suppressPackageStartupMessages(library(kestrova))
args <- commandArgs(trailingOnly = TRUE)
n_sim <- if (length(args)) as.integer(args[1]) else 10L

freqs <- read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
kit <- "SGM_Plus_v2"
markers <- c("D3S1358", "VWA", "D16S539", "D2S1338", "D8S1179", "D21S11", "D18S51",
             "D19S433", "TH01", "FGA")
truth <- list(mx = c(0.7, 0.3), beta = c(0.8, 0.5), mu = 2000, scale = 15, stutter = 0.06)
threshold <- 50
options(kestrova.threads = 1)

one_run <- function(i) {
  set.seed(1000 + i)
  sim <- kestrova:::simulate_degraded_mixture(freqs, markers, kit, truth$mx, truth$beta,
                                              truth$mu, truth$scale, truth$stutter, threshold)
  ev <- suppressMessages(prepare_evidence(sim$peaks, freqs, sim$refs, threshold = threshold,
                                          kit = kit))
  fit <- function(known, degradation)
    suppressWarnings(fit_hypothesis(hypothesis(ev, 2, known = known, degradation = degradation),
                                    n_starts = 2, seed = i))
  hp1 <- fit(c("C1", "C2"), TRUE)
  hd1 <- fit("C1", TRUE)
  hp0 <- fit(c("C1", "C2"), FALSE)
  hd0 <- fit("C1", FALSE)
  se <- sqrt(diag(vcov(hp1)))[c("beta.C1", "beta.C2")]
  b <- hp1$par$beta
  data.frame(sim = i, beta1 = b[1], se1 = se[1], beta2 = b[2], se2 = se[2],
             within1 = abs(b[1] - truth$beta[1]) <= 2 * se[1],
             within2 = abs(b[2] - truth$beta[2]) <= 2 * se[2],
             lr_degr = log10_lr(hp1, hd1), lr_plain = log10_lr(hp0, hd0),
             aic_degr = AIC(hp1), aic_plain = AIC(hp0))
}

res <- do.call(rbind, lapply(seq_len(n_sim), one_run))
rownames(res) <- NULL
cat(sprintf("truth: mx %s, beta %s, mu %g, scale %g, stutter %g; %d simulations\n",
            paste(truth$mx, collapse = "/"), paste(truth$beta, collapse = "/"), truth$mu,
            truth$scale, truth$stutter, n_sim))
print(format(res, digits = 3), row.names = FALSE)
cat(sprintf("\nbeta of C1 within 2 SE of the truth: %d of %d; of C2: %d of %d\n",
            sum(res$within1), n_sim, sum(res$within2), n_sim))
cat(sprintf("minor contributor's log10 LR higher with degradation: %d of %d (median gain %.2f)\n",
            sum(res$lr_degr > res$lr_plain), n_sim, median(res$lr_degr - res$lr_plain)))
cat(sprintf("AIC of Hp smaller with degradation: %d of %d\n", sum(res$aic_degr < res$aic_plain), n_sim))
