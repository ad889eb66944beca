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

is_sex_marker <- function(marker) marker_key(marker) %in% c("AMEL", "AMELOGENIN")

read_lines_checked <- function(file) {
  if (!is.character(file) || length(file) != 1 || is.na(file))
    stop("`file` must be one file name", call. = FALSE)
  if (!file.exists(file) || dir.exists(file))
    stop(sprintf("file %s does not exist", file), call. = FALSE)
  lines <- readLines(file, warn = FALSE, encoding = "UTF-8")
  if (length(lines)) lines[1] <- sub("^\ufeff", "", lines[1])
  sub("\r$", "", lines)
}

stop_at <- function(file, line, column, fmt, ...) {
  where <- if (is.null(column)) sprintf("%s, line %d", file, line)
           else sprintf("%s, line %d, column %s", file, line, column)
  stop(sprintf("%s: %s", where, sprintf(fmt, ...)), call. = FALSE)
}

escape_regex <- function(x) gsub("([][{}()|^$.*+?\\\\])", "\\\\\\1", x)

guess_sep <- function(header) {
  for (s in c("\t", ",", ";")) if (grepl(s, header, fixed = TRUE)) return(s)
  "\t"
}

# A delimited file as a data frame of text columns (names as in the file),
# with the attribute "line" giving the file line of every row and "file" the
# file name. Lines that hold nothing but separators, quotes, blanks and "NA"
# (the spacer rows of some exports) are skipped.
read_delimited <- function(file, sep = NULL, lines = read_lines_checked(file)) {
  content <- which(nzchar(trimws(lines)))
  if (!length(content)) stop(sprintf("file %s is empty", file), call. = FALSE)
  h <- content[1]
  if (is.null(sep)) sep <- guess_sep(lines[h])
  nfield <- utils::count.fields(textConnection(lines), sep = sep, quote = "\"",
                                blank.lines.skip = FALSE, comment.char = "")
  sep_re <- escape_regex(sep)
  spacer <- sprintf("(%s|\"|[[:space:]])", sep_re)
  blank <- !nzchar(gsub(spacer, "", gsub("\\bNA\\b", "", lines)))
  rows <- setdiff(which(!blank), h)
  # Some exports end every data line with empty fields the header lacks.
  long <- rows[!is.na(nfield[rows]) & nfield[rows] > nfield[h]]
  for (i in long) {
    cut <- sub(sprintf("(%s *){%d}$", sep_re, nfield[i] - nfield[h]), "", lines[i])
    n_cut <- utils::count.fields(textConnection(cut), sep = sep, quote = "\"", comment.char = "")
    if (identical(n_cut, nfield[h])) {
      lines[i] <- cut
      nfield[i] <- n_cut
    }
  }
  bad <- rows[is.na(nfield[rows]) | nfield[rows] != nfield[h]]
  if (length(bad))
    stop_at(file, bad[1], NULL, "%s fields where the header (line %d) has %d",
            if (is.na(nfield[bad[1]])) "an unclosed quote or a different number of"
            else nfield[bad[1]], h, nfield[h])
  df <- utils::read.table(text = lines[c(h, rows)], sep = sep, header = TRUE, quote = "\"",
                          colClasses = "character", na.strings = character(),
                          comment.char = "", strip.white = TRUE, check.names = FALSE,
                          blank.lines.skip = FALSE)
  structure(df, line = rows, file = file)
}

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

# Numbers of a text column; "" and "NA" are missing. A value that is not a
# number stops with its file, line and column.
as_number <- function(df, col, rows = seq_len(nrow(df)), dec = ".") {
  x <- trimws(df[[col]][rows])
  missing <- x %in% c("", "NA")
  if (dec != ".") x <- gsub(dec, ".", x, fixed = TRUE)
  num <- suppressWarnings(as.numeric(x))
  bad <- which(!missing & is.na(num))
  if (length(bad)) {
    hint <- if (grepl("^-?[0-9]+,[0-9]+$", x[bad[1]])) " (a decimal comma? give dec = \",\")" else ""
    stop_at(attr(df, "file"), attr(df, "line")[rows[bad[1]]], col,
            "\"%s\" is not a number%s", df[[col]][rows[bad[1]]], hint)
  }
  num[missing] <- NA
  num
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
    v <- trimws(df[[cl]])
    length(v) > 0 && all(v %in% c("0", "1", "2"))
  }, TRUE)]
}

# ---------------------------------------------------------------------------
# Peaks

# AMEL (a sex marker, no STR) and off-ladder peaks ("OL", a peak outside
# every allele bin) carry no allele the frequency tables or the models know.
set_aside_peaks <- function(pk) {
  sex <- is_sex_marker(pk$marker)
  ol <- toupper(trimws(as.character(pk$allele))) == "OL" & !sex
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
  out <- lapply(names(acols), function(k) {
    a <- trimws(df[[acols[k]]])
    has <- nzchar(a) & a != "NA"
    if (!any(has)) return(NULL)
    if (is.na(hcols[k]))
      stop(sprintf("%s: column %s has no %s", file, acols[k], sub("llele", "Height", acols[k])), call. = FALSE)
    rows <- which(has)
    h <- as_number(df, hcols[k], rows, dec)
    if (anyNA(h))
      stop_at(file, attr(df, "line")[rows[which(is.na(h))[1]]], hcols[k],
              "allele %s has no height", a[rows[which(is.na(h))[1]]])
    data.frame(row = rows, slot = as.integer(k),
               sample = if (is.null(sample_col)) sample_from_file(file) else df[[sample_col]][rows],
               marker = df[[marker_col]][rows], allele = a[rows], height = h,
               size = if (is.na(scols[k])) NA_real_ else as_number(df, scols[k], rows, dec),
               stringsAsFactors = FALSE)
  })
  pk <- do.call(rbind, out)
  if (is.null(pk))
    return(data.frame(sample = character(), marker = character(), allele = character(),
                      height = numeric(), size = numeric(), line = integer()))
  pk <- pk[order(pk$row, pk$slot), , drop = FALSE]
  pk$line <- attr(df, "line")[pk$row]
  pk$row <- pk$slot <- NULL
  if (all(is.na(pk$size))) pk$size <- NULL
  pk
}

peaks_long <- function(df, file, sample_col, marker_col, dec, doses) {
  h <- as_number(df, find_col(df, "height"), dec = dec)
  if (anyNA(h)) {
    i <- which(is.na(h))[1]
    stop_at(file, attr(df, "line")[i], find_col(df, "height"), "no height")
  }
  size_col <- find_col(df, "size")
  pk <- data.frame(sample = if (is.null(sample_col)) sample_from_file(file) else df[[sample_col]],
                   marker = df[[marker_col]], allele = df[[find_col(df, "allele")]],
                   height = h, stringsAsFactors = FALSE)
  if (!is.null(size_col)) pk$size <- as_number(df, size_col, dec = dec)
  replicate_col <- find_col(df, "replicate")
  if (!is.null(replicate_col)) pk$replicate <- trimws(as.character(df[[replicate_col]]))
  pk$line <- attr(df, "line")
  # In the dose layout a row of height 0 is an allele of a reference that
  # was not seen, not a peak.
  if (doses) pk <- pk[pk$height > 0, , drop = FALSE]
  pk
}

# One allele twice in a sample is most often two runs exported under one
# sample name; prepare_evidence() would refuse the sample, so say it early.
warn_repeated_peaks <- function(pk, file) {
  key <- paste(pk$sample, pk$replicate, pk$marker, pk$allele, sep = "\r")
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
  pk$marker <- trimws(pk$marker)
  pk$allele <- trimws(pk$allele)
  for (col in c("marker", "allele")) {
    empty <- which(!nzchar(pk[[col]]) | pk[[col]] == "NA")
    if (length(empty))
      stop_at(file, pk$line[empty[1]], if (col == "marker") marker_col else find_col(df, "allele"),
              "no %s", col)
  }
  if (!is.null(samples)) pk <- pk[order(match(pk$sample, samples)), , drop = FALSE]
  rownames(pk) <- NULL
  pk <- set_aside_peaks(pk)
  warn_repeated_peaks(pk, file)
  # The samples read are replicate profiles of one sample.
  if (replicates) pk$replicate <- pk$sample
  pk$line <- NULL
  if (!is.null(attr(pk, "set_aside"))) attr(pk, "set_aside")$line <- NULL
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
  if (length(genotype_columns(df))) return("locus")
  stop(sprintf("%s: not a reference table: no Marker and Allele (or Allele.1, Allele.2) columns, nor columns of \"a,b\" genotypes (the columns are %s)",
               attr(df, "file"), paste(names(df), collapse = ", ")), call. = FALSE)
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
  key <- paste(df[[pc]], df[[mc]], sep = "\r")
  groups <- split(seq_len(nrow(df)), factor(key, unique(key)))
  homozygous <- character()
  out <- lapply(groups, function(i) {
    if (length(i) > 2)
      stop_at(file, line[i[3]], ac, "a third allele of %s at %s", df[[pc]][i[1]], df[[mc]][i[1]])
    a <- trimws(df[[ac]][i])
    if (length(i) == 1) homozygous <<- c(homozygous, paste(df[[pc]][i], df[[mc]][i]))
    data.frame(person = df[[pc]][i[1]], marker = df[[mc]][i[1]], allele1 = a[1],
               allele2 = a[length(a)], line = line[i[1]], stringsAsFactors = FALSE)
  })
  if (length(homozygous))
    message(sprintf("one allele given, read as homozygous: %s", paste(homozygous, collapse = ", ")))
  do.call(rbind, out)
}

refs_columns <- function(df, file) {
  pc <- person_col(df)
  a1 <- find_col(df, "allele1"); a2 <- find_col(df, "allele2")
  rf <- data.frame(person = df[[pc]], marker = df[[find_col(df, "marker", "Marker")]],
                   allele1 = trimws(df[[a1]]), allele2 = trimws(df[[a2]]),
                   line = attr(df, "line"), stringsAsFactors = FALSE)
  # An empty second allele is the usual way of writing a homozygote.
  second <- !nzchar(rf$allele2) | rf$allele2 == "NA"
  rf$allele2[second] <- rf$allele1[second]
  rf
}

# One row per person, one column per locus holding "a,b"; other columns
# (such as a known/queried flag) are kept in attr(, "info").
refs_locus <- function(df, file) {
  pc <- person_col(df)
  loci <- setdiff(genotype_columns(df), pc)
  out <- do.call(rbind, lapply(loci, function(m) {
    v <- trimws(df[[m]])
    typed <- nzchar(v) & v != "NA"
    bad <- which(typed & !grepl("^[^,]+,[^,]+$", v))
    if (length(bad))
      stop_at(file, attr(df, "line")[bad[1]], m, "\"%s\" is not a genotype \"a,b\"", v[bad[1]])
    parts <- strsplit(v[typed], ",", fixed = TRUE)
    data.frame(person = df[[pc]][typed], marker = m,
               allele1 = trimws(vapply(parts, `[`, "", 1)),
               allele2 = trimws(vapply(parts, `[`, "", 2)),
               line = attr(df, "line")[typed], stringsAsFactors = FALSE)
  }))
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
  do.call(rbind, lapply(persons, function(p) {
    dose <- as.integer(df[[p]])
    do.call(rbind, lapply(split(seq_len(nrow(df)), factor(df[[mc]], unique(df[[mc]]))), function(i) {
      if (sum(dose[i]) == 0) return(NULL)      # not typed at this marker
      if (sum(dose[i]) != 2)
        stop_at(file, line[i[1]], p, "%s carries %d allele copies at %s, not 2",
                p, sum(dose[i]), df[[mc]][i[1]])
      a <- rep(trimws(df[[ac]][i]), dose[i])
      data.frame(person = p, marker = df[[mc]][i[1]], allele1 = a[1], allele2 = a[2],
                 line = line[i[1]], stringsAsFactors = FALSE)
    }))
  }))
}

read_references <- function(file, persons = NULL,
                            format = c("auto", "rows", "columns", "locus", "doses"), sep = NULL) {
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
               locus = refs_locus(df, file), doses = refs_doses(df, file))
  info <- attr(rf, "info")
  rf$marker <- trimws(rf$marker)
  rf$person <- trimws(rf$person)
  empty <- which(!nzchar(rf$allele1) | rf$allele1 == "NA" | is.na(rf$allele2) | !nzchar(rf$allele2))
  if (length(empty))
    stop_at(file, rf$line[empty[1]], NULL, "%s has no allele at %s", rf$person[empty[1]],
            rf$marker[empty[1]])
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
  content <- trimws(lines[nzchar(trimws(lines))])
  length(content) >= 2 && !grepl("[\t,;]", content[1]) &&
    (grepl("[\t,;]", content[2]) || grepl("^[^[:space:]]+[[:space:]]+[0-9.eE+-]+$", content[2]))
}

freqs_blocks <- function(lines, file, dec) {
  marker <- NA_character_
  rows <- list()
  for (i in seq_along(lines)) {
    s <- trimws(lines[i])
    if (!nzchar(s)) next
    # Marker names may hold spaces ("Penta E"): a line is an allele line
    # when it has a separator, or two fields of which the second is a number.
    f <- if (grepl("[\t,;]", s)) trimws(strsplit(s, "[\t,;]")[[1]]) else strsplit(s, "[[:space:]]+")[[1]]
    if (!grepl("[\t,;]", s) && !(length(f) == 2 && !is.na(suppressWarnings(as.numeric(f[2])))))
      f <- s
    f <- f[nzchar(f)]
    if (length(f) == 1) {
      marker <- f
    } else if (length(f) == 2) {
      if (is.na(marker)) stop_at(file, i, NULL, "an allele before the first marker name")
      v <- if (dec != ".") gsub(dec, ".", f[2], fixed = TRUE) else f[2]
      num <- suppressWarnings(as.numeric(v))
      if (is.na(num)) stop_at(file, i, 2L, "\"%s\" is not a number", f[2])
      rows[[length(rows) + 1]] <- list(marker, f[1], num, i)
    } else {
      stop_at(file, i, NULL, "%d fields; expected a marker name or an allele and its frequency",
              length(f))
    }
  }
  data.frame(marker = vapply(rows, `[[`, "", 1), allele = vapply(rows, `[[`, "", 2),
             frequency = vapply(rows, `[[`, 0, 3), line = vapply(rows, `[[`, 0L, 4),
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
  f <- as_number(df, fc, dec = dec)
  structure(data.frame(marker = df[[find_col(df, "marker")]], allele = df[[find_col(df, "allele")]],
                       frequency = f, line = attr(df, "line"), stringsAsFactors = FALSE),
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
  fq <- do.call(rbind, lapply(markers, function(m) {
    f <- as_number(df, m, dec = dec)
    given <- !is.na(f)
    data.frame(marker = rep(m, sum(given)), allele = df[[ac]][given], frequency = f[given],
               line = attr(df, "line")[given], stringsAsFactors = FALSE)
  }))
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
  n <- as_number(df, population, dec = dec)
  if (anyNA(n)) stop_at(file, attr(df, "line")[which(is.na(n))[1]], population, "no count")
  marker <- df[[find_col(df, "marker")]]
  total <- stats::ave(n, marker, FUN = sum)
  keep <- n > 0
  structure(data.frame(marker = marker[keep], allele = df[[find_col(df, "allele")]][keep],
                       frequency = n[keep] / total[keep], line = attr(df, "line")[keep],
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
  fq$marker <- trimws(fq$marker)
  fq$allele <- trimws(fq$allele)
  # The sex marker's "frequencies" are no allele frequencies (some databases
  # carry them for simulation).
  fq <- fq[!is_sex_marker(fq$marker), c("marker", "allele", "frequency"), drop = FALSE]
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
