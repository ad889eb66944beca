# Fixtures of the stutter types beyond back and forward: evidence typed
# with a kit (repeat length 4), whose frequency tables hold microvariants
# so that -2 bp stutter joins the chains of x and x.2 (16.2 -> 16 -> 15.2,
# 17 -> 16.2) and reaches .1 and .3 alleles (16.1 -> 15.3), and a
# brute-force sum over genotype combinations written from the model's
# description, not from the package's code.

types_evidence <- function(seed, n_known = 0, markers = c("D16S539", "TH01")) {
  all_markers <- c("D16S539", "TH01")
  set.seed(seed)
  alleles <- list(c("13", "14", "15.2", "16", "16.2", "17"), c("6", "7", "8", "9", "9.3", "10"))
  alleles <- setNames(alleles, all_markers)[markers]
  freqs <- do.call(rbind, lapply(names(alleles), function(m) {
    w <- rexp(length(alleles[[m]]))
    data.frame(marker = m, allele = alleles[[m]], frequency = 0.95 * w / sum(w))
  }))
  refs <- do.call(rbind, lapply(c("K1", "K2"), function(k) do.call(rbind, lapply(names(alleles), function(m) {
    g <- sample(alleles[[m]], 2, replace = TRUE)
    data.frame(person = k, marker = m, allele1 = g[1], allele2 = g[2])
  }))))
  peaks <- do.call(rbind, lapply(names(alleles), function(m) {
    seen <- sample(alleles[[m]], sample(2:4, 1))
    if (n_known > 0) seen <- unique(c(seen, unlist(refs[refs$marker == m & refs$person == "K1", 3:4])))
    h <- round(runif(length(seen), 300, 2500))
    # Small peaks two repeats and two bases below the first allele: double-
    # back and -2 bp stutter, or alleles the table lacks.
    v <- as.numeric(seen[1])
    small <- setdiff(c(as.character(v - 2), types_minus_2bp(v, 4)), seen)
    data.frame(marker = m, allele = c(seen, small),
               height = c(h, round(runif(length(small), 55, 140))))
  }))
  suppressMessages(prepare_evidence(peaks, freqs, refs, threshold = 50, kit = "SGM_Plus_v2",
                                    markers = markers))
}

# The designation two bases shorter than the numeric designation v with
# repeat length L, through the length in bases.
types_minus_2bp <- function(v, L) {
  n <- floor(v + 1e-9)
  bases <- n * L + round((v - n) * 10) - 2
  n2 <- bases %/% L
  k2 <- bases %% L
  ifelse(k2 == 0, as.character(n2), sprintf("%d.%d", n2, k2))
}

# The log-likelihood of one marker of a hypothesis by brute force: every
# combination of the unknowns' genotypes, each copy giving mu / 2 mx of
# which `stutter` goes one repeat down, `forward` one up, `double_back` two
# repeats down and `minus_2bp` two bases down (each 0 when absent), the rest
# staying; products that are no position are lost.
# The product of each position of mk per type (NA: none).
types_products <- function(mk, L = 4) {
  v <- suppressWarnings(as.numeric(mk$alleles))
  pos_of <- function(labels) match(labels, ifelse(is.na(v), mk$alleles, format_allele(v)))
  list(back = pos_of(format_allele(v - 1)), forward = pos_of(format_allele(v + 1)),
       double = pos_of(format_allele(v - 2)),
       m2 = pos_of(ifelse(is.na(v), NA, types_minus_2bp(v, L))))
}

# Expected heights at the positions of mk given the doses (positions x
# contributors); `to` from types_products().
types_expected <- function(mk, dose, par, L = 4, to = types_products(mk, L)) {
  share <- function(nm) if (is.null(par[[nm]])) 0 else par[[nm]]
  p <- c(back = share("stutter"), forward = share("forward"), double = share("double_back"),
         m2 = share("minus_2bp"))
  X <- drop(matrix(dose, length(mk$alleles)) %*% par$mx)
  E <- X * (1 - sum(p))
  for (t in names(to)) {
    # Each type sends every allele to one product, no two alleles to one.
    i <- which(!is.na(to[[t]]) & X > 0)
    E[to[[t]][i]] <- E[to[[t]][i]] + X[i] * p[[t]]
  }
  E * par$mu / 2
}

types_marker_logref <- function(mk, known_rows, nContr, par, threshold, dropin, rate,
                                peak = "gamma", fst = 0, L = 4) {
  nA <- length(mk$alleles)
  obs <- numeric(nA)
  obs[mk$obs_allele + 1] <- mk$obs_height
  to <- types_products(mk, L)
  unknown <- nContr - length(known_rows)
  grid <- as.matrix(expand.grid(rep(list(seq_len(nrow(mk$geno))), max(unknown, 1))))
  if (unknown == 0) grid <- grid[1, , drop = FALSE]
  genotype_logprob <- function(rows) {
    count <- mk$count
    n <- mk$n_count
    lp <- 0
    for (g in rows) {
      a <- mk$geno[g, ] + 1
      for (x in a) {
        lp <- lp + log((count[x] * fst + (1 - fst) * mk$freq[x]) / ((n - 1) * fst + 1))
        count[x] <- count[x] + 1
        n <- n + 1
      }
      if (a[1] != a[2]) lp <- lp + log(2)
    }
    lp
  }
  terms <- vapply(seq_len(nrow(grid)), function(r) {
    rows <- c(known_rows + 1, if (unknown > 0) grid[r, ])
    dose <- vapply(rows, function(g) tabulate(mk$geno[g, ] + 1, nA), numeric(nA))
    E <- types_expected(mk, dose, par, L, to)
    match <- obs > 0 & E > 0
    drop <- obs == 0 & E > 0
    din <- obs > 0 & E == 0
    if (peak == "gamma") {
      f <- sum(dgamma(obs[match], shape = E[match] / par$scale, scale = par$scale, log = TRUE)) +
        sum(pgamma(threshold, shape = E[drop] / par$scale, scale = par$scale, log.p = TRUE))
    } else {
      sd <- sqrt(par$scale * par$mu)
      f <- sum(dnorm(obs[match], E[match], sd, log = TRUE)) +
        sum(pnorm(threshold, E[drop], sd, log.p = TRUE))
    }
    f <- f + if (any(din))
      sum(log(dropin * mk$freq[din]) +
            if (rate > 0) log(rate) - rate * (obs[din] - threshold) else 0)
    else log(1 - dropin)
    gp <- if (unknown > 0) genotype_logprob(grid[r, ]) else 0
    gp + f
  }, 1)
  M <- max(terms)
  if (M == -Inf) return(-Inf)
  M + log(sum(exp(terms - M)))
}

# Designations as the evidence writes them (16, 15.2).
format_allele <- function(x) ifelse(is.na(x), NA, as.character(round(x, 1)))

# Per-marker logs of `h` by the allele-wise sum and by brute force.
types_logs <- function(h, par, threads = 1) {
  pm <- attr(loglik_hypothesis(h, par, threads = threads), "per_marker")
  ref <- vapply(seq_along(h$markers), function(m) {
    mk <- h$markers[[m]]
    types_marker_logref(mk, unname(mk$known[h$known]), h$n_contributors, par,
                        h$evidence$threshold, h$spec$dropin_prob, h$spec$dropin_rate,
                        peak = h$spec$peak, fst = h$spec$fst)
  }, 1)
  list(allelewise = unname(pm), reference = ref)
}
