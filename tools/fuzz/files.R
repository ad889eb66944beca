# Hostile files for the three readers. A case is a table drawn at random
# (the oracle: what the file says), written in one of the reader's layouts
# with a random separator, quoting, blanks, line ends, byte-order mark,
# encoding, spacer rows and separators at the ends of rows; half the cases
# then get one fault: a NUL or control byte in a field, a numeral that is no
# decimal number or allele designation, a count or frequency out of range, a
# ragged or over-long row, a quote inside a field, two columns of one name,
# one name twice (a person at a marker, an allele, a marker's block), no
# rows, or bytes in an encoding the readers refuse. The checks:
#   - a clean file gives the table written, and no warning;
#   - a faulty file gives an error (a repeated peak: a warning) that names
#     the file and, for a fault in a row, the line and the column;
#   - no call takes longer than --slow seconds.
# Only the random number generator is used, so a case is fixed by its seed.

chance <- function(p) stats::runif(1) < p
pick <- function(x) x[[sample.int(length(x), 1)]]

marker_pool <- c("D3S1358", "vWA", "TH01", "FGA", "D21S11", "Penta E", "D18S51", "SE33",
                 "D2S1338", "D16S539")
name_pool <- c("S1", "03-A2.1", "Zo\u00eb", "Jos\u00e9 K", "case_7", "R2 rep")

# Allele designations: integers and microvariants, now and then a name.
draw_alleles <- function(n) {
  pool <- c(as.character(5:35), paste0(sample(8:30, 12), ".", sample(1:3, 12, TRUE)))
  if (chance(0.1)) pool <- c(pool, "X", "Q")
  sample(pool, n)
}

# Decimal text for a number in one of the ways laboratories write it.
draw_height <- function() {
  v <- stats::runif(1, 20, 30000)
  pick(list(sprintf("%d", round(v)), sprintf("%.1f", v), sprintf("%.2f", v)))
}
draw_frequency <- function() {
  v <- stats::runif(1, 1e-5, 0.6)
  pick(list(sprintf("%.4f", v), sprintf("%.6f", v), sprintf("%.3e", v), sub("^0", "", sprintf("%.3f", v))))
}

odd_numbers <- list(
  height = c("0x1F4", "Inf", "NaN", "-Inf", "1e3", "5.5.5", "--5", "-50", "12a", "5 00", "+-1",
             "\u0663", "1e400", "TRUE"),
  frequency = c("0x1", "Inf", "NaN", "1e400", "1.5", "2", "5.5.5", "1e", "e5", ".", "+",
                "0.5f", "\u0663"),
  count = c("-3", "2.5", "0x10", "Inf", "1e2", "NaN", "1.5e1", "+-2"))
odd_alleles <- c("1e1", "0x0A", "+7", "-7", "9.33", "1.", ".5", "7e0", "1e400", "_", "?", "9/10",
                 "\u0661\u0662", "9.3.1")
long_digits <- function() strrep(sample(1:9, 1), sample(c(400, 5000, 20000), 1))

# ---------------------------------------------------------------------------
# Tables: a header, rows of cells, and what each cell is.

# A table: `header` (NULL for the block layout), `rows` (a list of character
# vectors), `kind` (per row, per cell: "text", "allele", "height", "size",
# "frequency", "count", "pad"), `columns` (per row, per cell: the name an
# error gives the column), `select` (rows whose values the reader checks),
# `want` (the data frame expected) and `args` (the reader's arguments).

peaks_table <- function() {
  samples <- sample(name_pool, sample(1:2, 1))
  markers <- sample(marker_pool, sample(1:4, 1))
  peaks <- list()
  for (s in samples) for (m in markers) {
    n <- sample(1:4, 1)
    peaks[[length(peaks) + 1]] <- list(sample = s, marker = m, allele = draw_alleles(n),
                                       height = vapply(seq_len(n), function(i) draw_height(), ""))
  }
  want <- data.frame(sample = unlist(lapply(peaks, function(p) rep(p$sample, length(p$allele)))),
                     marker = unlist(lapply(peaks, function(p) rep(p$marker, length(p$allele)))),
                     allele = unlist(lapply(peaks, `[[`, "allele")),
                     height = as.numeric(unlist(lapply(peaks, `[[`, "height"))),
                     stringsAsFactors = FALSE)
  if (chance(0.5)) {
    header <- c("Sample.Name", "Marker", "Allele", "Height")
    rows <- list(); kind <- list()
    for (p in peaks) for (i in seq_along(p$allele)) {
      rows[[length(rows) + 1]] <- c(p$sample, p$marker, p$allele[i], p$height[i])
      kind[[length(kind) + 1]] <- c("text", "text", "allele", "height")
    }
    columns <- lapply(rows, function(r) header)
  } else {
    k <- max(vapply(peaks, function(p) length(p$allele), 1L)) + sample(0:2, 1)
    header <- c("Sample.Name", "Marker", "Dye", paste0("Allele.", seq_len(k)), paste0("Height.", seq_len(k)))
    pad <- if (chance(0.5)) "" else "NA"
    rows <- lapply(peaks, function(p) {
      n <- length(p$allele)
      c(p$sample, p$marker, "B", p$allele, rep(pad, k - n), p$height, rep(pad, k - n))
    })
    kind <- lapply(peaks, function(p) {
      n <- length(p$allele)
      c("text", "text", "text", rep("allele", n), rep("pad", k - n), rep("height", n), rep("pad", k - n))
    })
    columns <- lapply(rows, function(r) header)
  }
  list(header = header, rows = rows, kind = kind, columns = columns,
       select = seq_along(rows), want = want, args = list())
}

refs_table <- function() {
  persons <- sample(c("P1", "Suspect", "V 2", "K3", "Zo\u00eb"), sample(1:3, 1))
  markers <- sample(marker_pool, sample(1:4, 1))
  g <- expand.grid(marker = markers, person = persons, stringsAsFactors = FALSE)[c("person", "marker")]
  ab <- t(vapply(seq_len(nrow(g)), function(i) {
    a <- draw_alleles(2)
    if (chance(0.25)) a[2] <- a[1]
    a
  }, c("", "")))
  want <- data.frame(person = g$person, marker = g$marker, allele1 = ab[, 1], allele2 = ab[, 2],
                     stringsAsFactors = FALSE)
  layout <- pick(list("rows", "columns", "locus"))
  if (layout == "rows") {
    header <- c("Sample.Name", "Marker", "Allele")
    rows <- list(); kind <- list()
    for (i in seq_len(nrow(want))) {
      hom <- want$allele1[i] == want$allele2[i] && chance(0.5)
      for (a in if (hom) want$allele1[i] else c(want$allele1[i], want$allele2[i])) {
        rows[[length(rows) + 1]] <- c(want$person[i], want$marker[i], a)
        kind[[length(kind) + 1]] <- c("text", "text", "allele")
      }
    }
    columns <- lapply(rows, function(r) header)
  } else if (layout == "columns") {
    header <- c("Sample.Name", "Marker", "Allele.1", "Allele.2")
    rows <- lapply(seq_len(nrow(want)), function(i) {
      second <- if (want$allele1[i] == want$allele2[i] && chance(0.5)) "" else want$allele2[i]
      c(want$person[i], want$marker[i], want$allele1[i], second)
    })
    kind <- lapply(rows, function(r) c("text", "text", "allele", if (nzchar(r[4])) "allele" else "pad"))
    columns <- lapply(rows, function(r) header)
  } else {
    header <- c("Individual", markers)
    rows <- lapply(persons, function(p) {
      w <- want[want$person == p, ]
      c(p, paste(w$allele1, w$allele2, sep = ","))
    })
    kind <- lapply(rows, function(r) c("text", rep("genotype", length(markers))))
    columns <- lapply(rows, function(r) header)
  }
  list(header = header, rows = rows, kind = kind, columns = columns, select = seq_along(rows),
       want = want, args = list(), layout = layout)
}

freqs_table <- function() {
  markers <- sample(marker_pool, sample(1:4, 1))
  alleles <- lapply(markers, function(m) draw_alleles(sample(1:5, 1)))
  layout <- pick(list("long", "wide", "blocks", "counts"))
  marker_of <- rep(markers, lengths(alleles))
  allele <- unlist(alleles)
  if (layout == "counts") {
    pops <- sample(c("Cau", "AfAm", "NDU1", "Pop 2"), sample(1:2, 1))
    counts <- vapply(pops, function(p) as.character(sample(0:300, length(allele), TRUE)), allele)
    counts <- matrix(counts, ncol = length(pops))
    chosen <- sample(length(pops), 1)
    n <- as.numeric(counts[, chosen])
    total <- stats::ave(n, marker_of, FUN = sum)
    keep <- n > 0
    want <- data.frame(marker = marker_of[keep], allele = allele[keep], frequency = n[keep] / total[keep],
                       stringsAsFactors = FALSE)
    header <- c("Marker", "Allele", pops)
    rows <- lapply(seq_along(allele), function(i) c(marker_of[i], allele[i], counts[i, ]))
    kind <- lapply(rows, function(r) c("text", "allele", ifelse(seq_along(pops) == chosen, "count", "text")))
    columns <- lapply(rows, function(r) header)
    return(list(header = header, rows = rows, kind = kind, columns = columns,
                select = seq_along(rows), want = want, layout = "counts",
                args = if (length(pops) > 1) list(population = pops[chosen]) else list()))
  }
  freq <- vapply(seq_along(allele), function(i) draw_frequency(), "")
  want <- data.frame(marker = marker_of, allele = allele, frequency = as.numeric(freq),
                     stringsAsFactors = FALSE)
  if (layout == "long") {
    header <- c("Marker", "Allele", "Frequency")
    rows <- lapply(seq_along(allele), function(i) c(marker_of[i], allele[i], freq[i]))
    kind <- lapply(rows, function(r) c("text", "allele", "frequency"))
  } else if (layout == "wide") {
    ua <- unique(allele)
    header <- c("Allele", markers)
    rows <- lapply(ua, function(a) {
      c(a, vapply(markers, function(m) {
        i <- which(marker_of == m & allele == a)
        if (length(i)) freq[i] else if (chance(0.5)) "" else "NA"
      }, ""))
    })
    kind <- lapply(rows, function(r) c("allele", ifelse(r[-1] %in% c("", "NA"), "pad", "frequency")))
    # Row-major in the file, marker-major in the reader's value.
    want <- do.call(rbind, lapply(markers, function(m) want[want$marker == m, ][
      order(match(want$allele[want$marker == m], ua)), ]))
  } else {
    header <- NULL
    rows <- list(); kind <- list()
    for (j in seq_along(markers)) {
      rows[[length(rows) + 1]] <- markers[j]
      kind[[length(kind) + 1]] <- "marker"
      for (a in alleles[[j]]) {
        i <- which(marker_of == markers[j] & allele == a)
        rows[[length(rows) + 1]] <- c(a, freq[i])
        kind[[length(kind) + 1]] <- c("allele", "frequency")
      }
    }
    return(list(header = NULL, rows = rows, kind = kind,
                columns = lapply(rows, function(r) seq_along(r)), select = seq_along(rows),
                want = want, args = list(), layout = "blocks"))
  }
  columns <- lapply(rows, function(r) header)
  list(header = header, rows = rows, kind = kind, columns = columns, select = seq_along(rows),
       want = want, args = list(), layout = layout)
}

# ---------------------------------------------------------------------------
# Faults

# One fault in the table `tb`; returns the table and what the reader must
# say: list(line_row = row index (or 0 for the header, NA for none),
# column = the column an error names, warn = TRUE where a warning is due
# instead of an error). The line is worked out when the table is written.
inject_fault <- function(tb, reader) {
  cells <- function(kinds) {
    out <- do.call(rbind, lapply(tb$select, function(r) {
      j <- which(tb$kind[[r]] %in% kinds)
      if (length(j)) cbind(r, j)
    }))
    if (is.null(out)) matrix(0L, 0, 2) else out
  }
  set_cell <- function(rc, value, what) {
    tb$rows[[rc[1]]][rc[2]] <<- value
    list(row = rc[1], column = tb$columns[[rc[1]]][rc[2]], what = what, table = tb)
  }
  blocks <- is.null(tb$header)
  options <- c("nul", "control", "numeral", "allele", "ragged", "extra", "quote",
               if (!blocks) c("dupcol", "headeronly"), "twice", "longdigits")
  repeat {
    what <- pick(as.list(options))
    if (what %in% c("nul", "control")) {
      cand <- cells(c("text", "allele", "height", "frequency", "count", "marker", "genotype"))
      if (!nrow(cand)) next
      rc <- cand[sample.int(nrow(cand), 1), ]
      v <- tb$rows[[rc[1]]][rc[2]]
      at <- sample(0:nchar(v), 1)
      ch <- if (what == "nul") nul_mark else intToUtf8(sample(c(1:8, 11, 12, 14:31, 127), 1))
      return(set_cell(rc, paste0(substr(v, 1, at), ch, substr(v, at + 1, nchar(v))), what))
    }
    if (what == "numeral") {
      cand <- cells(c("height", "frequency", "count"))
      if (!nrow(cand)) next
      rc <- cand[sample.int(nrow(cand), 1), ]
      k <- tb$kind[[rc[1]]][rc[2]]
      return(set_cell(rc, pick(as.list(odd_numbers[[k]])), paste("numeral", k)))
    }
    if (what %in% c("allele", "longdigits")) {
      cand <- cells(c("allele", "genotype"))
      if (!nrow(cand)) next
      rc <- cand[sample.int(nrow(cand), 1), ]
      odd <- if (what == "longdigits") long_digits() else pick(as.list(odd_alleles))
      # Blank-separated blocks tell an allele line by its numbers.
      if (blocks && grepl("[[:space:]]", odd)) next
      if (tb$kind[[rc[1]]][rc[2]] == "genotype") {
        ab <- strsplit(tb$rows[[rc[1]]][rc[2]], ",", fixed = TRUE)[[1]]
        ab[sample(1:2, 1)] <- odd
        odd <- paste(ab, collapse = ",")
      }
      return(set_cell(rc, odd, "allele"))
    }
    if (what == "ragged" || what == "extra") {
      r <- sample(tb$select, 1)
      if (blocks) {
        if (length(tb$rows[[r]]) < 2) next
        if (what == "ragged") next   # one field is a marker name
        tb$rows[[r]] <- c(tb$rows[[r]], "0.5")
      } else if (what == "ragged") {
        tb$rows[[r]] <- tb$rows[[r]][-length(tb$rows[[r]])]
      } else {
        tb$rows[[r]] <- c(tb$rows[[r]], rep("", sample(0:3, 1)), "x")
      }
      tb$extra_fault <- r
      return(list(row = r, column = NULL, what = what, table = tb))
    }
    if (what == "quote") {
      cand <- cells(c("height", "frequency", "count", "text", "allele"))
      if (!nrow(cand)) next
      rc <- cand[sample.int(nrow(cand), 1), ]
      v <- tb$rows[[rc[1]]][rc[2]]
      if (nchar(v) < 2 || blocks) next
      tb$quote_fault <- rc
      bad <- pick(list(paste0("\"", substr(v, 1, 1), "\"", substring(v, 2)),
                       paste0(substr(v, 1, 1), "\"", substring(v, 2)),
                       paste0("\"", v)))
      f <- set_cell(rc, bad, "quote")
      f$column <- NULL   # the line is at fault: its fields cannot be told apart
      return(f)
    }
    if (what == "dupcol") {
      h <- tb$header
      if (length(h) < 2) next
      ij <- sample(seq_along(h), 2)
      variant <- pick(list(h[ij[1]], toupper(h[ij[1]]), gsub(".", " ", h[ij[1]], fixed = TRUE),
                           gsub(".", "_", h[ij[1]], fixed = TRUE)))
      tb$header[ij[2]] <- variant
      for (r in seq_along(tb$columns)) tb$columns[[r]] <- tb$header
      return(list(row = 0L, column = NULL, what = what, table = tb))
    }
    if (what == "headeronly") {
      tb$rows <- list(); tb$kind <- list(); tb$columns <- list(); tb$select <- integer()
      return(list(row = 0L, column = NULL, what = what, table = tb))
    }
    if (what == "twice") {
      # A row written again: a repeated peak (a warning), a person typed
      # twice at a marker, an allele or a marker block listed twice.
      if (blocks) {
        marker_rows <- which(vapply(tb$kind, function(k) identical(k, "marker"), TRUE))
        r <- sample(marker_rows, 1)
        tb$rows <- c(tb$rows, list(tb$rows[[r]], c("99", "0.001")))
        tb$kind <- c(tb$kind, list("marker", c("allele", "frequency")))
        tb$columns <- c(tb$columns, list(1L, 1:2))
        tb$select <- seq_along(tb$rows)
        return(list(row = length(tb$rows) - 1L, column = NULL, what = what, table = tb))
      }
      if (!length(tb$rows)) next
      r <- sample(seq_along(tb$rows), 1)
      # A row of count 0 is left out, and with it its copy.
      if (identical(tb$layout, "counts") && !any(tb$kind[[r]] == "count" & tb$rows[[r]] != "0")) next
      if (identical(tb$layout, "rows")) {
        # A person and marker with two rows gets a third.
        key <- vapply(tb$rows, function(x) paste(x[1], x[2]), "")
        two <- which(key %in% key[duplicated(key)])
        if (!length(two)) next
        r <- two[1]
      }
      at <- r + sample.int(length(tb$rows) - r + 1, 1) - 1L
      tb$rows <- append(tb$rows, list(tb$rows[[r]]), at)
      tb$kind <- append(tb$kind, list(tb$kind[[r]]), at)
      tb$columns <- append(tb$columns, list(tb$columns[[r]]), at)
      tb$select <- seq_along(tb$rows)
      row <- at + 1L
      if (identical(tb$layout, "rows")) {
        # The third of the person's rows in the file, whichever it is.
        key <- vapply(tb$rows, function(x) paste(x[1], x[2]), "")
        row <- which(key == key[row])[3]
      }
      return(list(row = row, column = NULL, what = what, table = tb,
                  warn = reader == "read_peaks"))
    }
  }
}

# ---------------------------------------------------------------------------
# Writing

# A NUL byte while the table is text: a character no cell holds otherwise.
nul_mark <- "\ue000"

# The lines of the table and the file line of every row (the header is
# line 1).
write_table <- function(tb) {
  blocks <- is.null(tb$header)
  sep <- if (blocks) pick(list("\t", "\t", ",", " ")) else pick(list("\t", ",", ";"))
  quote_all <- !blocks && chance(0.25)
  pad <- !blocks && chance(0.2)
  trailing <- if (!blocks && chance(0.25)) strrep(sep, sample(c(1, 1, 2, 5000), 1)) else ""
  cell_text <- function(v, raw) {
    if (raw) return(v)
    need <- grepl(sep, v, fixed = TRUE) || grepl("\"", v, fixed = TRUE)
    if (!blocks && (quote_all || need || chance(0.05))) v <- paste0("\"", gsub("\"", "\"\"", v), "\"")
    if (pad && chance(0.3)) v <- paste0(" ", v, " ")
    v
  }
  line_text <- function(cells, r) {
    raw <- !is.null(tb$quote_fault) && tb$quote_fault[1] == r
    paste(vapply(seq_along(cells), function(j)
      cell_text(cells[j], raw && tb$quote_fault[2] == j), ""), collapse = sep)
  }
  lines <- if (blocks) character() else
    paste(vapply(tb$header, function(h) cell_text(h, FALSE), ""), collapse = sep)
  row_line <- integer(length(tb$rows))
  for (r in seq_along(tb$rows)) {
    if (chance(0.05)) lines <- c(lines, "")
    if (!blocks && chance(0.05))
      lines <- c(lines, paste(rep(pick(list("", "NA", "\"\"")), length(tb$header)), collapse = sep))
    if (blocks && identical(tb$kind[[r]], "marker") && r > 1 && chance(0.7)) lines <- c(lines, "")
    end <- if (!blocks && (is.null(tb$extra_fault) || tb$extra_fault != r)) trailing else ""
    lines <- c(lines, paste0(line_text(tb$rows[[r]], r), end))
    row_line[r] <- length(lines)
  }
  eol <- pick(list("\n", "\r\n", "\n", "\r"))
  list(text = paste0(paste(lines, collapse = eol), if (chance(0.8)) eol else ""),
       row_line = row_line)
}

# The bytes of `text` in an encoding the readers take (how: "utf8", "bom",
# "utf16le", "utf16be", "latin1"), nul_mark as a zero byte or unit.
encode_text <- function(text, how) {
  pieces <- strsplit(paste0(text, "#"), nul_mark, fixed = TRUE)[[1]]
  pieces[length(pieces)] <- sub("#$", "", pieces[length(pieces)])
  one <- function(s) switch(how,
    utf8 = , bom = charToRaw(enc2utf8(s)),
    latin1 = charToRaw(iconv(s, "UTF-8", "latin1")),
    utf16le = , utf16be = {
      units <- utf8ToInt(s)
      if (any(units > 0xFFFF)) stop("no cell holds characters beyond the basic plane")
      hi <- as.raw(units %/% 256); lo <- as.raw(units %% 256)
      as.vector(if (how == "utf16be") rbind(hi, lo) else rbind(lo, hi))
    })
  zero <- if (how %in% c("utf16le", "utf16be")) as.raw(c(0, 0)) else as.raw(0)
  body <- unlist(lapply(seq_along(pieces), function(i)
    c(if (i > 1) zero, one(pieces[i]))))
  bom <- switch(how, bom = as.raw(c(0xEF, 0xBB, 0xBF)), utf16le = as.raw(c(0xFF, 0xFE)),
                utf16be = as.raw(c(0xFE, 0xFF)), raw())
  c(bom, body)
}

# Bytes the readers must refuse, naming the file.
refused_bytes <- function(text) {
  how <- pick(list("UTF-16 without a byte-order mark", "UTF-32", "UTF-16 of an odd length",
                   "random bytes", "a zip archive", "a UTF-8 byte-order mark and Latin-1"))
  ascii <- gsub("[^\001-\177]", "?", gsub(nul_mark, "?", text, fixed = TRUE))
  bytes <- switch(how,
    "UTF-16 without a byte-order mark" = encode_text(ascii, "utf16le")[-(1:2)],
    "UTF-32" = c(as.raw(c(0xFF, 0xFE, 0, 0)),
                 as.vector(rbind(charToRaw(ascii), as.raw(0), as.raw(0), as.raw(0)))),
    "UTF-16 of an odd length" = c(encode_text(ascii, "utf16le"), as.raw(0x41)),
    "random bytes" = as.raw(sample(0:255, sample(200:3000, 1), TRUE)),
    "a zip archive" = c(as.raw(c(0x50, 0x4B, 0x03, 0x04)), as.raw(sample(0:255, 500, TRUE))),
    "a UTF-8 byte-order mark and Latin-1" = c(as.raw(c(0xEF, 0xBB, 0xBF)), charToRaw(ascii),
                                               as.raw(c(0x4A, 0xE9, 0x0A))))
  list(bytes = bytes, how = how)
}

# ---------------------------------------------------------------------------
# A case and its checks

reader_entries <- c("read_peaks", "read_references", "read_frequencies")
reader_tables <- list(read_peaks = peaks_table, read_references = refs_table,
                      read_frequencies = freqs_table)

# One case: the file's bytes, the reader's arguments, the table expected and
# the fault (NULL for none) with the line and column an error must name.
reader_case <- function(entry) {
  tb <- reader_tables[[entry]]()
  fault <- NULL
  if (chance(0.45)) {
    fault <- inject_fault(tb, entry)
    if (!is.null(fault$table)) tb <- fault$table
  }
  w <- write_table(tb)
  if (is.null(fault) && chance(0.1)) {
    r <- refused_bytes(w$text)
    return(list(bytes = r$bytes, args = tb$args, want = NULL,
                fault = list(what = paste("encoding:", r$how)), line = NA, column = NULL))
  }
  how <- pick(list("utf8", "utf8", "bom", "utf16le", "utf16be", "latin1"))
  # Latin-1 where the text needs it and can be written in it.
  plain <- gsub(nul_mark, "", w$text, fixed = TRUE)
  if (how == "latin1" && (!grepl("[^\001-\177]", plain) || is.na(iconv(plain, "UTF-8", "latin1"))))
    how <- "utf8"
  line <- if (is.null(fault)) NA else if (fault$row == 0) 1L else w$row_line[fault$row]
  column <- if (is.null(fault) || is.null(tb$header)) NULL else fault$column
  list(bytes = encode_text(w$text, how), args = tb$args, want = tb$want, fault = fault,
       line = line, column = column)
}

same_table <- function(got, want) {
  got <- as.data.frame(got)[names(want)]
  rownames(got) <- rownames(want) <- NULL
  attributes(got) <- attributes(got)[c("names", "row.names", "class")]
  isTRUE(all.equal(got, want, tolerance = 1e-14, check.attributes = FALSE)) &&
    identical(lapply(got, class), lapply(want, class))
}

# What is wrong with the reader's answer to `case` (NULL: nothing).
judge_reader <- function(case, file, value, error, warnings) {
  fault <- case$fault
  if (is.null(fault)) {
    if (!is.null(error)) return(sprintf("a clean file refused: %s", error))
    if (length(warnings)) return(sprintf("a clean file warned: %s", warnings[1]))
    if (!same_table(value, case$want)) return("a clean file read into another table")
    return(NULL)
  }
  if (isTRUE(fault$warn)) {
    if (!is.null(error)) return(sprintf("%s: an error instead of a warning: %s", fault$what, error))
    if (!any(grepl(file, warnings, fixed = TRUE)))
      return(sprintf("%s: no warning naming the file", fault$what))
    return(NULL)
  }
  if (is.null(error)) return(sprintf("%s: read without an error", fault$what))
  if (!grepl(file, error, fixed = TRUE)) return(sprintf("%s: the error does not name the file: %s", fault$what, error))
  if (!is.na(case$line) && !grepl(sprintf("%s, line %d", file, case$line), error, fixed = TRUE))
    return(sprintf("%s: the error does not name line %d: %s", fault$what, case$line, error))
  if (!is.null(case$column) && !is.na(case$line) &&
      !grepl(sprintf(", column %s:", case$column), error, fixed = TRUE))
    return(sprintf("%s: the error does not name column %s: %s", fault$what, case$column, error))
  NULL
}

# The driver of one reader (loop.R): each case's file is written to a
# folder of its own, read, judged and removed.
reader_driver <- function(entry) {
  reader <- getExportedValue("kestrova", entry)
  dir <- tempfile("fuzz-files")
  dir.create(dir)
  generate <- function(i) {
    case <- reader_case(entry)
    case$file <- file.path(dir, sprintf("case-%s.txt", format(i, scientific = FALSE)))
    writeBin(case$bytes, case$file)
    case
  }
  evaluate <- function(case, run) {
    file <- case$file
    warnings <- character()
    t0 <- proc.time()[["elapsed"]]
    value <- tryCatch(withCallingHandlers(do.call(reader, c(list(file), case$args)),
                                          warning = function(w) {
                                            warnings <<- c(warnings, conditionMessage(w))
                                            invokeRestart("muffleWarning")
                                          },
                                          message = function(m) invokeRestart("muffleMessage")),
                      error = function(e) e)
    seconds <- proc.time()[["elapsed"]] - t0
    error <- if (inherits(value, "error")) conditionMessage(value)
    what <- judge_reader(case, file, if (is.null(error)) value, error, warnings)
    unlink(file)
    list(error = error, key = if (!is.null(error)) sub(file, "FILE", error, fixed = TRUE),
         seconds = seconds, what = what)
  }
  # The file's bytes beside the line that reads them.
  replay <- function(case, stem) {
    writeBin(case$bytes, paste0(stem, ".bin"))
    c(sprintf("args <- %s", paste(deparse(case$args), collapse = " ")),
      sprintf("value <- do.call(kestrova::%s, c(list(\"%s\"), args))", entry,
              basename(paste0(stem, ".bin"))))
  }
  list(generate = generate, evaluate = evaluate, replay = replay, check_every = 10, key_width = 120,
       slow_what = "read",
       cleanup = function() unlink(dir, recursive = TRUE))
}
