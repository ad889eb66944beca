# Evaluates a fixed set of cases through the exported R functions of the
# kestrova found on the library path and saves every outcome (log-likelihood
# with its per-marker values, a fitted maximum, a log10 LR, an error message
# or the reason a case was skipped) to an RDS file.
# tools/compare-api/compare.R holds two such files side by side.
#
#   Rscript tools/compare-api/cases.R --out FILE [--random N] [--draws N]
#
# The cases:
#   - every benchmark scenario (bench/scenarios.R) as a hypothesis on its
#     simulated markers, at the scenario's own parameters and with its own
#     engine and threads, and the enumerating scenarios through the exported
#     wrappers contlik_drop(), contlik_stutter() and contlik_basic();
#   - the demo's hypotheses on MC15 (example_case(); Hp K1 + K3, Hd K1 +
#     unknown, Hp' K1 + K2), both engines, with and without degradation and
#     efficiencies, at `draws` random parameter sets each;
#   - the hypotheses of bench/heights-casework.R (MC15, MC18, the ESX17
#     mixture) with every combination of degradation, efficiencies, stutter
#     "one"/"marker"/"allele" and forward stutter, at `draws` random sets;
#   - `random` random cases: random subsets of markers of those profiles and
#     of ESX17 replicate profiles, random hypotheses (1 to 4 contributors,
#     random known persons), stutter model with gamma or normal heights or
#     drop-out model with the normal law or none, fst 0 or 0.02, drop-in on
#     or off, both engines, pooled or not, at random parameters;
#   - fit_hypothesis(h, n_starts = 2, seed = 1) of a few cheap hypotheses;
#   - the demo's log10 LRs (inst/scripts/demo.R: its seed, starts and order).
#
# The script has to run unchanged against builds before and after a change
# of the R interface: hypothesis() and the other exported functions are
# called through an adapter that passes each argument under the name the
# build's function takes (nContr or n_contributors, dropinProb or
# dropin_prob, ...), and deprecation warnings are muffled. Only exported
# functions are called. A case that needs an argument the build does not
# have is skipped with a message; random parameters are drawn by this
# script from a seed per case, so no build's use of the random numbers can
# shift another case's parameters.
opt <- list(out = "out/compare-api/current.rds", random = "300", draws = "2", seed = "20270114")
argv <- commandArgs(trailingOnly = TRUE)
for (i in seq(1, length(argv), by = 2)) opt[[sub("^--", "", argv[i])]] <- argv[i + 1]
n_random <- as.integer(opt$random)
n_draws <- as.integer(opt$draws)
base_seed <- as.integer(opt$seed)

suppressPackageStartupMessages(library(kestrova))
started <- proc.time()[["elapsed"]]
lap <- started
done_with <- function(what) {
  now <- proc.time()[["elapsed"]]
  message(sprintf("%-28s %6.1f s", what, now - lap))
  lap <<- now
}

# ---------------------------------------------------------------------------
# The adapter.

# Other spellings of an argument: the interface's renamings, both ways, and
# the snake_case form of a camelCase name.
renamed <- list(nContr = c("n_contributors", "n_contr"), dropinProb = "dropin_prob",
                dropinRate = "dropin_rate", noPeakHeight = "no_peak_height")
snake <- function(x) tolower(gsub("([a-z0-9])([A-Z])", "\\1_\\2", x))
spellings <- function(nm) {
  old <- names(renamed)[vapply(renamed, function(r) nm %in% r, TRUE)]
  unique(c(nm, renamed[[nm]], old, unlist(renamed[old]), snake(nm)))
}

# A case this build cannot run: recorded as skipped, not as an error.
skip_case <- function(msg) stop(structure(class = c("compare_skip", "error", "condition"),
                                          list(message = msg, call = NULL)))

api_fun <- function(name) {
  if (!name %in% getNamespaceExports("kestrova")) skip_case(sprintf("%s() is not exported", name))
  getExportedValue("kestrova", name)
}

# The argument names of `args` as the build's function `name` knows them.
adapt <- function(name, args) {
  known <- names(formals(api_fun(name)))
  nm <- names(args)
  if (is.null(nm)) return(args)
  for (i in seq_along(nm)) {
    if (!nzchar(nm[i])) next
    hit <- intersect(spellings(nm[i]), known)
    if (length(hit)) nm[i] <- hit[1]
    else if (!"..." %in% known)
      skip_case(sprintf("%s() of this build takes no argument `%s`", name, nm[i]))
  }
  names(args) <- nm
  args
}

is_deprecation <- function(w)
  inherits(w, "deprecatedWarning") || grepl("deprecat", conditionMessage(w), ignore.case = TRUE)

# Calls the exported function `name` with `...` under the build's names.
api <- function(name, ...) {
  args <- adapt(name, list(...))
  withCallingHandlers(do.call(api_fun(name), args),
                      warning = function(w) if (is_deprecation(w)) invokeRestart("muffleWarning"))
}

# Whether the build's `fun` has the argument `arg` (under any spelling) and,
# where given, `value` among its choices.
has_arg <- function(fun, arg, value = NULL) {
  f <- formals(api_fun(fun))
  hit <- intersect(spellings(arg), names(f))
  if (!length(hit)) return(FALSE)
  is.null(value) || value %in% tryCatch(eval(f[[hit[1]]]), error = function(e) character())
}
need_arg <- function(fun, arg, value = NULL) {
  if (!has_arg(fun, arg, value))
    skip_case(if (is.null(value)) sprintf("%s() of this build has no `%s`", fun, arg)
              else sprintf("%s() of this build has no %s = \"%s\"", fun, arg, value))
}

# ---------------------------------------------------------------------------
# Outcomes.

results <- list()
skipped <- character()
record <- function(key, group, f, note = NULL) {
  t0 <- proc.time()[["elapsed"]]
  r <- tryCatch(f(), compare_skip = function(e) list(skip = conditionMessage(e)),
                error = function(e) list(error = conditionMessage(e)))
  if (!is.null(r$skip)) skipped[[length(skipped) + 1]] <<- sprintf("%s: %s", key, r$skip)
  r$group <- group
  r$note <- note
  r$seconds <- proc.time()[["elapsed"]] - t0
  results[[key]] <<- r
  invisible(r)
}

# The seed of one case, from its key: a case's random draws do not depend on
# which cases before it ran or what they did with the random numbers.
key_seed <- function(key) {
  v <- utf8ToInt(key)
  (base_seed + sum(v * seq_along(v)) * 7919) %% .Machine$integer.max
}

as_loglik <- function(ll) list(total = as.numeric(ll), per_marker = attr(ll, "per_marker"))

# ---------------------------------------------------------------------------
# Evidence and random parameters.

ext <- function(f) system.file("extdata", f, package = "kestrova")
threshold <- 50

# The profiles: the inputs after harmonise_inputs(), with their kit.
harmonised <- function(peaks, freqs, refs, kit) {
  h <- suppressMessages(api("harmonise_inputs", peaks, freqs, refs))
  list(peaks = h$peaks, freqs = h$freqs, refs = h$refs, kit = kit)
}
uk <- function() api("read_frequencies", ext("UKCaucasian_freqs.csv"))
esx_freqs <- function() api("read_frequencies", ext("strvalidator_database_ESX17Hill_SGMNorway.txt"),
                            population = "ESX 17 Hill")
esx_refs <- function() api("read_references", ext(c("strvalidator_ref51.csv", "strvalidator_ref52.csv")))
profile_inputs <- list(
  MC15 = function() { ex <- api("example_case"); harmonised(ex$peaks, ex$freqs, ex$refs, "SGM_Plus_v2") },
  MC18 = function() harmonised(api("read_peaks", ext("MC18.tsv")), uk(),
                               api("read_references", ext("MC18.tsv")), "SGM_Plus_v2"),
  ESX17 = function() harmonised(api("read_peaks", ext("strvalidator_set5.csv"), samples = "10-A2_F2.2"),
                                esx_freqs(), esx_refs(), "ESX17"),
  # Two dilutions of the A2 + F2 mixture read as replicate profiles.
  ESX17_replicates = function() {
    need_arg("read_peaks", "replicates")
    harmonised(api("read_peaks", ext("strvalidator_set5.csv"),
                   samples = c("09-A2_F2.1", "10-A2_F2.2"), replicates = TRUE),
               esx_freqs(), esx_refs(), "ESX17")
  })

# Markers (those with a peak at or above the threshold, in the profile's
# order), persons, replicates and mean total height per marker and replicate.
describe <- function(inp) {
  pk <- inp$peaks[inp$peaks$height >= threshold, , drop = FALSE]
  run <- if (is.null(pk$replicate)) rep("1", nrow(pk)) else as.character(pk$replicate)
  totals <- tapply(pk$height, paste(pk$marker, run), sum)
  c(inp, list(markers = unique(as.character(pk$marker)),
              persons = unique(as.character(inp$refs$person)),
              n_rep = length(unique(run)), mean_total = mean(totals)))
}
# Each profile read is an outcome too: its mean total height, markers,
# persons and replicates.
profiles <- list()
for (nm in names(profile_inputs))
  record(paste0("profile/", nm), "profiles read", function() {
    p <- c(describe(profile_inputs[[nm]]()), list(name = nm))
    profiles[[nm]] <<- p
    list(total = p$mean_total,
         per_marker = c(markers = length(p$markers), persons = length(p$persons),
                        replicates = p$n_rep, peaks = nrow(p$peaks)))
  })

# Evidence of a profile, on a subset of its markers if given (the whole
# profile's is made once).
evidence_cache <- new.env()
evidence_of <- function(p, markers = NULL) {
  if (is.null(p)) skip_case("this build could not read the profile")
  whole <- is.null(markers) && !is.null(p$name)
  if (whole && !is.null(evidence_cache[[p$name]])) return(evidence_cache[[p$name]])
  pk <- p$peaks; rf <- p$refs
  if (!is.null(markers)) {
    pk <- pk[pk$marker %in% markers, , drop = FALSE]
    if (!is.null(rf)) rf <- rf[rf$marker %in% markers, , drop = FALSE]
  }
  ev <- suppressMessages(api("prepare_evidence", pk, p$freqs, rf, threshold = threshold, kit = p$kit))
  if (whole) evidence_cache[[p$name]] <- ev
  ev
}

# Random parameters for a hypothesis with settings `s` (model, peak,
# n_contributors, degradation, efficiency, stutter, forward_stutter,
# replicate_level) on M markers; mu around the mean total height.
random_par <- function(s, M, mean_total, n_rep = 1) {
  C <- s$n_contributors
  if (s$model == "drop") {
    par <- list(dropout = stats::runif(C, 0.02, 0.3))
    if (s$peak == "none") return(par)
    w <- stats::rexp(C)
    return(c(list(mx = w / sum(w), scale = stats::runif(1, 0.02, 0.2)^2), par))
  }
  w <- stats::rexp(C)
  mu <- mean_total * stats::runif(1, 0.7, 1.3)
  cv <- stats::runif(1, 0.1, 0.5)
  per_copy <- mu / 4
  par <- list(mx = w / sum(w), mu = mu,
              scale = if (s$peak == "gamma") cv^2 * per_copy else (cv * per_copy)^2 / mu)
  stutter <- if (is.null(s$stutter)) "one" else s$stutter
  par$stutter <- switch(stutter, one = stats::runif(1, 0.02, 0.15),
                        marker = stats::runif(M, 0.02, 0.15),
                        allele = c(stats::runif(1, 0, 0.02), stats::runif(1, 0.001, 0.003)))
  if (isTRUE(s$degradation)) par$beta <- stats::runif(C, 0.5, 1)
  if (isTRUE(s$efficiency)) par$efficiency <- exp(stats::rnorm(M, 0, 0.2))
  if (isTRUE(s$forward_stutter)) par$forward <- stats::runif(1, 0.005, 0.04)
  if (isTRUE(s$replicate_level)) par$level <- c(1, stats::runif(n_rep - 1, 0.7, 1.3))
  par
}

# A setting the build's hypothesis() lacks is left out where it is off
# (FALSE, one stutter proportion); switched on, adapt() skips the case.
make_hypothesis <- function(ev, s) {
  off <- vapply(names(s), function(a) !has_arg("hypothesis", a) &&
                  (identical(s[[a]], FALSE) || identical(s[[a]], "one")), TRUE)
  s <- s[!off]
  if (!is.null(s$stutter)) need_arg("hypothesis", "stutter", s$stutter)
  do.call(api, c(list("hypothesis", ev), s))
}

# The log-likelihoods of one hypothesis at `draws` random parameter sets,
# outcomes `key`/draw1, `key`/draw2, ... (or `key` itself for one draw).
loglik_case <- function(key, group, p, s, markers = NULL, threads = NULL, note = NULL,
                        draws = 1) {
  keys <- if (draws == 1) key else sprintf("%s/draw%d", key, seq_len(draws))
  note <- paste(c(note, describe_settings(s, markers)), collapse = " ")
  made <- NULL
  record(keys[1], group, function() {
    ev <- evidence_of(p, markers)
    made <<- list(h = make_hypothesis(ev, s))
    list()
  }, note = note)
  first <- results[[keys[1]]]
  for (k in keys) {
    if (is.null(made)) {  # the hypothesis itself failed or was skipped
      results[[k]] <<- first
      next
    }
    record(k, group, function() {
      set.seed(key_seed(k))
      # One efficiency or stutter proportion per marker with a peak.
      M <- length(if (is.null(markers)) p$markers else markers)
      par <- random_par(s, M, p$mean_total, p$n_rep)
      as_loglik(api("loglik_hypothesis", made$h, par, threads = threads))
    }, note = note)
  }
}

describe_settings <- function(s, markers = NULL) {
  s <- s[!vapply(s, is.null, TRUE)]
  paste(c(sprintf("%s=%s", names(s), vapply(s, function(v) paste(v, collapse = "/"), "")),
          if (!is.null(markers)) sprintf("markers=%s", paste(markers, collapse = "/"))),
        collapse = " ")
}

# ---------------------------------------------------------------------------
# The benchmark scenarios. Their makers are wrapped so that each scenario
# keeps the simulated markers and the arguments it was made from, and each
# simulated marker its allele names and marker name.

source(file.path("bench", "scenarios.R"))
for (fn in c("drop_scenario", "stutter_scenario", "allele_scenario", "basic_scenario")) local({
  maker <- get(fn, globalenv())
  made_by <- fn
  assign(fn, function(...) {
    sc <- maker(...)
    cl <- match.call(maker, sys.call())
    sc$made_by <- made_by
    sc$made_with <- lapply(as.list(cl)[-1], eval, parent.frame())
    sc
  }, globalenv())
})
simulate_plain <- simulate_markers
simulate_markers <- function(freqs, marker_names, n_max, ...) {
  ms <- simulate_plain(freqs, marker_names, n_max, ...)
  for (m in seq_along(ms)) {
    tab <- cap_alleles(freqs[[marker_names[m]]], n_max)
    stopifnot(identical(tab$frequency, ms[[m]]$freq))
    ms[[m]]$allele <- tab$allele
    ms[[m]]$marker <- marker_names[m]
  }
  ms
}
scenarios <- build_scenarios(file.path("..", "shared", "data", "NIST1036freqs_long.csv"))

# A scenario's markers as a profile: its peaks, its (capped) frequency table
# and the genotypes of its known contributors P1, P2, ...
scenario_profile <- function(markers, n_known) {
  peaks <- do.call(rbind, lapply(markers, function(m)
    data.frame(marker = m$marker, allele = m$allele[m$obsAllele + 1L], height = m$obsHeight)))
  freqs <- do.call(rbind, lapply(markers, function(m)
    data.frame(marker = m$marker, allele = m$allele, frequency = m$freq)))
  refs <- if (n_known > 0) do.call(rbind, lapply(seq_len(n_known), function(k)
    do.call(rbind, lapply(markers, function(m) {
      a <- m$allele[m$gt$pairs[m$geno[k] + 1L, ]]
      data.frame(person = paste0("P", k), marker = m$marker, allele1 = a[1], allele2 = a[2])
    }))))
  list(peaks = peaks, freqs = freqs, refs = refs, kit = NULL, n_rep = 1,
       persons = if (n_known > 0) paste0("P", seq_len(n_known)) else character())
}

# The settings and parameters of a scenario: the enumerating ones from their
# .C arguments, the allele-wise ones from their compact list and parameters.
scenario_case <- function(sc) {
  w <- sc$made_with
  C <- as.integer(w$n_contr)
  known <- if (is.null(w$n_known) || w$n_known == 0) character() else paste0("P", seq_len(w$n_known))
  if (sc$made_by == "allele_scenario") {
    e <- environment(sc$loglik)
    s <- list(n_contributors = C, known = known, model = "stutter", peak = "gamma",
              dropin_prob = e$prep$dropinProb, dropin_rate = e$prep$dropinRate, fst = e$prep$fst,
              engine = "allelewise", pool = FALSE)
    if (!is.null(e$par$forward)) s$forward_stutter <- TRUE
    par <- list(mx = e$par$mx, mu = unique(e$par$mu), scale = e$par$scale,
                stutter = e$par$stutter, forward = e$par$forward)
    return(list(settings = s, par = par[!vapply(par, is.null, TRUE)], threads = e$nthreads))
  }
  a <- sc$args
  p <- a$param
  mx <- c(p[seq_len(C - 1)], 1 - sum(p[seq_len(C - 1)]))
  s <- list(n_contributors = C, known = known, dropin_prob = a$dropinProb, fst = a$fst,
            engine = "enumerate", pool = FALSE)
  if (sc$entry == "contlikdropC") {
    s <- c(s, list(model = "drop", peak = if (a$modelType == 1L) "normal" else "none",
                   no_peak_height = a$noPeakHeight))
    par <- list(mx = mx, scale = p[C], dropout = a$dropoutProb)
  } else {
    s <- c(s, list(model = "stutter", peak = if (a$modelType == 2L) "gamma" else "normal",
                   dropin_rate = a$dropinRate))
    par <- list(mx = mx, mu = unique(a$markerMu), scale = p[C], stutter = p[C + 1])
  }
  list(settings = s, par = par, threads = NULL)
}

wrapper_of <- c(contlikC = "contlik_basic", contlikdropC = "contlik_drop",
                contlikstutterdropC = "contlik_stutter")

for (name in names(scenarios)) {
  sc <- scenarios[[name]]
  if (!is.null(sc$args))
    record(paste0("scenario-wrapper/", name), "bench scenarios, wrappers", function() {
      r <- do.call(api, c(list(wrapper_of[[sc$entry]]), sc$args))
      list(total = log(r$lik))
    })
  # The basic model has no hypothesis; the fit scenarios are made by no maker here.
  if (is.null(sc$made_by) || sc$made_by == "basic_scenario") next
  record(paste0("scenario/", name), "bench scenarios", function() {
    cs <- scenario_case(sc)
    p <- scenario_profile(sc$made_with$markers, length(cs$settings$known))
    ev <- evidence_of(p)
    h <- make_hypothesis(ev, cs$settings)
    as_loglik(api("loglik_hypothesis", h, cs$par, threads = cs$threads))
  })
}

done_with("bench scenarios")

# ---------------------------------------------------------------------------
# The demo case (inst/scripts/demo.R) at random parameters.

stutter_demo <- list(model = "stutter", peak = "gamma", dropin_prob = 0.05, dropin_rate = 0.01)
demo_hyps <- list(Hp = c("K1", "K3"), Hd = "K1", Hp_K2 = c("K1", "K2"))
for (hn in names(demo_hyps)) for (variant in c("enumerate", "auto", "heights")) {
  s <- c(list(n_contributors = 2, known = demo_hyps[[hn]]), stutter_demo,
         list(engine = if (variant == "enumerate") "enumerate" else "auto"))
  if (variant == "heights") s <- c(s, list(degradation = TRUE, efficiency = TRUE))
  loglik_case(sprintf("demo/%s/%s", hn, variant), "demo (MC15)", profiles$MC15, s, draws = n_draws)
}

done_with("demo case")

# ---------------------------------------------------------------------------
# The casework mixtures of bench/heights-casework.R, every model term on and off.

casework <- list(
  MC15 = list(n = 2, hyps = list(Hp = c("K1", "K3"), Hd_K3 = "K1")),
  MC18 = list(n = 3, hyps = list(Hp = c("K1", "K2", "K3"), Hd_K2 = c("K1", "K3"),
                                 Hd_K3 = c("K1", "K2"))),
  ESX17 = list(n = 2, hyps = list(Hp = c("A2", "F2"), Hd_F2 = "A2")))
terms <- expand.grid(degradation = c(FALSE, TRUE), efficiency = c(FALSE, TRUE),
                     stutter = c("one", "marker", "allele"), forward_stutter = c(FALSE, TRUE),
                     stringsAsFactors = FALSE)
term_label <- function(t) {
  on <- c(if (t$degradation) "degradation", if (t$efficiency) "efficiency",
          if (t$stutter != "one") paste0("stutter_", t$stutter), if (t$forward_stutter) "forward")
  if (length(on)) paste(on, collapse = "+") else "plain"
}
for (cn in names(casework)) for (hn in names(casework[[cn]]$hyps)) for (i in seq_len(nrow(terms))) {
  t <- terms[i, ]
  s <- list(n_contributors = casework[[cn]]$n, known = casework[[cn]]$hyps[[hn]],
            model = "stutter", peak = "gamma", degradation = t$degradation,
            efficiency = t$efficiency, stutter = t$stutter, forward_stutter = t$forward_stutter)
  loglik_case(sprintf("casework/%s/%s/%s", cn, hn, term_label(t)),
              sprintf("casework %s, model terms", cn), profiles[[cn]], s, draws = n_draws)
}

done_with("casework mixtures")

# ---------------------------------------------------------------------------
# Random cases, each drawn from its own seed; enumerations are kept to a few
# million genotype combinations.

pick <- function(x) x[[sample.int(length(x), 1)]]

# Genotype combinations an enumeration would visit: named alleles (peaks at
# or above the threshold and references) plus the pooled allele, or the
# whole frequency table unpooled.
enumeration_cost <- function(p, markers, n_unknown, pool) {
  sum(vapply(markers, function(m) {
    pk <- p$peaks[p$peaks$marker == m & p$peaks$height >= threshold, ]
    rf <- p$refs[p$refs$marker == m, ]
    named <- unique(c(as.character(pk$allele), as.character(rf$allele1), as.character(rf$allele2)))
    n <- if (pool) length(named) + 1 else length(union(named, as.character(p$freqs$allele[p$freqs$marker == m])))
    (n * (n + 1) / 2)^n_unknown
  }, 1))
}

# The settings of random case `key`, from its own seed; NULL when its
# profile could not be read.
random_setting <- function(key) {
  set.seed(key_seed(paste0(key, "/settings")))
  src <- pick(names(profile_inputs))
  p <- profiles[[src]]
  if (is.null(p)) return(list(profile = src))
  reps <- p$n_rep > 1
  models <- list(c("stutter", "gamma"), c("stutter", "normal"), c("drop", "normal"), c("drop", "none"))
  if (reps) models <- models[-3]  # replicates: the allele-wise sum only
  repeat {
    markers <- p$markers[sort(sample.int(length(p$markers), pick(seq_len(min(5, length(p$markers))))))]
    mp <- pick(models)
    C <- pick(1:4)
    known <- p$persons[sample.int(length(p$persons), pick(0:min(C, length(p$persons))))]
    engine <- if (identical(mp, c("drop", "normal"))) "enumerate" else if (reps) "allelewise"
              else pick(c("allelewise", "enumerate"))
    pool <- pick(c(TRUE, FALSE))
    s <- list(n_contributors = C, known = known, model = mp[1], peak = mp[2],
              dropin_prob = pick(c(0, 0.05)), fst = pick(c(0, 0.02)), engine = engine, pool = pool)
    if (mp[1] == "stutter") s$dropin_rate <- pick(c(0.01, 0.02))
    if (reps && mp[1] == "stutter") s$replicate_level <- pick(c(FALSE, TRUE))
    if (engine == "enumerate" && enumeration_cost(p, markers, C - length(known), pool) > 3e6) next
    return(list(profile = src, markers = markers, settings = s))
  }
}

for (i in seq_len(n_random)) {
  key <- sprintf("random/%04d", i)
  rs <- random_setting(key)
  if (is.null(rs$settings)) {
    record(key, "random cases", function() skip_case(sprintf("no profile %s in this build", rs$profile)))
    next
  }
  loglik_case(key, "random cases", profiles[[rs$profile]], rs$settings, markers = rs$markers,
              note = rs$profile)
}

done_with("random cases")

# ---------------------------------------------------------------------------
# Fitted maxima of cheap hypotheses of the demo case.

fit_case <- function(key, s, p = profiles$MC15) {
  record(key, "fits (n_starts = 2, seed = 1)", function() {
    h <- make_hypothesis(evidence_of(p), s)
    f <- suppressWarnings(api("fit_hypothesis", h, n_starts = 2, seed = 1))
    c(as_loglik(f$loglik), list(kind = "fit"))
  }, note = describe_settings(s))
}
fit_case("fit/demo-Hp", c(list(n_contributors = 2, known = c("K1", "K3")), stutter_demo))
fit_case("fit/demo-Hd", c(list(n_contributors = 2, known = "K1"), stutter_demo))
fit_case("fit/Hd-degradation", c(list(n_contributors = 2, known = "K1"), stutter_demo,
                                 list(degradation = TRUE)))
fit_case("fit/Hp-efficiency", c(list(n_contributors = 2, known = c("K1", "K3")), stutter_demo,
                                list(efficiency = TRUE)))
fit_case("fit/Hp-drop", list(n_contributors = 2, known = c("K1", "K3"), model = "drop",
                             dropin_prob = 0.05))
fit_case("fit/Hd-drop-none", list(n_contributors = 2, known = "K1", model = "drop", peak = "none",
                                  dropin_prob = 0.05))

done_with("fits")

# ---------------------------------------------------------------------------
# The demo's log10 LRs: its evidence, seed, number of starts and the order
# of its fits (each start value depends on the fits before it).

# One outcome per LR, with the maxima of its two fits.
demo_lrs <- NULL
record("lr/demo", "demo log10 LR", function() {
  ev <- suppressMessages(api("prepare_evidence", api("read_peaks", ext("MC15.tsv")), uk(),
                             api("read_references", ext("MC15.tsv")), threshold = threshold,
                             kit = "SGM_Plus_v2"))
  fit <- function(known, heights = FALSE) {
    s <- c(list(n_contributors = 2, known = known), stutter_demo,
           if (heights) list(degradation = TRUE, efficiency = TRUE))
    suppressWarnings(api("fit_hypothesis", make_hypothesis(ev, s), n_starts = 4))
  }
  set.seed(2024)
  hp <- fit(c("K1", "K3")); hd <- fit("K1"); hp2 <- fit(c("K1", "K2"))
  hp_h <- fit(c("K1", "K3"), TRUE); hd_h <- fit("K1", TRUE)
  pair <- function(a, b) list(kind = "lr", lr = api("log10_lr", a, b),
                              fits = c(hp = as.numeric(a$loglik), hd = as.numeric(b$loglik)))
  demo_lrs <<- list(K3 = pair(hp, hd), K2 = pair(hp2, hd), K3_heights = pair(hp_h, hd_h))
  list()
})
# The fits failed or were skipped: every LR carries that outcome.
first <- results[["lr/demo"]]
results[["lr/demo"]] <- NULL
for (nm in c("K3", "K2", "K3_heights"))
  results[[paste0("lr/demo/", nm)]] <- if (is.null(demo_lrs)) first else
    c(demo_lrs[[nm]], list(group = "demo log10 LR", note = sprintf("the demo's log10 LR of %s", nm)))

done_with("demo log10 LRs")
for (s in skipped) message("skipped ", s)
dir.create(dirname(opt$out), showWarnings = FALSE, recursive = TRUE)
saveRDS(list(results = results, version = as.character(utils::packageVersion("kestrova")),
             library = find.package("kestrova"),
             seconds = proc.time()[["elapsed"]] - started), opt$out)
message(sprintf("%d outcomes (%d errors, %d skipped) written to %s in %.0f s", length(results),
                sum(vapply(results, function(r) !is.null(r$error), TRUE)), length(skipped), opt$out,
                proc.time()[["elapsed"]] - started))
