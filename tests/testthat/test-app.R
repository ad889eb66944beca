# The application's steps without a browser: the plain functions each module
# calls, and the modules' servers driven through shiny::testServer.

write_example_files <- function(dir, sep = ",") {
  ex <- example_fits()
  files <- file.path(dir, c("peaks", "refs", "freqs"))
  for (i in 1:3) utils::write.table(ex[[c("peaks", "refs", "freqs")[i]]], files[i], sep = sep,
                                    row.names = FALSE)
  files
}

test_that("capture_result keeps the value, the messages and warnings, or the error", {
  r <- capture_result({ message("note 1"); warning("careful"); 42 })
  expect_equal(r$value, 42)
  expect_equal(r$messages, c("note 1", "careful"))
  expect_null(r$error)
  r <- capture_result({ message("before"); stop("broken input") })
  expect_null(r$value)
  expect_equal(r$messages, "before")
  expect_equal(r$error, "broken input")
})

test_that("three case files, comma- or tab-separated, give the example's evidence", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  d <- evidence_digest(example_fits()$evidence)
  for (sep in c(",", "\t")) {
    f <- write_example_files(dir, sep)
    x <- suppressMessages(load_case_files(f[1], f[2], f[3], threshold = 50))
    expect_identical(evidence_digest(x$evidence), d)
  }
})

test_that("a missing or malformed case file is named in the error", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- write_example_files(dir)
  empty <- file.path(dir, "empty")
  file.create(empty)
  expect_error(load_case_files(f[1], NA, "", threshold = 50),
               "no file given for the references, frequencies")
  expect_error(load_case_files(f[1], empty, f[3], threshold = 50, labels = c("a", "my refs.csv", "c")),
               "references: file my refs.csv is empty", fixed = TRUE)
  writeLines(c("marker,allele,height", "VWA,14,abc"), file.path(dir, "bad height"))
  expect_error(load_case_files(file.path(dir, "bad height"), f[2], f[3], 50,
                               labels = c("export.csv", "b", "c")),
               "profile: export.csv, line 2, column height: \"abc\" is not a number", fixed = TRUE)
  # So does the read that offers the samples and databases of an upload.
  expect_error(peak_file_summary(file.path(dir, "bad height"), "export.csv"),
               "^export.csv, line 2, column height")
  expect_error(freq_file_summary(empty, "my db.csv"), "^file my db.csv is empty")
  # A file that reads but holds no case: prepare_evidence() says what is missing.
  fq <- example_fits()$freqs
  utils::write.csv(fq[fq$marker != "VWA", ], file.path(dir, "no vwa"), row.names = FALSE)
  expect_error(suppressMessages(load_case_files(f[1], f[2], file.path(dir, "no vwa"), 50)),
               "VWA of the profile not in `freqs`")
})

test_that("fit_case fits both sides with the stated model and reports its progress", {
  ex <- example_fits()
  steps <- character()
  fits <- fit_case(ex$evidence, hp = list(n_contributors = 2, known = c("K1", "K2")),
                   hd = list(n_contributors = 2, known = "K1"), model = "drop", n_starts = 1,
                   seed = 3, progress = function(msg) steps <<- c(steps, msg))
  expect_equal(steps, c("fitting Hp", "fitting Hd"))
  expect_equal(fits$hp$hypothesis$known, c("K1", "K2"))
  expect_equal(fits$hd$hypothesis$known, "K1")
  expect_equal(c(fits$hp$hypothesis$spec$model, fits$hp$hypothesis$spec$peak), c("drop", "normal"))
  expect_length(fits$hd$par$dropout, 2)
  # The seed makes a fit repeatable.
  again <- fit_case(ex$evidence, hp = list(n_contributors = 2, known = c("K1", "K2")),
                    hd = list(n_contributors = 2, known = "K1"), model = "drop", n_starts = 1, seed = 3)
  expect_identical(again$hd$par, fits$hd$par)
  expect_error(fit_case(ex$evidence, hp = "K1", hd = list(n_contributors = 2)), "`hp` must be a list")
  expect_error(fit_case(ex$evidence, hp = list(n_contributors = 2, known = "K9"), hd = list(n_contributors = 2)),
               "K9")
})

test_that("lr_table splits the log10 LR by marker and ends with the total", {
  ex <- example_fits()
  tab <- lr_table(ex$hp, ex$hd)
  expect_equal(tab$marker, c(names(ex$evidence$markers), "total"))
  expect_equal(tab$log10_lr, (tab$loglik_hp - tab$loglik_hd) / log(10))
  expect_equal(tab$loglik_hp[nrow(tab)], as.numeric(ex$hp$loglik))
  expect_error(lr_table(ex$hp, ex$hd$par), "`hd` must come from fit_hypothesis")
})

test_that("default_sides preselects the example's hypotheses, or all typed persons under Hp", {
  ex <- example_fits()
  expect_equal(default_sides(ex), list(hp = c("K1", "K3"), hd = "K1", n_contributors = 2L))
  ex$hp_known <- ex$hd_known <- NULL
  expect_equal(default_sides(ex), list(hp = c("K1", "K2", "K3"), hd = c("K1", "K2"),
                                       n_contributors = 3L))
})

# Advances the session's clock until `ready()` holds: the modules poll their
# background processes with invalidateLater().
await <- function(session, ready, timeout = 120) {
  deadline <- Sys.time() + timeout
  session$elapse(300)
  while (!isTRUE(ready())) {
    if (Sys.time() > deadline) stop("the background job did not end in time")
    Sys.sleep(0.1)
    session$elapse(300)
  }
}

uploaded <- function(path, name) data.frame(name = name, size = file.size(path), type = "",
                                            datapath = path, stringsAsFactors = FALSE)

test_that("the data and hypotheses modules load the example and fit it in the background; errors stay in the page", {
  skip_if_not_installed("shiny")
  skip_if_not_installed("callr")
  ex <- example_fits()
  shiny::testServer(mod_data_server, {
    session$setInputs(source = "files", threshold = 50, kit = "", load = 1)
    await(session, function() grepl("could not be loaded", output$message$html))
    expect_null(session$getReturned()())
    expect_match(output$message$html, "could not be loaded: \\s*no file given for the profile")
    session$setInputs(source = "example", kit = "SGM_Plus_v2", load = 2)
    await(session, function() !is.null(session$getReturned()()))
    case <- session$getReturned()()
    expect_identical(evidence_digest(case$evidence), evidence_digest(ex$evidence))
    expect_equal(case$kit, "SGM_Plus_v2")
    expect_match(output$message$html, "Loaded sample MC15: 10 markers, typed persons K1, K2, K3")

    # Uploaded files: read under the names the user gave them.
    dir <- tempfile()
    dir.create(dir)
    f <- write_example_files(dir)
    session$setInputs(source = "files", peaks = uploaded(f[1], "mc15 export.csv"),
                      refs = uploaded(f[2], "refs.csv"), freqs = uploaded(f[3], "uk.csv"),
                      population = "", sample = NULL, kit = "", drop_markers = FALSE, load = 3)
    await(session, function() !is.null(session$getReturned()()))
    case <- session$getReturned()()
    expect_identical(evidence_digest(case$evidence), evidence_digest(ex$evidence))
    expect_equal(names(case$files), c("mc15 export.csv", "refs.csv", "uk.csv"))
    # Nothing of the example's provenance survives into the next case.
    expect_null(case$kit)
    expect_equal(case$freq_source, "uk.csv")
    unlink(dir, recursive = TRUE)
  })
  case <- shiny::reactiveVal(ex)
  shiny::testServer(mod_hypotheses_server, args = list(case = case), {
    fitted <- function() !is.null(session$getReturned()()) || grepl("failed", output$message$html)
    session$setInputs(hp_n = 2, hp_known = c("K1", "K3"), hd_n = 2, hd_known = "K1",
                      model = "stutter", peak = "gamma", dropin = 0.05, fst = 0, n_starts = 4,
                      seed = 1, stutter = "one", stutter_types = NULL, degradation = FALSE,
                      fit = 1)
    await(session, fitted)
    fits <- session$getReturned()()
    expect_equal(log10_lr(fits$hp, fits$hd), log10_lr(ex$hp, ex$hd))
    session$setInputs(hp_n = 1, fit = 2)      # two known persons but one contributor
    await(session, fitted)
    expect_null(session$getReturned()())
    expect_match(output$message$html, "The fit failed: \\s*2 known contributors but n_contributors is 1")
    session$setInputs(hd_n = 7, fit = 3)
    expect_match(output$message$html, "a whole number from 1 to 6 under Hp and Hd")
    session$setInputs(hd_n = 2)
    # The example was loaded without a kit: no fragment sizes, no degradation.
    session$setInputs(hp_n = 2, degradation = TRUE, fit = 4)
    expect_match(output$message$html, "degradation needs fragment sizes: choose the kit")
    # The drop-out model, the hidden stutter-model choices left out of the fit.
    session$setInputs(model = "drop", n_starts = 1, fst = 0.03, stutter = "marker", fit = 5)
    await(session, fitted)
    fits <- session$getReturned()()
    expect_identical(c(fits$hp$hypothesis$spec$model, fits$hd$hypothesis$spec$peak),
                     c("drop", "normal"))
    expect_equal(fits$hd$hypothesis$spec$fst, 0.03)
    expect_match(output$message$html, "Fitted in")
  })
})

test_that("the page's model options reach the fit only where they apply", {
  ex <- example_fits()
  input <- list(model = "stutter", peak = "normal", dropin = 0.1, fst = 0.01, degradation = TRUE,
                stutter = "marker", stutter_types = "forward", replicate_level = TRUE)
  expect_equal(fit_options(input, ex$evidence),
               list(model = "stutter", peak = "normal", dropin_prob = 0.1, fst = 0.01,
                    degradation = TRUE, efficiency = FALSE, stutter = "marker",
                    stutter_types = c("back", "forward")))
  input$stutter_types <- c("forward", "double_back", "minus_2bp")
  expect_equal(fit_options(input, ex$evidence)$stutter_types, kestrova:::stutter_type_names)
  input$model <- "drop"
  expect_equal(fit_options(input, ex$evidence),
               list(model = "drop", peak = "normal", dropin_prob = 0.1, fst = 0.01))
  # Replicate profiles: the level per replicate applies.
  data <- system.file("extdata", package = "kestrova")
  x <- suppressMessages(load_case_files(
    file.path(data, "strvalidator_set5.csv"),
    file.path(data, c("strvalidator_ref51.csv", "strvalidator_ref52.csv")),
    file.path(data, "strvalidator_database_ESX17Hill_SGMNorway.txt"), 50,
    sample = c("09-A2_F2.1", "10-A2_F2.2"), population = "ESX 17 Hill"))
  expect_equal(x$evidence$replicates, c("09-A2_F2.1", "10-A2_F2.2"))
  input$model <- "stutter"
  expect_true(fit_options(input, x$evidence)$replicate_level)
})

test_that("a background job gives its value and messages, or says that its time limit or its process ended it", {
  skip_if_not_installed("callr")
  wait <- function(job) {
    repeat {
      r <- job_outcome(job)
      if (!is.null(r)) return(r)
      Sys.sleep(0.1)
    }
  }
  r <- wait(start_job("plain_words", list("`freqs`"), 60, "rewording"))
  expect_equal(r$value, "the frequency database")
  expect_null(r$error)
  r <- wait(start_job("load_example", list(kit = "ESX17"), 60, "loading the example"))
  expect_match(r$error, "the kit ESX17 is not one of the kits")
  # The read held for a minute, the limit one second.
  job <- start_job("example_case", list(), 1, "reading the profile export x.csv", delay = 60)
  r <- wait(job)
  expect_equal(r$error, "reading the profile export x.csv took longer than the limit of 1 seconds and was stopped")
  expect_false(job$proc$is_alive())
  expect_lt(job_seconds(job), 30)
  job <- start_job("example_case", list(), 60, "fitting Hp and Hd", delay = 60)
  job$proc$kill()
  expect_match(wait(job)$error, "^fitting Hp and Hd stopped unexpectedly")
  expect_error(app_limits(read_seconds = 0), "`read_seconds` must be one positive number")
})

test_that("the kit is offered from kits() by the markers of the profile and checked against them", {
  data <- system.file("extdata", package = "kestrova")
  esx <- peak_file_summary(file.path(data, "strvalidator_set5.csv"))$markers
  mc15 <- unique(example_case()$peaks$marker)
  cases <- list(
    list(markers = esx, kit = "PowerPlex_ESX_17_IDX_v2.0"),
    list(markers = mc15, kit = "SGM_Plus_v2"),
    list(markers = tolower(mc15), kit = "SGM_Plus_v2"),      # names match as in harmonise_inputs()
    list(markers = c(mc15, "NOSUCHLOCUS"), kit = ""),
    list(markers = NULL, kit = ""))
  for (cs in cases) {
    k <- kit_choices(cs$markers)
    expect_equal(k$selected, cs$kit)
    expect_setequal(k$choices, c("", kits()$Panel))
  }
  expect_silent(check_kit("PowerPlex_ESX_17_IDX_v2.0", c(esx, "AMEL")))
  expect_silent(check_kit("", esx))
  expect_error(check_kit("SGM_Plus_v2", esx),
               "kit AmpFLSTR SGM Plus PCR Amplification Kit \\(SGM_Plus_v2\\) has no marker D10S1248, D1S1656, D22S1045, D2S441, D12S391, SE33 of the profile")
  expect_error(check_kit("SGM Plus", mc15), "not one of the kits")
  # The check holds at load, before the kit's name can reach a report.
  expect_error(suppressMessages(load_example(kit = "PowerPlexY23_IDX_v1.1")), "has no marker D2S1338")
})

test_that("the database is chosen by the markers of the profile it covers, not by its place in the file", {
  data <- system.file("extdata", package = "kestrova")
  esx <- peak_file_summary(file.path(data, "strvalidator_set5.csv"))$markers
  cov <- freq_file_summary(file.path(data, "strvalidator_database_ESX17Hill_SGMNorway.txt"))
  expect_equal(names(cov), c("SGM Norway", "ESX 17 Hill"))
  d <- database_choices(cov, esx)
  expect_equal(d$selected, "ESX 17 Hill")
  expect_equal(names(d$choices), c("SGM Norway (10 of the 16 markers of the profile)",
                                   "ESX 17 Hill (16 of the 16 markers of the profile)"))
  expect_equal(database_choices(cov)$selected, "SGM Norway")   # no profile read yet
  one <- freq_file_summary(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
  expect_equal(database_choices(one, esx), list(choices = c(`the file's one database` = ""), selected = ""))
  expect_equal(database_choices(NULL, esx), list(choices = character(), selected = ""))
})

test_that("load messages are in plain words, without R's argument names and attributes", {
  cases <- c(
    "set aside 3 peaks of the sex marker AMEL; kept in attr(, \"set_aside\")" =
      "set aside 3 peaks of the sex marker AMEL: not used in the calculation",
    "markers D10S1248, SE33 of the profile not in `freqs`; give `drop_markers = TRUE` to leave them out" =
      "markers D10S1248, SE33 of the profile not in the frequency database: tick \"Leave out markers without frequencies\" to leave them out, or choose another database",
    "db.txt holds 2 databases (\"a\", \"b\"); choose one with `population`" =
      "db.txt holds 2 databases (\"a\", \"b\"); choose one under Database",
    "`peaks` holds 2 samples (a, b); choose one, e.g. with read_peaks(file, samples = ), or read them as replicates of one sample with read_peaks(file, samples = , replicates = TRUE)" =
      "the profile holds 2 samples (a, b): choose one sample, or several as replicates of one sample",
    "2 known contributors but `n_contributors` is 1" = "2 known contributors but n_contributors is 1",
    "marker VWA has no allele counts: read the frequencies from a file that gives them, or give the database's size, read_frequencies(..., n = )" =
      "marker VWA has no allele counts: the lower bound needs the allele counts of the database: enter the database size (persons) on the Data tab, or use a frequency file that gives the counts")
  expect_equal(plain_words(names(cases)), unname(cases))
  # What the ESX17 case says on loading, as the page shows it.
  data <- system.file("extdata", package = "kestrova")
  r <- capture_result(load_case_files(
    file.path(data, "strvalidator_set5.csv"),
    file.path(data, c("strvalidator_ref51.csv", "strvalidator_ref52.csv")),
    file.path(data, "strvalidator_database_ESX17Hill_SGMNorway.txt"), 50,
    sample = "10-A2_F2.2", population = "ESX 17 Hill", kit = "PowerPlex_ESX_17_IDX_v2.0"))
  expect_null(r$error)
  expect_true(length(r$messages) > 0)
  expect_false(any(grepl("attr\\(|`", plain_words(r$messages))))
  expect_equal(r$value$freq_source, "strvalidator_database_ESX17Hill_SGMNorway.txt, database ESX 17 Hill")
  expect_equal(r$value$evidence$kit, "PowerPlex_ESX_17_IDX_v2.0")
})

test_that("the report carries the case fields of the case loaded last", {
  ex <- example_fits()
  x <- suppressMessages(load_example(kit = "SGM_Plus_v2"))
  fields <- c(case_field_values(x), analyst = "A. <b>Analyst</b>")
  expect_equal(fields[c("case_id", "exhibit", "sample", "reviewer")],
               list(case_id = "", exhibit = "", sample = "MC15", reviewer = ""))
  fields$case_id <- "2026/0042"
  fields$exhibit <- "item 7 & swab"
  f <- tempfile(fileext = ".html")
  on.exit(unlink(f))
  write_case_report(list(hp = ex$hp, hd = ex$hd), x, fields, f, "Case report")
  html <- paste(readLines(f), collapse = "\n")
  for (v in c("2026/0042", "item 7 &amp; swab", "MC15", "A. &lt;b&gt;Analyst&lt;/b&gt;",
              "AmpFLSTR SGM Plus PCR Amplification Kit (SGM_Plus_v2)",
              "UK Caucasian (Gill et al. 2008 example data)"))
    expect_match(html, v, fixed = TRUE)
  expect_false(grepl("<b>Analyst", html, fixed = TRUE))
  expect_match(html, "<td>reviewer</td><td>not stated</td>", fixed = TRUE)
})

test_that("a laboratory's export with several samples, two reference files and a two-database frequency file load as one case", {
  data <- system.file("extdata", package = "kestrova")
  export <- file.path(data, "strvalidator_set5.csv")
  refs <- file.path(data, c("strvalidator_ref51.csv", "strvalidator_ref52.csv"))
  db <- file.path(data, "strvalidator_database_ESX17Hill_SGMNorway.txt")
  expect_true("03-A1_F1.1" %in% peak_file_summary(export)$samples)
  expect_setequal(freq_populations(db), c("SGM Norway", "ESX 17 Hill"))
  # Without the choices the page says what to choose.
  expect_error(suppressMessages(load_case_files(export, refs, db, 50, sample = "03-A1_F1.1",
                                                labels = c("set5.csv", "r1", "r2", "db.txt"))),
               "frequencies: db.txt holds 2 databases")
  x <- suppressMessages(load_case_files(export, refs, db, 50, sample = "03-A1_F1.1",
                                        population = "ESX 17 Hill"))
  expect_equal(length(x$evidence$markers), 16)
  expect_setequal(x$evidence$persons, unique(x$refs$person))
  expect_length(x$evidence$persons, 2)
})

# The example fitted quickly (drop-out model, one start): for the modules
# that refit, as lr_relatives() does once per relationship.
quick_fits <- local({
  cache <- NULL
  function() {
    if (is.null(cache)) {
      ex <- suppressMessages(kestrova:::load_example())
      cache <<- fit_case(ex$evidence, hp = list(n_contributors = 2, known = c("K1", "K3")),
                         hd = list(n_contributors = 2, known = "K1"), model = "drop",
                         n_starts = 1, seed = 1)
    }
    cache
  }
})

test_that("the lower bound and the LRs against relatives run in the background after a fit, as the package computes them", {
  skip_if_not_installed("shiny")
  skip_if_not_installed("callr")
  f <- quick_fits()
  fits <- shiny::reactiveVal(NULL)
  shiny::testServer(mod_extras_server, args = list(fits = fits), {
    ret <- session$getReturned()
    session$setInputs(interval = TRUE, draws = 200, level = 99, interval_seed = 1, relatives = FALSE)
    expect_null(ret$interval())            # nothing to bound before a fit
    fits(f)
    session$flushReact()
    expect_equal(ret$running(), "the lower bound")
    expect_match(output$message$html, "Computing the 99% lower bound")
    await(session, function() !is.null(ret$interval()))
    expect_null(ret$running())
    direct <- lr_interval(f$hp, f$hd, level = 0.99, n = 200, seed = 1)
    expect_equal(ret$interval()$lower, direct$lower)
    expect_equal(ret$interval()$point, log10_lr(f$hp, f$hd))
    expect_lt(ret$interval()$lower, ret$interval()$point)
    expect_null(ret$relatives())
    # The level and the seed typed in the page reach lr_interval().
    session$setInputs(level = 95, interval_seed = 7)
    expect_null(ret$interval())
    expect_match(output$message$html, "Computing the 95% lower bound")
    await(session, function() !is.null(ret$interval()))
    direct <- lr_interval(f$hp, f$hd, level = 0.95, n = 200, seed = 7)
    expect_identical(ret$interval()$draws, direct$draws)
    expect_equal(ret$interval()[c("lower", "se", "level")], direct[c("lower", "se", "level")])
    expect_false(identical(ret$interval()$draws, lr_interval(f$hp, f$hd, level = 0.95, n = 200, seed = 1)$draws))
    for (bad in list(list(level = 99.95, interval_seed = 7, msg = "the level of the lower bound must be a percentage from 50 to 99.9"),
                     list(level = NA, interval_seed = 7, msg = "the level of the lower bound must be a percentage"),
                     list(level = 95, interval_seed = 1.5, msg = "the seed of the draws must be a whole number"))) {
      session$setInputs(level = bad$level, interval_seed = bad$interval_seed)
      expect_null(ret$interval())
      expect_match(output$message$html, paste0("Not computed: ", bad$msg))
    }
    session$setInputs(level = 99, interval_seed = 1)
    # A new fit drops the bound of the last one; too few draws are refused.
    session$setInputs(draws = 50)
    fits(NULL)
    fits(f)
    session$elapse(300)
    expect_null(ret$interval())
    expect_match(output$message$html, "Not computed: the number of draws must be a whole number from 100 to 100000")
    session$setInputs(interval = FALSE, relationships = "full_sib", relatives = TRUE)
    await(session, function() !is.null(ret$relatives()))
    direct <- lr_relatives(f$hp, f$hd, of = "K3", relationships = list(full_sib = "full_sib"))
    expect_equal(ret$relatives()$relationship, c("unrelated", "full_sib"))
    expect_equal(ret$relatives()$log10_lr, direct$log10_lr)
    expect_equal(attr(ret$relatives(), "of"), "K3")
    expect_false(grepl("alert", output$message$html))
    # Propositions that name no person of interest.
    same <- f
    same$hd <- f$hp
    fits(same)
    session$elapse(300)
    expect_null(ret$relatives())
    expect_match(output$message$html, "need one person of interest: Hp must add one known contributor to those of Hd")
    fits(f)
    session$setInputs(relationships = character())
    expect_match(output$message$html, "Not computed: choose at least one relationship")
  })
})

test_that("the results mark the markers against Hp and show the flagged peaks, the bound and the relatives", {
  skip_if_not_installed("shiny")
  cases <- list(list(lr = c(-8.8, 2), note = "1 marker argues against Hp (log10 LR below 0): A (-8.80)."),
                list(lr = c(-1, -0.5), note = "2 markers argue against Hp (log10 LR below 0): A (-1.00), B (-0.50)."),
                list(lr = c(0, 3), note = "No marker argues against Hp."))
  for (cs in cases) {
    tab <- structure(data.frame(marker = c("A", "B", "total"), log10_lr = c(cs$lr, sum(cs$lr))),
                     against = c("A", "B")[cs$lr < 0])
    expect_equal(against_hp_note(tab), cs$note)
  }
  # The ESX 17 case: D1S1656 argues strongly against Hp, through a peak
  # that behaves as an allele of a contributor.
  data <- system.file("extdata", package = "kestrova")
  case <- suppressMessages(load_case_files(
    file.path(data, "strvalidator_set5.csv"),
    file.path(data, c("strvalidator_ref51.csv", "strvalidator_ref52.csv")),
    file.path(data, "strvalidator_database_ESX17Hill_SGMNorway.txt"), 50,
    sample = "10-A2_F2.2", population = "ESX 17 Hill"))
  f <- fit_case(case$evidence, hp = list(n_contributors = 2, known = c("A2", "F2")),
                hd = list(n_contributors = 2, known = "A2"))
  direct <- lr_table(f$hp, f$hd)
  marked <- marked_lr_table(f$hp, f$hd)
  expect_equal(marked$log10_lr, direct$log10_lr)
  expect_equal(marked$supports == "Hd: argues against Hp", c(direct$log10_lr[-nrow(direct)] < 0, FALSE))
  expect_true("D1S1656" %in% attr(marked, "against"))
  expect_equal(round(direct$log10_lr[direct$marker == "D1S1656"], 1), -8.8)
  diag <- peak_diagnostics(f$hp, f$hd)
  # Text in a cell is shown as text, not read as markup.
  diag$note[diag$flagged & !nzchar(diag$note)] <- "<i>see</i>"
  iv <- lr_interval(f$hp, f$hd, n = 100, seed = 2)
  rel <- structure(data.frame(relationship = c("unrelated", "full_sib"), log10_lr = c(11.5, 3.25)),
                   of = "F2 <x>")
  running <- shiny::reactiveVal(c("the lower bound", "the LRs against relatives"))
  extras <- list(diagnostics = shiny::reactive(diag), interval = shiny::reactive(iv),
                 relatives = shiny::reactive(rel), running = running)
  fits <- shiny::reactiveVal(f)
  shiny::testServer(mod_results_server, args = list(fits = fits, extras = extras), {
    session$setInputs(side = "Hp")
    expect_equal(output$lr, format_lr(log10_lr(f$hp, f$hd)))
    expect_match(output$per_marker, "<td> D1S1656 </td>.*<td> Hd: argues against Hp </td>")
    expect_match(output$against, sprintf("D1S1656 (%.2f)", direct$log10_lr[direct$marker == "D1S1656"]),
                 fixed = TRUE)
    rows <- regmatches(output$flagged, gregexpr("<tr>.*?</tr>", output$flagged))[[1]]
    expect_length(rows, 1 + sum(diag$flagged))
    expect_match(output$flagged, "<td> D1S1656 </td>.*behaves as an allele of a contributor: check the references")
    expect_match(output$flagged, "&lt;i&gt;see&lt;/i&gt;", fixed = TRUE)
    expect_equal(output$interval, sprintf(
      "99%% lower bound: log10 LR = %.3f (LR = %s); Monte Carlo error %.3f over 100 draws of the frequencies",
      iv$lower, format(10^iv$lower, digits = 3), iv$se))
    expect_equal(output$running, "Still computing the lower bound and the LRs against relatives (Hypotheses tab).")
    running(NULL)
    session$flushReact()
    expect_equal(output$running, "")
    expect_match(output$relatives_title, "relatives of F2 <x>", fixed = TRUE)
    expect_match(output$relatives, sprintf("<td> full sib </td> <td align=\"right\"> 3.250 </td> <td> %s </td>",
                                           format(10^3.25, digits = 3)), fixed = TRUE)
    fits(NULL)
    session$flushReact()
    expect_equal(output$lr, "No fit yet: load a case and fit Hp and Hd.")
    expect_equal(output$interval, "")
  })
})

test_that("the report of the page carries the bound, the relatives and the diagnostics, in HTML or PDF", {
  f <- quick_fits()
  x <- suppressMessages(load_example(kit = "SGM_Plus_v2"))
  extras <- list(interval = lr_interval(f$hp, f$hd, n = 100, seed = 2),
                 relatives = lr_relatives(f$hp, f$hd, of = "K3", relationships = list(half_sib = "half_sib")),
                 diagnostics = peak_diagnostics(f$hp, f$hd))
  file <- tempfile(fileext = ".html")
  on.exit(unlink(file))
  write_case_report(f, x, case_field_values(x), file, "Case report", extras)
  html <- paste(readLines(file), collapse = "\n")
  expect_match(html, sprintf("99%% lower bound: log10 LR = %.3f", extras$interval$lower))
  # A bound at another level is reported at its level.
  at95 <- lr_interval(f$hp, f$hd, level = 0.95, n = 100, seed = 3)
  file95 <- tempfile(fileext = ".html")
  write_case_report(f, x, case_field_values(x), file95, "Case report", list(interval = at95))
  html95 <- paste(readLines(file95), collapse = "\n")
  unlink(file95)
  expect_match(html95, sprintf("95%% lower bound: log10 LR = %.3f", at95$lower))
  expect_match(report_includes(list(interval = at95)), "the 95% lower bound")
  expect_match(html, "Relatives of the person of interest")
  expect_match(html, "half_sib")
  expect_match(html, "Peak diagnostics")
  expect_equal(report_includes(extras), "The report holds the fits and the peak diagnostics, the 99% lower bound, the LRs against relatives of K3.")
  expect_match(report_includes(list()), "no lower bound or LRs against relatives were computed")
  expect_equal(report_format("pdf"), "pdf")
  expect_equal(report_format(NULL), "html")
  has_pdf <- !is.null(tryCatch(pdf_browser(), error = function(e) NULL))
  expect_equal("pdf" %in% report_formats(), has_pdf)
  if (!has_pdf) skip("no chromium here")
  skip_if_sanitizer_preloaded()
  pdf <- tempfile(fileext = ".pdf")
  on.exit(unlink(pdf), add = TRUE)
  write_case_report(f, x, case_field_values(x), pdf, "Case report", extras, "pdf")
  expect_identical(readBin(pdf, "raw", 5), charToRaw("%PDF-"))
})

test_that("a database size gives the counts of a frequency file without them, and only of such a file", {
  skip_if_not_installed("shiny")
  skip_if_not_installed("callr")
  ex <- example_fits()
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  f <- write_example_files(dir)
  plain <- file.path(dir, "plain")
  utils::write.csv(ex$freqs[c("marker", "allele", "frequency")], plain, row.names = FALSE)
  shiny::testServer(mod_data_server, {
    load <- function(freqs, size, i) {
      session$setInputs(source = "files", peaks = uploaded(f[1], "peaks.csv"),
                        refs = uploaded(f[2], "refs.csv"), freqs = uploaded(freqs, "db.csv"),
                        population = "", sample = NULL, kit = "", drop_markers = FALSE,
                        threshold = 50, database_size = size, load = i)
      await(session, function() !is.null(session$getReturned()()) || grepl("could not", output$message$html))
      session$getReturned()()
    }
    case <- load(plain, 500, 1)
    direct <- read_frequencies(plain, n = 500)
    expect_equal(case$freqs$count, direct$count)
    expect_equal(case$freqs$count, ex$freqs$frequency[match(paste(case$freqs$marker, case$freqs$allele),
                                                             paste(ex$freqs$marker, ex$freqs$allele))] * 1000)
    expect_equal(case$evidence$freqs$count, direct$count)
    expect_match(output$message$html, "gives no allele counts: the lower bound takes them from a database of 500 persons")
    # The file's own counts stand; the size entered is said to be unused.
    case <- load(f[3], 500, 2)
    expect_equal(case$freqs$count, read_frequencies(f[3])$count)
    expect_false(isTRUE(all.equal(case$freqs$count, case$freqs$frequency * 1000)))
    expect_match(output$message$html, "gives its own allele counts; the database size entered is not used")
    # No size and no counts: none (the lower bound will say what it needs).
    case <- load(plain, NA, 3)
    expect_null(case$freqs$count)
    expect_false(grepl("database size", output$message$html))
  })
})

test_that("a laboratory stutter model uploaded and marker efficiencies reach the fit as hypothesis() takes them", {
  skip_if_not_installed("shiny")
  skip_if_not_installed("callr")
  ex <- example_fits()
  fixture <- function(type) test_path("fixtures", sprintf("simDNAmixtures_GlobalFiler_%s_3500.txt", type))
  files <- c(fixture("Stutter"), fixture("Forward_Stutter"))
  # Each upload sits under a temporary name: the page reads it under the
  # user's, from which the reader takes its stutter type.
  ups <- file.path(tempfile(), c("0.txt", "1.txt"))
  dir.create(dirname(ups[1]))
  on.exit(unlink(dirname(ups[1]), recursive = TRUE))
  file.copy(files, ups)
  bad <- file.path(dirname(ups[1]), "2.txt")
  writeLines(c("Locus,Intercept", "D3S1358,0.1"), bad)
  case <- shiny::reactiveVal(ex)
  shiny::testServer(mod_hypotheses_server, args = list(case = case), {
    base <- list(hp_n = 2, hp_known = c("K1", "K3"), hd_n = 2, hd_known = "K1", model = "stutter",
                 peak = "gamma", dropin = 0.05, fst = 0, n_starts = 1, seed = 1, stutter = "one",
                 stutter_types = "forward", degradation = FALSE)
    do.call(session$setInputs, base)
    session$setInputs(stutter_files = data.frame(name = "lab_Stutter.txt", size = 1, type = "",
                                                 datapath = bad))
    await(session, function() grepl("could not be read", output$stutter_status$html))
    expect_match(output$stutter_status$html, "lab_Stutter.txt")
    expect_false(grepl("2.txt", output$stutter_status$html, fixed = TRUE))
    names <- basename(files)
    session$setInputs(stutter_files = data.frame(name = names, size = file.size(ups), type = "",
                                                 datapath = ups))
    await(session, function() grepl("alert-success", output$stutter_status$html))
    expect_match(output$stutter_status$html, "back stutter at 23 markers; forward stutter at 23 markers")
    # The stutter model fixes the proportions: the page's choice of
    # back-stutter proportions is left out of the fit.
    fitted <- function() !is.null(session$getReturned()()) || grepl("failed", output$message$html)
    session$setInputs(stutter = "marker", efficiency = TRUE, fit = 1)
    await(session, fitted)
    fits <- session$getReturned()()
    model <- read_stutter_model(files)
    direct <- fit_case(ex$evidence, hp = list(n_contributors = 2, known = c("K1", "K3")),
                       hd = list(n_contributors = 2, known = "K1"), model = "stutter", peak = "gamma",
                       dropin_prob = 0.05, fst = 0, degradation = FALSE, efficiency = TRUE,
                       forward_stutter = TRUE, stutter_model = model,
                       n_starts = 1, seed = 1)
    for (s in c("hp", "hd")) {
      spec <- fits[[s]]$hypothesis$spec
      expect_true(spec$efficiency)
      expect_equal(spec$stutter_model, direct[[s]]$hypothesis$spec$stutter_model)
      expect_equal(fits[[s]]$par, direct[[s]]$par)
    }
    expect_equal(log10_lr(fits$hp, fits$hd), log10_lr(direct$hp, direct$hd))
    expect_length(fits$hd$par$efficiency, length(ex$evidence$markers))
    # The drop-out model has neither.
    expect_equal(fit_options(list(model = "drop", efficiency = TRUE), ex$evidence, model),
                 list(model = "drop", peak = "normal"))
  })
})

test_that("the number of contributors by the marginal likelihood runs in the background and reaches the report", {
  skip_if_not_installed("shiny")
  skip_if_not_installed("callr")
  f <- quick_fits()
  x <- suppressMessages(load_example())
  fits <- shiny::reactiveVal(f)
  shiny::testServer(mod_extras_server, args = list(fits = fits), {
    ret <- session$getReturned()
    session$setInputs(interval = FALSE, relatives = FALSE, contributors = TRUE, noc_min = 3, noc_max = 2)
    expect_null(ret$contributors())
    expect_match(output$message$html, "Not computed: the numbers of contributors to compare must be whole numbers from 1 to 6, the first at most the last")
    session$setInputs(noc_min = 1)
    expect_equal(ret$running(), "the number of contributors")
    await(session, function() !is.null(ret$contributors()))
    got <- ret$contributors()
    # The fit's model and settings, all contributors unknown, a uniform prior.
    direct <- suppressWarnings(number_of_contributors(
      x$evidence, min = 1, max = 2, model = "drop", n_starts = 1, seed = 1, method = "integrate",
      n_prior = c(`1` = 0.5, `2` = 0.5)))
    expect_equal(as.data.frame(got), as.data.frame(direct))
    expect_equal(got$prior, c(0.5, 0.5))
    # ... and the report the page writes holds its table.
    file <- tempfile(fileext = ".html")
    on.exit(unlink(file))
    write_case_report(f, x, case_field_values(x), file, "Case report", list(contributors = got))
    html <- paste(readLines(file), collapse = "\n")
    sec <- regmatches(html, regexpr("<h2>Number of contributors</h2>.*?</table>", html))
    cells <- as.numeric(regmatches(sec, gregexpr("(?<=<td class=\"num\">)[^<]*", sec, perl = TRUE))[[1]])
    expect_equal(matrix(cells, nrow = 2, byrow = TRUE),
                 signif(as.matrix(as.data.frame(got)[c("contributors", "log10_marginal", "se", "prior",
                                                       "posterior", "posterior_se")]), 4),
                 ignore_attr = TRUE)
    expect_match(html, "compared by the marginal likelihood of the profile (number_of_contributors(), drop model",
                 fixed = TRUE)
    expect_match(report_includes(list(contributors = got)), "the number of contributors by the marginal likelihood")
  })
  # The Results tab shows the same table and sentence.
  got <- suppressWarnings(number_of_contributors(
    x$evidence, min = 1, max = 2, model = "drop", n_starts = 1, seed = 1, method = "integrate",
    n_prior = c(`1` = 0.5, `2` = 0.5)))
  extras <- list(diagnostics = shiny::reactive(NULL), interval = shiny::reactive(NULL),
                 relatives = shiny::reactive(NULL), contributors = shiny::reactive(got))
  shiny::testServer(mod_results_server, args = list(fits = fits, extras = extras), {
    session$setInputs(side = "Hp")
    expect_match(output$contributors_title, "Number of contributors by the marginal likelihood")
    k <- which.max(got$posterior)
    expect_match(output$contributors_note, sprintf("the largest posterior is %s at n = %d", format(signif(got$posterior[k], 3)), k),
                 fixed = TRUE)
    expect_match(output$contributors, sprintf("<td> %s </td>", formatC(got$posterior[1], digits = 3, format = "g")),
                 fixed = TRUE)
  })
})

test_that("the number-of-contributors job gives its fits as many starts as the fit was given, not the few it ran", {
  hd <- quick_fits()$hd
  # A fit stops once two starts agree: it may keep fewer starts than it was given.
  hd$fit_call$n_starts <- 3L
  hd$start_logliks <- hd$start_logliks[1]
  got <- suppressWarnings(page_contributors(hd, 1, 1))
  expect_equal(attr(got, "fits")[[1]]$fit_call$n_starts, 3L)
})
