# stutter-model.R: a laboratory's stutter model, the per-marker linear
# regressions of the expected stutter ratio (stutter height over parent
# height) on the parent's allele designation read as a number, estimated by
# the laboratory from its own single-source profiles; read from files,
# checked, and turned into the fixed stutter proportions of every position
# that hypothesis(..., stutter_model = ) gives the model.

# The stutter types a model may hold; a hypothesis uses those of its
# `stutter_types` (stutter-types.R).
stutter_model_types <- stutter_type_names

# The type a file name tells: the regressions of one type per file, named
# as laboratories and simulators name them (..._Stutter_3500.txt,
# ..._Forward_Stutter_3500.txt, ..._Double_Back_Stutter_3500.txt,
# ..._2bp_Stutter_3500.txt). NA where the name tells none.
stutter_type_of_file <- function(file) {
  b <- tolower(basename(file))
  if (grepl("double[ _.-]?back", b)) return("double_back")
  if (grepl("(^|[^0-9])(minus[ _.-]?)?2[ _.-]?bp", b)) return("minus_2bp")
  if (grepl("forward", b)) return("forward")
  if (grepl("back|stutter", b)) return("back")
  NA_character_
}

read_stutter_model <- function(files, type = NULL, sep = NULL) {
  if (!is.character(files) || !length(files) || anyNA(files))
    stop("`files` must be the names of one or more files", call. = FALSE)
  if (!is.null(type) && (!is.character(type) || length(type) != length(files) ||
                         !all(type %in% c(stutter_model_types, NA))))
    stop(sprintf("`type` must be NULL or, per file (%d), one of %s or NA (from its name or its type column), not %s",
                 length(files), paste0("\"", stutter_model_types, "\"", collapse = ", "),
                 show_value(type)), call. = FALSE)
  parts <- lapply(seq_along(files), function(i) stutter_file(files[i], type[i], sep))
  tab <- do.call(rbind, parts)
  twice <- first_repeat(row_key(list(marker_key(tab$marker), tab$type)))
  if (!is.null(twice))
    stop(sprintf("%s, line %d, and %s, line %d: two %s-stutter regressions of marker %s",
                 tab$file[twice[1]], tab$line[twice[1]], tab$file[twice[2]], tab$line[twice[2]],
                 tab$type[twice[2]], tab$marker[twice[2]]), call. = FALSE)
  new_stutter_model(tab[c("marker", "type", "intercept", "slope")], files)
}

# One file: a type column (the plain layout marker, type, intercept,
# slope), or the regressions of one type (Locus, Intercept, Slope) whose
# type is `type` or follows from the file's name.
stutter_file <- function(file, type, sep) {
  df <- read_delimited(file, sep)
  mc <- find_col(df, c("marker", "locus"), required = "marker (Marker or Locus)")
  ic <- find_col(df, "intercept", required = "Intercept")
  sc <- find_col(df, "slope", required = "Slope")
  tc <- find_col(df, c("type", "stuttertype"))
  line <- attr(df, "line")
  if (!is.null(tc) && !is.null(type) && !is.na(type))
    stop(sprintf("%s has a column %s; `type` is for files of one type", file, tc), call. = FALSE)
  types <- if (!is.null(tc)) trim_blanks(df[[tc]]) else {
    if (is.null(type) || is.na(type)) type <- stutter_type_of_file(file)
    if (is.na(type))
      stop(sprintf("%s: its name does not tell the stutter type (back, forward, double back, 2 bp) and it has no type column; give `type`",
                   file), call. = FALSE)
    rep(type, nrow(df))
  }
  bad <- which(!types %in% stutter_model_types)
  if (length(bad))
    stop_at(file, line[bad[1]], tc, "%s is not a stutter type (%s)", shown(types[bad[1]]),
            paste(stutter_model_types, collapse = ", "))
  marker <- trim_blanks(df[[mc]])
  empty <- which(!nzchar(marker) | marker == "NA")
  if (length(empty)) stop_at(file, line[empty[1]], mc, "a regression without a marker")
  coef <- lapply(c(ic, sc), function(col) {
    x <- as_number(df, col, what = "coefficient")
    miss <- which(is.na(x))
    if (length(miss)) stop_at(file, line[miss[1]], col, "no %s of marker %s", tolower(col),
                              marker[miss[1]])
    x
  })
  data.frame(marker = marker, type = types, intercept = coef[[1]], slope = coef[[2]],
             file = rep(file, nrow(df)), line = line, stringsAsFactors = FALSE)
}

new_stutter_model <- function(tab, files = NULL) {
  tab <- tab[order(match(tab$type, stutter_model_types)), , drop = FALSE]
  rownames(tab) <- NULL
  structure(list(table = tab, files = files), class = "kestrova_stutter_model")
}

as.data.frame.kestrova_stutter_model <- function(x, ...) x$table

print.kestrova_stutter_model <- function(x, ...) {
  tab <- x$table
  cat("laboratory stutter model: expected stutter ratio = intercept + slope * allele\n")
  for (t in intersect(stutter_model_types, tab$type))
    cat(sprintf("  %-11s %d marker%s\n", t, sum(tab$type == t), if (sum(tab$type == t) > 1) "s" else ""))
  if (!is.null(x$files)) cat(sprintf("  read from %s\n", paste(basename(x$files), collapse = ", ")))
  invisible(x)
}

# The value of hypothesis(..., stutter_model = ): a model of
# read_stutter_model(), or a table (data frame or list) of marker, type,
# intercept, slope; kept in the model specification as that plain list, so
# that the report's recipe writes it as literals and compatible() compares
# it. Every marker of the evidence needs a back-stutter regression and, with
# forward stutter, a forward one.
check_stutter_model_option <- function(x, o, ev) {
  if (is.null(x)) return(NULL)
  if (!identical(o$model, "stutter"))
    stop("`stutter_model` belongs to the stutter model (model = \"stutter\")", call. = FALSE)
  if (!identical(o$stutter, "one"))
    stop(sprintf("`stutter_model` fixes the stutter proportions: leave `stutter` at \"one\", not %s",
                 show_value(o$stutter)), call. = FALSE)
  if (inherits(x, "kestrova_stutter_model")) x <- x$table
  cols <- c("marker", "type", "intercept", "slope")
  if (!is.list(x) || !all(cols %in% names(x)))
    stop("`stutter_model` must come from read_stutter_model() or be a table of marker, type, intercept, slope",
         call. = FALSE)
  tab <- list(marker = as.character(x$marker), type = as.character(x$type),
              intercept = as.double(x$intercept), slope = as.double(x$slope))
  if (length(unique(lengths(tab))) != 1 || anyNA(tab$marker) ||
      !all(tab$type %in% stutter_model_types) || any(!is.finite(c(tab$intercept, tab$slope))))
    stop(sprintf("`stutter_model` must give per row a marker, a type (%s) and a finite intercept and slope",
                 paste(stutter_model_types, collapse = ", ")), call. = FALSE)
  if (anyDuplicated(paste(marker_key(tab$marker), tab$type)))
    stop("`stutter_model` gives a marker two regressions of one type", call. = FALSE)
  need <- if (is.null(o$stutter_types)) c("back", if (isTRUE(o$forward_stutter)) "forward")
          else o$stutter_types
  for (t in need) {
    lack <- setdiff(marker_key(names(ev$markers)), marker_key(tab$marker[tab$type == t]))
    if (length(lack))
      stop(sprintf("`stutter_model` has no %s-stutter regression of marker%s %s", t,
                   if (length(lack) > 1) "s" else "",
                   paste(names(ev$markers)[marker_key(names(ev$markers)) %in% lack], collapse = ", ")),
           call. = FALSE)
  }
  tab
}

display_stutter_model <- function(x) {
  if (is.null(x)) return("none")
  sprintf("%d regressions (%s)", length(x$type), paste(unique(x$type), collapse = ", "))
}

has_stutter_model <- function(hyp) !is.null(hyp$spec$stutter_model)

# The expected ratio of stutter type `type` at the positions of marker mk,
# from the parent's allele read as a number (a position without a number
# takes the mean of the others); NULL where the model has none of that type.
stutter_ratio_at <- function(model, mk, type) {
  i <- which(model$type == type & marker_key(model$marker) == marker_key(mk$marker))
  if (!length(i)) return(NULL)
  model$intercept[i] + model$slope[i] * stutter_allele_values(mk)
}

# The fixed stutter proportions of marker mk: the ratios r of the types the
# hypothesis models (negative ones set to 0), as shares of the parent's
# product, p_k = r_k / (1 + sum r); and the alleles whose ratio was set to 0.
fixed_stutter_proportions <- function(model, mk, types) {
  if (isTRUE(types)) types <- c("back", "forward")
  if (isFALSE(types)) types <- "back"
  r <- lapply(setNames(types, types), function(t) stutter_ratio_at(model, mk, t))
  carried <- mk$type == "allele"
  negative <- unlist(lapply(types, function(t) {
    at <- which(r[[t]] < 0 & carried)
    if (length(at)) sprintf("%s %s (%s)", mk$marker, mk$alleles[at], t)
  }))
  r <- lapply(r, pmax, 0)
  total <- 1 + Reduce(`+`, r)
  out <- lapply(r, function(x) x / total)
  out$negative <- negative
  out
}

# The markers' stutter ratios below 0 that the stutter model of `hyp` sets
# to 0, as a message.
report_negative_ratios <- function(markers) {
  neg <- unlist(lapply(markers, function(mk) mk$stutter_fixed$negative))
  if (length(neg))
    message(sprintf("stutter model: expected stutter ratios below 0 set to 0 at %s", name_list(neg)))
}

# The parameter block of the fixed proportions (parameters.R): no free
# parameter; hands the allele-wise sum each position's proportions.
check_fixed_stutter_par <- function(par, hyp) {
  for (nm in stutter_type_fields)
    if (!is.null(par[[nm]]))
      stop(sprintf("`par$%s` is given but the hypothesis's stutter proportions are fixed by its stutter model (hypothesis(..., stutter_model = ))",
                   nm), call. = FALSE)
  par
}

fixed_stutter_native <- function(hyp, which) {
  back <- lapply(hyp$markers[which], function(mk) as.double(mk$stutter_fixed$back))
  out <- list(stutter = max(unlist(back)), stutterAt = unname(back))
  fields <- stutter_type_native[-1]
  for (t in intersect(names(fields), stutter_types_of(hyp))) {
    at <- lapply(hyp$markers[which], function(mk) as.double(mk$stutter_fixed[[t]]))
    out[[fields[[t]]]] <- max(unlist(at))
    out[[paste0(fields[[t]], "At")]] <- unname(at)
  }
  out
}
