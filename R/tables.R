# tables.R: checks of the user's tables before prepare_evidence() reads
# them: allele designations present, allele columns as documented, and a
# frequency table that names each allele of a marker once.

# Row numbers as the user sees them in the data frame.
row_label <- function(df, i) {
  rn <- rownames(df)[i]
  if (is.null(rn)) as.character(i) else rn
}

check_allele_values <- function(df, col, arg, hint = "") {
  x <- df[[col]]
  bad <- which(is.na(x) | trimws(as.character(x)) == "")
  if (length(bad))
    stop(sprintf("`%s` has a missing allele (NA or empty) in column %s, row%s %s%s", arg, col,
                 if (length(bad) > 1) "s" else "", name_list(row_label(df, bad)), hint),
         call. = FALSE)
  # As in the readers: 1e1 would be merged into 10, a long numeral into Inf.
  # Numbers as R writes them: 9.3 as "9.3", 9.30000001 as it is.
  text <- trimws(as.character(x))
  odd <- bad_designations(text)
  if (length(odd))
    stop(sprintf("`%s` has %s in column %s, row %s, which is not an allele designation (%s)", arg,
                 shown(text[odd[1]]), col, row_label(df, odd[1]), designation_rule), call. = FALSE)
}


# A reference table of the casework functions (a database to search): an
# empty allele would otherwise be taken for an allele the evidence does not
# name, and the marker counted as used.
check_reference_alleles <- function(refs, arg = "refs") {
  hint <- "; leave out the rows of the markers at which a person is not typed"
  check_allele_values(refs, "allele1", arg, hint)
  check_allele_values(refs, "allele2", arg, hint)
}

# A table has exactly the allele columns it is documented with: a further
# one ("allele3", "allele.2", ...) would otherwise be ignored without a word.
check_allele_columns <- function(df, allowed, arg) {
  extra <- setdiff(grep("^allele", names(df), ignore.case = TRUE, value = TRUE), allowed)
  if (length(extra))
    stop(sprintf("`%s` has the allele column%s %s besides %s; give one %s per row",
                 arg, if (length(extra) > 1) "s" else "", paste(extra, collapse = ", "),
                 paste(allowed, collapse = " and "),
                 if (length(allowed) > 1) "genotype" else "allele"), call. = FALSE)
}

# A decimal comma ("9,3") is the allele 9.3. Other commas stay, and the
# designation is then compared as text.
decimal_point <- function(x) sub("^([0-9]+),([0-9]+)$", "\\1.\\2", trimws(as.character(x)))

# The frequency table after its designations have been normalised: an
# allele listed twice at a marker is refused with both values, as there is
# no telling which one is meant.
check_freq_duplicates <- function(fq) {
  key <- paste(fq$marker, fq$allele, sep = "\r")
  dup <- unique(key[duplicated(key)])
  if (!length(dup)) return(invisible())
  what <- vapply(dup, function(k) {
    rows <- which(key == k)
    sprintf("%s allele %s more than once (%s)", fq$marker[rows[1]], fq$allele[rows[1]],
            paste(vapply(fq$frequency[rows], format, ""), collapse = " and "))
  }, "")
  stop(sprintf("`freqs` lists %s", paste(what, collapse = "; ")), call. = FALSE)
}

check_input_tables <- function(peaks, freqs, refs) {
  check_allele_columns(peaks, "allele", "peaks")
  check_allele_values(peaks, "allele", "peaks")
  check_allele_columns(freqs, "allele", "freqs")
  check_allele_values(freqs, "allele", "freqs")
  if (!is.null(refs)) {
    check_allele_columns(refs, c("allele1", "allele2"), "refs")
    hint <- "; give homozygotes as the same allele twice"
    check_allele_values(refs, "allele1", "refs", hint)
    check_allele_values(refs, "allele2", "refs", hint)
  }
}

# The typed persons whose alleles the coancestry counts condition on: by
# default all of them, so that the counts are the same under every
# hypothesis of the case.
coancestry_persons <- function(coancestry, persons) {
  if (is.null(coancestry)) return(persons)
  coancestry <- as.character(coancestry)
  unknown <- setdiff(coancestry, persons)
  if (length(unknown))
    stop(sprintf("`coancestry` names %s, not a typed person in `refs`",
                 paste(unknown, collapse = ", ")), call. = FALSE)
  unique(coancestry)
}

# A marker whose peaks all fell below the threshold and at which no person
# is typed enters the likelihood only through the chance that every allele
# of the contributors dropped out.
warn_empty_markers <- function(markers, pk, rf) {
  typed <- if (is.null(rf)) character() else rf$marker
  empty <- setdiff(markers, c(pk$marker, typed))
  if (length(empty))
    warning(sprintf(paste("marker%s %s %s no peak at or above the threshold and no typed person:",
                          "%s only through the probability that every allele of the",
                          "contributors dropped out"),
                    if (length(empty) > 1) "s" else "", paste(empty, collapse = ", "),
                    if (length(empty) > 1) "have" else "has",
                    if (length(empty) > 1) "they enter" else "it enters"), call. = FALSE)
}
