\name{model_prior}
\alias{model_prior}
\alias{print.kestrova_prior}
\alias{format.kestrova_prior}
\title{Priors of the Parameter Blocks}
\description{
  The prior of the parameters of a hypothesis, for the marginal likelihood
  of \code{\link{fit_hypothesis}(..., method = "integrate")}: each block
  not given keeps its default.
}
\usage{
model_prior(...)
\method{print}{kestrova_prior}(x, ...)
\method{format}{kestrova_prior}(x, ...)
}
\arguments{
  \item{...}{entries named by parameter block, each a named numeric vector
    of its family's hyperparameters (in any order), for example
    \code{mu = c(meanlog = log(2000), sdlog = 1)}.}
  \item{x}{a \code{kestrova_prior}.}
}
\details{
  The blocks, their families and default hyperparameters:
  \tabular{lll}{
    \code{mx} \tab Dirichlet \tab \code{alpha = 1} (uniform on the simplex), the same for every contributor \cr
    \code{mu} \tab log-normal \tab \code{meanlog = log(1000), sdlog = 2} (RFU) \cr
    \code{scale} \tab log-normal \tab stutter model \code{meanlog = log(30), sdlog = 2}; drop-out model on \code{scale - 1e-4}, \code{meanlog = log(0.01), sdlog = 2} \cr
    \code{stutter} \tab beta \tab \code{shape1 = 2, shape2 = 20} (mean 0.09), on the first marker's or the reference allele's proportion \cr
    \code{beta} \tab beta \tab \code{shape1 = 3, shape2 = 1}, each contributor's degradation slope \cr
    \code{efficiency} \tab log-normal \tab \code{meanlog = 0, sdlog = sigma_efficiency} of the hypothesis (not settable here) \cr
    \code{stutter_shape} \tab normal \tab \code{mean = 0, sd = 0.5}: logit differences of the further markers, or the slope per 100 repeats \cr
    \code{forward} \tab beta \tab \code{shape1 = 1, shape2 = 30}, on the first marker's or the reference allele's proportion \cr
    \code{forward_shape} \tab normal \tab \code{mean = 0, sd = 0.5}, as \code{stutter_shape} (\code{hypothesis(stutter = c(forward = "marker"))}) \cr
    \code{double_back} \tab beta \tab \code{shape1 = 1, shape2 = 50}, as \code{forward} \cr
    \code{double_back_shape} \tab normal \tab \code{mean = 0, sd = 0.5}, as \code{stutter_shape} \cr
    \code{minus_2bp} \tab beta \tab \code{shape1 = 1, shape2 = 50}, as \code{forward} \cr
    \code{minus_2bp_shape} \tab normal \tab \code{mean = 0, sd = 0.5}, as \code{stutter_shape} \cr
    \code{dropout} \tab beta \tab \code{shape1 = 1, shape2 = 1}, each contributor \cr
    \code{level} \tab log-normal \tab \code{meanlog = 0, sdlog = 1}, replicates 2, 3, \ldots relative to the first
  }
  The defaults are deliberately wide; a laboratory's own profiles give
  narrower ones. Every entry is the same for all contributors, so unknown
  contributors stay exchangeable.
}
\value{
  \code{model_prior}: an object of class \code{kestrova_prior}, a list of
  the given blocks' hyperparameters in block order, for
  \code{\link{hypothesis}(..., prior = )}. A hypothesis's recipe
  (\code{\link{case_report}}) writes it back as a \code{model_prior()} call
  of literals. \code{format}: one line.
}
\examples{
p <- model_prior(mu = c(meanlog = log(2000), sdlog = 1),
                 stutter = c(shape1 = 4, shape2 = 40))
p
ex <- example_case()
ev <- prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = ex$threshold)
hd <- fit_hypothesis(hypothesis(ev, 2, known = ex$hd_known, prior = p), n_starts = 1,
                     seed = 1, method = "integrate")
hd$integrated$log10_marginal
}
\seealso{\code{\link{fit_hypothesis}}}
