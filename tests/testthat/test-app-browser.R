# The application in a real browser: headless Chromium uploads a malformed
# profile export, loads the shipped example, fits Hp and Hd and reads the LR;
# two users at once, one of them waiting for a slow read; a laboratory's case
# after the example, down to its report; the LR against a relative and a
# lower bound at the user's level and seed.

test_that("the application loads the example, fits Hp and Hd and shows the LR; a bad file gets a message", {
  setup <- browser_setup()
  dir <- tempfile("app-files")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  ex <- example_fits()
  bad <- file.path(dir, "broken-export.csv")
  writeLines(c("Sample,Colour", "MC15,blue", "\"unterminated"), bad)
  refs <- file.path(dir, "refs.csv")
  freqs <- file.path(dir, "freqs.csv")
  utils::write.csv(ex$refs, refs, row.names = FALSE)
  utils::write.csv(ex$freqs, freqs, row.names = FALSE)

  port <- free_port()
  app <- start_app(port)
  on.exit(app$kill(), add = TRUE)
  got <- run_driver(setup, "app.js", c(sprintf("http://127.0.0.1:%d/", port), bad, refs,
                                        freqs, setup$shots))
  expect_null(got$error)
  expect_match(got$bad_upload_message, "The profile export could not be read: broken-export.csv, line 3")
  expect_match(got$bad_file_message, "could not be loaded: profile: broken-export.csv")
  expect_true(app$is_alive())
  expect_match(got$loaded_message, "10 markers, typed persons K1, K2, K3")
  # Loaded at once after switching to the example: with the kit the page chose for it.
  expect_match(got$loaded_message, "kit AmpFLSTR SGM Plus PCR Amplification Kit (SGM_Plus_v2)", fixed = TRUE)
  expect_setequal(got$hp_known, c("K1", "K3"))
  expect_equal(got$hd_known, "K1")
  expect_match(got$fit_message, "Fitted in")
  expect_true(any(grepl("Fitting", got$progress)))
  # The page's LR is the one the package computes for the same settings.
  expect_equal(got$lr, kestrova:::format_lr(log10_lr(ex$hp, ex$hd)))
  expect_match(got$per_marker, "D2S1338")
  # The downloaded report states the same LR.
  expect_true(file.exists(got$report_file))
  report <- paste(readLines(got$report_file), collapse = "\n")
  expect_match(report, got$lr, fixed = TRUE)
  for (s in c("bad-file", "data", "hypotheses", "results", "report"))
    expect_true(file.size(file.path(setup$shots, sprintf("app-%s.png", s))) > 10000)
})

test_that("a second user loads and fits the example while the first user's upload is held in reading; an upload over the limit is refused", {
  setup <- browser_setup()
  hold <- 25
  port <- free_port()
  app <- start_app(port, env = c(KESTROVA_APP_TEST_READ_DELAY = as.character(hold)),
                   app_args = list(max_upload_mb = 0.5))
  on.exit(app$kill(), add = TRUE)
  export <- system.file("extdata", "strvalidator_set5.csv", package = "kestrova")
  big <- tempfile(fileext = ".csv")
  on.exit(unlink(big), add = TRUE)
  writeLines(rep(readLines(export), 60), big)      # about 0.7 MB
  got <- run_driver(setup, "slow.js", c(sprintf("http://127.0.0.1:%d/", port), export, big,
                                        setup$shots))
  expect_null(got$error)
  expect_match(got$too_big, "Maximum upload size exceeded")
  expect_match(got$limit_label, "at most 0.5 MB")
  expect_match(got$first_reading, "Reading the profile export strvalidator_set5.csv")
  # The second user's LR, the package's for the same settings, came while
  # the first user's file was still being read ...
  ex <- example_fits()
  expect_equal(got$second_lr, kestrova:::format_lr(log10_lr(ex$hp, ex$hd)))
  expect_true(got$first_still_reading)
  expect_match(got$first_reading_then, "Reading the profile export")
  expect_lt(got$second_done_after, got$first_read_after)
  # ... which was held for the whole delay and then read the file.
  expect_gte(got$first_read_after, hold)
  expect_equal(got$first_samples, c("03-A1_F1.1", "09-A2_F2.1", "10-A2_F2.2", "13-A2_F2.5"))
})

test_that("after the example, a laboratory's ESX 17 case gets its own kit, database and sample in the downloaded report", {
  setup <- browser_setup()
  port <- free_port()
  app <- start_app(port, env = c(KESTROVA_CHROMIUM = setup$chromium))
  on.exit(app$kill(), add = TRUE)
  x <- function(f) system.file("extdata", f, package = "kestrova")
  files <- c(x("strvalidator_set5.csv"), x("strvalidator_ref51.csv"), x("strvalidator_ref52.csv"),
             x("strvalidator_database_ESX17Hill_SGMNorway.txt"))
  got <- run_driver(setup, "esx.js", c(sprintf("http://127.0.0.1:%d/", port), files[1],
                                        "10-A2_F2.2", files[2:4], setup$shots))
  expect_null(got$error)
  expect_match(got$example_loaded, "kit AmpFLSTR SGM Plus PCR Amplification Kit (SGM_Plus_v2)",
               fixed = TRUE)
  # The page offers what fits this profile: the ESX 17 kit, the database
  # covering all its markers (the file's second), the sample chosen.
  expect_equal(got$kit, "PowerPlex_ESX_17_IDX_v2.0")
  expect_equal(got$databases$value[got$databases$selected], "ESX 17 Hill")
  expect_match(got$loaded, "Loaded sample 10-A2_F2.2: 16 markers, typed persons A2, F2; kit PowerPlex ESX 17 System")
  expect_false(grepl("attr(", got$loaded, fixed = TRUE))
  # The example's case fields are gone; the new case's are filled in.
  expect_equal(got$fields$case_id, "")
  expect_equal(got$fields$sample, "10-A2_F2.2")
  expect_match(got$fields$freq_source, "ESX 17 Hill")
  case <- suppressMessages(kestrova:::load_case_files(files[1], files[2:3], files[4], 50,
                                                      sample = "10-A2_F2.2", population = "ESX 17 Hill"))
  fits <- fit_case(case$evidence, hp = list(n_contributors = 2, known = c("A2", "F2")),
                   hd = list(n_contributors = 2, known = "A2"))
  expect_equal(got$case$lr, kestrova:::format_lr(log10_lr(fits$hp, fits$hd)))
  # The marker against Hp, its peak that behaves as a contributor's allele,
  # and the lower bound asked for on the Hypotheses tab.
  lr <- lr_table(fits$hp, fits$hd)
  expect_match(got$against, sprintf("D1S1656 (%.2f)", lr$log10_lr[lr$marker == "D1S1656"]), fixed = TRUE)
  expect_match(got$flagged, "D1S1656.*behaves as an allele of a contributor: check the references")
  interval <- lr_interval(fits$hp, fits$hd, level = 0.99, n = 200, seed = 1)
  expect_match(got$interval, sprintf("99%% lower bound: log10 LR = %.3f", interval$lower), fixed = TRUE)

  report <- paste(readLines(got$report_file, encoding = "UTF-8"), collapse = "\n")
  for (v in c("PowerPlex ESX 17 System (PowerPlex_ESX_17_IDX_v2.0)", "ESX 17 Hill", "10-A2_F2.2",
              "ESX-CASE-2", "swab &lt;b&gt;3&lt;/b&gt;", "A. Analyst", "R. Reviewer", got$case$lr,
              sub(";.*", "", got$interval)))
    expect_match(report, v, fixed = TRUE)
  # The same in the PDF the page offers, Chromium being at hand.
  expect_equal(got$formats, c("html", "pdf"))
  expect_identical(readBin(got$pdf_file, "raw", 5), charToRaw("%PDF-"))
  if (nzchar(Sys.which("pdftotext"))) {
    text <- gsub("\\s+", " ", paste(system2("pdftotext", c(shQuote(got$pdf_file), "-"), stdout = TRUE),
                                     collapse = " "))
    for (v in c("PowerPlex ESX 17 System (PowerPlex_ESX_17_IDX_v2.0)", "ESX 17 Hill", "10-A2_F2.2",
                "swab <b>3</b>", got$case$lr))
      expect_match(text, v, fixed = TRUE)
  }
  for (v in c("SGM Plus", "UK Caucasian", "EXAMPLE-CASE-1", "<b>3"))
    expect_false(grepl(v, report, fixed = TRUE), label = v)
  for (s in c("data-files", "data-loaded", "hypotheses", "results", "report"))
    expect_true(file.size(file.path(setup$shots, sprintf("esx-%s.png", s))) > 10000)
})

test_that("the page's LR against a full sib and its lower bound at the user's level and seed are the package's", {
  setup <- browser_setup()
  port <- free_port()
  app <- start_app(port)
  on.exit(app$kill(), add = TRUE)
  stutter <- test_path("fixtures", sprintf("simDNAmixtures_GlobalFiler_%s_3500.txt",
                                           c("Stutter", "Forward_Stutter")))
  got <- run_driver(setup, "relatives.js", c(sprintf("http://127.0.0.1:%d/", port), "full_sib",
                                              "95", "3", setup$shots, stutter))
  expect_null(got$error)
  expect_equal(got$relationships, "full_sib")
  # The same fits as the page's: the example with the kit it chose, one start.
  x <- suppressMessages(kestrova:::load_example(kit = "SGM_Plus_v2"))
  fits <- fit_case(x$evidence, hp = list(n_contributors = 2, known = c("K1", "K3")),
                   hd = list(n_contributors = 2, known = "K1"), n_starts = 1, seed = 1)
  expect_equal(got$case$lr, kestrova:::format_lr(log10_lr(fits$hp, fits$hd)))
  rel <- lr_relatives(fits$hp, fits$hd, of = "K3", relationships = list(full_sib = "full_sib"))
  expect_match(got$relatives_title, "relatives of K3")
  expect_equal(got$relatives[, 1], c("unrelated", "full sib"))
  expect_equal(got$relatives[, 2], sprintf("%.3f", rel$log10_lr))
  expect_equal(as.numeric(got$relatives[2, 2]), rel$log10_lr[2], tolerance = 5e-4 / abs(rel$log10_lr[2]))
  iv <- lr_interval(fits$hp, fits$hd, level = 0.95, n = 200, seed = 3)
  expect_match(got$interval, sprintf("95%% lower bound: log10 LR = %.3f", iv$lower), fixed = TRUE)
  expect_match(got$stutter, "back stutter at 23 markers; forward stutter at 23 markers")
  expect_match(got$includes, "the 95% lower bound, the LRs against relatives of K3")
  for (s in c("data-files", "hypotheses", "results", "stutter-model", "report"))
    expect_true(file.size(file.path(setup$shots, sprintf("relatives-%s.png", s))) > 10000)
})
