# Files that used to be read into wrong numbers without a word, or to fail
# without naming the file: bytes that are no text of the field (NUL, control
# characters), numerals that are no decimal numbers or allele designations,
# counts and frequencies out of their range, columns and names given twice,
# encodings other than UTF-8, files with a header and nothing else. Each
# file is written here, byte for byte.

write_bytes <- function(bytes, ext = ".txt") {
  f <- tempfile(fileext = ext)
  writeBin(bytes, f)
  f
}
text_bytes <- function(lines) charToRaw(paste0(paste(lines, collapse = "\n"), "\n"))
write_lines <- function(lines, ext = ".txt") write_bytes(text_bytes(lines), ext)
nul <- as.raw(0)

peak_header <- "Sample.Name,Marker,Allele,Height"

test_that("a fault in a field is an error naming the file, the line and the column", {
  gm <- "Sample.Name\tMarker\tAllele.1\tAllele.2\tHeight.1\tHeight.2"
  cases <- list(
    # NUL bytes, which readLines() used to end the field at.
    list(read_peaks, c(text_bytes(c(peak_header, "s,TH01,7,300")), charToRaw("s,TH01,6,5"), nul,
                       charToRaw("00\n")),
         "line 3, column Height: a NUL byte inside the field"),
    list(read_peaks, c(text_bytes(c(gm, "s\tTH01\t6\t7\t100\t200")), charToRaw("s\tFGA\t2"), nul,
                       charToRaw("0\t21\t300\t400\n")),
         "line 3, column Allele.1: a NUL byte inside the field"),
    list(read_frequencies, c(text_bytes(c("TH01", "6\t0.2")), charToRaw("7\t0.3"), nul,
                             charToRaw("5\n")),
         "line 3, column 2: a NUL byte inside the field"),
    list(read_references, c(text_bytes(c("Sample.Name,Marker,Allele", "P,TH01,6")),
                            charToRaw("P"), nul, charToRaw(",TH01,7\n")),
         "line 3, column Sample.Name: a NUL byte inside the field"),
    list(read_peaks, text_bytes(c(peak_header, "s,TH01,6,5\00100")),
         "line 2, column Height: a control character \\(U\\+0001\\) inside the field"),
    # Numerals that are no decimal number.
    list(read_peaks, text_bytes(c(peak_header, "s,TH01,6,0x1F4")),
         "line 2, column Height: \"0x1F4\" is not a number"),
    list(read_peaks, text_bytes(c(peak_header, "s,TH01,6,Inf")),
         "line 2, column Height: \"Inf\" is not a number"),
    list(read_peaks, text_bytes(c(peak_header, "s,TH01,6,5e2")),
         "line 2, column Height: \"5e2\" is not a number"),
    list(read_peaks, text_bytes(c(gm, "s\tTH01\t6\t7\t100\t0x64")),
         "line 2, column Height.2: \"0x64\" is not a number"),
    list(read_peaks, text_bytes(c(peak_header, paste0("s,TH01,6,", strrep("9", 400)))),
         "line 2, column Height: \"9{30}\\.\\.\\.\" \\(400 characters\\) is out of range"),
    list(read_peaks, text_bytes(c(peak_header, "s,TH01,6,-50")),
         "line 2, column Height: \"-50\" is negative"),
    list(read_frequencies, text_bytes(c("Marker,Allele,Frequency", "TH01,6,0x1")),
         "line 2, column Frequency: \"0x1\" is not a number"),
    list(read_frequencies, text_bytes(c("Marker,Allele,Frequency", "TH01,6,0.5", "TH01,7,Inf")),
         "line 3, column Frequency: \"Inf\" is not a number"),
    list(read_frequencies, text_bytes(c("Marker,Allele,Frequency", "TH01,6,0.5", "TH01,7,1.5")),
         "line 3, column Frequency: frequency 1.5 above 1 for TH01 allele 7"),
    # A quote that opens inside a field joined "5" and "00" into 500.
    list(read_peaks, text_bytes(c(peak_header, "s,TH01,6,\"5\"00")),
         "line 2: a quote that does not enclose a whole field"),
    # Allele designations.
    list(read_peaks, text_bytes(c(peak_header, "s,TH01,1e1,500")),
         "line 2, column Allele: \"1e1\" is not an allele designation"),
    list(read_peaks, text_bytes(c(peak_header, paste0("s,TH01,", strrep("1", 1e6), ",500"))),
         "line 2, column Allele: \"1{30}\\.\\.\\.\" \\(1000000 characters\\) is not an allele designation"),
    list(read_peaks, text_bytes(c(peak_header, "s,TH01,9.33,500")),
         "line 2, column Allele: \"9.33\" is not an allele designation"),
    list(read_references, text_bytes(c("Sample.Name,Marker,Allele.1,Allele.2", "P,TH01,6,0x0A")),
         "line 2, column Allele.2: \"0x0A\" is not an allele designation"),
    list(read_references, text_bytes(c("Individual,TH01", "P,\"6,1e1\"")),
         "line 2, column TH01: \"1e1\" is not an allele designation"),
    list(read_references, text_bytes(c("Sample.Name,Marker,Allele", "P,TH01,6", "P,TH01,+7")),
         "line 3, column Allele: \"\\+7\" is not an allele designation"),
    list(read_frequencies, text_bytes(c("TH01", "6\t0.5", "1e1\t0.5")),
         "line 3, column 1: \"1e1\" is not an allele designation"),
    list(read_frequencies, text_bytes(c("Allele,TH01", "6,0.5", "7e0,0.5")),
         "line 3, column Allele: \"7e0\" is not an allele designation"),
    # "NA" is no allele: as the second of two rows it became one.
    list(read_references, text_bytes(c("Sample.Name,Marker,Allele", "P,TH01,6", "P,TH01,NA")),
         "line 2: P has no allele at TH01"),
    list(read_references, text_bytes(c("Individual,TH01", "P,\"6,NA\"")),
         "line 2: P has no allele at TH01"),
    # Counts: a negative one was dropped and raised the others.
    list(read_frequencies, text_bytes(c("Marker\tAllele\tPop", "TH01\t6\t10", "TH01\t7\t-3")),
         "line 3, column Pop: \"-3\" is negative: a count is 0 or more"),
    list(read_frequencies, text_bytes(c("Marker\tAllele\tPop", "TH01\t6\t10", "TH01\t7\t2.5")),
         "line 3, column Pop: \"2.5\" is not a whole number"),
    # Two columns of one name: the first was used without a word.
    list(read_peaks, text_bytes(c("Sample.Name,Marker,Allele,Height,Height", "s,TH01,6,500,50")),
         "line 1: two columns of one name: \"Height\" \\(column 4\\) and \"Height\" \\(column 5\\)"),
    list(read_peaks, text_bytes(c("Sample.Name,Marker,Allele,Height,Sample Name", "s,TH01,6,500,t")),
         "line 1: two columns of one name: \"Sample.Name\" \\(column 1\\) and \"Sample Name\" \\(column 5\\)"),
    list(read_frequencies, text_bytes(c("Allele\tTH01\tFGA\tTH01", "6\t0.5\t\t0.1", "20\t\t0.2\t")),
         "line 1: two columns of one name: \"TH01\" \\(column 2\\) and \"TH01\" \\(column 4\\)"),
    list(read_frequencies, text_bytes(c("Allele\tTH01\t", "6\t0.5\t0.1")),
         "line 2, column 3: a value in a column without a name"),
    # One name twice: a marker's second block, an allele listed twice, a
    # person typed twice at a marker.
    list(read_frequencies, text_bytes(c("TH01", "6\t0.5", "", "FGA", "20\t0.3", "", "TH01", "7\t0.5")),
         "line 7: a second block of marker TH01 \\(the first begins on line 1\\)"),
    list(read_frequencies, text_bytes(c("Marker,Allele,Frequency", "TH01,10,0.5", "TH01,10.0,0.3")),
         "line 3: TH01 allele 10.0 is listed twice \\(lines 2 and 3\\)"),
    list(read_references, text_bytes(c("Sample.Name\tMarker\tAllele.1\tAllele.2", "P\tTH01\t6\t7",
                                       "P\tFGA\t20\t21", "P\tTH01\t8\t9")),
         "line 4: P is typed twice at TH01 \\(lines 2 and 4\\)"),
    # Ragged and over-long rows.
    list(read_peaks, text_bytes(c(peak_header, "s,TH01,6,500,,7")),
         "line 2: 6 fields where the header \\(line 1\\) has 4"),
    list(read_peaks, text_bytes(c(peak_header, paste0("s,TH01,6,500", strrep(",", 1e5), "x"))),
         "line 2: 100004 fields where the header \\(line 1\\) has 4"),
    # A header and nothing else.
    list(read_references, text_bytes("Sample.Name,Marker,Allele"), "line 1: a header and no rows below it"),
    list(read_references, text_bytes("Sample.Name\tMarker\tAllele.1\tAllele.2"),
         "line 1: a header and no rows below it"),
    list(read_references, text_bytes("Individual,TH01,FGA"), "line 1: a header and no rows below it"),
    list(read_peaks, text_bytes(c(peak_header, ",,,", "")), "line 1: a header and no rows below it"),
    list(read_frequencies, text_bytes("Marker,Allele,Frequency"), "line 1: a header and no rows below it"))
  for (cs in cases) {
    f <- write_bytes(cs[[2]])
    got <- tryCatch(suppressMessages({ cs[[1]](f); "read without an error" }),
                    error = conditionMessage)
    expect_match(got, paste0(f, ", ", cs[[3]]), label = cs[[3]])
  }
})

test_that("a file in another encoding is read as the same table, or refused naming the file", {
  lines <- c("Sample.Name,Marker,Allele,Height", "Jos\u00e9,TH01,9.3,1234.5", "Jos\u00e9,vWA,17,812")
  want <- data.frame(sample = "Jos\u00e9", marker = c("TH01", "vWA"), allele = c("9.3", "17"),
                     height = c(1234.5, 812))
  utf8 <- enc2utf8(paste0(paste(lines, collapse = "\r\n"), "\r\n"))
  utf16 <- function(big) {
    units <- utf8ToInt(utf8)
    hi <- as.raw(units %/% 256); lo <- as.raw(units %% 256)
    bytes <- if (big) rbind(hi, lo) else rbind(lo, hi)
    c(if (big) as.raw(c(0xFE, 0xFF)) else as.raw(c(0xFF, 0xFE)), as.vector(bytes))
  }
  latin1 <- charToRaw(iconv(utf8, "UTF-8", "latin1"))
  expect_true(any(latin1 == as.raw(0xE9)))
  read <- list(
    "UTF-8" = charToRaw(utf8),
    "UTF-8 with a byte-order mark" = c(as.raw(c(0xEF, 0xBB, 0xBF)), charToRaw(utf8)),
    "UTF-16LE with a byte-order mark" = utf16(FALSE),
    "UTF-16BE with a byte-order mark" = utf16(TRUE),
    "CR line ends" = charToRaw(gsub("\r\n", "\r", utf8)))
  for (what in names(read)) {
    pk <- read_peaks(write_bytes(read[[what]], ".csv"))
    expect_identical(as.data.frame(pk)[names(want)], want, ignore_attr = TRUE, label = what)
  }
  f <- write_bytes(latin1, ".csv")
  expect_message(pk <- read_peaks(f), paste0("file ", f, " is not valid UTF-8: read as Latin-1"),
                 fixed = TRUE)
  expect_identical(as.data.frame(pk)[names(want)], want, ignore_attr = TRUE)

  units <- utf8ToInt(utf8)
  utf32 <- c(as.raw(c(0xFF, 0xFE, 0, 0)),
             as.vector(rbind(as.raw(units %% 256), as.raw(units %/% 256), as.raw(0), as.raw(0))))
  set.seed(3)
  refused <- list(
    list(utf32, "is UTF-32 text"),
    list(utf16(FALSE)[-(1:2)], "is UTF-16 \\(little-endian\\) without a byte-order mark"),
    list(c(utf16(FALSE), as.raw(0x41)), "begins with the byte-order mark of UTF-16 but is not valid UTF-16"),
    list(c(as.raw(c(0xFF, 0xFE, 0x00, 0xDC)), utf16(FALSE)[-(1:2)]),
         "begins with the byte-order mark of UTF-16 but is not valid UTF-16"),
    list(c(as.raw(c(0xEF, 0xBB, 0xBF)), latin1), "begins with the byte-order mark of UTF-8 but is not valid UTF-8"),
    list(c(as.raw(c(0x50, 0x4B, 0x03, 0x04)), as.raw(sample(0:255, 500, TRUE))),
         "is a zip archive \\(an Excel workbook\\?\\), not a text file"),
    list(as.raw(c(0x1F, 0x8B, sample(0:255, 500, TRUE))), "is a gzip archive"),
    list(as.raw(sample(0:255, 2000, TRUE)), "is binary data"))
  for (cs in refused) {
    for (reader in list(read_peaks, read_references, read_frequencies)) {
      f <- write_bytes(cs[[1]])
      got <- tryCatch(suppressMessages({ reader(f); "read without an error" }),
                      error = conditionMessage)
      expect_match(got, paste0("file ", f, " ", cs[[2]]), label = cs[[2]])
    }
  }
})

test_that("every reader reads the files it took before as before", {
  # Separators at the ends of rows, quoted fields, spacer rows and blanks
  # around fields are no fault; the values are those written.
  f <- write_lines(c("", "  ", "Sample.Name,Marker,Allele,Height,Size,", "s,TH01,6,500,120.5,",
                     ",,,,,", "\"s\", \"TH01\" ,\"9.3\",\"1,5\",121,", "s,FGA,X,12.25,201,,"), ".csv")
  pk <- read_peaks(f, dec = ",")
  expect_identical(pk$allele, c("6", "9.3", "X"))
  expect_identical(pk$height, c(500, 1.5, 12.25))
  expect_identical(pk$size, c(120.5, 121, 201))
  # Frequencies may be written with an exponent, and counts of zero are left out.
  fq <- read_frequencies(write_lines(c("Marker,Allele,Frequency", "TH01,6,2.5e-1", "TH01,7,.75")))
  expect_identical(fq$frequency, c(0.25, 0.75))
  ct <- read_frequencies(write_lines(c("Marker\tAllele\tPop", "TH01\t6\t3", "TH01\t7\t0", "TH01\t8\t1")))
  expect_identical(ct$allele, c("6", "8"))
  expect_identical(ct$frequency, c(0.75, 0.25))
  # Names of alleles, and the homozygote of the columns layout.
  rf <- suppressMessages(read_references(write_lines(c("Sample.Name\tMarker\tAllele.1\tAllele.2",
                                      "P\tAMEL\tX\tY", "P\tTH01\t9.3\t", "Q\tTH01\t6\t10"))))
  expect_identical(rf$allele1, c("9.3", "6"))
  expect_identical(rf$allele2, c("9.3", "10"))
  expect_identical(attr(rf, "set_aside")$allele2, "Y")
})

test_that("a reference database with an empty allele is refused by the database search", {
  ev <- mc15_evidence(markers = c("D3S1358", "TH01", "FGA"))
  hd <- fit_hypothesis(hypothesis(ev, 2, known = "K1", pool = TRUE), n_starts = 1, seed = 1)
  case <- read.delim(system.file("extdata", "MC15.tsv", package = "kestrova"))
  db <- mc15_refs(case, "K3")
  db <- db[db$marker %in% names(ev$markers), ]
  full <- database_search(hd, db, refit = 0)
  expect_identical(full$markers_used, 3)
  # An empty allele was taken for the pooled allele, and the marker counted.
  for (empty in list("", NA, " ")) {
    cut <- db
    cut$allele2[cut$marker == "TH01"] <- empty
    expect_error(database_search(hd, cut, refit = 0),
                 "`refs` has a missing allele (NA or empty) in column allele2, row", fixed = TRUE)
  }
})

test_that("tables given to prepare_evidence() hold allele designations, as files must", {
  # The readers refused these; the same tables built in R were normalised
  # into other alleles (1e1 as 10, 0x0A as 10, a long numeral as Inf).
  peaks <- data.frame(marker = "TH01", allele = c("6", "9.3"), height = c(500, 400))
  freqs <- data.frame(marker = "TH01", allele = c("6", "9.3", "10"), frequency = c(0.3, 0.3, 0.4))
  refs <- data.frame(person = "K", marker = "TH01", allele1 = "6", allele2 = "9.3")
  hostile <- c("1e1", "0x0A", "+7", "9.33", "7e0", strrep("9", 400), "9.3.1", "_", "Inf")
  edits <- list(
    peaks = function(a) list(peaks = transform(peaks, allele = c("6", a))),
    freqs = function(a) list(freqs = transform(freqs, allele = c("6", "9.3", a))),
    refs = function(a) list(refs = transform(refs, allele2 = a)))
  what <- c(peaks = "`peaks` has %s in column allele, row 2",
            freqs = "`freqs` has %s in column allele, row 3",
            refs = "`refs` has %s in column allele2, row 1")
  for (table in names(edits)) for (a in hostile) {
    args <- modifyList(list(peaks = peaks, freqs = freqs, refs = refs), edits[[table]](a))
    shown <- if (nchar(a) > 40) sprintf("\"%s...\" (%d characters)", substr(a, 1, 30), nchar(a))
             else sprintf("\"%s\"", a)
    expect_error(suppressMessages(do.call(prepare_evidence, c(args, threshold = 50))),
                 sprintf(paste0(what[[table]], ", which is not an allele designation"), shown),
                 fixed = TRUE, info = paste(table, a))
  }
  # Numeric columns and designations as files give them are taken.
  ev <- prepare_evidence(transform(peaks, allele = c(6, 9.3)),
                         transform(freqs, allele = c(" 6", "9,3", "10")), refs, threshold = 50)
  expect_identical(ev$markers$TH01$alleles[ev$markers$TH01$type == "allele"], c("6", "9.3"))
  expect_equal(ev$markers$TH01$freq[ev$markers$TH01$type == "allele"], c(0.3, 0.3))
  expect_error(prepare_evidence(transform(peaks, allele = c(6, 9.30000001)), freqs, refs,
                                threshold = 50), "\"9.30000001\" in column allele", fixed = TRUE)
  # The database search checks its references the same way.
  expect_error(kestrova:::check_reference_alleles(transform(refs, allele1 = "1e1")),
               "`refs` has \"1e1\" in column allele1, row 1", fixed = TRUE)
})
