# forward.R: forward stutter, the share of an allele's product that lands one
# repeat longer (x -> x + 1), with its own proportion `forward` beside the
# back-stutter proportion `stutter`. Of every copy's expected height mu / 2
# mx_c, the share `stutter` goes to x - 1, `forward` to x + 1 and the rest
# stays at x. Only the allele-wise sum carries it (on unpooled positions,
# where every x + 1 is a position); these helpers hold its parameter block
# and its positions for the rest of the R layer.


has_forward <- function(hyp) isTRUE(hyp$spec$forward_stutter)

# Why a hypothesis cannot have forward stutter; NULL when it can.
forward_stutter_obstacle <- function(model, nUnknown, engine, pool) {
  if (model != "stutter")
    "the drop-out model has no stutter"
  else if (engine == "enumerate")
    "enumeration has back stutter only; use engine \"allelewise\" or \"auto\""
  else if (isTRUE(pool))
    "a pooled allele has no forward-stutter product; use pool = FALSE or NULL"
  else if (nUnknown > allelewise_limits()[["unknown_forward"]])
    sprintf("%d unknown contributors, more than the %d the allele-wise sum takes with forward stutter",
            nUnknown, allelewise_limits()[["unknown_forward"]])
}

check_forward_stutter <- function(forward_stutter, model, nUnknown, engine, pool) {
  if (forward_stutter) {
    why <- forward_stutter_obstacle(model, nUnknown, engine, pool)
    if (!is.null(why)) stop(sprintf("forward stutter cannot be modelled here: %s", why),
                            call. = FALSE)
  }
  forward_stutter
}

# The positions whose forward-stutter product is among `pos` (1-based): on
# positions built for forward stutter, position j is the forward product of
# its back-stutter product mk$stutter[j].
forward_products <- function(mk, pos) which(mk$stutter > 0 & mk$stutter %in% pos)

# Per position, the dose-weighted share X at its forward parent (the position
# one repeat shorter), 0 where there is none.
forward_arrivals <- function(mk, X) {
  F <- numeric(length(X))
  linked <- mk$stutter > 0
  F[linked] <- X[mk$stutter[linked]]
  F
}

# The forward proportion of a parameter list (0 without forward stutter).
# A hypothesis without forward stutter takes a forward proportion of 0 and
# refuses any other.
drop_forward_par <- function(par) {
  if (!is.null(par$forward) && !isTRUE(all(par$forward == 0)))
    stop("`par$forward` is given but the hypothesis has no forward stutter ",
         "(hypothesis(..., forward_stutter = TRUE))", call. = FALSE)
  par$forward <- NULL
  par
}

forward_share <- function(par) if (is.null(par$forward)) 0 else par$forward
