# A laboratory's stutter model: its reader, the ratios turned into the
# model's proportions, and the likelihood with them against a brute-force
# sum over the genotype combinations written here.

fixture <- function(f) test_path("fixtures", f)
globalfiler_files <- fixture(sprintf("simDNAmixtures_GlobalFiler_%s_3500.txt",
                                     c("Stutter", "Forward_Stutter", "Double_Back_Stutter", "2bp_Stutter")))

write_file <- function(name, lines) {
  f <- file.path(tempdir(), name)
  writeLines(lines, f)
  f
}

test_that("the GlobalFiler regressions are read with their type from the file name", {
  sm <- read_stutter_model(globalfiler_files)
  tab <- as.data.frame(sm)
  expect_named(tab, c("marker", "type", "intercept", "slope"))
  expect_equal(as.vector(table(tab$type)[c("back", "forward", "double_back", "minus_2bp")]), rep(23L, 4))
  expect_equal(unique(tab$type), c("back", "forward", "double_back", "minus_2bp"))
  row <- function(m, t) unlist(tab[tab$marker == m & tab$type == t, c("intercept", "slope")])
  expect_equal(unname(row("vWA", "back")), c(-0.09395, 0.00952))
  expect_equal(unname(row("D22S1045", "forward")), c(-0.05893, 0.00628))
  expect_equal(unname(row("FGA", "double_back")), c(-0.0172, 0.0011))
  expect_equal(unname(row("SE33", "minus_2bp")), c(0.03, 0))
  out <- capture.output(print(sm))
  expect_match(out, "double_back +23 markers$", all = FALSE)
  expect_false(any(grepl("not yet used", out)))
})

test_that("the plain layout and a type given per file", {
  plain <- write_file("lab-model.csv", c("marker,type,intercept,slope",
                                        "TH01,back,1.157e-2,0.00098", " vWA ,forward,-0.05,+0.005"))
  one <- write_file("regressions.txt", c("Locus\tIntercept\tSlope", "TH01\t0.004\t0"))
  tab <- as.data.frame(read_stutter_model(c(plain, one), type = c(NA, "forward")))
  expect_equal(tab$marker, c("TH01", "vWA", "TH01"))
  expect_equal(tab$type, c("back", "forward", "forward"))
  expect_equal(tab$intercept, c(0.01157, -0.05, 0.004))
  expect_equal(tab$slope, c(0.00098, 0.005, 0))
})

test_that("a malformed stutter-model file stops with its file, line and column", {
  head <- "Locus,Intercept,Slope"
  cases <- list(
    list("a_Stutter.txt", c(head, "TH01,0.01,0", "vWA,0x1F,0.001"), "a_Stutter.txt, line 3, column Intercept: \"0x1F\" is not a number"),
    list("b_Stutter.txt", c(head, "TH01,0.01,Inf"), "line 2, column Slope: \"Inf\" is not a number"),
    list("c_Stutter.txt", c(head, "TH01,,0.001"), "line 2, column Intercept: no intercept of marker TH01"),
    list("d_Stutter.txt", c(head, "TH01,0.01,0", ",0.01,0"), "line 3, column Locus: a regression without a marker"),
    list("e_Stutter.txt", c(head, "TH01,0.01,0", "TH01,0.02,0"), "e_Stutter.txt, line 2, and .*e_Stutter.txt, line 3: two back-stutter regressions of marker TH01"),
    list("f_Stutter.txt", c(head, "TH01,0.01"), "line 2: 2 fields where the header \\(line 1\\) has 3"),
    list("g_Stutter.txt", c(head, "TH\00101,0.01,0"), "line 2, column Locus: a control character"),
    list("h_Stutter.txt", c("Locus,Intercept", "TH01,0.01"), "no Slope column"),
    list("lab.csv", c(head, "TH01,0.01,0"), "lab.csv: its name does not tell the stutter type"),
    list("i.csv", c("marker,type,intercept,slope", "TH01,back,0.01,0", "TH01,triple,0.01,0"),
         "i.csv, line 3, column type: \"triple\" is not a stutter type"),
    list("j.csv", c("marker,type,intercept,slope", "TH01,back,0.01,0", "th01,back,0.02,0"),
         "two back-stutter regressions of marker th01"))
  for (cs in cases) {
    f <- file.path(tempdir(), cs[[1]])
    writeBin(charToRaw(paste0(paste(cs[[2]], collapse = "\n"), "\n")), f)
    expect_error(read_stutter_model(f), cs[[3]], info = cs[[1]])
  }
  zip <- file.path(tempdir(), "z_Stutter.xlsx")
  writeBin(as.raw(c(0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x06, 0x00, 0x08, 0x00, 0x00, 0x00)), zip)
  expect_error(read_stutter_model(zip), "z_Stutter.xlsx")
  f <- write_file("k.csv", c("marker,type,intercept,slope", "TH01,back,0.01,0"))
  expect_error(read_stutter_model(f, type = "back"), "has a column type")
  expect_error(read_stutter_model(f, type = "sideways"), "`type` must be NULL or, per file")
  expect_error(read_stutter_model(character()), "`files` must be")
})

# ---------------------------------------------------------------------------
# The likelihood.

# One marker M with gaps in its table (9, 12, 13 missing), a known person
# K1 and peaks at 7 (a small one, back stutter of 8), 8, 10 and 11.
stutter_model_case <- function() {
  freqs <- data.frame(marker = "M", allele = c("7", "8", "10", "11", "14"),
                      frequency = c(0.1, 0.2, 0.3, 0.25, 0.15))
  peaks <- data.frame(marker = "M", allele = c("7", "8", "10", "11"), height = c(90, 1500, 700, 1000))
  refs <- data.frame(person = "K1", marker = "M", allele1 = "8", allele2 = "11")
  ev <- suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50))
  # Back ratios -0.09 + 0.012 x: below 0 at 7; forward 0.04 - 0.003 x: below
  # 0 at 14; the double-back row is used only where double-back stutter is modelled.
  model <- data.frame(marker = "M", type = c("back", "forward", "double_back"),
                      intercept = c(-0.09, 0.04, 0.5), slope = c(0.012, -0.003, 0))
  list(ev = ev, freqs = freqs, peaks = peaks, model = model,
       freq = setNames(freqs$frequency, freqs$allele),
       height = setNames(peaks$height, peaks$allele))
}

# The expected height of every designation for the contributors' genotypes
# `geno` (a list of allele pairs), from the ratios of the regressions:
# p_k = r_k / (1 + sum r), negative ratios taken as 0.
brute_expected <- function(geno, mx, mu, model, forward) {
  ratio <- function(type, x) {
    i <- model$type == type
    max(0, model$intercept[i] + model$slope[i] * x)
  }
  E <- numeric()
  add <- function(at, v) {
    key <- as.character(at)
    E[key] <<- (if (is.na(E[key])) 0 else E[key]) + v
  }
  for (c in seq_along(geno)) for (a in geno[[c]]) {
    x <- as.numeric(a)
    rb <- ratio("back", x)
    rf <- if (forward) ratio("forward", x) else 0
    share <- mu / 2 * mx[c]
    add(x, share / (1 + rb + rf))
    add(x - 1, share * rb / (1 + rb + rf))
    if (forward) add(x + 1, share * rf / (1 + rb + rf))
  }
  E
}

# The marker's likelihood summed over every genotype of the unknowns:
# Hardy-Weinberg priors, gamma heights, P(below the threshold) where a
# position expects a height and shows no peak, no drop-in.
brute_loglik <- function(case, known, n_unknown, par, forward) {
  al <- names(case$freq)
  pairs <- do.call(rbind, lapply(seq_along(al), function(i) cbind(al[i], al[i:length(al)])))
  grid <- expand.grid(rep(list(seq_len(nrow(pairs))), n_unknown))
  total <- 0
  for (r in seq_len(nrow(grid))) {
    unk <- lapply(unlist(grid[r, ]), function(j) pairs[j, ])
    prior <- prod(vapply(unk, function(g) {
      if (g[1] == g[2]) case$freq[[g[1]]]^2 else 2 * case$freq[[g[1]]] * case$freq[[g[2]]]
    }, 1))
    E <- brute_expected(c(known, unk), par$mx, par$mu, case$model, forward)
    at <- union(names(E), names(case$height))
    term <- vapply(at, function(d) {
      e <- if (is.na(E[d])) 0 else E[[d]]
      y <- if (is.na(case$height[d])) 0 else case$height[[d]]
      if (y > 0) return(if (e > 0) dgamma(y, shape = e / par$scale, scale = par$scale) else 0)
      if (e > 0) pgamma(50, shape = e / par$scale, scale = par$scale) else 1
    }, 1)
    total <- total + prior * prod(term)
  }
  log(total)
}

test_that("the likelihood with a stutter model is the brute-force sum over genotypes", {
  case <- stutter_model_case()
  grid <- expand.grid(known = c(FALSE, TRUE), n = 1:2, forward = c(FALSE, TRUE))
  grid <- grid[!(grid$known & grid$n == 1), ]
  for (i in seq_len(nrow(grid))) {
    g <- grid[i, ]
    h <- suppressMessages(hypothesis(case$ev, g$n, known = if (g$known) "K1" else character(),
                                     dropin_prob = 0, stutter_model = case$model,
                                     forward_stutter = g$forward))
    par <- list(mx = if (g$n == 1) 1 else c(0.65, 0.35), mu = 3000, scale = 15)
    got <- attr(loglik_hypothesis(h, par, threads = 1), "per_marker")[["M"]]
    ref <- brute_loglik(case, if (g$known) list(c("8", "11")) else list(), g$n - g$known, par,
                        g$forward)
    expect_equal(got, ref, tolerance = 1e-10, info = paste(names(g), unlist(g), collapse = " "))
    # Casework holds an unknown at each genotype: the held values sum to it.
    u <- length(h$known) + 1L
    held <- marker_loglik(h, par, "M", hold = hold_matrix(h, u, seq_len(nrow(h$markers$M$geno)) - 1L))
    expect_equal(log(sum(exp(held))), ref, tolerance = 1e-10)
  }
})

test_that("the R layer's expected heights take the model's proportions", {
  case <- stutter_model_case()
  h <- suppressMessages(hypothesis(case$ev, 2, known = "K1", dropin_prob = 0,
                                   stutter_model = case$model, forward_stutter = TRUE))
  par <- list(mx = c(0.65, 0.35), mu = 3000, scale = 15)
  mk <- h$markers[[1]]
  rows <- c(mk$known[["K1"]], which(mk$alleles[mk$geno[, 1] + 1L] == "7" &
                                      mk$alleles[mk$geno[, 2] + 1L] == "14") - 1L)
  E <- kestrova:::expected_height(h, par, 1, kestrova:::dose_matrix(mk, rows))
  ref <- brute_expected(list(c("8", "11"), c("7", "14")), par$mx, par$mu, case$model, TRUE)
  full <- setNames(numeric(length(mk$alleles)), mk$alleles)
  full[names(ref)] <- ref
  expect_equal(unname(E), unname(full), tolerance = 1e-12)
})

test_that("ratios below 0 are set to 0 with a message naming marker, allele and type", {
  case <- stutter_model_case()
  expect_message(hypothesis(case$ev, 1, stutter_model = case$model, forward_stutter = TRUE),
                 "below 0 set to 0 at M 7 \\(back\\), M 14 \\(forward\\)")
  expect_message(hypothesis(case$ev, 1, stutter_model = case$model), "at M 7 \\(back\\)\\s*$")
})

test_that("a constant back ratio r is the one stutter proportion r / (1 + r)", {
  case <- stutter_model_case()
  flat <- data.frame(marker = "M", type = "back", intercept = 0.08, slope = 0)
  par <- list(mx = c(0.65, 0.35), mu = 3000, scale = 15)
  h <- hypothesis(case$ev, 2, known = "K1", stutter_model = flat)
  free <- hypothesis(case$ev, 2, known = "K1", engine = "allelewise")
  expect_equal(as.numeric(loglik_hypothesis(h, par)),
               as.numeric(loglik_hypothesis(free, c(par, stutter = 0.08 / 1.08))), tolerance = 1e-12)
})

test_that("the recipe of a hypothesis with a stutter model rebuilds it from literals", {
  case <- stutter_model_case()
  ev <- case$ev
  sm <- read_stutter_model(write_file("m.csv", c("marker,type,intercept,slope",
                                                "M,back,-0.09,0.012", "M,forward,0.04,-0.003")))
  h <- suppressMessages(hypothesis(ev, 2, known = "K1", stutter_model = sm, forward_stutter = TRUE))
  code <- kestrova:::hypothesis_code(h, "ev")
  expect_match(code, "stutter_model = list(marker = c(\"M\", \"M\")", fixed = TRUE)
  h2 <- suppressMessages(eval(parse(text = code)))
  expect_identical(unclass(h2$spec)[names(h$spec)], unclass(h$spec)[names(h$spec)])
  expect_null(compatible(h, h2))
  par <- list(mx = c(0.6, 0.4), mu = 2500, scale = 12)
  expect_identical(loglik_hypothesis(h2, par), loglik_hypothesis(h, par))
  expect_match(compatible(h, suppressMessages(update(h, stutter_model = NULL))), "stutter_model")
})

test_that("a hypothesis with a stutter model refuses what it cannot take", {
  case <- stutter_model_case()
  ev <- case$ev
  m <- case$model
  expect_error(hypothesis(ev, 1, stutter_model = m, engine = "enumerate"), "stutter model")
  expect_error(hypothesis(ev, 1, stutter_model = m, stutter = "marker"), "leave `stutter` at \"one\"")
  expect_error(hypothesis(ev, 1, stutter_model = m[m$type != "back", ]),
               "no back-stutter regression of marker M")
  expect_error(hypothesis(ev, 1, stutter_model = m[m$type != "forward", ], forward_stutter = TRUE),
               "no forward-stutter regression of marker M")
  expect_error(hypothesis(ev, 1, stutter_model = list(marker = "M")), "must come from read_stutter_model")
  expect_error(hypothesis(ev, 1, stutter_model = transform(m, slope = NA)), "finite intercept and slope")
  expect_error(hypothesis(ev, 1, model = "drop", stutter_model = m), "belongs to the stutter model")
  h <- suppressMessages(hypothesis(ev, 1, stutter_model = m, forward_stutter = TRUE))
  par <- list(mx = 1, mu = 3000, scale = 15)
  expect_error(loglik_hypothesis(h, c(par, stutter = 0.05)), "fixed by its stutter model")
  expect_error(loglik_hypothesis(h, c(par, forward = 0.01)), "`par\\$forward` is given")
  # The native input: per-position forward proportions within par$forward.
  p <- kestrova:::native_par(h, kestrova:::check_par(h, par), 1)
  bad <- p
  bad$forwardAt[[1]][2] <- p$forward * 2
  expect_error(kestrova:::allelewise_call(h$compiled, bad, 1L), "forwardAt\\[\\[1\\]\\]` holds")
  bad <- p
  bad$forwardAt[[1]] <- bad$forwardAt[[1]][-1]
  expect_error(kestrova:::allelewise_call(h$compiled, bad, 1L), "double vector of length")
  expect_true(is.finite(kestrova:::allelewise_call(h$compiled, p, 1L)))
})

# ---------------------------------------------------------------------------
# NIST's genotypes.

test_that("designations with float artefacts are read to one decimal", {
  f <- write_file("nist.csv", c("\"Sample\",\"Pop\",\"TH01.1\",\"TH01.2\",\"D21S11.1\",\"D21S11.2\"",
                                "\"P1\",\"Cauc\",\"9.3000000000000007\",\"6\",\"32.200000000000003\",\"30\"",
                                "\"P2\",\"AA\",\"\",\"\",\"29\",\"31\"",
                                "\"P3\",\"AA\",\"7\",\"\",\"30\",\"30.999999999999996\""))
  msg <- character()
  rf <- withCallingHandlers(read_references(f), message = function(m) {
    msg <<- c(msg, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  expect_match(msg, "9.3000000000000007 as 9.3.*32.200000000000003 as 32.2", all = FALSE)
  expect_match(msg, "not typed where both columns are empty: P2 TH01", all = FALSE)
  expect_equal(attr(rf, "format"), "pairs")
  expect_equal(paste(rf$person, rf$marker, rf$allele1, rf$allele2),
               c("P1 TH01 9.3 6", "P1 D21S11 32.2 30", "P2 D21S11 29 31", "P3 TH01 7 7",
                 "P3 D21S11 30 31"))
  expect_equal(attr(rf, "info")$Pop, c("Cauc", "AA", "AA"))
  expect_length(grep("not typed", msg), 1)
  bad <- write_file("nist-bad.csv", c("Sample,TH01.1,TH01.2", "P1,9.3,6", "P2,9.35,6"))
  expect_error(expect_no_message(read_references(bad)),
               "nist-bad.csv, line 3, column TH01.1: \"9.35\" is not an allele designation")
  fq <- write_file("freq-float.csv", c("marker,allele,frequency", "TH01,9.3000000000000007,0.4",
                                       "TH01,6,0.6"))
  expect_equal(suppressMessages(read_frequencies(fq))$allele, c("9.3", "6"))
})

test_that("NIST's shipped table of 1036 genotypes reads with one-decimal designations", {
  rf <- suppressMessages(read_references(system.file("extdata", "NIST1036_genotypes_revised2017.csv",
                                                     package = "kestrova")))
  expect_equal(length(unique(rf$person)), 1036)
  expect_equal(nrow(rf), 1036 * 29 - 2)
  a <- c(rf$allele1, rf$allele2)
  expect_false(any(grepl("[.][0-9]{2}", a)))
  expect_true(all(c("32.2", "9.3", "2.2") %in% a))
  expect_equal(as.vector(table(attr(rf, "info")$Pop)[c("AA", "Asian", "Cauc", "Hisp")]),
               c(342, 97, 361, 236))
})
