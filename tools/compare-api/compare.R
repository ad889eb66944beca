# Compares two outcome files of tools/compare-api/cases.R, case by case, and
# prints one row per group of cases: the cases compared, the largest
# relative difference, whether all were identical, and the verdict. Exits
# non-zero on any failure.
#   Rscript tools/compare-api/compare.R BASE.rds CURRENT.rds
#
# Required agreement, relative (|a - b| / max(|a|, |b|); equal infinities
# agree): log-likelihoods, total and per marker, 1e-12; fitted maxima 1e-8,
# where a higher maximum in the current build passes (a change may mend the
# start values) and is reported as such; log10 LRs 1e-8, or moved exactly
# as the maxima of their fits moved (within the fits' tolerance or up). Both
# builds failing alike passes; one failing alone does not. A case that either build skipped (a
# setting it lacks) is counted apart and neither passes nor fails.
tol <- c(loglik = 1e-12, fit = 1e-8, lr = 1e-8)

f <- commandArgs(trailingOnly = TRUE)
if (length(f) != 2) stop("usage: compare.R BASE.rds CURRENT.rds")
base_file <- readRDS(f[1])
cur_file <- readRDS(f[2])
base <- base_file$results
cur <- cur_file$results

rel_diff <- function(a, b) {
  a <- as.numeric(a); b <- as.numeric(b)
  d <- ifelse(a == b | (is.nan(a) & is.nan(b)), 0, abs(a - b) / pmax(abs(a), abs(b)))
  d[is.na(d)] <- Inf  # NA or NaN against a number
  d
}

# One case: status "same" (identical), "close" (within tolerance), "higher"
# (a fit or LR above the base build's), "errors" (both failed), "skipped",
# or "FAIL", with the largest relative difference and a detail for the log.
compare_case <- function(b, k) {
  c_ <- cur[[k]]
  if (is.null(b) || is.null(c_))
    return(list(status = "FAIL", diff = NA, detail = sprintf("only in the %s build",
                                                             if (is.null(b)) "current" else "base")))
  if (!is.null(b$skip) || !is.null(c_$skip))
    return(list(status = "skipped", diff = NA, detail = paste(c(b$skip, c_$skip), collapse = "; ")))
  if (!is.null(b$error) || !is.null(c_$error)) {
    if (!is.null(b$error) && !is.null(c_$error))
      return(list(status = "errors", diff = NA, same = identical(b$error, c_$error),
                  detail = if (identical(b$error, c_$error)) b$error
                           else sprintf("base: %s / current: %s", b$error, c_$error)))
    return(list(status = "FAIL", diff = NA, detail = sprintf("error in the %s build: %s",
                if (is.null(b$error)) "current" else "base", c(b$error, c_$error)[1])))
  }
  kind <- if (is.null(b$kind)) "loglik" else b$kind
  if (kind == "lr") return(compare_lr(b, c_))
  if (!identical(names(b$per_marker), names(c_$per_marker)) ||
      length(b$per_marker) != length(c_$per_marker))
    return(list(status = "FAIL", diff = NA, detail = sprintf("markers differ: %s / %s",
                paste(names(b$per_marker), collapse = " "), paste(names(c_$per_marker), collapse = " "))))
  same <- identical(b$total, c_$total) && identical(unname(b$per_marker), unname(c_$per_marker))
  if (kind == "fit") {
    # The maximum decides; its per-marker values follow the fitted point.
    d <- rel_diff(b$total, c_$total)
    detail <- sprintf("max log-lik base %.17g, current %.17g (relative difference %.3g%s)",
                      b$total, c_$total, d,
                      if (identical(unname(b$per_marker), unname(c_$per_marker))) ""
                      else sprintf("; per marker up to %.3g",
                                   max(rel_diff(b$per_marker, c_$per_marker))))
    if (same) return(list(status = "same", diff = 0, detail = detail))
    if (d <= tol[["fit"]]) return(list(status = "close", diff = d, detail = detail))
    return(list(status = if (c_$total > b$total) "higher" else "FAIL", diff = d, detail = detail))
  }
  d <- max(rel_diff(c(b$total, b$per_marker), c(c_$total, c_$per_marker)))
  detail <- sprintf("log-lik base %.17g, current %.17g (largest relative difference %.3g)",
                    b$total, c_$total, d)
  list(status = if (same) "same" else if (d <= tol[["loglik"]]) "close" else "FAIL",
       diff = if (same) 0 else d, detail = detail)
}

# A log10 LR: the maxima of its two fits must agree as fits do (or be
# higher in the current build); the LR itself agrees to its tolerance, or
# moves exactly as its fits' maxima moved.
compare_lr <- function(b, c_) {
  if (!identical(names(b$fits), names(c_$fits)))
    return(list(status = "FAIL", diff = NA, detail = "the fits of the LR differ in name"))
  d <- rel_diff(b$lr, c_$lr)
  fit_close <- rel_diff(b$fits, c_$fits) <= tol[["fit"]]
  fit_higher <- !fit_close & c_$fits > b$fits
  moved <- ((c_$fits[1] - b$fits[1]) - (c_$fits[2] - b$fits[2])) / log(10)
  follows <- abs((c_$lr - b$lr) - moved) <= tol[["lr"]] * max(abs(b$lr), abs(c_$lr))
  detail <- sprintf("log10 LR base %.17g, current %.17g; max log-liks Hp %.17g / %.17g, Hd %.17g / %.17g",
                    b$lr, c_$lr, b$fits[1], c_$fits[1], b$fits[2], c_$fits[2])
  status <- if (!all(fit_close | fit_higher)) "FAIL"
            else if (identical(b$lr, c_$lr) && identical(b$fits, c_$fits)) "same"
            else if (d <= tol[["lr"]]) "close"
            else if (!isTRUE(follows)) "FAIL"
            else if (any(fit_higher)) "higher" else "close"
  list(status = status, diff = d, detail = detail)
}

keys <- union(names(base), names(cur))
group_of <- function(k) {
  g <- c(base[[k]]$group, cur[[k]]$group)
  if (length(g)) g[1] else sub("/.*", "", k)
}
outcome <- lapply(keys, function(k) compare_case(base[[k]], k))
names(outcome) <- keys
status <- vapply(outcome, `[[`, "", "status")
# Identical: the same value, or the same error message in both builds.
same <- status == "same" | (status == "errors" & vapply(outcome, function(o) isTRUE(o$same), TRUE))
diff <- vapply(outcome, function(o) as.numeric(o$diff), 1)
group <- vapply(keys, group_of, "")

rows <- lapply(unique(group), function(g) {
  i <- which(group == g)
  s <- status[i]
  compared <- s %in% c("same", "close", "higher", "FAIL") & !is.na(diff[i])
  n_fail <- sum(s == "FAIL")
  notes <- c(if (any(s == "higher")) sprintf("%d higher in current", sum(s == "higher")),
             if (any(s == "errors")) sprintf("%d errors in both", sum(s == "errors")),
             if (any(s == "skipped")) sprintf("%d skipped", sum(s == "skipped")))
  verdict <- if (n_fail) sprintf("FAIL (%d)", n_fail)
             else if (all(s == "skipped")) "skipped" else "pass"
  if (length(notes)) verdict <- sprintf("%s; %s", verdict, paste(notes, collapse = ", "))
  md <- if (any(compared)) max(diff[i][compared]) else NA
  data.frame(case = g, n = length(i),
             max_rel_diff = if (is.na(md)) "-" else if (md == 0) "0" else format(md, digits = 3),
             identical = if (all(same[i] | s == "skipped")) "yes"
                         else sprintf("no (%d)", sum(!same[i] & s != "skipped")),
             verdict = verdict, stringsAsFactors = FALSE)
})
tab <- do.call(rbind, rows)
cat(sprintf("base:    kestrova %s in %s (%.0f s)\ncurrent: kestrova %s in %s (%.0f s)\n\n",
            base_file$version, base_file$library, base_file$seconds,
            cur_file$version, cur_file$library, cur_file$seconds))
print(tab, row.names = FALSE, right = FALSE)

show <- function(which, title) {
  if (!length(which)) return(invisible())
  cat(sprintf("\n%s:\n", title))
  for (k in utils::head(which, 20)) {
    o <- outcome[[k]]
    note <- c(base[[k]]$note, cur[[k]]$note)[1]
    cat(sprintf("  %s%s\n    %s\n", k, if (is.null(note)) "" else paste0("  [", note, "]"), o$detail))
  }
  if (length(which) > 20) cat(sprintf("  ... and %d more\n", length(which) - 20))
  invisible()
}
show(keys[status == "higher"], "higher maxima in the current build")
show(keys[status == "close"], "within tolerance but not identical")
show(keys[status == "errors" & !same], "errors in both builds, with different messages")
show(keys[status == "skipped"], "skipped")
show(keys[status == "FAIL"], "FAILED")
n_fail <- sum(status == "FAIL")
cat(sprintf("\n%d cases: %d identical, %d within tolerance, %d higher, %d errors in both, %d skipped, %d failed\n",
            length(keys), sum(status == "same"), sum(status == "close"), sum(status == "higher"),
            sum(status == "errors"), sum(status == "skipped"), n_fail))
if (n_fail) quit(status = 1)
