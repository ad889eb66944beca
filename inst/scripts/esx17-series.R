# The two PowerPlex ESX 17 series of strvalidator (Oskar Hansson, GPL-2;
# see inst/extdata/SOURCES): every mixture sample of the mixture series
# (set5, donors A2 and F2) and every typing sample of the dilution series
# (set3, A2.1-A2.14 and F2.1-F2.9), evaluated with the kit's marker list and
# no placeholder peaks.
#
#   Rscript esx17-series.R <folder with the set5 and set3 files> <out folder> [cores]
#
# Writes mixtures.csv (per mixture sample the log10 LR of each donor with
# the references as they stand and with F2's D1S1656 read as 16.1/17, and
# whether peak_diagnostics() flags D1S1656 16.1) and dilution.csv (per
# sample its step, the fitted level mu and the log10 LR of its donor).
suppressPackageStartupMessages(library(kestrova))
args <- commandArgs(trailingOnly = TRUE)
data_dir <- args[1]
out <- args[2]
cores <- if (length(args) >= 3) as.integer(args[3]) else 4L
dir.create(out, showWarnings = FALSE, recursive = TRUE)
f <- function(x) file.path(data_dir, x)
quiet <- function(x) suppressWarnings(suppressMessages(x))

freqs <- quiet(read_frequencies(f("strvalidator_database_ESX17Hill_SGMNorway.txt"),
                                population = "ESX 17 Hill"))
refs <- quiet(read_references(f(c("strvalidator_ref51.csv", "strvalidator_ref52.csv"))))
variant <- refs
d1 <- variant$person == "F2" & variant$marker == "D1S1656"
variant$allele1[d1] <- "16.1"
variant$allele2[d1] <- "17"
options(kestrova.threads = 1)
fit <- function(ev, n, known) quiet(fit_hypothesis(hypothesis(ev, n, known = known), seed = 1))
lr <- function(hp, hd) log10_lr(hp, hd)

mixture <- function(s) {
  peaks <- quiet(read_peaks(f("strvalidator_set5.csv"), samples = s))
  one <- function(rf) {
    ev <- quiet(prepare_evidence(peaks, freqs, rf, threshold = 50, kit = "ESX17"))
    hp <- fit(ev, 2, c("A2", "F2"))
    hd_a <- fit(ev, 2, "F2")
    hd_f <- fit(ev, 2, "A2")
    d <- peak_diagnostics(hp, hd_f)
    at <- d$marker == "D1S1656" & d$allele == "16.1"
    list(a = lr(hp, hd_a), f = lr(hp, hd_f), flagged = if (any(at)) d$flagged[at] else NA,
         mx_f = hp$par$mx[2])
  }
  t <- system.time({ r <- one(refs); v <- one(variant) })[["elapsed"]]
  data.frame(sample = s, log10_lr_A2 = r$a, log10_lr_F2 = r$f, flagged_16.1 = r$flagged,
             log10_lr_A2_variant = v$a, log10_lr_F2_variant = v$f, seconds = t)
}

dilution <- function(s) {
  person <- sub("^[0-9]+-([AF]2)\\..*$", "\\1", s)
  peaks <- quiet(read_peaks(f("strvalidator_set3_dilution_genemapper.txt"), samples = s))
  rf <- quiet(read_references(f("strvalidator_ref3_references.txt")))
  rf <- rf[rf$person == person, ]
  ev <- quiet(prepare_evidence(peaks, freqs, rf, threshold = 50, kit = "ESX17"))
  empty <- sum(vapply(ev$markers, function(mk) length(mk$obs_height) == 0, TRUE))
  hp <- fit(ev, 1, person)
  hd <- fit(ev, 1, character())
  data.frame(sample = s, person = person, step = as.integer(sub("^.*\\.", "", s)),
             markers_without_peaks = empty, mu = hp$par$mu, log10_lr = lr(hp, hd))
}

set5 <- unique(read.csv(f("strvalidator_set5.csv"), colClasses = "character")$Sample.Name)
set3 <- unique(read.delim(f("strvalidator_set3_dilution_genemapper.txt"),
                          colClasses = "character")$Sample.Name)
set3 <- set3[grepl("^[0-9]+-[AF]2\\.[0-9]+$", set3)]
t0 <- Sys.time()
m <- do.call(rbind, parallel::mclapply(set5, mixture, mc.cores = cores))
write.csv(m, file.path(out, "mixtures.csv"), row.names = FALSE)
d <- do.call(rbind, parallel::mclapply(set3, dilution, mc.cores = cores))
write.csv(d[order(d$person, d$step), ], file.path(out, "dilution.csv"), row.names = FALSE)
cat(sprintf("%d mixtures, %d dilution samples, %.0f s\n", nrow(m), nrow(d),
            as.numeric(difftime(Sys.time(), t0, units = "secs"))))
