# report-text.R: what the report says in words: the verbal equivalent of a
# likelihood ratio, the propositions and the assumptions they rest on, and
# the case's identifiers.

# Lower edges of the bands of the verbal scale, on the LR (or, for LRs
# below 1, on 1/LR); each band holds [lower, next lower).
verbal_bands <- data.frame(
  lower = c(1, 2, 10, 100, 1000, 1e4, 1e6),
  words = c(NA, "weak", "moderate", "moderately strong", "strong", "very strong",
            "extremely strong"),
  stringsAsFactors = FALSE)

verbal_scale <- function(log10_lr) {
  if (!is.numeric(log10_lr))
    stop(sprintf("`log10_lr` must be numeric, not %s", class(log10_lr)[1]), call. = FALSE)
  x <- as.numeric(log10_lr)
  # Compared on the log10 scale, so that a band's edge given as log10(edge)
  # lands in the band it opens.
  edges <- log10(verbal_bands$lower)
  band <- findInterval(abs(x), edges)
  words <- verbal_bands$words[pmax(band, 1L)]
  favoured <- ifelse(x >= 0, "Hp rather than Hd", "Hd rather than Hp")
  out <- ifelse(is.na(words), "the findings do not support one proposition over the other",
                sprintf("%s support for %s", words, favoured))
  out[is.na(x)] <- NA_character_
  out
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The case's identifiers and people, as given to case_report(case = ).
case_fields <- c(case_id = "case", exhibit = "exhibit", sample = "sample", analyst = "analyst",
                 reviewer = "reviewer", population = "population", fst_source = "source of fst",
                 n_contributors_basis = "number of contributors chosen by")

check_case <- function(case) {
  if (is.null(case)) case <- list()
  if (!is.list(case) || (length(case) && (is.null(names(case)) || any(!nzchar(names(case))))))
    stop("`case` must be a named list, e.g. list(case_id = \"2024-117\", analyst = \"...\")",
         call. = FALSE)
  bad <- setdiff(names(case), names(case_fields))
  if (length(bad))
    stop(sprintf("`case` has no field %s; its fields are %s", paste0("`", bad, "`", collapse = ", "),
                 paste(names(case_fields), collapse = ", ")), call. = FALSE)
  for (n in names(case)) {
    v <- case[[n]]
    if (!(is.character(v) || is.numeric(v)) || length(v) != 1 || is.na(v))
      stop(sprintf("`case$%s` must be one piece of text, not %s", n,
                   paste(format(v), collapse = ", ")), call. = FALSE)
    case[[n]] <- as.character(v)
  }
  case
}

# The sample's name: as given, else the one of the peak table read.
evidence_sample <- function(ev) {
  s <- unique(as.character(ev$input$peaks$sample))
  if (length(s)) paste(s, collapse = ", ") else NULL
}

identifier_table <- function(case, ev) {
  sample <- case$sample %||% evidence_sample(ev)
  shown <- c("case_id", "exhibit", "sample", "analyst", "reviewer")
  value <- vapply(shown, function(n) (if (n == "sample") sample else case[[n]]) %||% "not stated", "")
  data.frame(item = unname(case_fields[shown]), value = unname(value), stringsAsFactors = FALSE)
}

and_list <- function(x) {
  if (length(x) <= 1) return(paste(x, collapse = ""))
  paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
}

unknown_words <- function(n) {
  if (n == 0) return(character())
  if (n == 1) "one unknown person" else sprintf("%d unknown persons", n)
}

# A proposition in words: who contributed, and who under this one did not.
proposition_words <- function(hyp, other) {
  n_unknown <- hyp$n_contributors - length(hyp$known)
  who <- c(hyp$known, unknown_words(n_unknown))
  rel <- hyp$spec[["relative"]]
  if (!is.null(rel) && n_unknown > 0)
    who[length(who)] <- sprintf("%s, one of them a relative (%s) of %s", who[length(who)],
                                gsub("_", " ", rel$relationship %||% "kappa given"), rel$of)
  out <- sprintf("The DNA of the sample comes from %s (%d contributor%s).", and_list(who),
                 hyp$n_contributors, if (hyp$n_contributors > 1) "s" else "")
  absent <- setdiff(other$known, hyp$known)
  if (length(absent))
    out <- paste(out, sprintf("%s %s not a contributor.", and_list(absent),
                              if (length(absent) > 1) "are" else "is"))
  out
}

# The assumptions the propositions rest on, one line each.
# `contributors`: a number_of_contributors() result, whose comparison is
# stated after the basis the case gives (if any).
assumption_table <- function(hp, hd, case, freq_source, relatives, contributors = NULL) {
  ev <- hp$evidence
  spec <- hd$spec
  named <- union(hp$known, hd$known)
  related <- if (!is.null(spec[["relative"]]) || !is.null(hp$spec[["relative"]]))
    "as stated in the propositions; the other unknown persons are unrelated to everyone named"
  else sprintf("the unknown persons are unrelated to each other%s%s", if (length(named))
    sprintf(" and to %s", and_list(named)) else "",
    if (!is.null(relatives)) "; the section on relatives gives the LR where one is a close relative" else "")
  fst <- spec$fst
  fst_text <- sprintf("fst = %s: %s", format(fst), case$fst_source %||% if (fst == 0)
    "no allowance for shared ancestry (source not stated)" else "source not stated")
  basis <- c(case$n_contributors_basis,
             if (!is.null(contributors)) contributors_sentence(contributors, hd$n_contributors))
  noc <- sprintf("%d under Hp, %d under Hd; %s", hp$n_contributors, hd$n_contributors,
                 if (length(basis)) paste(basis, collapse = "; ") else "how it was chosen is not stated")
  data.frame(
    assumption = c("population", "relatedness", "coancestry", "number of contributors",
                   "artefacts masked", "saturation"),
    statement = c(case$population %||% freq_source %||% "not stated", related, fst_text, noc,
                  artefact_text(ev), saturation_text(ev)),
    stringsAsFactors = FALSE)
}

# Peaks the laboratory marked as artefacts (a logical column `artefact` of
# the peak table), and whether the evidence left them out of the profile:
# the report says what the model saw, not what the column asked for.
artefact_text <- function(ev) {
  pk <- ev$input$peaks
  if (is.null(pk$artefact)) return("none marked")
  a <- pk[!is.na(pk$artefact) & as.logical(pk$artefact), , drop = FALSE]
  if (!nrow(a)) return("none marked")
  m <- masked_peaks(ev)
  masked <- paste(a$marker, normalise_allele(a$allele)) %in% paste(m$marker, m$allele)
  describe <- function(i, how) if (any(i)) sprintf("%s %s", paste(sprintf("%s %s", a$marker[i], a$allele[i]),
                                                                   collapse = ", "), how)
  sprintf("%d peak%s marked as artefact%s: %s", nrow(a), if (nrow(a) > 1) "s" else "",
          if (nrow(a) > 1) "s" else "",
          paste(c(describe(masked, paste("masked (no claim is made about what lies beneath:",
                                         "the height term is 1 under every genotype and the peak",
                                         "is left out of the drop-in term)")),
                  describe(!masked, "left out of the profile (below the threshold or set aside)")),
                collapse = "; "))
}

saturation_text <- function(ev) {
  s <- ev$saturation %||% ev$settings$saturation
  if (is.null(s)) return("no saturation limit set: every height taken as measured")
  sprintf("peaks at or above %s RFU taken as saturated (their height a lower bound)",
          paste(format(s), collapse = ", "))
}

# The value the verbal equivalent is given for, and how the report names it.
# The lower bound is conservative towards Hd only where the findings favour
# Hp: below an LR of 1 it would state more support for Hd than the point
# estimate does, so there the point estimate is reported.
reported_value <- function(point, interval) {
  if (is.null(interval))
    return(list(value = point, basis = "the point estimate of the LR (no lower bound was computed)"))
  if (point < 0)
    return(list(value = point, basis = paste(
      "the point estimate of the LR (below 1, where the lower bound would overstate",
      "the support for Hd)")))
  list(value = interval$lower, basis = sprintf(
    "the %g%% one-sided lower bound of the LR for the sampling uncertainty of the allele frequencies",
    100 * interval$level))
}
