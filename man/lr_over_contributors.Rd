\name{lr_over_contributors}
\alias{lr_over_contributors}
\alias{print.kestrova_lr_contributors}
\alias{as.data.frame.kestrova_lr_contributors}
\title{The Likelihood Ratio over Numbers of Contributors}
\description{
  The LR of two propositions when the number of contributors is not fixed:
  each proposition's marginal likelihood is averaged over the number of
  contributors under one stated prior, and the LR is the ratio of the two
  averages, with its Monte Carlo standard error.
}
\usage{
lr_over_contributors(hp_fits, hd_fits, n_prior)

\method{print}{kestrova_lr_contributors}(x, digits = 3, ...)

\method{as.data.frame}{kestrova_lr_contributors}(x, ...)
}
\arguments{
  \item{hp_fits, hd_fits}{the integrated fits
    (\code{\link{fit_hypothesis}(..., method = "integrate")}) of each
    proposition at several numbers of contributors: a list of fits, one
    fit, or, for a proposition that names nobody, the result of
    \code{\link{number_of_contributors}(..., method = "integrate")}. The
    fits of one proposition name the same persons (\code{known}) and
    differ in the number of contributors, one fit per number.}
  \item{n_prior}{the prior on the number of contributors, the same under
    both propositions: non-negative weights named by the numbers, as
    \code{c(`2` = 0.5, `3` = 0.5)}. It has no default: the prior is part
    of the result and is stated.}
  \item{x}{a \code{kestrova_lr_contributors}.}
  \item{digits}{decimal places printed.}
  \item{...}{unused.}
}
\details{
  With \eqn{k_H} the number of persons proposition \eqn{H} names (its
  \code{known}), \eqn{H} is impossible with fewer than \eqn{k_H}
  contributors: there \eqn{p(E \mid H, n) = 0}{p(E | H, n) = 0}. The prior
  \eqn{P(n)} is the same under both propositions, and
  \deqn{\mathrm{LR} = \frac{\sum_{n \ge k_p} P(n)\, p(E \mid H_p, n)}{\sum_{n \ge k_d} P(n)\, p(E \mid H_d, n)},}{LR = sum_{n >= k_p} P(n) p(E | Hp, n) / sum_{n >= k_d} P(n) p(E | Hd, n),}
  computed on the log scale (log-sum-exp) from the fits' integrated
  \eqn{\log_{10} p(E \mid H, n)}{log10 p(E | H, n)}, the prior scaled to
  sum to 1 over all the numbers it names. The prior is not rescaled over
  the numbers a proposition allows: its mass on numbers that \eqn{H_p}
  excludes is mass on which the evidence cannot arise under \eqn{H_p}, and
  rescaling would move it onto the numbers that \eqn{H_p} does allow, in
  favour of \eqn{H_p}. The LR is a ratio of averaged likelihoods, not an
  average of the LRs at each number; the table gives those beside it for
  comparison. A prior with all mass on one number gives the integrated LR
  at that number (\code{\link{log10_lr}} of its two fits).

  Every number with prior mass that a proposition allows must have a fit
  of that proposition; fits at other numbers are not used. Fits of
  maximum likelihood are refused (their maxima are not marginal
  likelihoods and grow with the number of contributors), and so are fits
  of different evidence or models (\code{\link{compatible}}: everything
  but the contributors must agree, the priors of the parameters included).

  The Monte Carlo standard error of \eqn{\log_{10}}{log10} LR is by the
  delta method from the fits' standard errors \eqn{s_n}, the fits taken as
  independent: the derivative of
  \eqn{\log_{10} \sum_n P(n) p(E \mid H, n)}{log10 sum_n P(n) p(E | H, n)}
  in \eqn{\log_{10} p(E \mid H, n)}{log10 p(E | H, n)} is the weight
  \eqn{w_n = P(n) p(E \mid H, n) / \sum_m P(m) p(E \mid H, m)}{w_n = P(n) p(E | H, n) / sum_m P(m) p(E | H, m)},
  so each proposition contributes \eqn{\sum_n w_n^2 s_n^2}{sum_n w_n^2 s_n^2}
  to the variance. It is \code{NA} when a fit that carries weight has the
  Laplace value, which has no Monte Carlo error.
}
\value{
  A \code{kestrova_lr_contributors}: a list of \code{log10_lr} and
  \code{se}; \code{log10_hp}, \code{se_hp}, \code{log10_hd} and
  \code{se_hd} (each proposition's
  \eqn{\log_{10} \sum_n P(n) p(E \mid H, n)}{log10 sum_n P(n) p(E | H, n)}
  and its error);
  \code{n_prior} (the stated prior, scaled to 1); \code{known_hp} and
  \code{known_hd}; and \code{table}, a data frame with one row per number
  used and the columns \code{contributors}, \code{prior},
  \code{log10_hp}, \code{se_hp}, \code{log10_hd},
  \code{se_hd} and \code{log10_lr} (the integrated LR at that number;
  \code{NA} where a proposition has no fit). \code{as.data.frame()} gives
  the table.
}
\seealso{\code{\link{number_of_contributors}}, \code{\link{fit_hypothesis}},
  \code{\link{log10_lr}}, \code{\link{model_prior}}}
\examples{
\donttest{
cs <- example_case()
few <- c("D3S1358", "TH01", "D8S1179", "VWA")
ev <- prepare_evidence(cs$peaks[cs$peaks$marker \%in\% few, ], cs$freqs,
                       cs$refs[cs$refs$marker \%in\% few, ], threshold = cs$threshold)
fit <- function(C, known)
  fit_hypothesis(hypothesis(ev, C, known = known, model = "drop", peak = "none"),
                 n_starts = 1, seed = 1, method = "integrate")
hp <- list(fit(2, c("K1", "K3")), fit(3, c("K1", "K3")))
hd <- list(fit(1, "K1"), fit(2, "K1"), fit(3, "K1"))
# Uniform over 1 to 3: Hp, naming two, is averaged over 2 and 3 only.
lr <- lr_over_contributors(hp, hd, n_prior = c(`1` = 1, `2` = 1, `3` = 1))
lr
as.data.frame(lr)
}
}
