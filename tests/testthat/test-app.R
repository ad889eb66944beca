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

test_that("the data and hypotheses modules load the example and fit it; errors stay in the page", {
  skip_if_not_installed("shiny")
  ex <- example_fits()
  shiny::testServer(mod_data_server, {
    session$setInputs(source = "files", threshold = 50, kit = "", freq_source = "", load = 1)
    expect_null(session$getReturned()())
    expect_match(output$message$html, "could not be loaded: \\s*no file given for the profile")
    session$setInputs(source = "example", load = 2)
    case <- session$getReturned()()
    expect_identical(evidence_digest(case$evidence), evidence_digest(ex$evidence))
    expect_match(output$message$html, "Loaded: 10 markers, typed persons K1, K2, K3")

    # Uploaded files: read under the names the user gave them.
    dir <- tempfile()
    dir.create(dir)
    f <- write_example_files(dir)
    up <- function(path, name) data.frame(name = name, size = file.size(path), type = "",
                                          datapath = path, stringsAsFactors = FALSE)
    session$setInputs(source = "files", peaks = up(f[1], "mc15 export.csv"),
                      refs = up(f[2], "refs.csv"), freqs = up(f[3], "uk.csv"), population = "",
                      sample = "", drop_markers = FALSE, load = 3)
    case <- session$getReturned()()
    expect_identical(evidence_digest(case$evidence), evidence_digest(ex$evidence))
    expect_equal(names(case$files), c("mc15 export.csv", "refs.csv", "uk.csv"))
    unlink(dir, recursive = TRUE)
  })
  case <- shiny::reactiveVal(ex)
  shiny::testServer(mod_hypotheses_server, args = list(case = case), {
    session$setInputs(hp_n = 2, hp_known = c("K1", "K3"), hd_n = 2, hd_known = "K1",
                      model = "stutter", peak = "gamma", dropin = 0.05, n_starts = 4, seed = 1,
                      fit = 1)
    fits <- session$getReturned()()
    expect_equal(log10_lr(fits$hp, fits$hd), log10_lr(ex$hp, ex$hd))
    session$setInputs(hp_n = 1, fit = 2)      # two known persons but one contributor
    expect_null(session$getReturned()())
    expect_match(output$message$html, "The fit failed: \\s*2 known contributors but `n_contributors` is 1")
    # The drop-out model, the hidden peak-height choice still at gamma.
    session$setInputs(hp_n = 2, model = "drop", n_starts = 1, fit = 3)
    fits <- session$getReturned()()
    expect_identical(c(fits$hp$hypothesis$spec$model, fits$hd$hypothesis$spec$peak),
                     c("drop", "normal"))
    expect_match(output$message$html, "Fitted in")
  })
})

test_that("a laboratory's export with several samples, two reference files and a two-database frequency file load as one case", {
  data <- system.file("extdata", package = "kestrova")
  export <- file.path(data, "strvalidator_set5.csv")
  refs <- file.path(data, c("strvalidator_ref51.csv", "strvalidator_ref52.csv"))
  db <- file.path(data, "strvalidator_database_ESX17Hill_SGMNorway.txt")
  expect_true("03-A1_F1.1" %in% peak_samples(export))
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
