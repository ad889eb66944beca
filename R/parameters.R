# parameters.R: the parameter blocks of a hypothesis, each declared once.
# A block is one group of parameters (the mixture proportions, the level,
# the stutter proportion, the degradation slopes, ...). It gives its size on
# the optimiser's real line for a hypothesis, the map from those reals to
# the parameter and back, its random start, its check, its coefficients, its
# penalty, its prior and what it hands to the allele-wise sum.
#
# A prior is its family, its default hyperparameters (a named numeric
# vector, or a function of the hypothesis where the scale of the parameter
# depends on the model) and its log density on the block's piece of the
# optimiser's vector, the Jacobian of the map included (R/formulas.R). The optimiser's vector
# is the blocks' pieces in table order; their offsets are computed once
# (block_layout()) and every consumer (the fit, its starts, coef(), vcov(),
# logLik()'s df, the native parameters) loops over the table. A new block is
# one entry of `parameter_blocks`.

param_block <- function(name, size, to_par, to_theta, start, check = function(par, hyp) par,
                        coef = function(par, hyp) NULL, native = function(par, hyp, which) NULL,
                        penalty = NULL, prior = NULL, per_contributor = FALSE, fields = name,
                        required = NULL, absent = NULL, continue_start = NULL) {
  list(name = name, size = size, to_par = to_par, to_theta = to_theta, start = start,
       check = check, coef = coef, native = native, penalty = penalty, prior = prior,
       per_contributor = per_contributor, fields = fields,
       required = if (is.null(required)) function(hyp) size(hyp) > 0 || FALSE else required,
       absent = absent, continue_start = continue_start)
}

n_markers <- function(hyp) length(hyp$markers)
n_unknown <- function(hyp) hyp$n_contributors - length(hyp$known)
stutter_model <- function(hyp) identical(hyp$spec$model, "stutter")
has_heights <- function(hyp) !identical(hyp$spec$peak, "none")

# The stutter proportion per marker is the first marker's logit plus a
# difference per further marker; the linear form is the proportion at this
# allele plus a slope per 100 repeats.
stutter_reference_allele <- 10

# The drop-out model's lower bound on the variance of the relative heights
# (see ?fit_hypothesis). A single peak explained by a homozygote has a
# relative height of exactly its expectation, so without a bound the density
# grows without limit as the variance goes to 0.
drop_min_scale <- 1e-4

# The level a start is drawn around: the mean summed height of the markers
# with peaks (per replicate).
start_level <- function(hyp) {
  sums <- vapply(hyp$markers, function(mk) sum(mk$obs_height), 1) / n_replicates(hyp)
  mu0 <- mean(sums[sums > 0])
  if (is.finite(mu0)) mu0 else 1000
}

check_fields_numeric <- function(par, fields, len = 1) {
  for (nm in fields) {
    if (!is.numeric(par[[nm]])) stop(sprintf("`par$%s` must be numeric", nm), call. = FALSE)
    if (!is.null(len) && length(par[[nm]]) != len)
      stop(sprintf("`par$%s` must be one number", nm), call. = FALSE)
  }
}

# The proportions as the enumerating routines take them: the last one is 1
# minus the sum of the others, summed as they sum it (two running sums over
# the odd and the even entries). The allele-wise sum gets the same vector, so
# that both engines see one model. That model is discontinuous at a
# proportion of exactly 0 (a contributor without height: a peak at its
# alleles alone is drop-in), and a last proportion below the rounding of
# the others' sum, as 1e-17 beside 1 - 1e-17, is exactly 0 here.
complete_mixture <- function(mx) {
  mx <- as.double(mx)
  C <- length(mx)
  if (C < 2) return(rep(1, C))
  free <- mx[-C]
  odd <- seq.int(1L, C - 1L, by = 2L)
  even_sum <- Reduce(`+`, free[odd], 0)
  odd_sum <- Reduce(`+`, free[-odd], 0)
  c(free, 1 - (even_sum + odd_sum))
}

# A block's prior: `default` its hyperparameters (or a function of the
# hypothesis giving them), `log_density(theta_piece, hyper)` on the reals.
# A `fixed` prior takes its hyperparameters from the hypothesis alone.
block_prior <- function(family, default, log_density, fixed = FALSE)
  list(family = family, default = default, log_density = log_density, fixed = fixed)

normal_theta_prior <- function(th, h) log_normal_theta(th, h[[1]], h[[2]])
beta_theta_prior <- function(th, h) log_beta_theta(th, h[["shape1"]], h[["shape2"]])

# The two blocks of the proportion of stutter type `type` (back, forward,
# double-back, -2 bp; its field in `par` from stutter_type_fields), in the
# form the hypothesis gives it (hypothesis(stutter = ), stutter-types.R):
# `name`, the one proportion, the first marker's (form "marker") or the one
# at allele stutter_reference_allele (form "allele"), with its beta prior
# and a start drawn in `start`; and `shape`, the logit differences of the
# further markers from the first or the slope per 100 repeats. `modelled`:
# whether the hypothesis has the type's free proportion; `check`: the
# type's check beyond its own numbers; `absent`: what a hypothesis without
# the type does with a proportion given for it.
stutter_form_blocks <- function(type, name, shape, prior, start, modelled,
                                check = function(par, hyp) par, absent = NULL) {
  field <- stutter_type_fields[[type]]
  native_field <- stutter_type_native[[type]]
  form <- function(hyp) stutter_form(hyp$spec, type)
  main <- param_block(
    name, fields = field, size = function(hyp) if (modelled(hyp)) 1L else 0L,
    to_par = function(th, hyp, par) { par[[field]] <- plogis(th); par },
    to_theta = function(par, hyp) {
      p <- par[[field]]
      qlogis(switch(form(hyp), one = , marker = p[1], allele = p[1] + p[2] * stutter_reference_allele))
    },
    start = function(hyp, par) qlogis(runif(1, start[1], start[2])),
    # On the first marker's proportion (the others are the shape block's).
    prior = block_prior("beta", prior, beta_theta_prior),
    absent = absent,
    check = function(par, hyp) {
      if (is.null(par[[field]])) stop(sprintf("`par` lacks %s", field), call. = FALSE)
      check(check_stutter_share_par(par, hyp, type), hyp)
    },
    coef = function(par, hyp) {
      p <- par[[field]]
      switch(form(hyp), one = setNames(p, field),
             marker = setNames(p, paste0(field, ".", names(hyp$markers))),
             allele = setNames(p, paste0(field, c(".intercept", ".slope"))))
    },
    native = function(par, hyp, which) {
      if (!modelled(hyp)) return(NULL)
      if (form(hyp) == "one") return(setNames(list(as.double(par[[field]][1])), native_field))
      at <- lapply(which, function(m) as.double(stutter_share_at(hyp, par, m, type = type)))
      setNames(list(as.double(max(unlist(at))), at), c(native_field, paste0(native_field, "At")))
    })
  shape_block <- param_block(
    shape, fields = character(),
    size = function(hyp) {
      if (!modelled(hyp)) return(0L)
      switch(form(hyp), one = 0L, marker = n_markers(hyp) - 1L, allele = 1L)
    },
    to_par = function(th, hyp, par) {
      if (form(hyp) == "marker")
        par[[field]] <- plogis(qlogis(par[[field]]) + c(0, th))
      if (form(hyp) == "allele") {
        slope <- th / 100
        par[[field]] <- c(par[[field]] - slope * stutter_reference_allele, slope)
      }
      par
    },
    to_theta = function(par, hyp) {
      p <- par[[field]]
      switch(form(hyp), one = numeric(), marker = qlogis(p[-1]) - qlogis(p[1]),
             allele = p[2] * 100)
    },
    # Marker: logit differences from the first marker; allele: the slope
    # per 100 repeats.
    prior = block_prior("normal", c(mean = 0, sd = 0.5), normal_theta_prior),
    start = function(hyp, par) {
      switch(form(hyp), one = numeric(), marker = rnorm(n_markers(hyp) - 1L, 0, 0.1),
             allele = 0)
    })
  list(main, shape_block)
}

# The types beside back: a proportion of their own where the hypothesis
# models them and no laboratory stutter model fixes them, checked below 1
# with the other types' at every position.
stutter_type_blocks <- function(type, prior, start, absent) {
  stutter_form_blocks(type, stutter_type_fields[[type]], paste0(stutter_type_fields[[type]], "_shape"),
                      prior, start,
                      modelled = function(hyp) has_stutter_type(hyp, type) && !has_stutter_model(hyp),
                      check = function(par, hyp) check_stutter_types_par(hyp, par, type), absent = absent)
}

absent_stutter_type <- function(type) {
  field <- stutter_type_fields[[type]]
  function(par, hyp) {
    if (!is.null(par[[field]]) && !isTRUE(all(par[[field]] == 0)))
      stop(sprintf("`par$%s` is given but the hypothesis does not model %s stutter (hypothesis(..., stutter_types = ))",
                   field, type), call. = FALSE)
    par[[field]] <- NULL
    par
  }
}

back_blocks <- stutter_form_blocks("back", "stutter", "stutter_shape", c(shape1 = 2, shape2 = 20),
                                   c(0.02, 0.15),
                                   modelled = function(hyp) stutter_model(hyp) && !has_stutter_model(hyp))

parameter_blocks <- c(list(
  param_block(
    "mx", size = function(hyp) if (has_heights(hyp)) hyp$n_contributors - 1L else 0L,
    required = function(hyp) TRUE, per_contributor = TRUE,
    to_par = function(th, hyp, par) {
      C <- hyp$n_contributors
      if (!has_heights(hyp)) return(par)
      z <- c(th, 0)
      mx <- exp(z - max(z))
      par$mx <- mx / sum(mx)
      par
    },
    to_theta = function(par, hyp) {
      C <- hyp$n_contributors
      log(par$mx[-C] / par$mx[C])
    },
    start = function(hyp, par) {
      C <- hyp$n_contributors
      if (!has_heights(hyp)) return(numeric())
      w <- rexp(C)
      log(w[-C] / w[C])
    },
    check = function(par, hyp) {
      C <- hyp$n_contributors
      check_fields_numeric(par, "mx", NULL)
      if (length(par$mx) != C)
        stop(sprintf("`par$mx` must have %d proportions, not %d", C, length(par$mx)), call. = FALSE)
      check_proportions(par$mx)
      par
    },
    prior = block_prior("dirichlet", c(alpha = 1),
                        function(th, h) log_dirichlet_theta(th, h[["alpha"]])),
    coef = function(par, hyp) setNames(par$mx, paste0("mx.", contributor_labels(hyp))),
    native = function(par, hyp, which) list(mx = complete_mixture(par$mx))),
  param_block(
    "mu", size = function(hyp) if (stutter_model(hyp)) 1L else 0L,
    to_par = function(th, hyp, par) { par$mu <- exp(th); par },
    to_theta = function(par, hyp) log(par$mu),
    start = function(hyp, par) log(start_level(hyp) * runif(1, 0.7, 1.3)),
    check = function(par, hyp) {
      check_fields_numeric(par, "mu")
      check_positive(par$mu, "par$mu")
      par
    },
    prior = block_prior("log-normal", c(meanlog = log(1000), sdlog = 2), normal_theta_prior),
    coef = function(par, hyp) c(mu = par$mu),
    native = function(par, hyp, which) {
      e <- if (isTRUE(hyp$spec$efficiency)) par$efficiency[which] else 1
      if (isTRUE(hyp$spec$efficiency)) list(mu = as.double(par$mu * e))
      else list(mu = rep(as.double(par$mu), length(which)))
    }),
  param_block(
    "scale", size = function(hyp) if (has_heights(hyp)) 1L else 0L,
    to_par = function(th, hyp, par) {
      par$scale <- if (stutter_model(hyp)) exp(th) else drop_min_scale + exp(th)
      par
    },
    to_theta = function(par, hyp)
      if (stutter_model(hyp)) log(par$scale) else log(par$scale - drop_min_scale),
    start = function(hyp, par) {
      if (!stutter_model(hyp)) return(log(runif(1, 0.02, 0.2)^2 - drop_min_scale))
      cv <- runif(1, 0.1, 0.5)
      per_copy <- par$mu / 4
      log(if (hyp$spec$peak == "gamma") cv^2 * per_copy else (cv * per_copy)^2 / par$mu)
    },
    check = function(par, hyp) {
      check_fields_numeric(par, "scale")
      check_scale(par$scale, "par$scale")
      par
    },
    # The drop-out model's map has its lower bound: the log-normal is on
    # scale - drop_min_scale there.
    prior = block_prior("log-normal", function(hyp) {
      if (stutter_model(hyp)) c(meanlog = log(30), sdlog = 2) else c(meanlog = log(0.01), sdlog = 2)
    }, normal_theta_prior),
    coef = function(par, hyp) c(scale = par$scale),
    native = function(par, hyp, which) list(scale = as.double(par$scale))),
  back_blocks[[1]],
  param_block(
    "beta", size = function(hyp) if (isTRUE(hyp$spec$degradation)) hyp$n_contributors else 0L,
    per_contributor = TRUE,
    to_par = function(th, hyp, par) { par$beta <- plogis(th); par },
    to_theta = function(par, hyp) qlogis(par$beta),
    start = function(hyp, par) qlogis(runif(hyp$n_contributors, 0.6, 0.95)),
    # Continuing from a fit without degradation: near no degradation.
    continue_start = function(hyp) qlogis(runif(hyp$n_contributors, 0.85, 0.99)),
    check = function(par, hyp) {
      if (is.null(par$beta)) stop("`par` lacks beta", call. = FALSE)
      check_number(par$beta, "par$beta", hyp$n_contributors)
      if (any(!is.finite(par$beta) | par$beta <= 0 | par$beta > 1))
        domain_fail("par$beta", par$beta, "in (0, 1]")
      par
    },
    prior = block_prior("beta", c(shape1 = 3, shape2 = 1), beta_theta_prior),
    coef = function(par, hyp) setNames(par$beta, paste0("beta.", contributor_labels(hyp))),
    native = function(par, hyp, which) list(beta = as.double(par$beta))),
  param_block(
    "efficiency", size = function(hyp) if (isTRUE(hyp$spec$efficiency)) n_markers(hyp) else 0L,
    to_par = function(th, hyp, par) { par$efficiency <- exp(th); par },
    to_theta = function(par, hyp) log(par$efficiency),
    start = function(hyp, par) rnorm(n_markers(hyp), 0, 0.05),
    check = function(par, hyp) {
      if (is.null(par$efficiency)) stop("`par` lacks efficiency", call. = FALSE)
      check_number(par$efficiency, "par$efficiency", n_markers(hyp))
      check_positive(par$efficiency, "par$efficiency")
      par
    },
    # The penalty's normal, with its constant: an integrated fit takes it
    # as the prior instead of the penalty. Its spread is the hypothesis's
    # sigma_efficiency, so the prior object carries none.
    prior = block_prior("log-normal", function(hyp) c(meanlog = 0, sdlog = hyp$spec$sigma_efficiency),
                        normal_theta_prior, fixed = TRUE),
    coef = function(par, hyp) setNames(par$efficiency, paste0("efficiency.", names(hyp$markers))),
    # log a_m ~ N(0, sigma^2), without its constant: 0 at a = 1. On the
    # real line (log a_m) its precision is 1 / sigma^2.
    penalty = list(
      value = function(par, hyp) -sum(log(par$efficiency)^2) / (2 * hyp$spec$sigma_efficiency^2),
      precision = function(hyp) rep(1 / hyp$spec$sigma_efficiency^2, n_markers(hyp)))),
  back_blocks[[2]]),
  # Forward, double-back and -2 bp stutter (forward.R, stutter-types.R).
  stutter_type_blocks("forward", c(shape1 = 1, shape2 = 30), c(0.005, 0.04),
                      absent = function(par, hyp) drop_forward_par(par)),
  stutter_type_blocks("double_back", c(shape1 = 1, shape2 = 50), c(0.002, 0.02),
                      absent = absent_stutter_type("double_back")),
  stutter_type_blocks("minus_2bp", c(shape1 = 1, shape2 = 50), c(0.002, 0.02),
                      absent = absent_stutter_type("minus_2bp")),
  list(
  # A laboratory's stutter model fixes the proportions: no free parameter.
  param_block(
    "stutter_model", fields = character(), size = function(hyp) 0L,
    required = function(hyp) has_stutter_model(hyp),
    to_par = function(th, hyp, par) par, to_theta = function(par, hyp) numeric(),
    start = function(hyp, par) numeric(),
    check = function(par, hyp) check_fixed_stutter_par(par, hyp),
    native = function(par, hyp, which) fixed_stutter_native(hyp, which)),
  param_block(
    "dropout", size = function(hyp) if (stutter_model(hyp)) 0L else hyp$n_contributors,
    per_contributor = TRUE,
    to_par = function(th, hyp, par) { par$dropout <- plogis(th); par },
    to_theta = function(par, hyp) qlogis(par$dropout),
    start = function(hyp, par) qlogis(runif(hyp$n_contributors, 0.02, 0.3)),
    check = function(par, hyp) {
      check_fields_numeric(par, "dropout", NULL)
      if (length(par$dropout) != hyp$n_contributors)
        stop(sprintf("`par$dropout` must have %d probabilities", hyp$n_contributors), call. = FALSE)
      check_unit_interval(par$dropout, "par$dropout")
      par
    },
    prior = block_prior("beta", c(shape1 = 1, shape2 = 1), beta_theta_prior),
    coef = function(par, hyp) setNames(par$dropout, paste0("dropout.", contributor_labels(hyp))),
    native = function(par, hyp, which) list(dropout = as.double(par$dropout))),
  param_block(
    "level", size = function(hyp) if (isTRUE(hyp$spec$replicate_level)) n_replicates(hyp) - 1L else 0L,
    absent = function(par, hyp) { par$level <- NULL; par },
    to_par = function(th, hyp, par) { par$level <- c(1, exp(th)); par },
    to_theta = function(par, hyp) log(par$level[-1]),
    start = function(hyp, par) random_level_theta(hyp),
    check = function(par, hyp) check_replicate_par(hyp, par),
    # On the levels of replicates 2, 3, ... relative to the first.
    prior = block_prior("log-normal", c(meanlog = 0, sdlog = 1), normal_theta_prior),
    coef = function(par, hyp) setNames(par$level, paste0("level.", hyp$replicates)),
    native = function(par, hyp, which) replicate_level_par(hyp, par))
))
names(parameter_blocks) <- vapply(parameter_blocks, `[[`, "", "name")

# Offsets of the blocks in the optimiser's vector: a list by block of the
# indices it takes (blocks of size 0 take none). hypothesis() computes them
# once and keeps them with the blocks each step loops over, since a fit
# maps thousands of vectors.
block_layout <- function(hyp) {
  if (!is.null(hyp$layout)) return(hyp$layout$at)
  layout_blocks(hyp)$at
}

layout_blocks <- function(hyp) {
  sizes <- vapply(parameter_blocks, function(b) as.integer(b$size(hyp)), 1L)
  ends <- cumsum(sizes)
  at <- Map(function(n, e) seq_len(n) + (e - n), sizes, ends)
  mapped <- vapply(parameter_blocks, in_map, TRUE, at = at)
  required <- vapply(parameter_blocks, function(b) isTRUE(b$required(hyp)), TRUE)
  absent <- !required & !vapply(parameter_blocks, function(b) is.null(b$absent), TRUE)
  need <- unlist(lapply(parameter_blocks[required], `[[`, "fields"))
  # Packed for the allele-wise sum: the mapped blocks and those without free
  # parameters that the hypothesis has (fixed stutter proportions).
  list(at = at, mapped = parameter_blocks[mapped], required = parameter_blocks[required],
       absent = parameter_blocks[absent], packed = parameter_blocks[mapped | required],
       need = need[need %in% c("mx", "mu", "scale", "stutter", "dropout")])
}

hypothesis_layout <- function(hyp) if (is.null(hyp$layout)) layout_blocks(hyp) else hyp$layout

n_theta <- function(hyp) sum(lengths(block_layout(hyp)))

# Whether a block takes part in the map: it has entries, or it is the
# mixture block, which gives one contributor a proportion of 1 from no
# entries (and draws its start even then, so that the random stream of a
# fit does not depend on the number of contributors' entries).
in_map <- function(b, at) length(at[[b$name]]) > 0 || b$name == "mx"

theta_to_par <- function(hyp, theta) {
  L <- hypothesis_layout(hyp)
  par <- list()
  for (b in L$mapped) par <- b$to_par(theta[L$at[[b$name]]], hyp, par)
  par
}

par_to_theta <- function(hyp, par) {
  at <- block_layout(hyp)
  unlist(lapply(parameter_blocks, function(b) if (length(at[[b$name]])) b$to_theta(par, hyp)),
         use.names = FALSE)
}

# A random start: each block's piece drawn in table order, a block seeing
# the parameters of the blocks before it.
random_theta <- function(hyp) {
  at <- block_layout(hyp)
  par <- list()
  pieces <- list()
  for (b in parameter_blocks) {
    if (!in_map(b, at)) next
    piece <- b$start(hyp, par)
    pieces[[b$name]] <- piece
    par <- b$to_par(piece, hyp, par)
  }
  unlist(unname(pieces))
}

# A start that continues from `theta0`, a maximum of `from` (the same
# hypothesis with fewer blocks): the blocks `from` has keep their pieces,
# the others start at random in table order, then those with a start near
# their neutral value (continue_start) draw it.
continued_theta <- function(hyp, from, theta0) {
  at <- block_layout(hyp)
  at0 <- block_layout(from)
  par <- theta_to_par(from, theta0)
  pieces <- list()
  fresh <- character()
  for (b in parameter_blocks) {
    if (!in_map(b, at)) next
    if (length(at0[[b$name]]) == length(at[[b$name]])) {
      pieces[[b$name]] <- theta0[at0[[b$name]]]
    } else {
      pieces[[b$name]] <- b$start(hyp, par)
      fresh <- c(fresh, b$name)
    }
    par <- b$to_par(pieces[[b$name]], hyp, par)
  }
  for (nm in fresh) {
    cont <- parameter_blocks[[nm]]$continue_start
    if (!is.null(cont)) pieces[[nm]] <- cont(hyp)
  }
  unlist(unname(pieces[names(at)[lengths(at) > 0]]))
}

# The named parameters of a hypothesis, checked and completed: every block
# the hypothesis has, in table order.
check_par <- function(hyp, par) {
  if (!is.list(par)) stop("`par` must be a named list of parameters", call. = FALSE)
  C <- hyp$n_contributors
  # Without heights there are neither proportions nor a scale.
  if (!has_heights(hyp)) par$mx <- rep(1 / C, C)
  L <- hypothesis_layout(hyp)
  miss <- L$need[!L$need %in% names(par)]
  if (length(miss))
    stop(sprintf("`par` lacks %s", paste(miss, collapse = ", ")), call. = FALSE)
  for (b in L$required) par <- b$check(par, hyp)
  for (b in L$absent) par <- b$absent(par, hyp)
  par
}

# Free parameters the fit maximises over: each block's size. The drop-in
# parameters, the threshold and fst are fixed by the hypothesis.
n_free_par <- function(hyp) as.numeric(n_theta(hyp))

# The log penalty of the parameters (0 without penalised blocks).
par_penalty <- function(hyp, par) {
  at <- block_layout(hyp)
  total <- 0
  for (b in parameter_blocks)
    if (!is.null(b$penalty) && length(at[[b$name]])) total <- total + b$penalty$value(par, hyp)
  total
}

# The penalty's precision on the optimiser's scale, one entry per element
# of theta (0 where unpenalised).
penalty_precision <- function(hyp) {
  at <- block_layout(hyp)
  P <- numeric(sum(lengths(at)))
  for (b in parameter_blocks)
    if (!is.null(b$penalty) && length(at[[b$name]])) P[at[[b$name]]] <- b$penalty$precision(hyp)
  P
}

has_penalty <- function(hyp) any(penalty_precision(hyp) > 0)

# The parameters as one named vector, block by block.
par_coef <- function(hyp, par) {
  at <- block_layout(hyp)
  out <- lapply(parameter_blocks, function(b) {
    if (length(at[[b$name]]) || (b$name == "mx" && !is.null(par$mx) && has_heights(hyp)))
      b$coef(par, hyp)
  })
  unlist(unname(out))
}

# The parameters of the allele-wise sum for the markers `which`.
native_par <- function(hyp, par, which) {
  out <- list()
  for (b in hypothesis_layout(hyp)$packed) {
    v <- b$native(par, hyp, which)
    for (nm in names(v)) out[nm] <- list(v[[nm]])
  }
  out
}

# Unknown contributors in a canonical order: by decreasing mixture
# proportion (ties keep their order), so that "U1" is the largest unknown
# whatever the start. The likelihood does not change, as unknown
# contributors are exchangeable. The permutation acts on the optimiser's
# vector: the pieces of the blocks with one entry per contributor are
# permuted, the mixture logits (against the last contributor) re-based.
canonical_theta <- function(hyp, theta) {
  k <- length(hyp$known)
  C <- hyp$n_contributors
  # The relative (the last contributor) is not exchangeable with the others.
  last <- C - has_relative(hyp)
  if (last - k < 2 || !has_heights(hyp)) return(theta)
  mx <- theta_to_par(hyp, theta)$mx
  open <- seq.int(k + 1L, last)
  perm <- c(seq_len(k), open[order(-mx[open])], seq_len(C)[-seq_len(last)])
  if (identical(perm, seq_len(C))) return(theta)
  at <- block_layout(hyp)
  for (b in parameter_blocks) {
    i <- at[[b$name]]
    if (!b$per_contributor || !length(i)) next
    theta[i] <- if (b$name == "mx") {
      z <- c(theta[i], 0)[perm]
      z[-C] - z[C]
    } else theta[i][perm]
  }
  theta
}
