# model-spec.R: the options of a hypothesis, each declared once. An option
# has its default, its check, the condition under which it means something
# (the drop-in rate belongs to the stutter model, the no-peak height to the
# drop-out model, ...), the name it had before the arguments were renamed in
# snake_case and its label in reports. hypothesis() takes its arguments from
# this table and keeps the resolved options with the call as the model
# specification of the hypothesis ("kestrova_model"); update(), print(), the
# report's settings and recipe and compatible() all read it from there, so an
# option added here reaches every one of them.

model_option <- function(name, default, check, applies = function(o, ev) TRUE, old = NULL,
                         label = name, paired = TRUE, display = display_value) {
  list(name = name, default = default, check = check, applies = applies, old = old,
       label = label, paired = paired, display = display)
}

show_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.character(x)) return(paste(encodeString(x, quote = "\""), collapse = ", "))
  paste(format(x, digits = 15), collapse = ", ")
}

# An option's value as a reader sees it in a table or a message.
display_value <- function(x) {
  if (is.null(x)) return("none")
  if (is.character(x)) return(paste(x, collapse = ", "))
  paste(format(x, digits = 15), collapse = ", ")
}

option_fail <- function(arg, rule, x)
  stop(sprintf("`%s` must be %s, not %s", arg, rule, show_value(x)), call. = FALSE)

check_flag_option <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) option_fail(arg, "TRUE or FALSE", x)
  x
}

check_choice_option <- function(x, arg, choices) {
  if (identical(x, choices)) return(choices[1])
  if (!is.character(x) || length(x) != 1 || !(x %in% choices))
    option_fail(arg, paste("one of", show_value(choices)), x)
  x
}

# A number checked with the domain helpers, so that its error keeps the
# class kestrova_domain_error.
check_probability_option <- function(x, arg) {
  check_number(x, arg)
  check_unit_interval(x, arg)
  as.numeric(x)
}

check_nonnegative_option <- function(x, arg) {
  check_number(x, arg)
  if (!is.finite(x) || x < 0) domain_fail(arg, x, "finite and not negative")
  as.numeric(x)
}

is_stutter_model <- function(o, ev) identical(o$model, "stutter")

# The stutter types a hypothesis may model (stutter-types.R), each with its
# proportion's name in `par` and in the allele-wise sum's parameters (where
# "<native>At" holds it per position) and its label; and the forms a
# type's proportion takes (option `stutter`). The parameter blocks
# (parameters.R) are built from these.
stutter_type_names <- c("back", "forward", "double_back", "minus_2bp")
stutter_type_fields <- c(back = "stutter", forward = "forward", double_back = "double_back",
                         minus_2bp = "minus_2bp")
stutter_type_native <- c(back = "stutter", forward = "forward", double_back = "doubleBack",
                         minus_2bp = "minus2")
stutter_type_labels <- c(back = "back", forward = "forward", double_back = "double-back",
                         minus_2bp = "-2 bp")

# The forms of a type's proportion: one per hypothesis, one per marker, or
# linear in the parent allele, b0 + b1 x (the same line for every marker).
stutter_forms <- c("one", "marker", "allele")

model_options <- list(
  model_option("model", c("stutter", "drop"), label = "model",
               function(x, o, ev) check_choice_option(x, "model", c("stutter", "drop"))),
  model_option("peak", c("gamma", "normal", "none"), label = "peak-height law",
               function(x, o, ev) {
                 choices <- c("gamma", "normal", "none")
                 if (identical(x, choices)) x <- if (o$model == "drop") "normal" else "gamma"
                 x <- check_choice_option(x, "peak", choices)
                 if (o$model == "drop" && x == "gamma")
                   stop("the drop-out model has the normal law on relative heights or none (peak = \"none\")",
                        call. = FALSE)
                 if (o$model == "stutter" && x == "none")
                   stop("the stutter model needs a peak-height law: `peak` \"gamma\" or \"normal\"",
                        call. = FALSE)
                 x
               }),
  model_option("dropin_prob", 0.05, old = "dropinProb", label = "drop-in probability",
               function(x, o, ev) check_probability_option(x, "dropin_prob")),
  model_option("dropin_rate", 0.01, old = "dropinRate", label = "drop-in rate",
               applies = is_stutter_model,
               function(x, o, ev) {
                 check_number(x, "dropin_rate")
                 check_dropin_rate(x, "dropin_rate")
                 as.numeric(x)
               }),
  model_option("fst", 0, label = "coancestry (fst)",
               function(x, o, ev) check_probability_option(x, "fst")),
  model_option("no_peak_height", NULL, old = "noPeakHeight", label = "no-peak height (RFU)",
               applies = function(o, ev) identical(o$model, "drop"),
               function(x, o, ev) {
                 if (is.null(x)) x <- min(ev$threshold) / 2
                 check_nonnegative_option(x, "no_peak_height")
               }),
  model_option("engine", c("auto", "allelewise", "enumerate"), label = "engine", paired = FALSE,
               function(x, o, ev) check_choice_option(x, "engine", c("auto", "allelewise", "enumerate"))),
  model_option("pool", NULL, label = "pooled allele",
               function(x, o, ev) {
                 if (!is.null(x) && !(is.logical(x) && length(x) == 1 && !is.na(x)))
                   stop("`pool` must be NULL, TRUE or FALSE", call. = FALSE)
                 x
               }),
  model_option("degradation", FALSE, label = "degradation", applies = is_stutter_model,
               function(x, o, ev) {
                 x <- check_flag_option(x, "degradation")
                 if (x && is.null(ev$kit))
                   stop("`degradation = TRUE` needs fragment sizes: prepare the evidence with a kit, prepare_evidence(..., kit = \"SGM_Plus_v2\") (see kits())",
                        call. = FALSE)
                 x
               }),
  model_option("efficiency", FALSE, label = "marker efficiencies", applies = is_stutter_model,
               function(x, o, ev) check_flag_option(x, "efficiency")),
  # The form of each stutter type's proportion (stutter-types.R).
  model_option("stutter", stutter_forms, label = "stutter proportion",
               applies = function(o, ev) is_stutter_model(o, ev) && is.null(o$stutter_model),
               display = function(x) if (is.null(names(x))) display_value(x)
                                     else paste(names(x), x, collapse = ", "),
               function(x, o, ev) check_stutter_form_option(x)),
  model_option("sigma_efficiency", 0.3, label = "spread of the log efficiencies",
               applies = function(o, ev) isTRUE(o$efficiency),
               function(x, o, ev) {
                 if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x <= 0)
                   option_fail("sigma_efficiency", "one positive number", x)
                 as.numeric(x)
               }),
  model_option("replicate_level", FALSE, label = "a level per replicate",
               applies = function(o, ev) n_replicates(ev) > 1,
               function(x, o, ev) check_flag_option(x, "replicate_level")),
  model_option("forward_stutter", FALSE, label = "forward stutter", applies = is_stutter_model,
               function(x, o, ev) check_flag_option(x, "forward_stutter")),
  # The stutter types modelled (stutter-types.R); forward_stutter = TRUE adds
  # "forward", and resolve_options() sets forward_stutter from the types.
  model_option("stutter_types", "back", label = "stutter types", applies = is_stutter_model,
               function(x, o, ev) check_stutter_types_option(x, o, ev)),
  # Fixed stutter proportions from a laboratory's regressions (stutter-model.R).
  model_option("stutter_model", NULL, label = "laboratory stutter model",
               applies = is_stutter_model, display = function(x) display_stutter_model(x),
               function(x, o, ev) check_stutter_model_option(x, o, ev)),
  # The prior of an integrated fit (fit_hypothesis(method = "integrate")):
  # NULL is every block's default.
  model_option("prior", NULL, label = "prior of the parameters",
               applies = function(o, ev) !is.null(o$prior), display = function(x) format(x),
               function(x, o, ev) {
                 if (!is.null(x) && !inherits(x, "kestrova_prior"))
                   stop(sprintf("`prior` must be NULL or come from model_prior() or calibrate_priors(), not a %s",
                                class(x)[1]), call. = FALSE)
                 # Without the calibration's records: two hypotheses with the
                 # same priors compare equal.
                 if (is.null(x)) x else do.call(model_prior, unclass(x))
               }),
  # Not paired: a hypothesis with a relative is the alternative to one without.
  model_option("relative", NULL, label = "relative", paired = FALSE,
               applies = function(o, ev) !is.null(o$relative),
               display = function(x) display_relative(x),
               function(x, o, ev) check_relative_option(x, o, ev))
)
names(model_options) <- vapply(model_options, `[[`, "", "name")

# hypothesis() takes every option of the table as an argument with its
# default; the former names arrive through `...`.
formals(hypothesis) <- c(alist(evidence = , n_contributors = , known = character()),
                         lapply(model_options, `[[`, "default"), alist(... = ))

# The model terms the enumerating routines lack.
height_factor_options <- c("degradation", "efficiency", "stutter")

# The options of one call resolved in the order of the table: defaults
# filled in, each checked given the ones before it. Terms of the stutter
# model are refused in the drop-out model.
resolve_options <- function(given, evidence) {
  o <- list()
  for (opt in model_options) {
    x <- if (opt$name %in% names(given)) given[[opt$name]] else opt$default
    o[opt$name] <- list(opt$check(x, o, evidence))
  }
  o$forward_stutter <- isTRUE(o$forward_stutter) ||
    (identical(o$model, "stutter") && "forward" %in% o$stutter_types)
  if (o$model != "stutter" && (o$degradation || o$efficiency || has_stutter_forms(o)))
    stop("degradation, efficiencies and stutter per marker or allele belong to the stutter model (model = \"stutter\")",
         call. = FALSE)
  o
}

# The options given to hypothesis() under their names, the former camelCase
# names accepted with a deprecation warning.
collect_options <- function(env, call, dots) {
  given <- intersect(names(call), names(model_options))
  out <- mget(given, envir = env)
  olds <- Filter(Negate(is.null), lapply(model_options, `[[`, "old"))
  for (nm in names(dots)) {
    new <- names(olds)[match(nm, unlist(olds))]
    if (!nzchar(nm) || is.na(new))
      stop(sprintf("hypothesis() has no argument %s", if (nzchar(nm)) sprintf("`%s`", nm) else "given without a name"),
           call. = FALSE)
    if (new %in% given)
      stop(sprintf("`%s` and its former name `%s` are both given", new, nm), call. = FALSE)
    deprecated_argument(nm, new)
    out[new] <- list(dots[[nm]])
  }
  out
}

deprecated_argument <- function(old, new, fun = "hypothesis") {
  warning(structure(class = c("kestrova_deprecated", "deprecatedWarning", "warning", "condition"),
                    list(message = sprintf("%s(): `%s` is deprecated; use `%s`", fun, old, new),
                         call = NULL)))
}

# A renamed argument of a casework function: the value under the new name,
# or under the old one with a warning.
renamed_argument <- function(new_value, old_value, new, old, fun) {
  if (is.null(old_value)) return(new_value)
  if (!is.null(new_value)) stop(sprintf("`%s` and its former name `%s` are both given", new, old),
                                call. = FALSE)
  deprecated_argument(old, new, fun)
  old_value
}

# The model specification: the resolved options, the options the user gave
# and the call.
model_spec <- function(options, given, call) {
  structure(options, given = given, call = call, class = "kestrova_model")
}

# Options that mean something for this specification, in table order.
applicable_options <- function(spec, evidence) {
  keep <- vapply(model_options, function(opt) isTRUE(opt$applies(spec, evidence)), TRUE)
  names(model_options)[keep]
}

print.kestrova_model <- function(x, ...) {
  tab <- spec_table(x, list())
  cat("model specification\n")
  cat(paste0("  ", format(tab$setting), "  ", tab$value), sep = "\n")
  invisible(x)
}

# The options that apply as a table of labelled settings.
spec_table <- function(spec, evidence) {
  nm <- applicable_options(spec, evidence)
  data.frame(setting = vapply(model_options[nm], `[[`, "", "label"),
             value = vapply(nm, function(n) model_options[[n]]$display(spec[[n]]), ""),
             stringsAsFactors = FALSE, row.names = NULL)
}

# Whether two hypotheses may enter one likelihood ratio: the same evidence,
# the same model terms and settings, the same allele positions. The
# contributors (their number, the known persons) may differ, and so may the
# engine, which gives the same numbers on the same positions. Returns NULL
# when they may, or a sentence saying why not.
compatible <- function(a, b) {
  if (inherits(a, "kestrova_fit")) a <- a$hypothesis
  if (inherits(b, "kestrova_fit")) b <- b$hypothesis
  if (!identical(a$evidence, b$evidence)) return("different evidence")
  sa <- a$spec
  sb <- b$spec
  paired <- names(model_options)[vapply(model_options, `[[`, TRUE, "paired")]
  paired <- intersect(paired, union(applicable_options(sa, a$evidence),
                                    applicable_options(sb, b$evidence)))
  differ <- paired[!vapply(paired, function(n) identical(sa[[n]], sb[[n]]), TRUE)]
  if (!length(differ)) return(NULL)
  sprintf("different models (%s)", paste(vapply(differ, function(n)
    sprintf("%s %s against %s", n, model_options[[n]]$display(sa[[n]]),
            model_options[[n]]$display(sb[[n]])), ""),
    collapse = "; "))
}

# Stops unless two fits may be compared; `args` names them in the message.
check_compatible <- function(hp, hd, args = c("hp", "hd")) {
  for (i in 1:2) {
    f <- list(hp, hd)[[i]]
    if (!inherits(f, "kestrova_fit"))
      stop(sprintf("`%s` must come from fit_hypothesis(), not be a %s", args[i], class(f)[1]),
           call. = FALSE)
  }
  why <- compatible(hp, hd)
  if (!is.null(why))
    stop(sprintf("`%s` and `%s` are fits of %s", args[1], args[2], why), call. = FALSE)
  invisible(TRUE)
}

# ---------------------------------------------------------------------------
# The hypothesis built again.

update.kestrova_hypothesis <- function(object, ..., evidence = object$evidence) {
  changes <- list(...)
  args <- c(list(evidence = evidence, n_contributors = object$n_contributors,
                 known = object$known), attr(object$spec, "given"))
  bad <- setdiff(names(changes), c(names(args), names(model_options), "nContr",
                                   unlist(lapply(model_options, `[[`, "old"))))
  if (length(bad))
    stop(sprintf("update() of a hypothesis has no argument %s", paste0("`", bad, "`", collapse = ", ")),
         call. = FALSE)
  for (nm in names(changes)) args[nm] <- list(changes[[nm]])
  if ("nContr" %in% names(changes)) args$n_contributors <- NULL
  out <- do.call(hypothesis, args)
  # The call shown is the original one with the changes written in.
  call <- attr(object$spec, "call")
  given <- match.call(expand.dots = FALSE)
  for (nm in names(changes)) call[[nm]] <- given$...[[nm]]
  if (!missing(evidence)) call$evidence <- given$evidence
  attr(out$spec, "call") <- call
  out
}

# A fit refitted with the changes (settings of the hypothesis, or of the fit:
# n_starts, maxit, seed).
update.kestrova_fit <- function(object, ..., evidence = NULL) {
  changes <- list(...)
  fit_args <- c("n_starts", "maxit", "seed", "method", "target_se", "max_draws", "batch", "start_tol")
  hyp_changes <- changes[setdiff(names(changes), fit_args)]
  hyp <- object$hypothesis
  if (length(hyp_changes) || !is.null(evidence))
    hyp <- do.call(update, c(list(hyp), hyp_changes,
                             if (!is.null(evidence)) list(evidence = evidence)))
  run <- utils::modifyList(list(n_starts = length(object$start_logliks)), object$fit_call)
  run <- utils::modifyList(run, changes[intersect(names(changes), fit_args)])
  do.call(fit_hypothesis, c(list(hyp), run))
}

# ---------------------------------------------------------------------------
# Code that rebuilds an object: every name and value written as a literal,
# never pasted, so that no marker or person name can become code.

code_literal <- function(x) {
  if (is.null(x)) return("NULL")
  if (inherits(x, "kestrova_prior")) return(prior_code(x))
  if (is.list(x)) {
    items <- vapply(x, code_literal, "", USE.NAMES = FALSE)
    return(with_literal_names(sprintf("list(%s)", paste(items, collapse = ", ")), items, names(x),
                              "list"))
  }
  if (!is.atomic(x) || !is.null(dim(x)))
    stop(sprintf("cannot write a %s as code", class(x)[1]), call. = FALSE)
  values <- if (is.character(x)) ifelse(is.na(x), "NA_character_", encodeString(x, quote = "\""))
            else if (is.logical(x)) ifelse(is.na(x), "NA", ifelse(x, "TRUE", "FALSE"))
            else if (is.integer(x)) ifelse(is.na(x), "NA_integer_", paste0(x, "L"))
            else if (is.double(x)) vapply(x, number_literal, "")
            else stop(sprintf("cannot write a %s as code", typeof(x)), call. = FALSE)
  if (!length(values))
    return(switch(typeof(x), character = "character()", logical = "logical()",
                  integer = "integer()", "numeric()"))
  body <- if (length(values) == 1 && is.null(names(x))) values
          else sprintf("c(%s)", paste(values, collapse = ", "))
  with_literal_names(body, values, names(x), "c")
}

# The shortest decimal form that reads back as the same double.
number_literal <- function(v) {
  if (is.na(v)) return("NA_real_")
  if (!is.finite(v)) return(if (v > 0) "Inf" else "-Inf")
  for (d in 15:17) {
    out <- formatC(v, digits = d, format = "g")
    if (as.numeric(out) == v) break
  }
  trimws(out)
}

# Names written as `name = value` where every name is syntactic (a name
# that make.names() leaves alone cannot hold code), else through setNames()
# with the names as a character literal.
with_literal_names <- function(body, values, nm, fun) {
  if (is.null(nm)) return(body)
  if (all(nzchar(nm)) && identical(make.names(nm), nm))
    return(sprintf("%s(%s)", fun, paste(sprintf("%s = %s", nm, values), collapse = ", ")))
  sprintf("stats::setNames(%s, %s)", body, code_literal(unname(nm)))
}

# `fun(first, name = value, ...)` with every value a literal.
code_call <- function(fun, first, args) {
  parts <- c(first, vapply(names(args), function(n) sprintf("%s = %s", n, code_literal(args[[n]])), ""))
  sprintf("%s(%s)", fun, paste(parts, collapse = ", "))
}

# The call of hypothesis() that rebuilds `hyp` on the evidence `ev_name`:
# the contributors and every option that applies, resolved.
hypothesis_code <- function(hyp, ev_name = "ev") {
  spec <- hyp$spec
  nm <- applicable_options(spec, hyp$evidence)
  code_call("hypothesis", ev_name,
            c(list(n_contributors = hyp$n_contributors, known = hyp$known), unclass(spec)[nm]))
}
