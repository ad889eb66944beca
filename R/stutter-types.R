# stutter-types.R: the stutter types a hypothesis models beside back
# stutter (x -> x - 1): forward stutter (x -> x + 1, forward.R), double-back
# stutter (two repeats shorter, 16 -> 14, 16.3 -> 14.3) and -2 bp stutter
# (two bases shorter: with repeat length L, n.k -> n.(k - 2) when k >= 2,
# else (n - 1).(k + L - 2); L = 4: 16 -> 15.2, 16.1 -> 15.3, 16.2 -> 16). Each
# type has its proportion block (parameters.R), a share of the parent's
# product; only the allele-wise sum carries double-back and -2 bp stutter
# (src/allelewise_general.h), on unpooled positions, where every product is
# a position.

# The stutter types, their proportions' names and forms are declared with
# the model options (model-spec.R), which the parameter blocks are built from.

# The types beside back and forward, whose walk is the general one.
general_stutter_types <- c("double_back", "minus_2bp")

# The option stutter_types: a subset of stutter_type_names holding "back",
# with "forward" added by forward_stutter = TRUE; in the order of the names.
check_stutter_types_option <- function(x, o, ev) {
  if (!is.character(x) || !length(x) || anyNA(x) || !all(x %in% stutter_type_names))
    option_fail("stutter_types", sprintf("a subset of %s", show_value(stutter_type_names)), x)
  if (!"back" %in% x)
    stop(sprintf("`stutter_types` must hold \"back\": every other type is modelled beside back stutter, not %s",
                 show_value(x)), call. = FALSE)
  x <- stutter_type_names[stutter_type_names %in% x]
  if (!identical(o$model, "stutter")) {
    if (!identical(x, "back"))
      stop("`stutter_types` beyond \"back\" belong to the stutter model (model = \"stutter\")", call. = FALSE)
    return(x)  # forward_stutter = TRUE is refused by its own check
  }
  if (isTRUE(o$forward_stutter)) x <- stutter_type_names[stutter_type_names %in% c(x, "forward")]
  check_stutter_forms_types(o$stutter, x)
  if ("minus_2bp" %in% x && is.null(ev$kit) && is.null(ev$repeat_length))
    stop("`stutter_types` \"minus_2bp\" needs each marker's repeat length: prepare the evidence with a kit or repeat lengths, prepare_evidence(..., kit = ) (see kits()) or prepare_evidence(..., repeat_length = )",
         call. = FALSE)
  x
}

# The option stutter: one form for back stutter, or forms named by type.
# Resolved to back stutter's form alone while every other type has the form
# "one", else to a vector named by type holding back's form and the other
# types' forms that are not "one", in type order; stutter_form() reads it.
check_stutter_form_option <- function(x) {
  if (identical(x, stutter_forms)) return("one")
  if (is.character(x) && !is.null(names(x)) && length(x) >= 1) {
    if (anyNA(x) || !all(names(x) %in% stutter_type_names) || anyDuplicated(names(x)))
      option_fail("stutter", sprintf("one form or forms named by stutter type (%s)",
                                     paste(stutter_type_names, collapse = ", ")), x)
    bad <- !x %in% stutter_forms
    if (any(bad))
      stop(sprintf("`stutter`: the form of %s stutter must be one of %s, not %s",
                   paste(names(x)[bad], collapse = ", "), show_value(stutter_forms),
                   show_value(unname(x[bad]))), call. = FALSE)
    back <- if ("back" %in% names(x)) unname(x[["back"]]) else "one"
    other <- x[names(x) != "back" & x != "one"]
    if (!length(other)) return(back)
    other <- other[order(match(names(other), stutter_type_names))]
    return(c(back = back, other))
  }
  check_choice_option(x, "stutter", stutter_forms)
}

# The form of a type's proportion in a hypothesis's options (its spec).
stutter_form <- function(spec, type = "back") {
  f <- spec$stutter
  if (is.null(f)) return("one")
  if (is.null(names(f))) return(if (type == "back") f else "one")
  if (type %in% names(f)) f[[type]] else "one"
}

# Whether any type's proportion has a form other than "one".
has_stutter_forms <- function(spec) !is.null(spec$stutter) && any(spec$stutter != "one")

# The forms of `stutter` against the types modelled: a form other than
# "one" for a type the hypothesis does not model is refused.
check_stutter_forms_types <- function(forms, types) {
  if (is.null(names(forms))) return(invisible())
  lack <- setdiff(names(forms)[forms != "one"], types)
  if (length(lack))
    stop(sprintf("`stutter` gives %s stutter the form %s, but the hypothesis does not model %s: add %s to `stutter_types`",
                 paste(lack, collapse = ", "), show_value(unname(forms[lack])),
                 if (length(lack) > 1) "them" else "it", show_value(lack)), call. = FALSE)
}

stutter_types_of <- function(hyp) {
  t <- hyp$spec$stutter_types
  if (is.null(t)) c("back", if (has_forward(hyp)) "forward") else t
}
has_stutter_type <- function(hyp, type) type %in% stutter_types_of(hyp)
has_general_stutter <- function(hyp) any(general_stutter_types %in% stutter_types_of(hyp))

# The types beyond back stutter as print() names them (", forward stutter").
stutter_types_label <- function(hyp) {
  more <- setdiff(stutter_types_of(hyp), "back")
  labels <- c(forward = "forward", double_back = "double-back", minus_2bp = "-2 bp")
  if (!length(more)) "" else sprintf(", %s stutter", paste(labels[more], collapse = ", "))
}

# The window of doses a state of the general walk keeps for markers whose
# positions are whole repeats and the x.2 products of -2 bp stutter (no
# other microvariants): the reach of a position's term in walk steps.
regular_window <- function(types) {
  if (!"minus_2bp" %in% types)
    return(1L + ("forward" %in% types) + ("double_back" %in% types))
  # In order of length x - 1, (x - 1).2, x, x.2, x + 1, x + 1.2, x + 2.
  lo <- if ("forward" %in% types) -2L else 0L
  hi <- if ("double_back" %in% types) 4L else 2L
  hi - lo
}

# The unknown contributors the general walk takes for a window H: the
# engine's bound on the states, ((H + 3)(H + 2) / 2)^unknowns.
general_unknown_limit <- function(H) {
  lim <- allelewise_limits()
  per <- (H + 3) * (H + 2) / 2
  as.integer(floor(log(lim[["general_states"]]) / log(per) + 1e-9))
}

# The limits per combination of types, as a table (markers of whole
# repeats; microvariants other than the -2 bp products widen the window).
stutter_type_limits <- function() {
  combos <- list("back", c("back", "forward"), c("back", "double_back"), c("back", "minus_2bp"),
                 c("back", "forward", "double_back"), c("back", "forward", "minus_2bp"),
                 c("back", "double_back", "minus_2bp"), stutter_type_names)
  data.frame(types = vapply(combos, paste, "", collapse = " + "),
             window = vapply(combos, function(t) if (any(general_stutter_types %in% t)) regular_window(t) else NA_integer_, 1L),
             unknowns = vapply(combos, function(t) {
               if (identical(t, "back")) allelewise_limits()[["unknown"]]
               else if (!any(general_stutter_types %in% t)) allelewise_limits()[["unknown_forward"]]
               else general_unknown_limit(regular_window(t))
             }, 1L), stringsAsFactors = FALSE)
}

# Why a hypothesis cannot have the types; NULL when it can.
stutter_types_obstacle <- function(types, nUnknown, engine, pool, n_rep) {
  if (!any(general_stutter_types %in% types)) return(NULL)
  new <- paste(intersect(general_stutter_types, types), collapse = " and ")
  why <- if (engine == "enumerate")
    "enumeration has back stutter only; use engine \"allelewise\" or \"auto\""
  else if (isTRUE(pool))
    "a pooled allele has no stutter products; use pool = FALSE or NULL"
  else if (n_rep > 1)
    "replicate profiles are not available with them"
  else {
    limit <- general_unknown_limit(regular_window(types))
    if (nUnknown > limit)
      sprintf("%d unknown contributors, more than the %d the allele-wise sum takes with stutter types %s (its states grow as %d^unknowns)",
              nUnknown, limit, paste(types, collapse = ", "),
              (regular_window(types) + 3L) * (regular_window(types) + 2L) %/% 2L)
  }
  if (!is.null(why)) sprintf("%s stutter cannot be modelled here: %s", new, why)
}

# The repeat length of every marker of an evidence: the one given to
# prepare_evidence(repeat_length = ) (for every marker, or for the markers
# it names), else the kit's.
marker_repeat_lengths <- function(evidence) {
  given <- evidence$repeat_length
  tab <- if (!is.null(evidence$kit)) kit_rows(kit_table(), evidence$kit)
  L <- vapply(names(evidence$markers), function(m) {
    if (!is.null(given) && is.null(names(given))) return(given)
    if (!is.null(given) && m %in% names(given)) return(unname(given[[m]]))
    r <- if (!is.null(tab)) tab$Repeat[marker_key(tab$Marker) == marker_key(m)]
    if (length(r)) as.integer(r[1]) else NA_integer_
  }, 1L)
  if (anyNA(L))
    stop(sprintf("-2 bp stutter needs the repeat length of marker%s %s, which %s: give it, prepare_evidence(..., repeat_length = )",
                 if (sum(is.na(L)) > 1) "s" else "", paste(names(L)[is.na(L)], collapse = ", "),
                 if (is.null(evidence$kit)) "`repeat_length` does not name"
                 else sprintf("neither `repeat_length` nor kit %s gives", evidence$kit)), call. = FALSE)
  if (any(L < 3))
    stop(sprintf("-2 bp stutter needs a repeat length of 3 or more bases, not %s at marker %s",
                 paste(L[L < 3], collapse = ", "), paste(names(L)[L < 3], collapse = ", ")), call. = FALSE)
  L
}

# The designation two bases shorter than allele value v with repeat length L.
minus_2bp_value <- function(v, L) {
  n <- floor(v + 1e-9)
  k <- round((v - n) * 10)
  ifelse(k >= 2, n + (k - 2) / 10, n - 1 + (k + L - 2) / 10)
}

# The products of the types beside back and forward of the alleles of
# values v (NA for a non-numeric one), for stutter-only positions.
general_products <- function(types, L) {
  function(v) c(if ("double_back" %in% types) v - 2,
                if ("minus_2bp" %in% types) minus_2bp_value(v, L))
}

# The positions of marker mk linked to their products of each type beside
# back and forward (1-based, 0 where none or where the position is carried
# by no genotype), and the walk's order: by length in bases with -2 bp
# stutter, else chain by chain (by the fraction of the designation, then
# its value); non-numeric alleles last.
general_links <- function(mk, types, L) {
  v <- allele_value(mk$alleles)
  v[mk$type == "pooled"] <- NA
  link <- function(target) vapply(seq_along(v), function(i) {
    if (is.na(v[i]) || mk$type[i] == "stutter") return(0L)
    j <- which(abs(v - target[i]) < 1e-6)
    if (length(j)) as.integer(j[1]) else 0L
  }, 1L)
  frac <- round((v - floor(v + 1e-9)) * 10)
  list(double_to = if ("double_back" %in% types) link(v - 2),
       minus2_to = if ("minus_2bp" %in% types) link(minus_2bp_value(v, L)),
       walk_order = if ("minus_2bp" %in% types) order(is.na(v), v, seq_along(v))
                    else order(is.na(v), frac, v, seq_along(v)))
}

# Every position's shares of all types modelled below 1 (each copy keeps a
# positive share at its own allele): the largest share of each type over
# the positions of every marker, summed, as the allele-wise sum bounds them
# (its forward walk takes the largest back and forward proportions). Each
# type's block checks the types up to its own, whose proportions the blocks
# before it have checked; the last type's check sees them all.
check_stutter_types_par <- function(hyp, par, upto = "minus_2bp") {
  if (has_stutter_model(hyp)) return(par)
  types <- stutter_types_of(hyp)
  types <- types[match(types, stutter_type_names) <= match(upto, stutter_type_names)]
  largest <- vapply(types, function(t)
    max(unlist(lapply(seq_along(hyp$markers), function(m) stutter_share_at(hyp, par, m, type = t)))), 1)
  total <- sum(largest)
  if (!(total < 1)) {
    forms <- vapply(types, function(t) stutter_form(hyp$spec, t), "")
    domain_fail(paste0(if (any(forms != "one")) "the largest shares of " else "",
                       paste0("par$", stutter_type_fields[types], collapse = " + ")),
                total, "below 1")
  }
  par
}

# The fitted proportions of the types beside back stutter, as print() of a
# fit shows them: one number, one per marker, or the line's intercept and
# slope.
print_stutter_type_par <- function(fit) {
  hyp <- fit$hypothesis
  heads <- c(forward = "forward-stutter", double_back = "double-back stutter",
             minus_2bp = "-2 bp stutter")
  for (t in names(heads)) {
    p <- fit$par[[stutter_type_fields[[t]]]]
    if (is.null(p)) next
    form <- stutter_form(hyp$spec, t)
    cat(sprintf("  %s proportion%s\n", heads[[t]], switch(form,
      one = sprintf(": %.4f", p),
      marker = sprintf(" per marker: %s", paste(sprintf("%s %.4f", names(hyp$markers), p), collapse = ", ")),
      allele = sprintf(" linear in the allele: intercept %.4f, slope %.5f per repeat", p[1], p[2]))))
  }
  invisible()
}
