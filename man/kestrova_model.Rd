\name{kestrova_model}
\alias{kestrova_model}
\alias{print.kestrova_model}
\alias{update.kestrova_hypothesis}
\alias{update.kestrova_fit}
\alias{compatible}
\title{The Model Specification of a Hypothesis: Printing, Updating, Pairing}
\description{
  Every hypothesis keeps its options in one object, its model
  specification \code{hyp$spec} (class \code{kestrova_model}): each option
  of \code{\link{hypothesis}} resolved, the options the user gave and the
  call. \code{print} lists the options that mean something for the
  hypothesis; \code{update} builds a hypothesis again, or fits it again,
  with some options or contributors changed; \code{compatible} says
  whether two hypotheses or fits may form a likelihood ratio.
}
\usage{
\method{print}{kestrova_model}(x, ...)

\method{update}{kestrova_hypothesis}(object, ..., evidence = object$evidence)

\method{update}{kestrova_fit}(object, ..., evidence = NULL)

compatible(a, b)
}
\arguments{
  \item{x}{a \code{kestrova_model}, the \code{spec} of a hypothesis.}
  \item{object}{a \code{\link{hypothesis}} or a
    \code{\link{fit_hypothesis}} result.}
  \item{...}{for \code{print}, ignored. For \code{update}, the changes as
    named arguments: \code{n_contributors}, \code{known} and any option of
    \code{\link{hypothesis}} (\code{model}, \code{dropin_prob},
    \code{fst}, \code{degradation}, \ldots); for a fit also the settings of
    \code{\link{fit_hypothesis}}, \code{n_starts}, \code{maxit} and
    \code{seed}. The former names (\code{nContr}, \code{dropinProb},
    \code{dropinRate}, \code{noPeakHeight}) are accepted with a deprecation
    warning; any other name is an error.}
  \item{evidence}{the evidence of the new hypothesis; by default that of
    \code{object}. A new threshold or typed person is given this way,
    with evidence prepared again by \code{\link{prepare_evidence}}.}
  \item{a, b}{two hypotheses, two fits, or one of each.}
}
\details{
  \emph{The specification.} \code{hyp$spec} is a list with one element
  per option of \code{\link{hypothesis}}, in the order of its arguments
  from \code{model} to \code{forward_stutter}, each as the hypothesis uses
  it: defaults filled in, choices resolved (\code{peak} is \code{"normal"}
  by default in the drop-out model, \code{no_peak_height} half the
  threshold when not given, \code{engine} the engine chosen and
  \code{pool} whether alleles are pooled). Its attributes are
  \code{given}, the options as the user gave them, and \code{call}, the
  call of \code{hypothesis}. \code{print} shows the options that apply to
  the hypothesis with their labels: the drop-in rate and the stutter terms
  only under the stutter model, the no-peak height only under the drop-out
  model, the spread of the log efficiencies only with efficiencies, a
  level per replicate only with replicate profiles. The case report lists
  the same options as its settings, and its R code rebuilds each
  hypothesis from them.

  \emph{Updating.} \code{update(hyp, ...)} calls \code{\link{hypothesis}}
  with the contributors and the options the user gave for \code{hyp},
  changed as asked; an option never given keeps following its default
  (the engine is chosen again, for instance). \code{update(fit, ...)}
  updates the fit's hypothesis in the same way (unless only fit settings
  change) and fits it with \code{\link{fit_hypothesis}}, with the number
  of starts, iteration limit and seed of \code{fit} unless they are among
  the changes: \code{update(fit, n_contributors = 3)} is the fit with one
  contributor more, \code{update(fit, n_starts = 20)} the same hypothesis
  fitted from more starts.

  \emph{Pairing.} Two hypotheses may form a likelihood ratio when they
  describe the same evidence (identical prepared evidence: threshold,
  allele positions, frequencies, typed persons) with the same model: the
  same model terms and settings (model, peak-height law, drop-in
  probability and rate, \code{fst}, no-peak height, pooling, degradation,
  efficiencies and their spread, stutter form, replicate levels, forward
  stutter), compared where they apply to either hypothesis. They may
  differ in their contributors (the number, the known persons) and in the
  engine, which gives the same numbers on the same allele positions.
  \code{\link{log10_lr}}, \code{\link{lr_table}},
  \code{\link{case_report}}, \code{\link{noncontributor_test}} and
  \code{\link{lr_sensitivity}} refuse a pair that \code{compatible} does
  not accept, with its reason.
}
\value{
  \code{print}: \code{x}, invisibly.

  \code{update}: a new \code{kestrova_hypothesis}, or for a fit a new
  \code{kestrova_fit}; \code{object} itself is not changed.

  \code{compatible}: \code{NULL} when \code{a} and \code{b} may form a
  likelihood ratio, else a sentence saying why not (\code{"different
  evidence"}, or \code{"different models (...)"} naming every option that
  differs with both values).
}
\seealso{\code{\link{hypothesis}}, \code{\link{fit_hypothesis}},
  \code{\link{log10_lr}}}
\examples{
peaks <- data.frame(marker = rep(c("TH01", "VWA"), c(3, 3)),
                    allele = c("6", "7", "9.3", "15", "16", "17"),
                    height = c(60, 800, 700, 450, 380, 420))
freqs <- data.frame(marker = rep(c("TH01", "VWA"), c(5, 5)),
                    allele = c("6", "7", "8", "9", "9.3", "14", "15", "16", "17", "18"),
                    frequency = c(0.23, 0.19, 0.08, 0.11, 0.37,
                                  0.10, 0.11, 0.20, 0.26, 0.20))
refs <- data.frame(person = "S", marker = c("TH01", "VWA"),
                   allele1 = c("7", "15"), allele2 = c("9.3", "17"))
ev <- prepare_evidence(peaks, freqs, refs, threshold = 50)
h <- hypothesis(ev, n_contributors = 2, known = "S")
h$spec
attr(h$spec, "call")
h3 <- update(h, n_contributors = 3, known = character())
h3

hp <- fit_hypothesis(h, n_starts = 2, seed = 1)
hd <- update(hp, known = character())   # the same model, S not known
compatible(hp, hd)                      # NULL: they form an LR
log10_lr(hp, hd)
compatible(hp, update(h, fst = 0.02))   # why not
}
