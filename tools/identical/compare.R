# Compares two outcome files of tools/identical/cases.R bit for bit
# (identical(), so that -0 against 0 or two NaN payloads also count) and
# exits non-zero on any difference.
#   Rscript tools/identical/compare.R BASE.rds CURRENT.rds
f <- commandArgs(trailingOnly = TRUE)
base <- readRDS(f[1])
cur <- readRDS(f[2])
if (!identical(sort(names(base)), sort(names(cur))))
  stop("the two files hold different cases: were they made by the same cases.R?")
group <- sub("/.*", "", names(base))
group[grepl("^fuzz/", names(base))] <- sub("^(fuzz/[^/]+)/.*", "\\1", names(base)[grepl("^fuzz/", names(base))])
direct <- grepl("/direct$", names(base))
group[direct] <- paste0(group[direct], " (direct)")
same <- vapply(names(base), function(k) identical(base[[k]], cur[[k]]), TRUE)
is_error <- vapply(base, function(r) !is.null(r$error), TRUE)
tab <- do.call(rbind, lapply(split(seq_along(same), group), function(i)
  data.frame(cases = length(i), values = sum(!is_error[i]), errors = sum(is_error[i]),
             different = sum(!same[i]))))
tab <- cbind(inputs = rownames(tab), tab)
rownames(tab) <- NULL
print(tab, row.names = FALSE)
if (any(!same)) {
  cat("\ndifferent:\n")
  for (k in utils::head(names(base)[!same], 20)) {
    cat(" ", k, "\n")
    utils::str(list(base = base[[k]], current = cur[[k]]), give.head = FALSE)
  }
  quit(status = 1)
}
cat(sprintf("\nall %d outcomes bit-identical\n", length(same)))
