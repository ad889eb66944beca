# Edited hypotheses for loglik_hypothesis(). A case takes one of a few
# hypotheses of the example case (both engines, both models, with and
# without coancestry) and edits it once or twice the way a careless script
# or a hostile saved object would: a field of the compiled native input or
# of the hypothesis (its markers, model specification, contributors,
# layout) or of the parameters duplicated, removed, given an unknown
# sibling, a wrong type or length, NaN, Inf, a huge or negative value, or
# another valid-looking value (another model type, fst, frequency,
# threshold). The check: every call ends with an R error that has a message,
# or with exactly the unedited hypothesis's log-likelihood, marker by
# marker. Only the random number generator is used, so a case is fixed by
# its seed.

hypothesis_entries <- "edited_hypothesis"

hypothesis_bases <- local({
  built <- NULL
  function() {
    if (!is.null(built)) return(built)
    fx <- function(f) system.file("extdata", f, package = "kestrova")
    case <- utils::read.delim(fx("MC15.tsv"))
    keep <- case$marker %in% c("D3S1358", "TH01", "FGA", "D8S1179")
    case <- case[keep, ]
    freqs <- utils::read.csv(fx("UKCaucasian_freqs.csv"))
    refs <- do.call(rbind, lapply(split(case, case$marker), function(x) {
      a <- rep(x$allele, x$K1)
      data.frame(person = "K1", marker = x$marker[1], allele1 = a[1], allele2 = a[2])
    }))
    ev <- suppressMessages(prepare_evidence(case[case$height > 0, 1:3], freqs, refs,
                                            threshold = 50, drop_markers = TRUE))
    p_stutter <- list(mx = c(0.7, 0.3), mu = 1700, scale = 25, stutter = 0.08)
    p_drop <- list(mx = c(0.7, 0.3), scale = 0.01, dropout = c(0.05, 0.2))
    h <- function(...) suppressWarnings(hypothesis(ev, 2, known = "K1", ...))
    bases <- list(
      list(h = h(), par = p_stutter),
      list(h = h(engine = "enumerate"), par = p_stutter),
      list(h = h(peak = "normal", fst = 0.02), par = p_stutter),
      list(h = h(model = "drop"), par = p_drop),
      list(h = h(model = "drop", peak = "none"), par = list(dropout = c(0.05, 0.2))))
    built <<- lapply(bases, function(b) {
      b$value <- loglik_hypothesis(b$h, b$par)
      b
    })
    built
  }
})

# A value that breaks a field of this kind; with `other`, now and then
# another value that looks valid (a parameter so changed is another
# parameter, so the parameters get only the breaking ones).
hostile_value <- function(x, other = TRUE) {
  n <- length(x)
  num <- if (is.numeric(x) && n) x else 1
  breaking <- list(
    function() NULL, function() NA, function() NaN, function() Inf, function() -Inf,
    function() -1,
    function() as.character(x), function() as.list(x), function() c(x, x), function() x[-1],
    function() rep(num, 1000), function() list(), function() character(),
    function() if (is.numeric(x)) matrix(x, 1) else matrix("a"), function() factor(as.character(x)), function() TRUE,
    function() "stutter", function() if (is.null(x)) list() else structure(x, class = "odd"))
  looks_valid <- list(function() 1e300, function() .Machine$integer.max,
    function() if (is.integer(x)) as.double(x) + 0.5 else as.integer(num), function() 0L,
    function() num * (1 + 1e-9), function() num + 1, function() num * 2, function() -num,
    function() rev(x))
  pick(if (other) c(breaking, looks_valid) else breaking)()
}

# One edit at a random place of the list `l` (depth first, `depth` levels;
# a data frame is a leaf).
edit_list <- function(l, depth, other = TRUE) {
  if (!is.list(l) || is.data.frame(l) || !length(l)) return(hostile_value(l, other))
  k <- sample.int(length(l), 1)
  action <- sample(c("value", "value", "value", "descend", "duplicate", "unknown", "drop"), 1)
  if (action == "descend" && depth > 1 && is.list(l[[k]]) && !is.data.frame(l[[k]]) &&
      length(l[[k]])) {
    l[[k]] <- edit_list(l[[k]], depth - 1, other)
    return(l)
  }
  switch(action,
         duplicate = { extra <- l[k]; if (chance(0.5)) extra[1] <- list(hostile_value(extra[[1]], other))
                       append(l, extra, after = sample(0:length(l), 1)) },
         unknown = c(l, stats::setNames(list(hostile_value(1, other)),
                                        pick(list("extra", "Mx", "fst ", "")))),
         drop = l[-k],
         { l[k] <- list(hostile_value(l[[k]], other)); l })
}

# One edit of a hypothesis or of its parameters.
edit_hypothesis <- function(b) {
  h <- b$h
  par <- b$par
  allelewise <- is.list(h$compiled) && !is.null(h$compiled$markers)
  where <- sample(c("compiled", "compiled_marker", "markers", "spec", "top", "par", "extreme",
                    "evidence"), 1)
  m <- sample.int(length(h$markers), 1)
  switch(where,
    compiled = {
      h$compiled <- edit_list(unclass(h$compiled), 1)
    },
    compiled_marker = {
      if (allelewise) h$compiled$markers[[m]] <- edit_list(h$compiled$markers[[m]], 2)
      else h$compiled[[m]] <- edit_list(h$compiled[[m]], 2)
    },
    markers = {
      h$markers[[m]] <- edit_list(h$markers[[m]], 2)
    },
    spec = {
      s <- h$spec
      h$spec <- structure(edit_list(unclass(s)[names(s)], 1), given = attr(s, "given"),
                          call = attr(s, "call"), class = class(s))
    },
    top = {
      cls <- class(h)
      h <- structure(edit_list(unclass(h)[names(h)], 1), class = cls)
    },
    par = {
      par <- edit_list(par, 2, other = FALSE)
    },
    extreme = {
      # Far out but inside the domains: another parameter, whose
      # log-likelihood may be -Inf but never NaN or +Inf.
      numeric <- names(par)[vapply(par, function(v) is.double(v) && length(v) > 0, TRUE)]
      if (!length(numeric)) return(list(h = h, par = par, where = where))
      f <- numeric[sample.int(length(numeric), 1)]
      par[[f]][sample.int(length(par[[f]]), 1)] <- pick(list(1e300, 1e-300, 1e-100, 1e13, 1 - 1e-16))
    },
    evidence = {
      ev <- h$evidence
      h$evidence <- structure(edit_list(unclass(ev)[names(ev)], 3), class = class(ev))
    })
  list(h = h, par = par, where = where)
}

hypothesis_case <- function() {
  bases <- hypothesis_bases()
  k <- sample.int(length(bases), 1)
  b <- bases[[k]]
  e <- edit_hypothesis(b)
  # A second edit where the first left an object it can be made in.
  if (chance(0.3)) {
    e2 <- tryCatch(edit_hypothesis(list(h = e$h, par = e$par)), error = function(err) NULL)
    if (!is.null(e2)) e <- c(e2, where2 = e$where)
  }
  list(base = k, h = e$h, par = e$par, where = paste(c(e$where, e$where2), collapse = "+"),
       value = b$value)
}

# The driver of the edited hypotheses (loop.R).
hypothesis_driver <- function(entry) {
  evaluate <- function(case, run) {
    t0 <- proc.time()[["elapsed"]]
    value <- tryCatch(suppressWarnings(loglik_hypothesis(case$h, case$par, threads = 1)),
                      error = function(e) e)
    seconds <- proc.time()[["elapsed"]] - t0
    what <- character()
    error <- NULL
    if (inherits(value, "error")) {
      error <- conditionMessage(value)
      if (!nzchar(error)) what <- "R error without a message"
    } else if (grepl("extreme", case$where)) {
      if (is.nan(value) || identical(as.numeric(value), Inf) || anyNA(attr(value, "per_marker")))
        what <- sprintf("parameters far out (%s) give %s", case$where, format(as.numeric(value)))
    } else if (!identical(as.numeric(value), as.numeric(case$value)) ||
               !identical(unname(attr(value, "per_marker")), unname(attr(case$value, "per_marker")))) {
      what <- sprintf("edit of %s gives %s instead of the unedited %s", case$where,
                      format(as.numeric(value), digits = 17), format(as.numeric(case$value), digits = 17))
    }
    list(error = error, seconds = seconds, what = what)
  }
  # The edited hypothesis and parameters saved beside the line that
  # evaluates them.
  replay <- function(case, stem) {
    saveRDS(case, paste0(stem, ".rds"))
    c(sprintf("case <- readRDS(\"%s\")", basename(paste0(stem, ".rds"))),
      "loglik_hypothesis(case$h, case$par)")
  }
  list(generate = function(i) hypothesis_case(), evaluate = evaluate, replay = replay,
       check_every = 10, key_width = 120)
}
