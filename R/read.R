# read.R: laboratory files in. Readers of electropherogram exports,
# reference profiles and allele-frequency databases in the layouts that
# laboratories and published packages use, each giving the data frame that
# prepare_evidence() takes; and harmonise_inputs(), which prepare_evidence()
# calls first, to set aside peaks that are no STR alleles, match marker names
# across the three inputs, renormalise frequency tables that sum to nearly 1
# and, when asked, drop markers without frequencies.
#
# Every reader reads the file as text first and keeps the line number of each
# row, so that a malformed value is reported with its file, line and column.

# ---------------------------------------------------------------------------
# Delimited text with line numbers

# Column names compared without regard to case and punctuation:
# "Sample.Name", "Sample Name" and "sample_name" are all "samplename".
name_key <- function(x) tolower(gsub("[^[:alnum:]]", "", x))

# Marker names compared without regard to case, spaces, dots, hyphens and
# underscores: vWA and VWA, "Penta C" and Penta_C are one marker.
marker_key <- function(x) toupper(gsub("[[:space:]._-]", "", x))

is_sex_marker <- function(marker) {
  u <- unique(marker)
  (marker_key(u) %in% c("AMEL", "AMELOGENIN"))[match(marker, u)]
}

# One number per row for the combination of the columns `cols` (vectors of
# one length; NULL ones left out), equal where the rows agree in all of
# them: the codes of each column's values, combined (text is pasted only
# where the codes would pass what a double holds exactly).
row_key <- function(cols) {
  cols <- cols[!vapply(cols, is.null, TRUE)]
  key <- 0
  size <- 1
  for (x in cols) {
    u <- unique(x)
    size <- size * (length(u) + 1)
    if (size > 2^52) return(do.call(paste, c(lapply(cols, as.character), sep = "\r")))
    key <- key * (length(u) + 1) + match(x, u)
  }
  key
}

# trimws() for long vectors of text: only the values with a blank at an end
# are touched.
trim_blanks <- function(x) {
  i <- grep("^\\s|\\s$", x, perl = TRUE)
  if (length(i)) x[i] <- trimws(x[i])
  x
}

read_lines_checked <- function(file) {
  if (!is.character(file) || length(file) != 1 || is.na(file))
    stop("`file` must be one file name", call. = FALSE)
  if (!file.exists(file) || dir.exists(file))
    stop(sprintf("file %s does not exist", file), call. = FALSE)
  size <- file.size(file)
  if (is.na(size)) stop(sprintf("file %s cannot be read", file), call. = FALSE)
  # One string holds the whole text, and R's strings stop short of 2 GiB.
  if (size >= 2^31 - 1)
    stop(sprintf("file %s is too large to read (%.0f MB)", file, size / 1e6), call. = FALSE)
  text <- decode_text(file, size)
  nul <- attr(text, "nul")
  lines <- if (nzchar(text)) strsplit(text, "\n", fixed = TRUE)[[1]] else character()
  rm(text)
  # Old Macintosh line ends: CR alone.
  if (length(lines) == 1 && grepl("\r[^\r]", lines)) lines <- strsplit(lines, "\r", fixed = TRUE)[[1]]
  cr <- which(endsWith(lines, "\r"))
  if (length(cr)) lines[cr] <- sub("\r+$", "", lines[cr])
  structure(lines, nul = nul)
}

# The text of a file's bytes as one UTF-8 string. Read: UTF-8 with or
# without a byte-order mark, UTF-16 with one, and Latin-1 where the bytes
# are not valid UTF-8 (with a message). Refused, naming the file and what
# it holds: UTF-32, UTF-16 without a byte-order mark, binary data. A NUL
# byte in the text is replaced by a control character the file lacks, given
# in the attribute "nul", so that the field holding it can be reported.
decode_text <- function(file, size) {
  raw <- readBin(file, "raw", n = size)
  starts <- function(b) length(raw) >= length(b) && all(raw[seq_along(b)] == as.raw(b))
  # FF FE 00 00 is also UTF-16 beginning with a NUL: UTF-32 has two zero
  # bytes in every unit of ordinary text.
  utf32 <- function(at) {
    n <- min(length(raw) %/% 4, 64)
    n > 1 && length(raw) %% 4 == 0 && all(raw[4 * seq_len(n - 1) + at] == as.raw(0))
  }
  if ((starts(c(0xFF, 0xFE, 0, 0)) && utf32(4)) || (starts(c(0, 0, 0xFE, 0xFF)) && utf32(1)))
    stop(sprintf("file %s is UTF-32 text, which is not read: save it as UTF-8", file), call. = FALSE)
  if (starts(c(0xFF, 0xFE)) || starts(c(0xFE, 0xFF)))
    return(decode_utf16(raw[-(1:2)], big_endian = raw[1] == as.raw(0xFE), file))
  bom <- starts(c(0xEF, 0xBB, 0xBF))
  if (bom) raw <- raw[-(1:3)]
  refuse_binary(as.integer(raw[seq_len(min(length(raw), 65536))]), file, raw_bytes = TRUE)
  mark <- NULL
  nul <- grepRaw(as.raw(0), raw, fixed = TRUE, all = TRUE)
  if (length(nul)) {
    mark <- free_control(function(k) length(grepRaw(as.raw(k), raw, fixed = TRUE)) > 0, file)
    raw[nul] <- as.raw(mark)
  }
  text <- rawToChar(raw)
  rm(raw)
  if (!validUTF8(text)) {
    if (bom)
      stop(sprintf("file %s begins with the byte-order mark of UTF-8 but is not valid UTF-8: save it again as UTF-8",
                   file), call. = FALSE)
    message(sprintf("file %s is not valid UTF-8: read as Latin-1 (ISO-8859-1)", file))
    text <- iconv(text, "latin1", "UTF-8")
  }
  Encoding(text) <- "UTF-8"
  structure(text, nul = if (!is.null(mark)) intToUtf8(mark))
}

# UTF-16 (its byte-order mark removed) decoded by hand: R's iconv() gives
# back bytes it cannot convert unchanged instead of failing.
decode_utf16 <- function(raw, big_endian, file) {
  invalid <- function()
    stop(sprintf("file %s begins with the byte-order mark of UTF-16 but is not valid UTF-16: save it again as UTF-16 or UTF-8",
                 file), call. = FALSE)
  if (length(raw) %% 2) invalid()
  b <- matrix(as.integer(raw), 2)
  rm(raw)
  u <- if (big_endian) b[1, ] * 256L + b[2, ] else b[2, ] * 256L + b[1, ]
  rm(b)
  lead <- which(u >= 0xD800L & u <= 0xDBFFL)
  trail <- which(u >= 0xDC00L & u <= 0xDFFFL)
  if (length(lead) != length(trail) || any(trail != lead + 1L)) invalid()
  if (length(lead)) {
    u[lead] <- 0x10000L + (u[lead] - 0xD800L) * 1024L + (u[trail] - 0xDC00L)
    u <- u[-trail]
  }
  refuse_binary(u[seq_len(min(length(u), 65536))], file, raw_bytes = FALSE)
  mark <- NULL
  nul <- which(u == 0L)
  if (length(nul)) {
    mark <- free_control(function(k) any(u == k), file)
    u[nul] <- mark
  }
  text <- intToUtf8(u)
  Encoding(text) <- "UTF-8"
  structure(text, nul = if (!is.null(mark)) intToUtf8(mark))
}

# The first control character for which `present` is FALSE, to stand for
# NUL; a file that holds all of them is no text.
free_control <- function(present, file) {
  for (k in c(1:8, 14:31)) if (!present(k)) return(k)
  stop(sprintf("file %s is binary data, not text", file), call. = FALSE)
}

# Refuses a file whose first bytes (or UTF-16 units) `head` are those of a
# known binary format, or are control characters more than now and then.
refuse_binary <- function(head, file, raw_bytes) {
  refuse <- function(what)
    stop(sprintf("file %s is %s, not a text file: save it as text (tab- or comma-separated, UTF-8)",
                 file, what), call. = FALSE)
  if (raw_bytes) {
    magic <- list("a zip archive (an Excel workbook?)" = c(0x50, 0x4B, 0x03, 0x04),
                  "a gzip archive" = c(0x1F, 0x8B),
                  "an Excel 97-2003 workbook" = c(0xD0, 0xCF, 0x11, 0xE0),
                  "a PDF document" = c(0x25, 0x50, 0x44, 0x46, 0x2D))
    for (what in names(magic)) {
      m <- magic[[what]]
      if (length(head) >= length(m) && all(head[seq_along(m)] == m)) refuse(what)
    }
  }
  n <- length(head)
  if (!n) return(invisible())
  control <- sum(head < 32L & !head %in% c(9L, 10L, 13L))
  if (control <= max(4, 0.05 * n)) return(invisible())
  if (raw_bytes && n >= 4) {
    # UTF-16 puts a zero byte beside every ASCII character.
    odd <- mean(head[seq(1, n, by = 2)] == 0L)
    even <- mean(head[seq(2, n, by = 2)] == 0L)
    if (max(odd, even) > 0.4 && min(odd, even) < 0.1)
      refuse(sprintf("UTF-16 (%s) without a byte-order mark, or binary data",
                     if (even > odd) "little-endian" else "big-endian"))
  }
  refuse("binary data (or text in an encoding other than UTF-8, UTF-16 with a byte-order mark or Latin-1)")
}

# The first row whose key repeats an earlier one, with that earlier row:
# c(earlier, repeat), or NULL when no key repeats.
first_repeat <- function(key) {
  again <- which(duplicated(key))[1]
  if (is.na(again)) NULL else c(match(key[again], key), again)
}

stop_at <- function(file, line, column, fmt, ...) {
  where <- if (is.null(column)) sprintf("%s, line %d", file, line)
           else sprintf("%s, line %d, column %s", file, line, column)
  stop(sprintf("%s: %s", where, sprintf(fmt, ...)), call. = FALSE)
}

# A field as an error message shows it: quoted, control characters escaped,
# a long one cut.
shown <- function(x, nul = NULL) {
  n <- nchar(x)
  if (n > 40) x <- substr(x, 1, 30)
  s <- encodeString(x, quote = "\"")
  if (!is.null(nul)) s <- gsub(encodeString(nul), "\\0", s, fixed = TRUE)
  if (n > 40) s <- sprintf("%s...\" (%d characters)", sub("\"$", "", s), n)
  s
}

guess_sep <- function(header) {
  for (s in c("\t", ",", ";")) if (grepl(s, header, fixed = TRUE)) return(s)
  "\t"
}

check_sep <- function(sep) {
  if (!is.character(sep) || length(sep) != 1 || is.na(sep) || nchar(sep) != 1 ||
      sep %in% c("\"", "\n", "\r"))
    stop(sprintf("`sep` must be one character other than a quote or a line end, not %s",
                 paste(format(sep), collapse = ", ")), call. = FALSE)
  sep
}

# Control characters have no place in a field (tab is a separator or blank).
control_chars <- "[\001-\010\013-\037\177]"

control_fault <- function(x, nul) {
  ch <- regmatches(x, regexpr(control_chars, x, perl = TRUE))
  if (!is.null(nul) && identical(ch, nul)) "a NUL byte inside the field"
  else sprintf("a control character (U+%04X) inside the field", utf8ToInt(ch))
}

# A delimited file as a data frame of text columns (names as in the file),
# with the attribute "line" giving the file line of every row and "file" the
# file name. Lines that hold nothing but separators, quotes, blanks and "NA"
# (the spacer rows of some exports) are skipped. Every step is linear in the
# size of the file: the fields are split by R's own scanner in one pass.
read_delimited <- function(file, sep = NULL, lines = read_lines_checked(file)) {
  nul <- attr(lines, "nul")
  filled <- which(nzchar(lines))
  # The header: the first line that is not blank (looked for among the
  # first lines first, so that the whole file is searched only when needed).
  first <- filled[seq_len(min(length(filled), 1000))]
  h <- first[grepl("\\S", lines[first], perl = TRUE)][1]
  if (is.na(h)) h <- filled[grepl("\\S", lines[filled], perl = TRUE)][1]
  if (is.na(h)) stop(sprintf("file %s is empty", file), call. = FALSE)
  sep <- check_sep(if (is.null(sep)) guess_sep(lines[h]) else sep)
  sep_cl <- sprintf("\\x{%x}", utf8ToInt(sep))
  body <- filled[filled > h]
  spacer <- grepl(sprintf("^(?:%s|\"|\\s|\\bNA\\b)*+$", sep_cl), lines[body], perl = TRUE)
  rows <- body[!spacer]
  rm(body, spacer, filled)
  if (!length(rows))
    stop(sprintf("%s, line %d: a header and no rows below it", file, h), call. = FALSE)
  sel <- c(h, rows)
  text <- lines[sel]
  # A quote must enclose a whole field ("" inside it for a quote): one that
  # opens in a field, or is left open, would join fields or lines.
  blank <- if (sep == "\t") "[ ]*+" else "[ \t]*+"
  field <- sprintf('%s(?:"(?:[^"]++|"")*+"|[^"%s]*+)%s', blank, sep_cl, blank)
  quoted <- grep("\"", text, fixed = TRUE)
  if (length(quoted)) {
    bad <- quoted[!grepl(sprintf("^%s(?:%s%s)*+$", field, sep_cl, field), text[quoted], perl = TRUE)]
    if (length(bad))
      stop_at(file, sel[bad[1]], NULL, "a quote that does not enclose a whole field, or is not closed")
  }
  scanner <- function(f, text, ...) f(textConnection(text), sep = sep, quote = "\"", comment.char = "",
                                      blank.lines.skip = FALSE, ...)
  split_fields <- function(text) scanner(scan, text, what = "", na.strings = character(),
                                         strip.white = TRUE, quiet = TRUE, encoding = "UTF-8")
  # Control characters are looked for in the lines, and the field found
  # only where one is.
  ctl <- grep(control_chars, text, perl = TRUE)
  if (length(ctl)) {
    i <- ctl[1]
    header <- split_fields(text[1])
    f <- split_fields(text[i])
    j <- grep(control_chars, f, perl = TRUE)[1]
    stop_at(file, sel[i], if (i == 1 || j > length(header)) j else column_label(header, j), "%s",
            control_fault(f[j], nul))
  }
  header <- split_fields(text[1])
  nh <- length(header)
  # The rows in chunks of about 8 MB of text, so that the fields of one
  # chunk at a time are held apart from the columns.
  size <- nchar(text, type = "bytes")
  chunk <- findInterval(cumsum(as.numeric(size)) - size, seq(0, sum(as.numeric(size)) + 1, by = 8e6))
  chunk[1] <- 0L   # the header
  parts <- lapply(split(seq_along(text), chunk)[-1], function(i) {
    nf <- scanner(utils::count.fields, text[i])
    flat <- split_fields(text[i])
    if (length(nf) != length(i) || anyNA(nf) || sum(nf) != length(flat))
      stop(sprintf("%s: the fields cannot be told apart (quotes across lines?)", file), call. = FALSE)
    start <- c(0L, cumsum(nf))[seq_along(nf)]
    # Some exports end every data line with empty fields the header lacks.
    over <- which(nf > nh)
    if (length(over)) {
      k <- nf[over] - nh
      filled <- nzchar(flat[rep.int(start[over] + nh, k) + sequence(k)])
      keep <- over[tabulate(rep.int(seq_along(over), k)[filled], length(over)) == 0]
      nf[keep] <- nh
    }
    bad <- which(nf != nh)
    if (length(bad))
      stop_at(file, sel[i[bad[1]]], NULL, "%d fields where the header (line %d) has %d", nf[bad[1]], h, nh)
    lapply(seq_len(nh), function(j) flat[start + j])
  })
  rm(text)
  n <- length(rows)
  cols <- lapply(seq_len(nh), function(j) {
    v <- unlist(lapply(parts, `[[`, j), use.names = FALSE)
    if (is.null(v)) character() else v
  })
  rm(parts)
  # Columns without a name are taken for trailing separators of the header
  # when they are empty, and are an error when they hold values.
  unnamed <- which(!nzchar(header))
  for (j in unnamed) {
    v <- which(nzchar(cols[[j]]) & cols[[j]] != "NA")
    if (length(v)) stop_at(file, rows[v[1]], j, "a value in a column without a name")
  }
  if (length(unnamed)) {
    cols <- cols[-unnamed]
    header <- header[-unnamed]
  }
  # Columns are found by name_key(): two names with one key leave it open
  # which one is meant.
  key <- name_key(header)
  key[!nzchar(key)] <- header[!nzchar(key)]
  dup <- first_repeat(key)
  if (!is.null(dup))
    stop_at(file, h, NULL, "two columns of one name: \"%s\" (column %d) and \"%s\" (column %d)",
            header[dup[1]], dup[1], header[dup[2]], dup[2])
  df <- structure(cols, names = header, row.names = c(NA, -n), class = "data.frame")
  structure(df, line = rows, file = file)
}

# A column as errors name it: its header, or its number where it has none.
column_label <- function(header, j) if (nzchar(header[j])) header[j] else j

# The column of `df` whose name is one of `keys` (compared by name_key), or
# NULL; `required` makes its absence an error naming the file.
find_col <- function(df, keys, required = NULL) {
  i <- match(keys, name_key(names(df)))
  i <- i[!is.na(i)]
  if (length(i)) return(names(df)[i[1]])
  if (!is.null(required))
    stop(sprintf("%s: no %s column (the columns are %s)", attr(df, "file"), required,
                 paste(names(df), collapse = ", ")), call. = FALSE)
  NULL
}

# ---------------------------------------------------------------------------
# Numbers and allele designations in files

# Decimal numbers: digits with at most one decimal point, a sign in front;
# frequencies may carry an exponent as well (2.5e-4). Hexadecimal, "Inf",
# "NaN" and the like are no number in a laboratory file.
decimal_re <- "^[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)$"
exponent_re <- "^[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?$"

# Numbers of a text column; "" and "NA" are missing. `what` is the kind of
# number: "height" and "size" (decimal, 0 or more), "frequency" (decimal,
# an exponent allowed), "coefficient" (of a regression: as a frequency, any
# sign) or "count" (a whole number, 0 or more). A value that
# is none stops with its file, line and column.
as_number <- function(df, col, rows = seq_len(nrow(df)), dec = ".",
                      what = c("height", "size", "frequency", "count", "coefficient")) {
  parse_numbers(df[[col]][rows], dec, match.arg(what), function(i, fmt, ...)
    stop_at(attr(df, "file"), attr(df, "line")[rows[i]], col, fmt, ...))
}

# The numbers of the text `raw`; fault(i, fmt, ...) reports the i-th.
parse_numbers <- function(raw, dec, what, fault) {
  x <- trim_blanks(raw)
  missing <- x == "" | x == "NA"
  if (dec != ".") x <- gsub(dec, ".", x, fixed = TRUE)
  ok <- grepl(if (what %in% c("frequency", "coefficient")) exponent_re else decimal_re, x, perl = TRUE)
  bad <- which(!missing & !ok)
  if (length(bad)) {
    i <- bad[1]
    hint <- if (grepl("^-?[0-9]+,[0-9]+$", x[i])) " (a decimal comma? give dec = \",\")"
            else if (what %in% c("frequency", "coefficient")) " (write it in decimal digits, as 0.125 or 2.5e-4)"
            else " (write it in decimal digits, as 512 or 512.5)"
    fault(i, "%s is not a number%s", shown(raw[i]), hint)
  }
  num <- rep(NA_real_, length(x))
  num[ok] <- as.numeric(x[ok])
  huge <- which(ok & !is.finite(num))
  if (length(huge)) fault(huge[1], "%s is out of range", shown(raw[huge[1]]))
  if (!what %in% c("frequency", "coefficient")) {
    neg <- which(ok & num < 0)
    if (length(neg)) fault(neg[1], "%s is negative: a %s is 0 or more", shown(raw[neg[1]]), what)
  }
  if (what == "count") {
    part <- which(ok & num != floor(num))
    if (length(part)) fault(part[1], "%s is not a whole number: a count is 0, 1, 2, ...",
                            shown(raw[part[1]]))
  }
  num
}

# An allele designation: an integer (of up to three digits), an integer, a
# point and one digit (9.3; a decimal comma is taken too), or a name (X, Y,
# OL, ...). Anything else (1e1, 0x0A, a thousand digits) is an error.
# The rule holds for files and for the tables given to prepare_evidence()
# alike (tables.R).
designation_re <- "^([0-9]{1,3}([.,][0-9])?|[A-Za-z][A-Za-z0-9_]*)$"
designation_rule <- paste("an integer such as 12, an integer with a point and one digit such as 9.3,",
                          "or a name such as X or OL")

# The positions of the values of `allele` that are no designation.
# A name R reads as a number (Inf, NaN) is none either.
bad_designations <- function(allele) {
  which(!grepl(designation_re, allele, perl = TRUE) |
          (grepl("^[A-Za-z]", allele) & !is.na(suppressWarnings(as.numeric(allele)))))
}

# Designations written from binary floating point ("32.200000000000003",
# "9.3000000000000007", as spreadsheets export NIST's genotype table) are
# read to one decimal, with a message; a designation with two or three
# decimals is no float artefact and stays, for check_designations() to refuse.
float_designation_re <- "^[0-9]{1,3}[.][0-9]{4,}$"

round_float_designations <- function(allele, file) {
  u <- unique(allele)
  cand <- u[grepl(float_designation_re, u, perl = TRUE)]
  if (!length(cand)) return(allele)
  v <- as.numeric(cand)
  r <- round(v, 1)
  fix <- abs(v - r) < 1e-9
  if (!any(fix)) return(allele)
  to <- ifelse(r[fix] == round(r[fix]), sprintf("%.0f", r[fix]), sprintf("%.1f", r[fix]))
  message(sprintf("%s: allele designations with float artefacts read to one decimal: %s", file,
                  name_list(sprintf("%s as %s", cand[fix], to), 5)))
  at <- match(allele, cand[fix])
  allele[!is.na(at)] <- to[at[!is.na(at)]]
  allele
}

check_designations <- function(allele, file, line, column) {
  bad <- bad_designations(allele)
  if (!length(bad)) return(invisible())
  i <- bad[1]
  stop_at(file, line[i], if (length(column) > 1) column[i] else column,
          "%s is not an allele designation (%s)", shown(allele[i]), designation_rule)
}

# The names chosen from those present: all of them when `chosen` is NULL; an
# error naming the missing ones and listing those present otherwise.
choose_names <- function(present, chosen, what, file) {
  present <- unique(present)
  if (is.null(chosen)) return(present)
  chosen <- as.character(chosen)
  miss <- setdiff(chosen, present)
  if (length(miss))
    stop(sprintf("%s: no %s %s (the file has %s)", file, what,
                 paste(sprintf("\"%s\"", miss), collapse = ", "),
                 paste(sprintf("\"%s\"", present), collapse = ", ")), call. = FALSE)
  chosen
}

choose_one <- function(present, chosen, what, arg, file) {
  present <- unique(present)
  if (is.null(chosen) && length(present) > 1)
    stop(sprintf("%s holds %d %ss (%s); choose one with `%s`", file, length(present), what,
                 paste(sprintf("\"%s\"", present), collapse = ", "), arg), call. = FALSE)
  if (length(chosen) > 1) stop(sprintf("`%s` must name one %s", arg, what), call. = FALSE)
  choose_names(present, chosen, what, file)
}

sample_from_file <- function(file) sub("\\.[^.]*$", "", basename(file))

# Columns that give allele doses (0, 1, 2 copies) of typed persons, as in the
# MC15 and MC18 files: every value a whole number from 0 to 2.
dose_columns <- function(df, exclude) {
  cand <- setdiff(names(df), exclude)
  cand[vapply(cand, function(cl) {
    v <- trim_blanks(df[[cl]])
    length(v) > 0 && all(v %in% c("0", "1", "2"))
  }, TRUE)]
}

# ---------------------------------------------------------------------------
# Peaks

# AMEL (a sex marker, no STR) and off-ladder peaks ("OL", a peak outside
# every allele bin) carry no allele the frequency tables or the models know.
set_aside_peaks <- function(pk) {
  sex <- is_sex_marker(pk$marker)
  a <- as.character(pk$allele)
  u <- unique(a)
  ol <- (toupper(trimws(u)) == "OL")[match(a, u)] & !sex
  aside <- sex | ol
  if (!any(aside)) return(pk)
  parts <- c(if (any(ol)) sprintf("%d off-ladder (OL) peak%s", sum(ol), if (sum(ol) > 1) "s" else ""),
             if (any(sex)) sprintf("%d peak%s of the sex marker %s", sum(sex),
                                   if (sum(sex) > 1) "s" else "",
                                   paste(unique(pk$marker[sex]), collapse = ", ")))
  message(sprintf("set aside %s; kept in attr(, \"set_aside\")", paste(parts, collapse = " and ")))
  kept <- pk[!aside, , drop = FALSE]
  rownames(kept) <- NULL
  aside_rows <- pk[aside, , drop = FALSE]
  rownames(aside_rows) <- NULL
  attr(kept, "set_aside") <- rbind(attr(pk, "set_aside"), aside_rows)
  kept
}

peak_format <- function(df) {
  keys <- name_key(names(df))
  if (any(grepl("^allele[0-9]+$", keys)) && any(grepl("^height[0-9]+$", keys))) return("genemapper")
  if (all(c("marker", "allele", "height") %in% keys)) {
    if (is.null(find_col(df, c("samplename", "samplefile", "sample"))) &&
        length(dose_columns(df, c(find_col(df, c("marker", "allele", "height")),
                                  find_col(df, "replicate")))))
      return("doses")
    return("long")
  }
  stop(sprintf("%s: not a peak table: no Marker, Allele and Height columns, nor Allele.1.., Height.1.. (the columns are %s)",
               attr(df, "file"), paste(names(df), collapse = ", ")), call. = FALSE)
}

# GeneMapper's wide table: one row per sample and marker, peaks in the
# numbered Allele.n / Height.n (and Size.n) columns, padded with "" or "NA".
peaks_genemapper <- function(df, file, sample_col, marker_col, dec) {
  keys <- name_key(names(df))
  num_of <- function(prefix) {
    i <- grep(sprintf("^%s[0-9]+$", prefix), keys)
    setNames(names(df)[i], sub(prefix, "", keys[i]))
  }
  acols <- num_of("allele"); hcols <- num_of("height"); scols <- num_of("size")
  # The peaks slot by slot, gathered as vectors (a table may have many
  # slots): the row of each, its slot, allele column, height and size.
  parts <- lapply(names(acols), function(k) {
    a <- trim_blanks(df[[acols[k]]])
    rows <- which(nzchar(a) & a != "NA")
    if (!length(rows)) return(NULL)
    if (is.na(hcols[k]))
      stop(sprintf("%s: column %s has no %s", file, acols[k], sub("llele", "Height", acols[k])), call. = FALSE)
    h <- as_number(df, hcols[k], rows, dec, "height")
    if (anyNA(h))
      stop_at(file, attr(df, "line")[rows[which(is.na(h))[1]]], hcols[k],
              "allele %s has no height", a[rows[which(is.na(h))[1]]])
    list(row = rows, slot = rep(as.integer(k), length(rows)), allele = a[rows], height = h,
         size = if (is.na(scols[k])) rep(NA_real_, length(rows))
                else as_number(df, scols[k], rows, dec, "size"),
         column = rep(acols[[k]], length(rows)))
  })
  parts <- parts[!vapply(parts, is.null, TRUE)]
  if (!length(parts))
    return(data.frame(sample = character(), marker = character(), allele = character(),
                      height = numeric(), size = numeric(), line = integer(),
                      column = character()))
  gather <- function(field) unlist(lapply(parts, `[[`, field), use.names = FALSE)
  row <- gather("row")
  o <- order(row, gather("slot"))
  row <- row[o]
  pk <- data.frame(sample = if (is.null(sample_col)) rep(sample_from_file(file), length(row))
                            else df[[sample_col]][row],
                   marker = df[[marker_col]][row], allele = gather("allele")[o],
                   height = gather("height")[o], size = gather("size")[o],
                   line = attr(df, "line")[row], column = gather("column")[o],
                   stringsAsFactors = FALSE)
  if (all(is.na(pk$size))) pk$size <- NULL
  pk
}

peaks_long <- function(df, file, sample_col, marker_col, dec, doses) {
  h <- as_number(df, find_col(df, "height"), dec = dec, what = "height")
  if (anyNA(h)) {
    i <- which(is.na(h))[1]
    stop_at(file, attr(df, "line")[i], find_col(df, "height"), "no height")
  }
  size_col <- find_col(df, "size")
  pk <- data.frame(sample = if (is.null(sample_col)) sample_from_file(file) else df[[sample_col]],
                   marker = df[[marker_col]], allele = df[[find_col(df, "allele")]],
                   height = h, stringsAsFactors = FALSE)
  if (!is.null(size_col)) pk$size <- as_number(df, size_col, dec = dec, what = "size")
  replicate_col <- find_col(df, "replicate")
  if (!is.null(replicate_col)) pk$replicate <- trim_blanks(as.character(df[[replicate_col]]))
  pk$line <- attr(df, "line")
  pk$column <- find_col(df, "allele")
  # In the dose layout a row of height 0 is an allele of a reference that
  # was not seen, not a peak.
  if (doses) pk <- pk[pk$height > 0, , drop = FALSE]
  pk
}

# One allele twice in a sample is most often two runs exported under one
# sample name; prepare_evidence() would refuse the sample, so say it early.
warn_repeated_peaks <- function(pk, file) {
  key <- row_key(list(pk$sample, pk$replicate, pk$marker, pk$allele))
  dup <- which(duplicated(key))
  if (!length(dup)) return(invisible())
  first <- match(key[dup[1]], key)
  samples <- unique(pk$sample[dup])
  warning(sprintf("%s: sample%s %s list%s an allele more than once (e.g. %s allele %s on lines %d and %d; two runs under one name?)",
                  file, if (length(samples) > 1) "s" else "", paste(samples, collapse = ", "),
                  if (length(samples) > 1) "" else "s", pk$marker[first], pk$allele[first],
                  pk$line[first], pk$line[dup[1]]), call. = FALSE)
}

read_peaks <- function(file, samples = NULL, format = c("auto", "genemapper", "long", "doses"),
                       sep = NULL, dec = ".", replicates = FALSE) {
  format <- match.arg(format)
  if (!is.logical(replicates) || length(replicates) != 1 || is.na(replicates))
    stop(sprintf("`replicates` must be TRUE or FALSE, not %s",
                 paste(format(replicates), collapse = ", ")), call. = FALSE)
  df <- read_delimited(file, sep)
  if (format == "auto") format <- peak_format(df)
  sample_col <- find_col(df, c("samplename", "samplefile", "sample"),
                         required = if (format == "genemapper") "Sample.Name or Sample.File")
  marker_col <- find_col(df, "marker", required = "Marker")
  if (format != "genemapper") find_col(df, "allele", required = "Allele")
  if (!is.null(sample_col)) {
    chosen <- choose_names(df[[sample_col]], samples, "sample", file)
    keep <- df[[sample_col]] %in% chosen
    df <- structure(df[keep, , drop = FALSE], line = attr(df, "line")[keep], file = file)
  } else if (!is.null(samples)) {
    choose_names(sample_from_file(file), samples, "sample", file)
  }
  pk <- switch(format,
               genemapper = peaks_genemapper(df, file, sample_col, marker_col, dec),
               peaks_long(df, file, sample_col, marker_col, dec, doses = format == "doses"))
  pk$marker <- trim_blanks(pk$marker)
  pk$allele <- trim_blanks(pk$allele)
  for (col in c("marker", "allele")) {
    empty <- which(!nzchar(pk[[col]]) | pk[[col]] == "NA")
    if (length(empty))
      stop_at(file, pk$line[empty[1]], if (col == "marker") marker_col else find_col(df, "allele"),
              "no %s", col)
  }
  pk$allele <- round_float_designations(pk$allele, file)
  check_designations(pk$allele, file, pk$line, pk$column)
  if (!is.null(samples)) pk <- pk[order(match(pk$sample, samples)), , drop = FALSE]
  rownames(pk) <- NULL
  pk <- set_aside_peaks(pk)
  warn_repeated_peaks(pk, file)
  # The samples read are replicate profiles of one sample.
  if (replicates) pk$replicate <- pk$sample
  pk$line <- pk$column <- NULL
  if (!is.null(attr(pk, "set_aside"))) attr(pk, "set_aside")$line <- attr(pk, "set_aside")$column <- NULL
  attr(pk, "file") <- file
  attr(pk, "format") <- format
  pk
}

# ---------------------------------------------------------------------------
# Reference profiles

reference_format <- function(df) {
  keys <- name_key(names(df))
  if (all(c("allele1", "allele2") %in% keys)) return("columns")
  if ("marker" %in% keys && "allele" %in% keys) {
    if (!is.null(find_col(df, c("samplename", "samplefile", "sample", "person", "individual", "name"))))
      return("rows")
    return("doses")
  }
  if (length(pair_stems(names(df)))) return("pairs")
  if (length(genotype_columns(df))) return("locus")
  stop(sprintf("%s: not a reference table: no Marker and Allele (or Allele.1, Allele.2) columns, nor <marker>.1 and <marker>.2 columns, nor columns of \"a,b\" genotypes (the columns are %s)",
               attr(df, "file"), paste(names(df), collapse = ", ")), call. = FALSE)
}

# Markers given as two columns <marker>.1 and <marker>.2 (one row per
# person, as NIST's genotype table).
pair_stems <- function(nm) {
  one <- sub("[.]1$", "", nm[grepl("[.]1$", nm)])
  one[paste0(one, ".2") %in% nm]
}

# One row per person, two columns per marker; a marker with both columns
# empty is one the person was not typed at, one empty column a homozygote.
# Other columns (such as a population) are kept in attr(, "info").
refs_pairs <- function(df, file) {
  pc <- person_col(df)
  stems <- pair_stems(names(df))
  line <- attr(df, "line")
  untyped <- character()
  parts <- lapply(stems, function(m) {
    a <- lapply(paste0(m, c(".1", ".2")), function(cl) trim_blanks(df[[cl]]))
    blank <- lapply(a, function(x) !nzchar(x) | x == "NA")
    none <- blank[[1]] & blank[[2]]
    if (any(none)) untyped <<- c(untyped, paste(df[[pc]][none], m))
    typed <- which(!none)
    data.frame(person = df[[pc]][typed], marker = rep(m, length(typed)),
               allele1 = ifelse(blank[[1]], a[[2]], a[[1]])[typed],
               allele2 = ifelse(blank[[2]], a[[1]], a[[2]])[typed],
               line = line[typed], line2 = line[typed],
               col1 = paste0(m, ifelse(blank[[1]][typed], ".2", ".1")),
               col2 = paste0(m, ifelse(blank[[2]][typed], ".1", ".2")),
               stringsAsFactors = FALSE)
  })
  if (length(untyped))
    message(sprintf("%s: not typed where both columns are empty: %s", file, name_list(untyped)))
  out <- do.call(rbind, parts)
  out <- out[order(match(out$person, df[[pc]]), out$line), , drop = FALSE]
  info <- setdiff(names(df), c(pc, paste0(stems, ".1"), paste0(stems, ".2")))
  if (length(info)) {
    extra <- df[c(pc, info)]
    names(extra)[1] <- "person"
    attr(out, "info") <- structure(extra, line = NULL, file = NULL)
  }
  out
}

# Columns holding genotypes "a,b" (any value with a comma marks one).
genotype_columns <- function(df) {
  names(df)[vapply(names(df), function(cl) any(grepl(",", df[[cl]], fixed = TRUE)), TRUE)]
}

person_col <- function(df)
  find_col(df, c("samplename", "samplefile", "sample", "person", "individual", "name", "id"),
           required = "person (Sample.Name, Individual, ...)")

refs_rows <- function(df, file) {
  pc <- person_col(df)
  mc <- find_col(df, "marker"); ac <- find_col(df, "allele")
  line <- attr(df, "line")
  key <- row_key(list(df[[pc]], df[[mc]]))
  # Groups of one person and marker in the order they first appear; the
  # rank of each row within its group.
  g <- match(key, unique(key))
  count <- tabulate(g)
  rank <- integer(length(g))
  rank[order(g)] <- sequence(count)
  third <- which(rank == 3)
  if (length(third)) {
    i <- third[which.min(g[third])]
    stop_at(file, line[i], ac, "a third allele of %s at %s", df[[pc]][i], df[[mc]][i])
  }
  first <- match(seq_along(count), g)
  second <- first
  two <- which(rank == 2)
  second[g[two]] <- two
  hom <- first[count == 1]
  if (length(hom))
    message(sprintf("one allele given, read as homozygous: %s",
                    name_list(paste(df[[pc]][hom], df[[mc]][hom]))))
  a <- trim_blanks(df[[ac]])
  data.frame(person = df[[pc]][first], marker = df[[mc]][first], allele1 = a[first],
             allele2 = a[second], line = line[first], line2 = line[second], col1 = ac,
             col2 = ac, stringsAsFactors = FALSE)
}

# Names for a message: all of them, or the first ones and how many more.
name_list <- function(x, n = 20) {
  if (length(x) <= n) return(paste(x, collapse = ", "))
  sprintf("%s and %d more", paste(x[seq_len(n)], collapse = ", "), length(x) - n)
}

refs_columns <- function(df, file) {
  pc <- person_col(df)
  a1 <- find_col(df, "allele1"); a2 <- find_col(df, "allele2")
  rf <- data.frame(person = df[[pc]], marker = df[[find_col(df, "marker", "Marker")]],
                   allele1 = trim_blanks(df[[a1]]), allele2 = trim_blanks(df[[a2]]),
                   line = attr(df, "line"), stringsAsFactors = FALSE)
  rf$line2 <- rf$line
  rf$col1 <- a1
  rf$col2 <- a2
  # An empty second allele is the usual way of writing a homozygote.
  second <- !nzchar(rf$allele2) | rf$allele2 == "NA"
  rf$allele2[second] <- rf$allele1[second]
  rf$col2[second] <- a1
  rf
}

# One row per person, one column per locus holding "a,b"; other columns
# (such as a known/queried flag) are kept in attr(, "info").
refs_locus <- function(df, file) {
  pc <- person_col(df)
  loci <- setdiff(genotype_columns(df), pc)
  parts <- lapply(loci, function(m) {
    v <- trim_blanks(df[[m]])
    typed <- which(nzchar(v) & v != "NA")
    bad <- typed[!grepl("^[^,]+,[^,]+$", v[typed])]
    if (length(bad))
      stop_at(file, attr(df, "line")[bad[1]], m, "%s is not a genotype \"a,b\"", shown(v[bad[1]]))
    list(row = typed, marker = rep(m, length(typed)), genotype = v[typed])
  })
  gather <- function(field) unlist(lapply(parts, `[[`, field), use.names = FALSE)
  row <- gather("row")
  if (is.null(row)) row <- integer()
  ab <- strsplit(as.character(gather("genotype")), ",", fixed = TRUE)
  marker <- as.character(gather("marker"))
  out <- data.frame(person = df[[pc]][row], marker = marker,
                    allele1 = trim_blanks(vapply(ab, `[`, "", 1)),
                    allele2 = trim_blanks(vapply(ab, `[`, "", 2)),
                    line = attr(df, "line")[row], stringsAsFactors = FALSE)
  out$line2 <- out$line
  out$col1 <- out$col2 <- marker
  out <- out[order(match(out$person, df[[pc]]), out$line), , drop = FALSE]
  info <- setdiff(names(df), c(pc, loci))
  if (length(info)) {
    extra <- df[c(pc, info)]
    names(extra)[1] <- "person"
    attr(out, "info") <- structure(extra, line = NULL, file = NULL)
  }
  out
}

# The MC15/MC18 layout: marker, allele (and height), then one column per
# person giving the copies (0, 1, 2) of the allele that person carries.
refs_doses <- function(df, file) {
  mc <- find_col(df, "marker"); ac <- find_col(df, "allele")
  persons <- dose_columns(df, c(mc, ac, find_col(df, "height")))
  if (!length(persons))
    stop(sprintf("%s: no columns of allele doses (0, 1, 2) besides %s", file,
                 paste(c(mc, ac), collapse = ", ")), call. = FALSE)
  line <- attr(df, "line")
  mk <- df[[mc]]
  a <- trim_blanks(df[[ac]])
  g <- match(mk, unique(mk))
  parts <- lapply(persons, function(p) {
    dose <- as.integer(df[[p]])
    total <- tabulate(rep(g, dose), max(g))
    wrong <- which(total > 0 & total != 2)   # 0: not typed at this marker
    if (length(wrong)) {
      i <- match(wrong[1], g)
      stop_at(file, line[i], p, "%s carries %d allele copies at %s, not 2", p, total[wrong[1]], mk[i])
    }
    # Every copy as its row, by marker in the order of the file.
    copy <- rep(seq_along(dose), dose)
    copy <- copy[order(g[copy])]
    first <- copy[!duplicated(g[copy])]
    second <- copy[duplicated(g[copy])]
    data.frame(person = rep(p, length(first)), marker = mk[first], allele1 = a[first],
               allele2 = a[second], line = line[first], line2 = line[second], col1 = ac,
               col2 = ac, stringsAsFactors = FALSE)
  })
  do.call(rbind, parts)
}

read_references <- function(file, persons = NULL,
                            format = c("auto", "rows", "columns", "locus", "pairs", "doses"),
                            sep = NULL) {
  format <- match.arg(format)
  if (length(file) > 1) {
    # References are often kept one person per file.
    parts <- lapply(file, read_references, persons = NULL, format = format, sep = sep)
    rf <- do.call(rbind, parts)
    rownames(rf) <- NULL
    dup <- unique(rf$person[duplicated(rf[c("person", "marker")])])
    if (length(dup))
      stop(sprintf("person %s is typed in more than one of the files %s",
                   paste(dup, collapse = ", "), paste(file, collapse = ", ")), call. = FALSE)
    chosen <- choose_names(rf$person, persons, "person", paste(file, collapse = ", "))
    rf <- rf[rf$person %in% chosen, , drop = FALSE]
    rownames(rf) <- NULL
    return(structure(rf, file = file, format = vapply(parts, attr, "", "format")))
  }
  df <- read_delimited(file, sep)
  if (format == "auto") format <- reference_format(df)
  rf <- switch(format, rows = refs_rows(df, file), columns = refs_columns(df, file),
               locus = refs_locus(df, file), pairs = refs_pairs(df, file),
               doses = refs_doses(df, file))
  info <- attr(rf, "info")
  rf$marker <- trim_blanks(rf$marker)
  rf$person <- trim_blanks(rf$person)
  empty <- which(!nzchar(rf$allele1) | rf$allele1 == "NA" | is.na(rf$allele2) |
                 !nzchar(rf$allele2) | rf$allele2 == "NA")
  if (length(empty))
    stop_at(file, rf$line[empty[1]], NULL, "%s has no allele at %s", rf$person[empty[1]],
            rf$marker[empty[1]])
  both <- round_float_designations(c(rf$allele1, rf$allele2), file)
  rf$allele1 <- both[seq_len(nrow(rf))]
  rf$allele2 <- both[nrow(rf) + seq_len(nrow(rf))]
  check_designations(rf$allele1, file, rf$line, rf$col1)
  check_designations(rf$allele2, file, rf$line2, rf$col2)
  key <- row_key(list(rf$person, rf$marker))
  twice <- first_repeat(key)
  if (!is.null(twice))
    stop_at(file, rf$line[twice[2]], NULL, "%s is typed twice at %s (lines %d and %d)",
            rf$person[twice[2]], rf$marker[twice[2]], rf$line[twice[1]], rf$line[twice[2]])
  chosen <- choose_names(rf$person, persons, "person", file)
  rf <- rf[rf$person %in% chosen, , drop = FALSE]
  sex <- is_sex_marker(rf$marker)
  aside <- rf[sex, c("person", "marker", "allele1", "allele2"), drop = FALSE]
  rf <- rf[!sex, c("person", "marker", "allele1", "allele2"), drop = FALSE]
  rownames(rf) <- rownames(aside) <- NULL
  if (nrow(aside)) {
    message(sprintf("set aside the sex marker %s of the references; kept in attr(, \"set_aside\")",
                    paste(unique(aside$marker), collapse = ", ")))
    attr(rf, "set_aside") <- aside
  }
  if (!is.null(info)) attr(rf, "info") <- info[info$person %in% chosen, , drop = FALSE]
  attr(rf, "file") <- file
  attr(rf, "format") <- format
  rf
}

# ---------------------------------------------------------------------------
# Frequency databases

# The block layout: a line with a marker name, then lines "allele<TAB>frequency",
# blocks separated by blank lines.
is_block_layout <- function(lines) {
  content <- trim_blanks(lines[utils::head(which(grepl("[^[:space:]]", lines)), 2)])
  length(content) >= 2 && !grepl("[\t,;]", content[1]) &&
    (grepl("[\t,;]", content[2]) || grepl("^[^[:space:]]+([[:space:]]+[^[:space:]]+)+$", content[2]))
}

freqs_blocks <- function(lines, file, dec) {
  nul <- attr(lines, "nul")
  at <- which(grepl("[^[:space:]]", lines))
  s <- trim_blanks(lines[at])
  sep <- grepl("[\t,;]", s)
  ctl <- grep(control_chars, s)
  if (length(ctl)) {
    i <- ctl[1]
    before <- substr(s[i], 1, regexpr(control_chars, s[i], perl = TRUE) - 1)
    column <- if (sep[i]) 1L + lengths(regmatches(before, gregexpr("[\t,;]", before)))
              else max(1L, length(strsplit(paste0(before, "x"), "[[:space:]]+")[[1]]))
    stop_at(file, at[i], column, "%s", control_fault(s[i], nul))
  }
  # The fields of every line: split at separators where a line has them, at
  # blanks otherwise.
  pieces <- vector("list", length(s))
  pieces[sep] <- strsplit(s[sep], "[\t,;]")
  pieces[!sep] <- strsplit(s[!sep], "[[:space:]]+")
  u <- trim_blanks(unlist(pieces, use.names = FALSE))
  id <- rep.int(seq_along(pieces), lengths(pieces))
  rm(pieces)
  keep <- nzchar(u)
  u <- u[keep]
  id <- id[keep]
  nf <- tabulate(id, length(s))
  first <- match(seq_along(s), id)
  f1 <- u[first]
  f2 <- ifelse(nf >= 2, u[first + 1L], NA_character_)
  last <- u[first + nf - 1L]
  # Marker names may hold spaces ("Penta E"): a line without a separator is
  # an allele line when it has two fields or more, the first an allele
  # number or the last a number; otherwise it names a marker.
  allele_line <- ifelse(sep, nf >= 2, nf >= 2 & (grepl("^[0-9]", f1) | grepl("^[-+.0-9]", last)))
  many <- which(allele_line & nf > 2)
  if (length(many))
    stop_at(file, at[many[1]], NULL, "%d fields; expected a marker name or an allele and its frequency",
            nf[many[1]])
  marker_line <- !allele_line
  name <- ifelse(sep, f1, s)
  block <- cummax(ifelse(marker_line, seq_along(s), 0L))
  orphan <- which(allele_line & block == 0)
  if (length(orphan)) stop_at(file, at[orphan[1]], NULL, "an allele before the first marker name")
  again <- which(marker_line & duplicated(ifelse(marker_line, name, NA)))
  if (length(again)) {
    i <- again[1]
    stop_at(file, at[i], NULL, "a second block of marker %s (the first begins on line %d)",
            name[i], at[which(marker_line & name == name[i])[1]])
  }
  a <- which(allele_line)
  frequency <- parse_numbers(f2[a], dec, "frequency", function(i, fmt, ...)
    stop_at(file, at[a[i]], 2L, fmt, ...))
  data.frame(marker = name[block[a]], allele = f1[a], frequency = frequency, line = at[a],
             column = rep(1L, length(a)), value_column = rep(2L, length(a)),
             stringsAsFactors = FALSE)
}

freq_format <- function(df) {
  keys <- name_key(names(df))
  if (!"allele" %in% keys)
    stop(sprintf("%s: not a frequency table: no Allele column (the columns are %s)",
                 attr(df, "file"), paste(names(df), collapse = ", ")), call. = FALSE)
  if (!"marker" %in% keys) return("wide")
  if (any(c("frequency", "freq") %in% keys)) return("long")
  "counts"
}

population_col <- function(df) find_col(df, c("population", "database", "pop", "db"))

subset_rows <- function(df, keep)
  structure(df[keep, , drop = FALSE], line = attr(df, "line")[keep], file = attr(df, "file"))

freqs_long <- function(df, file, population, dec) {
  pc <- population_col(df)
  if (!is.null(pc)) {
    population <- choose_one(df[[pc]], population, "population", "population", file)
    df <- subset_rows(df, df[[pc]] == population)
  }
  fc <- find_col(df, c("frequency", "freq"))
  f <- as_number(df, fc, dec = dec, what = "frequency")
  ac <- find_col(df, "allele")
  structure(data.frame(marker = df[[find_col(df, "marker")]], allele = df[[ac]],
                       frequency = f, line = attr(df, "line"), column = rep(ac, nrow(df)),
                       value_column = rep(fc, nrow(df)), stringsAsFactors = FALSE),
            population = if (is.null(pc)) NULL else population)
}

# One Allele column and one column per marker (empty where the marker lacks
# the allele), several databases one below the other.
freqs_wide <- function(df, file, population, dec) {
  pc <- population_col(df)
  if (!is.null(pc)) {
    population <- choose_one(df[[pc]], population, "database", "population", file)
    df <- subset_rows(df, df[[pc]] == population)
  }
  ac <- find_col(df, "allele")
  markers <- setdiff(names(df), c(pc, ac, find_col(df, c("n", "size", "samplesize"))))
  parts <- lapply(markers, function(m) {
    f <- as_number(df, m, dec = dec, what = "frequency")
    given <- which(!is.na(f))
    list(marker = rep(m, length(given)), row = given, frequency = f[given])
  })
  gather <- function(field, empty) {
    v <- unlist(lapply(parts, `[[`, field), use.names = FALSE)
    if (is.null(v)) empty else v
  }
  row <- gather("row", integer())
  fq <- data.frame(marker = gather("marker", character()), allele = df[[ac]][row],
                   frequency = gather("frequency", numeric()), line = attr(df, "line")[row],
                   column = rep(ac, length(row)), stringsAsFactors = FALSE)
  fq$value_column <- fq$marker
  structure(fq, population = if (is.null(pc)) NULL else population)
}

# Allele counts per population (one column each) beside Marker and Allele;
# the frequency of an allele is its count over the marker's total.
freqs_counts <- function(df, file, population, dec) {
  descriptive <- c("marker", "allele", "lus", "bp", "size", "repeat", "repeats")
  pops <- names(df)[!name_key(names(df)) %in% descriptive]
  if (!length(pops))
    stop(sprintf("%s: no frequency column and no population columns of counts", file), call. = FALSE)
  population <- choose_one(pops, population, "population", "population", file)
  n <- as_number(df, population, dec = dec, what = "count")
  if (anyNA(n)) stop_at(file, attr(df, "line")[which(is.na(n))[1]], population, "no count")
  marker <- df[[find_col(df, "marker")]]
  total <- stats::ave(n, marker, FUN = sum)
  keep <- n > 0
  ac <- find_col(df, "allele")
  structure(data.frame(marker = marker[keep], allele = df[[ac]][keep],
                       frequency = n[keep] / total[keep], line = attr(df, "line")[keep],
                       column = rep(ac, sum(keep)), value_column = rep(population, sum(keep)),
                       stringsAsFactors = FALSE),
            population = population)
}

read_frequencies <- function(file, population = NULL,
                             format = c("auto", "long", "wide", "blocks", "counts"),
                             sep = NULL, dec = ".") {
  format <- match.arg(format)
  lines <- read_lines_checked(file)
  if (format == "auto" && is_block_layout(lines)) format <- "blocks"
  if (format == "blocks") {
    fq <- freqs_blocks(lines, file, dec)
  } else {
    df <- read_delimited(file, sep, lines)
    if (format == "auto") format <- freq_format(df)
    fq <- switch(format, long = freqs_long(df, file, population, dec),
                 wide = freqs_wide(df, file, population, dec),
                 counts = freqs_counts(df, file, population, dec))
    population <- attr(fq, "population")
  }
  if (anyNA(fq$frequency)) {
    i <- which(is.na(fq$frequency))[1]
    stop_at(file, fq$line[i], NULL, "no frequency for %s allele %s", fq$marker[i], fq$allele[i])
  }
  if (any(fq$frequency < 0)) {
    i <- which(fq$frequency < 0)[1]
    stop_at(file, fq$line[i], NULL, "negative frequency %g for %s allele %s", fq$frequency[i],
            fq$marker[i], fq$allele[i])
  }
  if (any(fq$frequency > 1)) {
    i <- which(fq$frequency > 1)[1]
    stop_at(file, fq$line[i], fq$value_column[i], "frequency %g above 1 for %s allele %s",
            fq$frequency[i], fq$marker[i], fq$allele[i])
  }
  fq$marker <- trim_blanks(fq$marker)
  fq$allele <- trim_blanks(fq$allele)
  # The sex marker's "frequencies" are no allele frequencies (some databases
  # carry them for simulation).
  fq <- fq[!is_sex_marker(fq$marker), , drop = FALSE]
  for (col in c("marker", "allele")) {
    empty <- which(!nzchar(fq[[col]]) | fq[[col]] == "NA")
    if (length(empty))
      stop_at(file, fq$line[empty[1]], NULL, "a frequency (%g) without %s", fq$frequency[empty[1]],
              if (col == "marker") "a marker" else "an allele")
  }
  fq$allele <- round_float_designations(fq$allele, file)
  check_designations(fq$allele, file, fq$line, fq$column)
  # An allele listed twice (as 9.3 and 9,3, or 10 and 10.0, too) leaves it
  # open which frequency is meant.
  u <- unique(fq$allele)
  key <- row_key(list(fq$marker, normalise_allele(u)[match(fq$allele, u)]))
  twice <- first_repeat(key)
  if (!is.null(twice))
    stop_at(file, fq$line[twice[2]], NULL, "%s allele %s is listed twice (lines %d and %d)",
            fq$marker[twice[2]], fq$allele[twice[2]], fq$line[twice[1]], fq$line[twice[2]])
  fq <- fq[c("marker", "allele", "frequency")]
  rownames(fq) <- NULL
  attr(fq, "file") <- file
  attr(fq, "format") <- format
  if (!is.null(population)) attr(fq, "population") <- population
  fq
}

# ---------------------------------------------------------------------------
# Harmonising the three inputs of prepare_evidence()

# Renames the markers of `x` whose key matches a profile marker to the
# profile's spelling; returns x and the renamings made ("VWA as vWA").
match_marker_names <- function(x, profile_markers, what) {
  if (is.null(x)) return(list(x = x, renamed = character()))
  own <- unique(trimws(as.character(x$marker)))
  target <- profile_markers[match(marker_key(own), marker_key(profile_markers))]
  # A name already spelt as the profile's is kept; another spelling of it is
  # then left alone rather than merged into it.
  change <- !is.na(target) & own != target & !own %in% profile_markers & !target %in% own
  if (!any(change)) return(list(x = x, renamed = character()))
  m <- match(trimws(as.character(x$marker)), own[change])
  x$marker <- ifelse(is.na(m), as.character(x$marker), target[change][m])
  list(x = x, renamed = sprintf("%s %s as %s", what, own[change], target[change]))
}

# A marker's frequencies whose sum differs from 1 by no more than
# `tolerance` are scaled to sum to 1 (rounding in published tables); a sum
# above 1 by more is an error. A sum further below 1 is kept: the remainder
# is the pooled allele of prepare_evidence(). Every marker of the table is
# treated, since prepare_evidence() checks them all.
renormalise_freqs <- function(freqs, tolerance) {
  if (!is.numeric(freqs$frequency)) return(list(freqs = freqs, renormalised = character()))
  mk <- trimws(as.character(freqs$marker))
  done <- character()
  allele <- normalise_allele(freqs$allele)
  for (m in unique(mk)) {
    i <- mk == m
    # A table with missing or repeated entries is left to prepare_evidence()'s
    # own checks, whose messages say what is wrong with it.
    if (anyNA(freqs$frequency[i]) || anyNA(allele[i]) || any(!nzchar(allele[i])) ||
        anyDuplicated(allele[i])) next
    total <- sum(freqs$frequency[i])
    if (total > 1 + tolerance + 1e-12)
      stop(sprintf("the frequencies of marker %s in `freqs` sum to %.6g, more than 1 + tolerance (%g)",
                   m, total, tolerance), call. = FALSE)
    if (abs(total - 1) > 1e-6 && abs(total - 1) <= tolerance + 1e-12) {
      freqs$frequency[i] <- freqs$frequency[i] / total
      done <- c(done, sprintf("%s (sum %.6g)", m, total))
    }
  }
  list(freqs = freqs, renormalised = done)
}

# Markers of the profile without frequencies, and markers of the references
# the profile lacks: errors, or with `drop_markers` left out with a warning.
drop_unmatched <- function(peaks, freqs, refs, markers, drop_markers) {
  marker_of <- function(x) trimws(as.character(x$marker))
  lacking <- setdiff(markers, marker_of(freqs))
  if (length(lacking) == length(markers))
    stop(sprintf("no marker of the profile (%s) is in `freqs`; is it the database of another kit?",
                 paste(markers, collapse = ", ")), call. = FALSE)
  if (length(lacking) && !drop_markers)
    stop(sprintf("marker%s %s of the profile not in `freqs`; give `drop_markers = TRUE` to leave %s out",
                 if (length(lacking) > 1) "s" else "", paste(lacking, collapse = ", "),
                 if (length(lacking) > 1) "them" else "it"), call. = FALSE)
  if (length(lacking)) {
    warning(sprintf("marker%s %s left out: no frequencies in `freqs`",
                    if (length(lacking) > 1) "s" else "", paste(lacking, collapse = ", ")),
            call. = FALSE)
    set_aside <- attr(peaks, "set_aside")
    peaks <- peaks[!marker_of(peaks) %in% lacking, , drop = FALSE]
    attr(peaks, "set_aside") <- set_aside
  }
  # References are often typed on more markers than the profile's kit has;
  # without `drop_markers` prepare_evidence() refuses them.
  extra <- if (is.null(refs)) character() else setdiff(marker_of(refs), markers)
  if (length(extra) && drop_markers)
    warning(sprintf("marker%s %s of `refs` left out: not in the profile",
                    if (length(extra) > 1) "s" else "", paste(extra, collapse = ", ")),
            call. = FALSE)
  else extra <- character()
  if (!is.null(refs)) refs <- refs[!marker_of(refs) %in% c(lacking, extra), , drop = FALSE]
  list(peaks = peaks, refs = refs, dropped = c(lacking, extra))
}

harmonise_inputs <- function(peaks, freqs, refs = NULL, drop_markers = FALSE, tolerance = 0.01) {
  require_columns(peaks, c("marker", "allele", "height"), "peaks")
  require_columns(freqs, c("marker", "allele", "frequency"), "freqs")
  if (!is.null(refs)) require_columns(refs, c("person", "marker", "allele1", "allele2"), "refs")
  if (!is.logical(drop_markers) || length(drop_markers) != 1 || is.na(drop_markers))
    stop("`drop_markers` must be TRUE or FALSE", call. = FALSE)
  if (!is.numeric(tolerance) || length(tolerance) != 1 || !is.finite(tolerance) ||
      tolerance < 0 || tolerance >= 1)
    stop(sprintf("`tolerance` must be one number from 0 to below 1, not %s",
                 paste(format(tolerance), collapse = ", ")), call. = FALSE)
  # Replicate profiles may come from several samples (runs) of one extract.
  if ("sample" %in% names(peaks) && !("replicate" %in% names(peaks))) {
    s <- unique(as.character(peaks$sample))
    if (length(s) > 1)
      stop(sprintf("`peaks` holds %d samples (%s); choose one, e.g. with read_peaks(file, samples = ), or read them as replicates of one sample with read_peaks(file, samples = , replicates = TRUE)",
                   length(s), paste(s, collapse = ", ")), call. = FALSE)
  }
  record <- list()
  peaks <- set_aside_peaks(peaks)
  record$set_aside <- attr(peaks, "set_aside")
  if (!nrow(peaks))
    stop(sprintf("`peaks` holds no peaks%s", if (is.null(record$set_aside)) "" else
      " besides those set aside (AMEL, off-ladder)"), call. = FALSE)
  if (!is.null(refs) && any(is_sex_marker(refs$marker)))
    refs <- refs[!is_sex_marker(refs$marker), , drop = FALSE]

  markers <- unique(trimws(as.character(peaks$marker)))
  freq_names <- match_marker_names(freqs, markers, "freqs")
  ref_names <- match_marker_names(refs, markers, "refs")
  freqs <- freq_names$x
  refs <- ref_names$x
  record$renamed <- c(freq_names$renamed, ref_names$renamed)
  if (length(record$renamed))
    message(sprintf("marker names matched to the profile's: %s", paste(record$renamed, collapse = ", ")))

  rn <- renormalise_freqs(freqs, tolerance)
  freqs <- rn$freqs
  record$renormalised <- rn$renormalised
  if (length(rn$renormalised))
    message(sprintf("frequencies renormalised to sum to 1 (tolerance %g): %s", tolerance,
                    paste(rn$renormalised, collapse = ", ")))

  kept <- drop_unmatched(peaks, freqs, refs, markers, drop_markers)
  record$dropped <- kept$dropped
  list(peaks = kept$peaks, freqs = freqs, refs = kept$refs, record = record)
}
