\name{lr_relatives}
\alias{lr_relatives}
\alias{print.kestrova_lr_relatives}
\alias{as.data.frame.kestrova_lr_relatives}
\title{Likelihood Ratios Against Relatives of the Person of Interest}
\description{
  The log10 likelihood ratio of \code{hp} against \code{hd} with the
  alternative donor, an unknown contributor of \code{hd}, unrelated (the
  fit \code{hd} itself) and a relative of the typed person \code{of} in
  each of a set of relationships (\code{hd}'s hypothesis with
  \code{relative = } of \code{\link{hypothesis}}, fitted again).
}
\usage{
lr_relatives(hp, hd, of, relationships = NULL, n_starts = NULL, ...)

\method{print}{kestrova_lr_relatives}(x, ...)
\method{as.data.frame}{kestrova_lr_relatives}(x, ...)
}
\arguments{
  \item{hp, hd}{fits of \code{\link{fit_hypothesis}} that may be compared
    (\code{\link{compatible}}); \code{hd} has an unknown contributor and no
    relative.}
  \item{of}{the typed person (usually the person of interest, a
    contributor under \code{hp}) whose relative is the alternative donor;
    not a contributor under \code{hd}.}
  \item{relationships}{a named list of relationship names (see
    \code{relative} of \code{\link{hypothesis}}) or vectors
    \code{c(k0, k1, k2)}; \code{NULL}: every named relationship.}
  \item{n_starts}{the most starts of each fit; \code{NULL}: as many as
    \code{hd} was given. Each fit starts from the parameters of \code{hd},
    the relative in place of each of its unknowns in turn, then from random
    starts while the starts disagree (\code{start_tol} of
    \code{\link{fit_hypothesis}}).}
  \item{x}{a \code{kestrova_lr_relatives}.}
  \item{...}{not used.}
}
\details{
  The fits run over \code{parallel_map()} (see
  \link{kestrova-parallel}), one per relationship, each on its own random
  stream.
}
\value{
  A data frame of class \code{c("kestrova_lr_relatives", "data.frame")},
  one row per alternative, \code{"unrelated"} first, with columns
  \code{relationship}, \code{kappa0}, \code{kappa1}, \code{kappa2} and
  \code{log10_lr}; attributes \code{of} and \code{fits} (the fits under
  each relationship). \code{as.data.frame()} drops the attributes.
}
\seealso{\code{\link{hypothesis}}, \code{\link{lr_interval}}}
\examples{
\donttest{
case <- example_case()
ev <- prepare_evidence(case$peaks, case$freqs, case$refs, threshold = case$threshold)
hp <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3")), n_starts = 2, seed = 1)
hd <- fit_hypothesis(hypothesis(ev, 2, known = "K1"), n_starts = 2, seed = 1)
lr_relatives(hp, hd, of = "K3", relationships = list(full_sib = "full_sib"))
}
}
