# The example case MC15 as evidence for the casework benchmarks: its peaks,
# the UK Caucasian frequencies shipped with the package, and K1 and K3 as
# typed persons. `markers`: a subset of its markers, NULL for all.
mc15_freqs <- function() {
  utils::read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
}

mc15_evidence <- function(markers = NULL) {
  case <- utils::read.delim(system.file("extdata", "MC15.tsv", package = "kestrova"))
  if (!is.null(markers)) case <- case[case$marker %in% markers, ]
  refs <- do.call(rbind, lapply(c("K1", "K3"), function(k) {
    do.call(rbind, lapply(split(case, case$marker), function(x) {
      a <- rep(x$allele, x[[k]])
      data.frame(person = k, marker = x$marker[1], allele1 = a[1], allele2 = a[2])
    }))
  }))
  peaks <- case[case$height > 0, c("marker", "allele", "height")]
  suppressMessages(prepare_evidence(peaks, mc15_freqs(), refs, threshold = 50))
}
