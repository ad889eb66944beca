# Stutter types on simulated GlobalFiler profiles: what modelling every
# stutter type the profiles carry does to the true contributors' LRs and to
# validate_fit(), against modelling back stutter only.
#
# Each case draws its contributors from NIST's 1036 Caucasian genotypes,
# simulates their mixture on GlobalFiler's 21 autosomal STR markers with the
# laboratory stutter regressions of the simDNAmixtures package for a 3500
# (the stutter types of --simulate), degradation on the kit's fragment
# sizes, no drop-in, and, at the high levels, saturation at 30,000 RFU (the
# peaks clipped there and the evidence told so). It is then fitted twice:
# with the types of --fit modelled and with back stutter only, each with
#   - the truth hypothesis (every contributor typed), which validate_fit()
#     checks (--boot refitted bootstrap replicates): its p-value, and
#     whether the PP plot lies within the bootstrap's envelope (and where
#     not, on what share of the envelope's grid and by how much; with few
#     replicates the envelope is little more than their range, which an
#     exchangeable curve leaves somewhere more often than 1 - level);
#   - per true contributor, Hp (that person and unknowns) against Hd (only
#     unknowns): the contributor's log10 LR. A design may type its first
#     contributors under both hypotheses (`typed`, as a victim's profile is
#     assumed in casework): the LRs are then those of the other
#     contributors, each against one more unknown.
#
#   Rscript inst/scripts/stutter-types-study.R [options]   (from the source tree)
#     --simulate back,forward   stutter types the profiles carry
#     --fit back,forward        stutter types of the full model (back only is always fitted too)
#     --designs A,B             only these designs (names in the table below; default all)
#     --cases N                 the first N cases (default all)
#     --seeds S                 seeds per design (default 2)
#     --boot B                  bootstrap replicates of validate_fit() (default 99)
#     --workers W               cases run side by side (default 3)
#     --threads T               threads of each case's evaluations (default 1)
#     --stutter lab|one|marker  the fits' stutter proportions: the regressions (lab, default) or fitted
#     --regressions DIR         folder of the regression files (default tests/testthat/fixtures)
#     --out DIR                 table (cases.csv; case-<case>.csv as each case ends), PP plots
#                               (pp-<case>-<model>.png) (default out/stutter-types)
#
# Stutter types are named as hypothesis() names them: back, forward,
# double_back, minus_2bp. A build whose hypothesis() has no `stutter_types`
# models back and forward stutter only (forward_stutter = TRUE); asking it
# for another type stops with a message saying so.
suppressPackageStartupMessages(library(kestrova))

opt <- list(simulate = "back,forward", fit = "back,forward", designs = "", cases = "0", seeds = "2",
            boot = "99", workers = "3", threads = "1", stutter = "lab",
            regressions = file.path("tests", "testthat", "fixtures"),
            out = file.path("out", "stutter-types"))
argv <- commandArgs(trailingOnly = TRUE)
for (k in seq(1, length(argv), by = 2)) {
  key <- sub("^--", "", argv[k])
  if (!key %in% names(opt) || k == length(argv)) stop("unknown or incomplete option ", argv[k])
  opt[[key]] <- argv[k + 1]
}
types_of <- function(x) unique(trimws(strsplit(x, ",")[[1]]))
sim_types <- types_of(opt$simulate)
fit_types <- types_of(opt$fit)
n_boot <- as.integer(opt$boot)
workers <- as.integer(opt$workers)
dir.create(opt$out, showWarnings = FALSE, recursive = TRUE)
quiet <- function(x) suppressWarnings(suppressMessages(x))
options(kestrova.threads = as.integer(opt$threads))

all_types <- c("back", "forward", "double_back", "minus_2bp")
has_types <- "stutter_types" %in% names(formals(hypothesis))
# The hypothesis() arguments that model the stutter types `types`.
stutter_args <- function(types) {
  bad <- setdiff(types, all_types)
  if (length(bad) || !"back" %in% types)
    stop(sprintf("stutter types must include back and be among %s, not %s",
                 paste(all_types, collapse = ", "), paste(types, collapse = ", ")), call. = FALSE)
  if (has_types) return(list(stutter_types = types))
  other <- setdiff(types, c("back", "forward"))
  if (length(other))
    stop(sprintf("this build of kestrova models back and forward stutter only (hypothesis(forward_stutter = TRUE)); %s needs hypothesis(stutter_types = )",
                 paste(other, collapse = ", ")), call. = FALSE)
  list(forward_stutter = "forward" %in% types)
}
invisible(stutter_args(sim_types))
invisible(stutter_args(fit_types))

# Data: genotypes and frequencies shipped with the package, the regressions
# from the test fixtures (GPL-3, not shipped).
x <- function(f) system.file("extdata", f, package = "kestrova")
nist <- quiet(read_references(x("NIST1036_genotypes_revised2017.csv")))
freqs <- quiet(read_frequencies(x("NIST1036freqs_long.csv"), population = "Cauc"))
reg_files <- file.path(opt$regressions, paste0("simDNAmixtures_GlobalFiler_",
  c("Stutter", "Forward_Stutter", "Double_Back_Stutter", "2bp_Stutter"), "_3500.txt"))
sm <- quiet(read_stutter_model(reg_files))
gf <- c("D3S1358", "vWA", "D16S539", "CSF1PO", "TPOX", "D8S1179", "D21S11", "D18S51", "D2S441",
        "D19S433", "TH01", "FGA", "D22S1045", "D5S818", "D13S317", "D7S820", "SE33", "D10S1248",
        "D1S1656", "D12S391", "D2S1338")
freqs <- freqs[freqs$marker %in% gf, ]
cauc <- attr(nist, "info")$person[attr(nist, "info")$Pop == "Cauc"]
saturation <- 30000

# Designs: contributors, mixture proportions, level (mu, RFU), degradation
# (beta per contributor: the factor per 100 bp), saturation, and how many of
# the first contributors are typed under both hypotheses (default none).
# Each runs with --seeds seeds (other contributors, another profile).
designs <- list(
  list(name = "2p-low", mx = c(0.7, 0.3), mu = 1500, beta = c(0.8, 0.75), sat = FALSE),
  list(name = "2p-mid", mx = c(0.6, 0.4), mu = 6000, beta = c(0.85, 0.8), sat = FALSE),
  list(name = "2p-high", mx = c(0.65, 0.35), mu = 70000, beta = c(0.9, 0.85), sat = TRUE),
  list(name = "3p-mid", mx = c(0.55, 0.3, 0.15), mu = 6000, beta = c(0.8, 0.8, 0.75), sat = FALSE),
  list(name = "3p-high", mx = c(0.5, 0.3, 0.2), mu = 70000, beta = c(0.9, 0.85, 0.85), sat = TRUE),
  list(name = "4p-mid", mx = c(0.4, 0.3, 0.2, 0.1), mu = 10000, beta = c(0.85, 0.8, 0.8, 0.75),
       sat = FALSE, seeds = 1, typed = 2))
cases <- do.call(rbind, lapply(seq_along(designs), function(d) {
  s <- if (is.null(designs[[d]]$seeds)) as.integer(opt$seeds) else designs[[d]]$seeds
  data.frame(design = d, seed = seq_len(s))
}))
cases <- cases[order(cases$seed, cases$design), ]  # every design before a second seed
if (nzchar(opt$designs)) {
  names_d <- vapply(designs, `[[`, "", "name")
  want <- types_of(opt$designs)
  if (!all(want %in% names_d))
    stop(sprintf("--designs names %s, not among %s", paste(setdiff(want, names_d), collapse = ", "),
                 paste(names_d, collapse = ", ")), call. = FALSE)
  cases <- cases[names_d[cases$design] %in% want, ]
}
if (as.integer(opt$cases) > 0) cases <- cases[seq_len(min(nrow(cases), as.integer(opt$cases))), ]

cpu <- function() sum(proc.time()[c("user.self", "sys.self")])

run_case <- function(k) {
  d <- designs[[cases$design[k]]]
  seed <- 1000 * cases$design[k] + cases$seed[k]
  id <- sprintf("%s-s%d", d$name, cases$seed[k])
  n <- length(d$mx)
  set.seed(seed)
  who <- sample(cauc, n)
  refs <- nist[nist$person %in% who & nist$marker %in% gf, ]
  refs <- refs[order(match(refs$person, who)), ]
  genotypes <- setNames(refs, c("contributor", names(refs)[-1]))
  genotypes$contributor <- factor(genotypes$contributor, levels = who)
  genotypes <- genotypes[order(genotypes$contributor), ]
  genotypes$contributor <- as.character(genotypes$contributor)
  t0 <- cpu()
  peaks <- quiet(do.call(simulate_profile, c(list(freqs, list(mx = d$mx, mu = d$mu, scale = 10,
                                                              beta = d$beta)),
    list(genotypes = genotypes, threshold = 50, kit = "GlobalFiler", markers = gf,
         stutter_model = sm, degradation = TRUE, dropin = FALSE, seed = seed),
    stutter_args(sim_types))))
  sat <- if (d$sat) saturation else Inf
  # The data frame method of simulate_profile() takes no saturation: the
  # peaks are clipped at the limit here, as its hypothesis method clips.
  n_sat <- sum(peaks$height >= sat)
  peaks$height <- pmin(peaks$height, sat)
  ev <- quiet(prepare_evidence(peaks, freqs, refs, threshold = 50, kit = "GlobalFiler",
                               markers = gf, saturation = sat))
  t_sim <- cpu() - t0
  fit <- function(known, nC, types) {
    args <- c(list(ev, nC, known = known, degradation = TRUE), stutter_args(types),
              if (opt$stutter == "lab") list(stutter_model = sm) else list(stutter = opt$stutter))
    quiet(fit_hypothesis(do.call(hypothesis, args), seed = 1))
  }
  one_model <- function(types, label) {
    t1 <- cpu()
    truth <- fit(who, n, types)
    typed <- who[seq_len(if (is.null(d$typed)) 0L else d$typed)]
    hd <- fit(typed, n, types)
    lr <- vapply(setdiff(who, typed), function(p) log10_lr(fit(c(typed, p), n, types), hd), 1)
    t_fit <- cpu() - t1
    t2 <- cpu()
    v <- quiet(validate_fit(truth, n_boot = n_boot, seed = seed))
    t_val <- cpu() - t2
    # The PP plot against its envelope: entirely within, the share of the
    # envelope's grid of u where it is not, and its largest step outside.
    inside <- outside_share <- outside_max <- NA
    if (!is.null(v$envelope)) {
      e <- v$envelope
      F <- stats::ecdf(v$pits$pit)(e$u)
      out_by <- pmax(e$lower - F, F - e$upper, 0)
      inside <- all(out_by <= 1e-12)
      outside_share <- mean(out_by > 1e-12)
      outside_max <- max(out_by)
    }
    grDevices::png(file.path(opt$out, sprintf("pp-%s-%s.png", id, label)), 1500, 600)
    plot(v)
    grDevices::dev.off()
    data.frame(case = id, model = label, n_contributors = n, typed_under_hd = length(typed),
               mu = d$mu, saturated_peaks = n_sat,
               peaks = nrow(peaks), loglik_truth = as.numeric(truth$loglik),
               log10_lr = paste(sprintf("%.2f", lr), collapse = " "), min_log10_lr = min(lr),
               p_value = v$p_value, p_nominal = v$p_nominal, within_envelope = inside,
               outside_share = outside_share, outside_max = outside_max,
               boot_ok = if (is.null(v$n_ok)) 0L else v$n_ok,
               cpu_fits_s = t_fit, cpu_validation_s = t_val, cpu_simulation_s = t_sim,
               stringsAsFactors = FALSE)
  }
  res <- tryCatch(rbind(one_model(fit_types, paste(fit_types, collapse = "+")),
                        if (!identical(fit_types, "back")) one_model("back", "back")),
                  error = function(e) data.frame(case = id, model = "error",
                                                 error = conditionMessage(e)))
  # Each case's rows as soon as it is done, so that a run stopped early
  # keeps them.
  utils::write.csv(res, file.path(opt$out, sprintf("case-%s.csv", id)), row.names = FALSE)
  res
}

start <- Sys.time()
cpu0 <- cpu()
rows <- parallel::mclapply(seq_len(nrow(cases)), run_case, mc.cores = workers,
                           mc.preschedule = FALSE)
wall <- as.numeric(difftime(Sys.time(), start, units = "secs"))
rows <- lapply(rows, function(r)
  if (inherits(r, "try-error")) data.frame(case = NA, model = "error", error = as.character(r)) else r)
cols <- unique(unlist(lapply(rows, names)))
out <- do.call(rbind, lapply(rows, function(r) {
  r <- as.data.frame(r)
  r[setdiff(cols, names(r))] <- NA
  r[cols]
}))
utils::write.csv(out, file.path(opt$out, "cases.csv"), row.names = FALSE)
print(out, row.names = FALSE, digits = 3)
cpu_cases <- sum(out$cpu_fits_s, out$cpu_validation_s, na.rm = TRUE) +
  sum(out$cpu_simulation_s[!duplicated(out$case)], na.rm = TRUE)
cat(sprintf("\n%d cases (simulated: %s; fitted: %s and back only; %d bootstrap replicates; stutter proportions: %s), %d workers: wall %.0f s, CPU of the cases %.0f s\n",
            nrow(cases), paste(sim_types, collapse = "+"), paste(fit_types, collapse = "+"), n_boot,
            opt$stutter, workers, wall, cpu_cases))
