\name{peak_diagnostics}
\alias{peak_diagnostics}
\alias{print.kestrova_peak_diagnostics}
\title{How a Fitted Hypothesis Explains Each Observed Peak}
\description{
  One row per observed peak: how the fit explains it (an allele of a
  contributor, stutter of which parent, or drop-in), with posterior
  probabilities, and what masking the peak as an artefact would do to the
  marker's log10 likelihood ratio. Peaks that a caseworker should look at
  are flagged: a peak above a few hundred RFU that the fit explains mainly
  as drop-in (under Hp, typically an allele that a reference lacks), and a
  peak whose masking would move the marker's log10 LR by more than
  \code{flag_delta}.
}
\usage{
peak_diagnostics(fit, hd = NULL, flag_height = 300, flag_delta = 2,
                 low_share = 0.01)
\method{print}{kestrova_peak_diagnostics}(x, all = FALSE, ...)
}
\arguments{
  \item{fit}{a \code{\link{fit_hypothesis}} result, usually under Hp.}
  \item{hd}{optional fit of the competing hypothesis (usually Hd) on the
    same evidence: with it, \code{delta_log10_lr} is the change of the
    marker's log10 LR of \code{fit} against \code{hd} when the peak is
    masked, both at their fitted parameters (not refitted).}
  \item{flag_height}{height (RFU) from which a peak explained mainly as
    drop-in is flagged.}
  \item{flag_delta}{a peak whose masking moves the marker's log10 LR by
    more than this is flagged (in either direction: a peak the LR rests on,
    or one that works against \code{fit}).}
  \item{low_share}{a typed contributor of \code{fit} whose fitted mixture
    proportion is below this is reported (attribute \code{low_share}, and
    in \code{print()}): with a share near zero the likelihood ratio says
    little about that person.}
  \item{x}{a \code{peak_diagnostics} result.}
  \item{all}{\code{print()} every peak, not only the flagged ones.}
  \item{...}{ignored.}
}
\details{
  The posterior probability that a peak is allelic is one minus the
  probability that no contributor carries its allele: the marker's
  likelihood with the unknown contributors barred from the allele, over
  its likelihood (1 where a typed contributor of \code{fit} carries it).
  The probability of drop-in is that of neither the allele nor its stutter
  parents (the allele a repeat longer, and with forward stutter the one a
  repeat shorter) being carried; stutter is the rest. Masking follows the
  rules of the peak column \code{artefact} of
  \code{\link{prepare_evidence}}: the position's height term is 1 and it
  leaves the drop-in factor; the genotype table is unchanged.

  A flagged peak explained as drop-in whose height is within a factor of
  two of one or two copies of some contributor's expected share gets the
  note "behaves as an allele of a contributor: check the references".

  The probabilities and masking need the allele-wise sum. A fit by the
  enumerating engine is diagnosed through the allele-wise sum at the fit's
  parameters wherever that evaluates the same model on the same allele
  positions (checked: it must give the fit's per-marker log-likelihoods).
  Where it does not (the drop-out model's normal law on relative heights,
  more unknowns than the allele-wise sum takes), the probabilities are
  exact sums over the unknowns' genotype combinations, on markers with at
  most 20,000 of them, and masking is not computed; \code{NA} values are
  explained by \code{print()}. \code{print()} of a fit lists its
  flagged peaks (computed without \code{hd}); so do the application's
  results and \code{\link{case_report}} (with Hd).
}
\value{
  A data frame of class \code{kestrova_peak_diagnostics} with columns
  \code{marker}, \code{allele}, \code{height}, \code{explanation}
  (\code{"allele"}, \code{"stutter of 17 (back)"}, \code{"drop-in"},
  \code{"masked as an artefact"}; the stutter parents named by type,
  \code{"(back)"}, \code{"(forward)"}, \code{"(double-back)"},
  \code{"(-2 bp)"}, those that the typed contributors carry or, with
  unknown contributors, that a genotype can carry), \code{p_allelic}, \code{p_stutter},
  \code{p_dropin}, \code{delta_log10_lr} (\code{NA} without \code{hd}),
  \code{delta_log10_lik} (the change of the marker's log10 likelihood
  under \code{fit}), \code{flagged} and \code{note} (\code{""} for none);
  attributes \code{low_share}, \code{with_hd} and \code{computed} (how
  the values were computed and, by column, why any are \code{NA}).
}
\seealso{\code{\link{deconvolve}}, \code{\link{lr_table}}}
\examples{
\donttest{
ex <- example_case()
ev <- prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = 50)
hp <- fit_hypothesis(hypothesis(ev, 2, known = c("K1", "K3")), n_starts = 2)
hd <- fit_hypothesis(hypothesis(ev, 2, known = "K1"), n_starts = 2)
d <- peak_diagnostics(hp, hd)
d
print(d, all = TRUE)
}
}
