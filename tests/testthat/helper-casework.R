# Fixtures of the casework functions: the example case MC15 as evidence (its
# references K1, K2, K3 as genotypes), and the NIST Caucasians shipped with
# the package as a reference table on MC15's markers.

mc15_evidence <- function(threshold = 50, persons = c("K1", "K2", "K3"), markers = NULL) {
  case <- read.delim(system.file("extdata", "MC15.tsv", package = "kestrova"))
  if (!is.null(markers)) case <- case[case$marker %in% markers, ]
  freqs <- read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
  refs <- mc15_refs(case, persons)
  peaks <- case[case$height > 0, c("marker", "allele", "height")]
  suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = threshold))
}

mc15_refs <- function(case, persons) {
  do.call(rbind, lapply(persons, function(k) {
    do.call(rbind, lapply(split(case, case$marker), function(x) {
      a <- rep(x$allele, x[[k]])
      data.frame(person = k, marker = x$marker[1], allele1 = a[1], allele2 = a[2])
    }))
  }))
}

# The wide NIST table (Sample, <marker>.1, <marker>.2) as a long reference
# table with MC15's marker names.
nist_refs <- function() {
  w <- read.csv(system.file("extdata", "NIST1036_Caucasian_SGMPlus.csv", package = "kestrova"),
                colClasses = "character", check.names = FALSE)
  markers <- unique(sub("\\.[12]$", "", names(w)[-1]))
  do.call(rbind, lapply(markers, function(m) {
    data.frame(person = w$Sample, marker = if (m == "vWA") "VWA" else m,
               allele1 = w[[paste0(m, ".1")]], allele2 = w[[paste0(m, ".2")]])
  }))
}

# The value of `expr` evaluated after set.seed(seed), the session's random
# state restored afterwards.
withr_seed <- function(seed, expr) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  expr
}

# The likelihood of marker m of `hyp` with the contributors at the genotype
# rows `rows` (0-based; -1 for one summed over), by the checked wrapper of
# the enumerating routine, on the hypothesis's own positions: the marker's
# arguments as the enumerating engine compiles them, the contributors' rows
# in knownGeno. No genotype probability enters for a contributor given a row.
held_marker_lik <- function(hyp, par, m, rows) {
  a <- kestrova:::enumeration_marker_args(hyp, hyp$markers[[m]], as.integer(rows))
  a$param <- as.double(kestrova:::native_param(hyp, par))
  if (hyp$spec$model == "stutter") {
    a$markerMu <- as.double(par$mu)
    do.call(contlik_stutter, a)$lik
  } else {
    a$dropoutProb <- as.double(par$dropout)
    do.call(contlik_drop, a)$lik
  }
}
