# The application in a real browser: headless Chromium uploads a malformed
# profile export, loads the shipped example, fits Hp and Hd and reads the LR.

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
  expect_match(got$bad_file_message, "could not be loaded: profile: broken-export.csv")
  expect_true(app$is_alive())
  expect_match(got$loaded_message, "10 markers, typed persons K1, K2, K3")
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
