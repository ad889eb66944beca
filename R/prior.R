# prior.R: the prior of an integrated fit. Every parameter block declares its
# prior in `parameter_blocks` (family, default hyperparameters, log density
# on the optimiser's reals); a prior object (model_prior(), or
# calibrate_priors()) replaces the defaults of some blocks, and
# hypothesis(..., prior = ) keeps it in the model specification, so that Hp
# and Hd of one LR share it.

model_prior <- function(...) {
  given <- list(...)
  if (length(given) && (is.null(names(given)) || !all(nzchar(names(given)))))
    stop("every entry of model_prior() must be named by a parameter block", call. = FALSE)
  for (nm in names(given)) given[[nm]] <- check_block_hyper(nm, given[[nm]])
  if (anyDuplicated(names(given)))
    stop(sprintf("model_prior() names the block `%s` twice", names(given)[anyDuplicated(names(given))]),
         call. = FALSE)
  structure(given[intersect(names(parameter_blocks), names(given))], class = "kestrova_prior")
}

# The hyperparameters of one block: the names of its family, finite, and
# positive where they are shapes or spreads.
check_block_hyper <- function(block, x) {
  b <- parameter_blocks[[block]]
  if (is.null(b) || is.null(b$prior))
    stop(sprintf("model_prior(): `%s` is not a parameter block with a prior (blocks: %s)", block,
                 paste(prior_blocks(), collapse = ", ")), call. = FALSE)
  if (b$prior$fixed)
    stop(sprintf("model_prior(): the prior of `%s` comes from the hypothesis (sigma_efficiency)", block),
         call. = FALSE)
  want <- prior_hyper_names(b$prior$family)
  if (!is.numeric(x) || !setequal(names(x), want) || length(x) != length(want) || any(!is.finite(x)))
    stop(sprintf("model_prior(): `%s` must be a finite numeric vector c(%s), not %s", block,
                 paste(want, "= ...", collapse = ", "), show_value(x)), call. = FALSE)
  x <- x[want]
  positive <- setdiff(want, c("meanlog", "mean"))
  if (any(x[positive] <= 0))
    stop(sprintf("model_prior(): `%s` needs %s positive, not %s", block,
                 paste(positive, collapse = " and "), show_value(x)), call. = FALSE)
  storage.mode(x) <- "double"
  x
}

prior_hyper_names <- function(family) {
  switch(family, dirichlet = "alpha", beta = c("shape1", "shape2"),
         "log-normal" = c("meanlog", "sdlog"), normal = c("mean", "sd"))
}

prior_blocks <- function() names(Filter(function(b) !is.null(b$prior), parameter_blocks))

# The hyperparameters a block uses in a hypothesis: the prior object's, else
# the block's default.
block_hyper <- function(hyp, b) {
  given <- hyp$spec$prior[[b$name]]
  if (!is.null(given) && !b$prior$fixed) return(given)
  d <- b$prior$default
  if (is.function(d)) d(hyp) else d
}

# The log prior density of the optimiser's vector, the Jacobians of the
# blocks' maps included.
log_prior_theta <- function(hyp, theta) {
  at <- block_layout(hyp)
  total <- 0
  for (b in parameter_blocks) {
    i <- at[[b$name]]
    if (length(i)) total <- total + b$prior$log_density(theta[i], block_hyper(hyp, b))
  }
  total
}

# Unknown contributors are exchangeable: with k of them sorted into the
# canonical order (decreasing proportion) an integral over that region is
# 1 / k! of the whole (log scale).
log_exchangeable <- function(hyp) {
  k <- n_unknown(hyp)
  if (k >= 2 && has_heights(hyp)) lfactorial(k) else 0
}

# The priors of a hypothesis, block by block.
prior_table <- function(hyp) {
  at <- block_layout(hyp)
  used <- Filter(function(b) length(at[[b$name]]) > 0, parameter_blocks)
  data.frame(block = vapply(used, `[[`, "", "name"),
             family = vapply(used, function(b) b$prior$family, ""),
             hyperparameters = vapply(used, function(b) format_hyper(block_hyper(hyp, b)), ""),
             source = vapply(used, function(b) {
               if (b$prior$fixed) "hypothesis" else if (is.null(hyp$spec$prior[[b$name]])) "default"
               else "given"
             }, ""),
             stringsAsFactors = FALSE, row.names = NULL)
}

format_hyper <- function(h)
  paste(sprintf("%s = %s", names(h), vapply(h, format, "", digits = 4)), collapse = ", ")

format.kestrova_prior <- function(x, ...) {
  if (!length(x)) return("the blocks' defaults")
  paste(vapply(names(x), function(nm) sprintf("%s %s(%s)", nm, parameter_blocks[[nm]]$prior$family,
                                                format_hyper(x[[nm]])), ""), collapse = "; ")
}

print.kestrova_prior <- function(x, ...) {
  cat("prior of the parameter blocks (others at their defaults)\n")
  width <- max(nchar(prior_blocks()))
  for (b in parameter_blocks[prior_blocks()]) {
    h <- x[[b$name]]
    d <- b$prior$default
    shown <- if (!is.null(h)) format_hyper(h)
             else if (is.function(d)) "default, by model" else sprintf("default: %s", format_hyper(d))
    cat(sprintf("  %-*s %-10s %s\n", width, b$name, b$prior$family,
                if (b$prior$fixed) "normal on log, sd sigma_efficiency of the hypothesis" else shown))
  }
  if (!is.null(attr(x, "source"))) cat("  from:", attr(x, "source"), "\n")
  invisible(x)
}

# The code that rebuilds a prior from literals (for the recipe).
prior_code <- function(x) {
  parts <- vapply(names(x), function(nm) sprintf("%s = %s", nm, code_literal(unclass(x[[nm]]))), "")
  sprintf("model_prior(%s)", paste(parts, collapse = ", "))
}
