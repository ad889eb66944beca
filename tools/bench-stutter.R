# Times one evaluation of contlikstutterdropC on a realistic case: three
# unknown contributors, 15 markers, the gamma law with stutter and drop-in.
#
#   Rscript tools/bench-stutter.R FREQ.csv [--reps N] [--fst F] [--count]
#
# FREQ.csv has columns marker, allele, frequency (and optionally population,
# of which the first is used). Markers with fewer than 10 alleles get rare
# alleles of frequency 0.001 up to 10; markers with more than 16 keep their 16
# most frequent. With --count, a diagnostic build (KESTROVA_COUNT_CALLS) is
# installed into a temporary library and the number of incomplete gamma
# function calls is printed. Run from the package root, with kestrova on the
# library path (R_LIBS=.rlib after make install).
argv <- commandArgs(trailingOnly = TRUE)
if (length(argv) < 1) stop("usage: bench-stutter.R FREQ.csv [--reps N] [--fst F] [--count]")
opt <- function(name, default) {
  i <- match(name, argv)
  if (is.na(i)) default else as.numeric(argv[i + 1])
}
reps <- opt("--reps", 5)
fst <- opt("--fst", 0)
count <- "--count" %in% argv

if (count) {
  lib <- tempfile("kestrova-count")
  dir.create(lib)
  mk <- tempfile(fileext = ".mk")
  writeLines("CPPFLAGS += -DKESTROVA_COUNT_CALLS", mk)
  Sys.setenv(R_MAKEVARS_USER = mk)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--preclean", "--no-test-load",
                      paste0("--library=", lib), "."), stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("diagnostic build failed")
  library(kestrova, lib.loc = lib)
} else {
  library(kestrova)
}

freq <- read.csv(argv[1], stringsAsFactors = FALSE)
if ("population" %in% names(freq)) freq <- freq[freq$population == freq$population[1], ]
markers <- unique(freq$marker)[seq_len(min(15, length(unique(freq$marker))))]

set.seed(1)
mix <- c(0.6, 0.3, 0.1)
scale <- 10; stutterProp <- 0.08; threshold <- 50
dropinProb <- 0.05; dropinRate <- 0.01

build <- function(name) {
  d <- freq[freq$marker == name, ]
  d <- d[order(-d$frequency), ][seq_len(min(16, nrow(d))), ]
  allele <- as.numeric(d$allele); f <- d$frequency
  while (length(f) < 10) {           # rare alleles, outside the stutter ladder
    allele <- c(allele, 100 + length(f)); f <- c(f, 0.001)
  }
  o <- order(allele); allele <- allele[o]; f <- f[o] / sum(f)
  n <- length(f)
  # Back stutter: one repeat shorter, when that allele is in the list.
  stutter <- match(round(allele - 1, 1), round(allele, 1), nomatch = 0L)
  geno <- which(upper.tri(diag(n), diag = TRUE), arr.ind = TRUE)
  geno <- geno[order(geno[, 1], geno[, 2]), ] - 1L
  gp <- ifelse(geno[, 1] == geno[, 2], f[geno[, 1] + 1]^2,
               2 * f[geno[, 1] + 1] * f[geno[, 2] + 1])
  # A profile drawn from the model: three genotypes, expected heights with
  # stutter, gamma heights, peaks below the threshold lost, one drop-in.
  mu <- runif(1, 1000, 2000)
  D <- matrix(0, n, 3)
  for (k in 1:3) {
    a <- sample.int(n, 2, replace = TRUE, prob = f)
    for (x in a) D[x, k] <- D[x, k] + 1
  }
  X <- drop(D %*% mix); S <- numeric(n)
  for (a in which(rowSums(D) > 0)) if (stutter[a] > 0) S[stutter[a]] <- X[a]
  E <- (X * (1 - stutterProp) + S * stutterProp) * mu / 2
  y <- ifelse(E > 0, rgamma(n, shape = pmax(E, 1e-9) / scale, scale = scale), 0)
  y[y < threshold] <- 0
  empty <- which(y == 0)
  if (length(empty) > 0 && runif(1) < 0.3) y[empty[1]] <- threshold + rexp(1, dropinRate)
  obs <- which(y > 0)
  list(n = n, f = f, stutter = as.integer(stutter), geno = geno, gp = gp, mu = mu,
       obs = obs - 1L, height = y[obs])
}
mks <- lapply(markers, build)
nAllele <- vapply(mks, `[[`, 1L, "n")
nGeno <- nAllele * (nAllele + 1L) / 2L
starts <- function(len) as.integer(cumsum(c(0L, len))[seq_along(len)])
nObs <- vapply(mks, function(m) length(m$obs), 1L)
args <- list(lik = 1, param = c(mix[1:2], scale, stutterProp), modelType = 2L,
             nContr = 3L, nMarker = length(mks), nObs = nObs,
             obsHeight = unlist(lapply(mks, `[[`, "height")),
             obsAllele = as.integer(unlist(lapply(mks, `[[`, "obs"))),
             obsOffset = starts(nObs), markerMu = vapply(mks, `[[`, 1, "mu"),
             stutterPos = unlist(lapply(mks, `[[`, "stutter")),
             nAllele = as.integer(nAllele), alleleOffset = starts(nAllele),
             genoAllele = as.integer(unlist(lapply(mks, function(m) as.vector(m$geno)))),
             nGeno = as.integer(nGeno), genoProbOffset = starts(nGeno),
             genoOffset = starts(2L * nGeno), genoProb = unlist(lapply(mks, `[[`, "gp")),
             alleleFreq = unlist(lapply(mks, `[[`, "f")), dropinProb = dropinProb,
             knownGeno = rep(-1L, 3 * length(mks)), threshold = threshold, fst = fst,
             alleleCount = integer(sum(nAllele)), nAlleleCount = integer(length(mks)),
             dropinRate = dropinRate)
evaluate <- function() do.call(.C, c(list("contlikstutterdropC"), args,
                                     list(PACKAGE = "kestrova")))$lik

cat(sprintf("markers %d, alleles per marker %s\n", length(mks),
            paste(nAllele, collapse = " ")))
cat(sprintf("combinations per evaluation %.4g, observed peaks %d\n",
            sum(as.numeric(nGeno)^3), sum(nObs)))
if (count) {
  .C("kestrovaCallCounts", counts = double(2), PACKAGE = "kestrova")
  lik <- evaluate()
  n <- .C("kestrovaCallCounts", counts = double(2), PACKAGE = "kestrova")$counts
  cat(sprintf("log-likelihood %.10g\n", log(lik)))
  cat(sprintf("gamma_p calls %.0f for %.0f drop-out terms\n", n[1], n[2]))
} else {
  lik <- evaluate()
  times <- vapply(seq_len(reps), function(i) system.time(evaluate())[["elapsed"]], 1)
  cat(sprintf("log-likelihood %.10g\n", log(lik)))
  cat(sprintf("seconds per evaluation: median %.3f (min %.3f, max %.3f, %d runs)\n",
              median(times), min(times), max(times), reps))
}
