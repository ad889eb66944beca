\name{lr_interval}
\alias{lr_interval}
\alias{print.kestrova_lr_interval}
\alias{as.data.frame.kestrova_lr_interval}
\title{A Lower Bound of the Likelihood Ratio for the Sampling Uncertainty of the Frequencies}
\description{
  The one-sided lower bound of the log10 likelihood ratio of two fits for
  the uncertainty of allele frequencies estimated from a database of
  finite size: the frequencies are drawn from their posterior given the
  database's counts, and both fits are evaluated at their fitted
  parameters with the same drawn frequencies, or refitted at them.
}
\usage{
lr_interval(hp, hd, level = 0.99, n = 1000, seed = NULL, refit = FALSE,
            refit_starts = 1, maxit = 500, ...)

\method{print}{kestrova_lr_interval}(x, ...)
\method{as.data.frame}{kestrova_lr_interval}(x, ...)
}
\arguments{
  \item{hp, hd}{fits of \code{\link{fit_hypothesis}} that may be compared,
    on evidence whose frequency table has counts (column \code{count}, see
    \code{\link{read_frequencies}}).}
  \item{level}{the one-sided level, between 0.5 and 1: the bound is the
    \code{1 - level} quantile of the drawn log10 LRs.}
  \item{n}{number of draws, at least 20.}
  \item{seed}{a seed for \code{set.seed()}, or \code{NULL}; with a seed the
    result is the same whatever the number of workers.}
  \item{refit}{\code{FALSE} (the default) to evaluate both fits at their
    fitted parameters; \code{TRUE} to maximise both again at each draw's
    frequencies (see Details for its cost).}
  \item{refit_starts}{with \code{refit = TRUE}, the starts of each refit:
    the fitted parameters, and \code{refit_starts - 1} more scattered around
    them (standard deviation 0.5 on the optimiser's scale).}
  \item{maxit}{with \code{refit = TRUE}, the iteration limit of each
    simplex run of a refit.}
  \item{x}{a \code{kestrova_lr_interval}.}
  \item{...}{not used.}
}
\details{
  The prior: the frequencies of a marker have the Dirichlet posterior with
  concentrations \eqn{c_a + 1} over the alleles of the database (\eqn{c_a}
  their copies among the \eqn{2N}; a uniform prior), to which the typed
  persons' allele copies are added (those the coancestry counts of
  \code{\link{prepare_evidence}} hold, by default every typed person's),
  as the sampling formula counts them: without them the bound from a
  database of 200 persons fell below the LR at the population's
  frequencies in fewer than 97.5\% of databases (the script
  \file{interval-coverage.R} in the package's \file{scripts}). An allele the
  database lacks, which the evidence entered at its minimum frequency
  \eqn{f}, has count 0 and the prior \eqn{\max(1, 2N f)} (5 copies with
  \code{min_freq = "5/2N"}): with a prior of 1 alone most of its draws would
  lie far below the frequency the fit used, and the bound of a person
  carrying such an allele could lie above the point value. The pooled
  allele of a pooled hypothesis takes the rest of each draw. The fits are
  not refitted at each draw (the parameters stay at their maxima) unless
  \code{refit = TRUE}.

  Refitting: each draw maximises both hypotheses again, with the drawn
  frequencies, by the optimiser of \code{\link{fit_hypothesis}} (a simplex,
  a few quasi-Newton steps and a last simplex) from the fitted parameters,
  and the draw's log10 LR is the ratio of the two new maxima. The drawn
  frequencies are those of the same seed without refitting. A refitted
  hypothesis's (penalised) log-likelihood is never below its value at the
  fitted parameters with the same frequencies. Its cost is that of two
  fits of one start per draw, and \code{refit_starts} times that: some
  hundreds to thousands of likelihood evaluations per hypothesis and draw
  where the default costs one. On the shipped two-person example (10
  markers, one start per refit) 100 draws took 5.2 s on 3 workers against
  0.9 s without refitting, and more unknowns, markers or model terms
  cost more per evaluation. Use it
  where the fitted parameters depend on the frequencies: the proportions
  of an unknown minor whose alleles are rare or absent from the database,
  or a relative as the alternative donor; where the LR at the drawn
  frequencies barely moves the parameters, the bounds with and without
  refitting agree within their Monte Carlo errors and the default suffices.
  The draws run in chunks of 25 over \code{parallel_map()}, each with
  its own random stream. The Monte Carlo standard error of the bound is
  that of the quantile, from the order statistics at \eqn{np \pm 1.96
  \sqrt{np(1-p)}} (a 95\% interval of the quantile, divided by 3.92).
}
\value{
  A list of class \code{kestrova_lr_interval}: \code{point} (log10 LR at
  the frequencies the fits used), \code{lower} (the bound), \code{se} (its
  Monte Carlo standard error), \code{level}, \code{n} and \code{draws}
  (the drawn log10 LRs), \code{refit} and, with \code{refit = TRUE},
  \code{loglik}: a matrix with a row per draw and the columns
  \code{hp_fixed}, \code{hp_fixed_penalised}, \code{hp_refit},
  \code{hp_refit_penalised} and the same for \code{hd} (the
  log-likelihood at the fitted parameters and at the refitted maximum,
  without and with the penalty of the fit). \code{as.data.frame()} gives one row of
  \code{point}, \code{lower}, \code{se}, \code{level}, \code{n} and \code{refit}.
}
\seealso{\code{\link{log10_lr}}, \code{\link{lr_relatives}}}
\examples{
\donttest{
case <- example_case()
ev <- prepare_evidence(case$peaks, case$freqs, case$refs, threshold = case$threshold)
hp <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3")), n_starts = 2, seed = 1)
hd <- fit_hypothesis(hypothesis(ev, 2, known = "K1"), n_starts = 2, seed = 1)
lr_interval(hp, hd, n = 100, seed = 1)
}
}
