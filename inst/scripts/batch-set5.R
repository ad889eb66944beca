# The batch run of the whole ESX 17 mixture series (36 sample runs) against
# two proposition pairs: Rscript batch-set5.R <out_dir> [workers] [threads]
# writes batch.csv and one report per sample and pair into <out_dir>.
library(kestrova)
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1) args[1] else "out/batch"
workers <- if (length(args) >= 2) as.integer(args[2]) else 2L
threads <- if (length(args) >= 3) as.integer(args[3]) else 1L
options(kestrova.threads = threads, mc.cores = threads)
x <- function(f) system.file("extdata", f, package = "kestrova")
freqs <- read_frequencies(x("strvalidator_database_ESX17Hill_SGMNorway.txt"),
                          population = "ESX 17 Hill")
refs <- read_references(x(c("strvalidator_ref51.csv", "strvalidator_ref52.csv")))
propositions <- list(
  F2 = list(hp = list(n_contributors = 2, known = c("A2", "F2")),
            hd = list(n_contributors = 2, known = "A2")),
  A2 = list(hp = list(n_contributors = 2, known = c("F2", "A2")),
            hd = list(n_contributors = 2, known = "F2")))
future::plan(future::multisession, workers = workers)
started <- Sys.time()
res <- progressr::with_progress(run_batch(
  x("strvalidator_set5_all.csv"), propositions = propositions, refs = refs, freqs = freqs,
  out_dir = out_dir, threshold = 50, kit = "PowerPlex ESX 17",
  freq_source = "ESX 17 Hill (Hill et al. 2011)", n_starts = 4, seed = 1))
print(res)
cat(sprintf("%.1f minutes on %d workers of %d threads\n",
            as.numeric(difftime(Sys.time(), started, units = "mins")), workers, threads))
