# Readers of laboratory files and the harmonising of prepare_evidence()'s
# inputs. The files are copies (some trimmed) of public exports and
# databases; their sources are in fixtures/SOURCES and inst/extdata/SOURCES.

fx <- function(name) test_path("fixtures", name)
ext <- function(name) system.file("extdata", name, package = "kestrova")
quiet <- function(expr) suppressMessages(expr)

esx_freqs <- function()
  read_frequencies(ext("strvalidator_database_ESX17Hill_SGMNorway.txt"), population = "ESX 17 Hill")

write_tmp <- function(lines, ext = ".txt") {
  f <- tempfile(fileext = ext)
  writeLines(lines, f)
  f
}

test_that("every peak export is read into peaks that prepare_evidence() takes", {
  cases <- list(
    list(file = fx("strvalidator_set3_dilution_genemapper.txt"), sample = "03-A2.1",
         format = "genemapper", freqs = esx_freqs, marker = "D18S51",
         alleles = c("9", "14", "15", "16", "17"), heights = c(97, 996, 14287, 12311, 168)),
    list(file = fx("likeLTD_laboratory-CSP.csv"), sample = "3cont_3.u.1.t",
         format = "genemapper",
         freqs = function() read_frequencies(fx("likeLTD_DNA17-db.txt"), population = "NDU1"),
         marker = "D10S1248", alleles = c("12", "13", "14", "15"),
         heights = c(154, 2212, 2469, 198)),
    list(file = fx("likeLTD_exampleCSP.csv"), sample = "exCSP.R1", format = "genemapper",
         freqs = function() read_frequencies(fx("likeLTD_DNA17-db.txt"), population = "NDU1"),
         marker = "vWA", alleles = c("14", "15", "16", "17", "18"),
         heights = c(213, 195, 1120, 1273, 61)),
    list(file = ext("strvalidator_set5.csv"), sample = "09-A2_F2.1", format = "long",
         freqs = esx_freqs, marker = "TH01", alleles = c("8", "9.3"),
         heights = c(12767, 3725)),
    list(file = ext("MC15.tsv"), sample = "MC15", format = "doses",
         freqs = function() read.csv(ext("UKCaucasian_freqs.csv")), marker = "D2S1338",
         alleles = c("16", "17", "23", "24"), heights = c(64, 96, 507, 534)),
    list(file = fx("DNAmixtures_MC18.tsv"), sample = "DNAmixtures_MC18", format = "doses",
         freqs = function() read.csv(ext("UKCaucasian_freqs.csv")), marker = "D2S1338",
         alleles = c("16", "17", "22", "23", "24"), heights = c(189, 171, 55, 638, 673)))
  for (cs in cases) {
    pk <- quiet(read_peaks(cs$file, samples = cs$sample))
    expect_identical(attr(pk, "format"), cs$format, label = cs$file)
    expect_identical(unique(pk$sample), cs$sample, label = cs$file)
    at <- pk[pk$marker == cs$marker, ]
    expect_identical(at$allele, cs$alleles, label = cs$file)
    expect_equal(at$height, cs$heights, label = cs$file)
    expect_false(any(pk$marker == "AMEL" | pk$allele == "OL"), label = cs$file)
    ev <- quiet(prepare_evidence(pk, cs$freqs(), threshold = 50))
    expect_s3_class(ev, "kestrova_evidence")
    expect_identical(names(ev$markers), unique(pk$marker), label = cs$file)
  }
})

test_that("AMEL and off-ladder peaks are set aside with a message and kept for the record", {
  raw <- read.csv(ext("strvalidator_set5.csv"), colClasses = "character")
  raw <- raw[raw$Sample.Name == "09-A2_F2.1", ]
  n_ol <- sum(raw$Allele == "OL" & raw$Marker != "AMEL")
  n_amel <- sum(raw$Marker == "AMEL")
  expect_identical(c(n_ol, n_amel), c(5L, 3L))
  expect_message(pk <- read_peaks(ext("strvalidator_set5.csv"), samples = "09-A2_F2.1"),
                 "set aside 5 off-ladder (OL) peaks and 3 peaks of the sex marker AMEL", fixed = TRUE)
  aside <- attr(pk, "set_aside")
  expect_identical(nrow(aside), n_ol + n_amel)
  expect_identical(nrow(pk) + nrow(aside), nrow(raw))
  expect_setequal(paste(aside$marker, aside$allele, aside$height),
                  paste(raw$Marker, raw$Allele, raw$Height)[raw$Allele == "OL" | raw$Marker == "AMEL"])
  # A plain data frame with them gets the same treatment inside prepare_evidence().
  plain <- data.frame(marker = c("AMEL", "AMEL", "TH01", "TH01"), allele = c("X", "Y", "OL", "6"),
                      height = c(900, 800, 300, 1000))
  expect_message(ev <- prepare_evidence(plain, data.frame(marker = "TH01", allele = "6",
                                                          frequency = 0.3), threshold = 50),
                 "1 off-ladder (OL) peak and 2 peaks of the sex marker AMEL", fixed = TRUE)
  expect_identical(names(ev$markers), "TH01")
  expect_identical(length(ev$markers$TH01$obs_height), 1L)
})

test_that("samples are chosen by name, several in a sample column, a missing one named", {
  file <- ext("strvalidator_set5.csv")
  pk <- quiet(read_peaks(file, samples = c("13-A2_F2.5", "09-A2_F2.1")))
  expect_identical(unique(pk$sample), c("13-A2_F2.5", "09-A2_F2.1"))
  one <- quiet(read_peaks(file, samples = "13-A2_F2.5"))
  expect_equal(pk[pk$sample == "13-A2_F2.5", c("marker", "allele", "height")],
               one[c("marker", "allele", "height")], ignore_attr = TRUE)
  all <- quiet(read_peaks(file))
  expect_setequal(unique(all$sample), c("03-A1_F1.1", "09-A2_F2.1", "10-A2_F2.2", "13-A2_F2.5"))
  expect_error(read_peaks(file, samples = c("09-A2_F2.1", "99-X", "98-Y")),
               'no sample "99-X", "98-Y" \\(the file has "03-A1_F1.1", "09-A2_F2.1"')
  expect_error(prepare_evidence(pk, esx_freqs(), threshold = 50),
               "`peaks` holds 2 samples (13-A2_F2.5, 09-A2_F2.1); choose one", fixed = TRUE)
  # A negative control has markers but no peaks.
  neg <- read_peaks(fx("strvalidator_set3_dilution_genemapper.txt"), samples = "02-Neg.ktr.__")
  expect_identical(nrow(neg), 0L)
  expect_named(neg, c("sample", "marker", "allele", "height", "size"))
  expect_error(prepare_evidence(neg, esx_freqs(), threshold = 50), "`peaks` holds no peaks")
  # Two runs exported under one sample name.
  twice <- write_tmp(c("Sample.Name,Marker,Allele,Height", "s,TH01,6,100", "s,TH01,7,90",
                       "s,FGA,20,80", "s,TH01,6,120"), ".csv")
  expect_warning(read_peaks(twice), "sample s lists an allele more than once (e.g. TH01 allele 6 on lines 2 and 5",
                 fixed = TRUE)
})

test_that("the reference layouts give the same genotypes", {
  rows <- quiet(read_references(c(ext("strvalidator_ref51.csv"), ext("strvalidator_ref52.csv"))))
  cols <- quiet(read_references(fx("strvalidator_ref3_references.txt"), persons = c("A2", "F2")))
  expect_named(rows, c("person", "marker", "allele1", "allele2"))
  expect_identical(rows, cols, ignore_attr = TRUE)
  expect_identical(nrow(rows), 32L)        # 16 STR markers each; AMEL set aside
  expect_identical(unname(unlist(rows[rows$person == "F2" & rows$marker == "TH01", 3:4])),
                   c("8", "9.3"))
  expect_identical(attr(rows, "format"), c("rows", "rows"))
  expect_identical(attr(cols, "set_aside")$allele2, c("X", "Y"))

  locus <- read_references(fx("likeLTD_laboratory-reference.csv"))
  expect_identical(unique(locus$person), c("Suspect", "Victim"))
  expect_identical(unname(unlist(locus[locus$person == "Victim" & locus$marker == "D21S11", 3:4])),
                   c("30", "30"))
  expect_identical(attr(locus, "info")$known.queried, c("queried", "known"))
  ex <- read_references(fx("likeLTD_exampleRef.csv"), persons = "KNOWN")
  expect_identical(ex$allele1[ex$marker == "TH01"], "9.3")

  # The dose columns of MC15, as the demo used to convert them by hand.
  case <- read.delim(ext("MC15.tsv"))
  by_hand <- do.call(rbind, lapply(c("K1", "K2", "K3"), function(k) {
    do.call(rbind, lapply(split(case, factor(case$marker, unique(case$marker))), function(x) {
      a <- rep(x$allele, x[[k]])
      data.frame(person = k, marker = x$marker[1], allele1 = as.character(a[1]),
                 allele2 = as.character(a[2]))
    }))
  }))
  doses <- read_references(ext("MC15.tsv"))
  expect_identical(doses, by_hand, ignore_attr = TRUE)
  expect_identical(attr(doses, "format"), "doses")
})

test_that("one allele at a marker is read as a homozygote, with a message", {
  f <- write_tmp(c("Sample.Name,Marker,Allele", "P,TH01,7", "P,TH01,9.3", "P,FGA,22"), ".csv")
  expect_message(rf <- read_references(f), "read as homozygous: P FGA")
  expect_identical(rf$allele2, c("9.3", "22"))
  g <- write_tmp(c("Sample.Name\tMarker\tAllele.1\tAllele.2", "P\tTH01\t7\t", "P\tFGA\t21\t22"))
  expect_identical(read_references(g)$allele2, c("7", "22"))
})

test_that("frequency databases of every layout are read, by population where there are several", {
  counts <- read.delim(fx("likeLTD_NISTglobalfiler-db.txt"))
  th <- counts[counts$Marker == "TH01" & counts$Cau > 0, ]
  cases <- list(
    list(file = ext("strvalidator_database_ESX17Hill_SGMNorway.txt"), pop = "SGM Norway",
         format = "wide", markers = 10, marker = "TH01", allele = "9.3", freq = 0.354),
    list(file = ext("strvalidator_database_ESX17Hill_SGMNorway.txt"), pop = "ESX 17 Hill",
         format = "wide", markers = 16, marker = "D16S539", allele = NA, freq = NA),
    list(file = fx("norSTR_NorskDB_v2023.txt"), pop = NULL, format = "blocks", markers = 50,
         marker = "D1S1656", allele = "11", freq = 0.073863),
    list(file = fx("norSTR_EuropaDB_v2023.txt"), pop = NULL, format = "blocks", markers = 45,
         marker = "D1S1656", allele = "9", freq = 0.001),
    list(file = fx("likeLTD_NISTglobalfiler-db.txt"), pop = "Cau", format = "counts",
         markers = length(unique(counts$Marker[counts$Cau > 0])), marker = "TH01",
         allele = "6", freq = th$Cau[th$Allele == "6"] / sum(th$Cau)),
    list(file = fx("likeLTD_DNA17-db.txt"), pop = "NDU1", format = "counts", markers = 16,
         marker = "TH01", allele = "6", freq = NA),
    list(file = ext("UKCaucasian_freqs.csv"), pop = NULL, format = "long", markers = 15,
         marker = "TH01", allele = "9.3", freq = NA))
  for (cs in cases) {
    fq <- read_frequencies(cs$file, population = cs$pop)
    # Every layout but the blocks gives counts (or the wide layout's N).
    expect_named(fq, c("marker", "allele", "frequency", if (cs$format != "blocks") "count"))
    expect_identical(attr(fq, "format"), cs$format, label = cs$file)
    expect_identical(length(unique(fq$marker)), as.integer(cs$markers), label = cs$file)
    expect_false("AMEL" %in% fq$marker)
    sums <- tapply(fq$frequency, fq$marker, sum)
    expect_true(all(abs(sums - 1) < 0.01), label = cs$file)
    if (!is.na(cs$freq))
      expect_equal(fq$frequency[fq$marker == cs$marker & fq$allele == cs$allele], cs$freq,
                   label = cs$file)
  }
  expect_true(all(c("Penta E", "Penta D") %in% read_frequencies(fx("norSTR_NorskDB_v2023.txt"))$marker))
  expect_error(read_frequencies(ext("strvalidator_database_ESX17Hill_SGMNorway.txt")),
               'holds 2 databases ("SGM Norway", "ESX 17 Hill"); choose one with `population`',
               fixed = TRUE)
  expect_error(read_frequencies(fx("likeLTD_DNA17-db.txt"), population = "NDU5"),
               'no population "NDU5" (the file has "NDU1", "NDU2", "NDU3", "NDU4", "NDU6", "NDU7")',
               fixed = TRUE)
  long <- write_tmp(c("population,marker,allele,frequency", "A,TH01,6,0.4", "A,TH01,7,0.6",
                      "B,TH01,6,0.1", "B,TH01,7,0.9"), ".csv")
  expect_identical(read_frequencies(long, population = "B")$frequency, c(0.1, 0.9))
})

test_that("a malformed file is reported with its file, line and column", {
  cases <- list(
    list(read_peaks, c("Sample.Name,Marker,Allele,Height", "s,TH01,6,100", "", "s,TH01,7,1x0"),
         "line 4, column Height: \"1x0\" is not a number"),
    list(read_peaks, c("Sample.Name,Marker,Allele,Height", "s,TH01,6,100", "s,TH01,7"),
         "line 3: 3 fields where the header \\(line 1\\) has 4"),
    list(read_peaks, c("Sample.Name\tMarker\tAllele.1\tAllele.2\tHeight.1\tHeight.2",
                       "s\tTH01\t6\t7\t100\tNA"),
         "line 2, column Height.2: allele 7 has no height"),
    list(read_peaks, c("Sample.Name;Marker;Allele;Height", "s;TH01;6;100,5"),
         "line 2, column Height: \"100,5\" is not a number \\(a decimal comma\\? give dec = \",\"\\)"),
    list(read_peaks, c("name,locus,value", "s,TH01,6"), "not a peak table"),
    list(read_peaks, c("Sample.Name|Marker|Allele|Height", "s|TH01|6|100", "s||7|90"),
         "line 3, column Marker: no marker"),
    list(read_peaks, c("Sample.Name,Marker,Allele,Height", "s,TH01,,100"),
         "line 2, column Allele: no allele"),
    list(read_references, c("Sample.Name,Marker,Allele", "P,TH01,6", "P,TH01,7", "P,TH01,8"),
         "line 4, column Allele: a third allele of P at TH01"),
    list(read_references, c("marker\tallele\theight\tK1", "TH01\t6\t100\t1", "TH01\t7\t90\t1",
                            "FGA\t20\t80\t1", "FGA\t21\t70\t2"),
         "line 4, column K1: K1 carries 3 allele copies at FGA, not 2"),
    list(read_references, c("Sample.Name\tMarker\tAllele.1\tAllele.2", "P\tTH01\t\t7"),
         "line 2: P has no allele at TH01"),
    list(read_references, c("Individual,TH01,FGA", "S,\"6,7\",\"20,21\"", "V,\"9.3,9.3\",22"),
         "line 3, column FGA: \"22\" is not a genotype \"a,b\""),
    list(read_frequencies, c("TH01", "6\t0.2", "7\tx", "", "FGA", "20\t0.1"),
         "line 3, column 2: \"x\" is not a number"),
    list(read_frequencies, c("TH01", "6\t0.2\t9"),
         "line 2: 3 fields; expected a marker name or an allele and its frequency"),
    list(read_frequencies, c("Marker,Allele,Frequency", "TH01,6,0.2", "TH01,7,-0.1"),
         "line 3: negative frequency -0.1 for TH01 allele 7"),
    list(read_frequencies, c("Allele\tTH01\tFGA", "6\t0.2\t", "20\t\t0.l"),
         "line 3, column FGA: \"0.l\" is not a number"),
    list(read_frequencies, c("Marker\tAllele\tPopA", "TH01\t6\t12", "TH01\t7\t"),
         "line 3, column PopA: no count"))
  for (cs in cases) {
    f <- write_tmp(cs[[2]])
    sep <- if (grepl("|", cs[[2]][1], fixed = TRUE)) "|" else NULL
    read <- function(f) if (is.null(sep)) cs[[1]](f) else cs[[1]](f, sep = sep)
    expect_error(quiet(read(f)), paste0(f, ", ", "|", f, ": "), label = cs[[3]])
    expect_error(quiet(read(f)), cs[[3]], label = cs[[3]])
  }
  # Empty fields past the header's at the ends of lines are no fault.
  trailing <- write_tmp(c("Sample.Name\tMarker\tAllele.1\tAllele.2\tHeight.1\tHeight.2",
                          "s\tTH01\t6\t7\t100\t200\t", "s\tFGA\t20\t\t300\t\t"))
  expect_identical(read_peaks(trailing)$height, c(100, 200, 300))
  expect_error(read_peaks(file.path(tempdir(), "no-such-export.csv")),
               "no-such-export.csv does not exist")
  expect_error(read_frequencies(write_tmp(character())), "is empty")
  expect_error(read_references(write_tmp(c("Person,Marker,Allele", "P,TH01,6", "P,TH01,7")),
                               persons = "Q"),
               'no person "Q" \\(the file has "P"\\)')
})

test_that("frequency tables within the tolerance of 1 are renormalised, with the sums reported", {
  peaks <- data.frame(marker = c("A", "B", "C"), allele = c("1", "1", "1"), height = 500)
  freqs <- data.frame(marker = rep(c("A", "B", "C"), each = 2), allele = c("1", "2"),
                      frequency = c(0.5, 0.5027, 0.3, 0.695, 0.2, 0.3))
  expect_message(h <- harmonise_inputs(peaks, freqs),
                 "renormalised to sum to 1 (tolerance 0.01): A (sum 1.0027), B (sum 0.995)",
                 fixed = TRUE)
  expect_equal(h$freqs$frequency, c(0.5, 0.5027, 0.3, 0.695, 0.2, 0.3) / c(1.0027, 1.0027, 0.995, 0.995, 1, 1))
  expect_identical(h$record$renormalised, c("A (sum 1.0027)", "B (sum 0.995)"))
  # C sums to 0.5: a partial table, whose remainder is the pooled allele.
  ev <- quiet(prepare_evidence(peaks, freqs, threshold = 50))
  expect_equal(sum(ev$markers$A$freq), 1)
  expect_equal(ev$markers$C$freq[ev$markers$C$type == "pooled"], 0.8)
  expect_error(harmonise_inputs(peaks, freqs, tolerance = 0.001),
               "marker A in `freqs` sum to 1.0027, more than 1 + tolerance (0.001)", fixed = TRUE)
  expect_error(harmonise_inputs(peaks, freqs, tolerance = -1), "`tolerance` must be one number")
  exact <- data.frame(marker = c("A", "A"), allele = c("1", "2"), frequency = c(0.25, 0.75))
  # A marker the profile lacks is treated too, since prepare_evidence()
  # checks every marker of the table.
  extra <- rbind(freqs[1:2, ], data.frame(marker = "D", allele = c("1", "2"), frequency = c(0.5, 0.503)))
  expect_message(ev <- prepare_evidence(peaks[1, ], extra, threshold = 50), "D (sum 1.003)", fixed = TRUE)
  # A marker listing an allele twice is not scaled: its sum says nothing.
  twice <- data.frame(marker = "A", allele = c("1", "1.0", "2"), frequency = c(0.5, 0.5, 0.003))
  expect_identical(harmonise_inputs(peaks[1, ], twice)$freqs, twice)
  expect_silent(h2 <- harmonise_inputs(peaks[1, ], exact))
  expect_identical(h2$freqs$frequency, exact$frequency)
})

test_that("markers without frequencies stop, or are dropped with a warning when asked", {
  peaks <- data.frame(marker = c("TH01", "SE33", "SE33", "Penta E"), allele = c("6", "20", "21", "5"),
                      height = c(700, 500, 400, 300))
  freqs <- data.frame(marker = "TH01", allele = c("6", "7"), frequency = c(0.4, 0.6))
  refs <- data.frame(person = "S", marker = c("TH01", "SE33"), allele1 = c("6", "20"),
                     allele2 = c("6", "21"))
  expect_error(prepare_evidence(peaks, freqs, refs, threshold = 50),
               "markers SE33, Penta E of the profile not in `freqs`; give `drop_markers = TRUE`",
               fixed = TRUE)
  expect_warning(ev <- prepare_evidence(peaks, freqs, refs, threshold = 50, drop_markers = TRUE),
                 "markers SE33, Penta E left out: no frequencies", fixed = TRUE)
  expect_identical(names(ev$markers), "TH01")
  expect_identical(ev$persons, "S")
  # References typed on more markers than the profile's kit.
  kit_refs <- rbind(refs, data.frame(person = "S", marker = "D3S1358", allele1 = "15", allele2 = "16"))
  expect_warning(prepare_evidence(peaks[1, ], freqs, kit_refs, threshold = 50),
                 "markers SE33, D3S1358 of `refs` left out: not in the profile", fixed = TRUE)
  expect_warning(h <- harmonise_inputs(peaks[1, ], freqs, kit_refs, drop_markers = TRUE),
                 "markers SE33, D3S1358 of `refs` left out: not in the profile", fixed = TRUE)
  expect_identical(h$refs$marker, "TH01")
  expect_identical(h$record$dropped, c("SE33", "D3S1358"))
  # The database of another kit: nothing would be left.
  expect_error(prepare_evidence(peaks[-1, ], freqs, threshold = 50, drop_markers = TRUE),
               "no marker of the profile (SE33, Penta E) is in `freqs`", fixed = TRUE)
  expect_error(prepare_evidence(peaks, freqs, threshold = 50, drop_markers = NA),
               "`drop_markers` must be TRUE or FALSE")
})

test_that("marker names are matched across the inputs without regard to case, spaces and underscores", {
  peaks <- data.frame(marker = c("vWA", "vWA", "Penta C"), allele = c("14", "17", "11"),
                      height = c(800, 600, 500))
  freqs <- data.frame(marker = c("VWA", "VWA", "VWA", "Penta_C", "PENTA_C"),
                      allele = c("14", "17", "18", "11", "12"),
                      frequency = c(0.1, 0.2, 0.3, 0.4, 0.5))
  refs <- data.frame(person = "S", marker = c("VWA", "penta c"), allele1 = c("14", "11"),
                     allele2 = c("17", "11"))
  expect_message(ev <- prepare_evidence(peaks, freqs, refs, threshold = 50),
                 "freqs VWA as vWA, freqs Penta_C as Penta C, freqs PENTA_C as Penta C, refs VWA as vWA, refs penta c as Penta C",
                 fixed = TRUE)
  same <- prepare_evidence(peaks, transform(freqs, marker = rep(c("vWA", "Penta C"), c(3, 2))),
                           transform(refs, marker = c("vWA", "Penta C")), threshold = 50)
  expect_identical(ev, same)
  # A table with the profile's spelling keeps it; another spelling beside it
  # is not merged into it.
  both <- rbind(freqs[1:3, ], transform(freqs[1:3, ], marker = "vWA", frequency = 0.3))
  h <- harmonise_inputs(peaks[1:2, ], both)
  expect_identical(h$freqs, both)
  expect_length(h$record$renamed, 0)
})

test_that("the ESX17 two-person samples give their LR from the files alone", {
  refs <- quiet(read_references(c(ext("strvalidator_ref51.csv"), ext("strvalidator_ref52.csv"))))
  freqs <- esx_freqs()
  peaks <- quiet(read_peaks(ext("strvalidator_set5.csv"), samples = "09-A2_F2.1"))
  ev <- quiet(prepare_evidence(peaks, freqs, refs, threshold = 50))

  # The same evidence from the conversion a user had to write by hand.
  raw <- read.csv(ext("strvalidator_set5.csv"), colClasses = "character")
  raw <- raw[raw$Sample.Name == "09-A2_F2.1" & raw$Marker != "AMEL" & raw$Allele != "OL", ]
  hp_refs <- rbind(read.csv(ext("strvalidator_ref51.csv")), read.csv(ext("strvalidator_ref52.csv")))
  hp_refs <- hp_refs[hp_refs$Marker != "AMEL", ]
  rf <- aggregate(Allele ~ Sample.Name + Marker, hp_refs, function(a) a)
  by_hand_refs <- data.frame(person = rf$Sample.Name, marker = rf$Marker,
                             allele1 = rf$Allele[, 1], allele2 = rf$Allele[, 2])
  db <- read.delim(ext("strvalidator_database_ESX17Hill_SGMNorway.txt"), check.names = FALSE)
  db <- db[db$Database == "ESX 17 Hill", ]
  long <- do.call(rbind, lapply(names(db)[-(1:4)], function(m)
    data.frame(marker = m, allele = db$Allele[!is.na(db[[m]])], frequency = db[[m]][!is.na(db[[m]])],
               count = 2 * db$N[!is.na(db[[m]])] * db[[m]][!is.na(db[[m]])])))
  long$frequency <- long$frequency / ave(long$frequency, long$marker, FUN = sum)
  by_hand <- quiet(prepare_evidence(data.frame(marker = raw$Marker, allele = raw$Allele,
                                               height = as.numeric(raw$Height)),
                                    long, by_hand_refs, threshold = 50))
  expect_equal(without_inputs(ev), without_inputs(by_hand))

  set.seed(7)
  hd <- fit_hypothesis(hypothesis(ev, n_contributors = 2, known = "A2"), n_starts = 2)
  hp <- fit_hypothesis(hypothesis(ev, n_contributors = 2, known = c("A2", "F2")), n_starts = 2)
  lr_f2 <- log10_lr(hp, hd)
  expect_true(is.finite(lr_f2) && lr_f2 > 2)
  # A person typed in the same laboratory who is not in the mixture.
  bc <- quiet(read_references(fx("strvalidator_ref3_references.txt"), persons = c("A2", "bc")))
  ev_bc <- quiet(prepare_evidence(peaks, freqs, bc, threshold = 50))
  hp_bc <- fit_hypothesis(hypothesis(ev_bc, n_contributors = 2, known = c("A2", "bc")), n_starts = 2)
  hd_bc <- fit_hypothesis(hypothesis(ev_bc, n_contributors = 2, known = "A2"), n_starts = 2)
  expect_lt(log10_lr(hp_bc, hd_bc), -50)
})

test_that("the example case read through the readers gives the demo's evidence", {
  case <- read.delim(ext("MC15.tsv"))
  freqs <- read.csv(ext("UKCaucasian_freqs.csv"))
  by_hand_refs <- do.call(rbind, lapply(c("K1", "K2", "K3"), function(k) {
    do.call(rbind, lapply(split(case, case$marker), function(x) {
      a <- rep(x$allele, x[[k]])
      data.frame(person = k, marker = x$marker[1], allele1 = a[1], allele2 = a[2])
    }))
  }))
  by_hand <- quiet(prepare_evidence(case[case$height > 0, c("marker", "allele", "height")],
                                    freqs, by_hand_refs, threshold = 50))
  read_in <- quiet(prepare_evidence(read_peaks(ext("MC15.tsv")),
                                    read_frequencies(ext("UKCaucasian_freqs.csv")),
                                    read_references(ext("MC15.tsv")), threshold = 50))
  expect_equal(without_inputs(read_in), without_inputs(by_hand))
})
