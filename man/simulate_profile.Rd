\name{simulate_profile}
\alias{simulate_profile}
\alias{simulate_profile.kestrova_hypothesis}
\alias{simulate_profile.data.frame}
\alias{simulate_profile.default}
\title{Simulate a Peak Profile from the Model}
\description{
  Draws one profile (a peak table) from the model of a hypothesis at given
  parameters, as the model describes it: the typed contributors at their
  genotypes, the others drawn from the allele frequencies, a height for
  every allele position with a positive expected height, a peak wherever
  the height reaches the marker's detection threshold, and drop-in peaks.
  The model is either the hypothesis of a case, or one built for the
  simulation from a frequency table, the contributors' genotypes, a
  threshold and, for degradation, a kit, without a profile.
}
\usage{
simulate_profile(x, ...)

\method{simulate_profile}{kestrova_hypothesis}(x, par, genotypes = NULL, dropin = TRUE,
                 seed = NULL, ...)

\method{simulate_profile}{data.frame}(x, par, n_contributors = NULL, genotypes = NULL,
                 threshold, kit = NULL, markers = NULL, min_freq = 0.001, dropin = TRUE,
                 seed = NULL, ...)
}
\arguments{
  \item{x}{a hypothesis from \code{\link{hypothesis}}, or a frequency table
    (columns \code{marker}, \code{allele}, \code{frequency}, as for
    \code{\link{prepare_evidence}}).}
  \item{par}{the model's parameters, a named list as
    \code{\link{loglik_hypothesis}} takes it (\code{mx}, \code{mu},
    \code{scale}, \code{stutter}, and the blocks of the model's terms:
    \code{beta}, \code{efficiency}, \code{forward}; \code{dropout} for the
    drop-out model). The mixture proportions are in the order of the
    contributors: the typed ones first, then the unknown ones.}
  \item{genotypes}{a table of \code{contributor}, \code{marker},
    \code{allele1}, \code{allele2}. For a hypothesis: genotypes for its
    unknown contributors, named as \code{coef()} names them (\code{"U1"},
    \code{"U2"}, ...); an unknown contributor or marker not given is drawn.
    For a frequency table: the contributors with known genotypes, in the
    order of their first row; they are the typed persons of the model.}
  \item{n_contributors}{the number of contributors (by default the number
    of contributors in \code{genotypes}); those beyond \code{genotypes} are
    drawn.}
  \item{threshold}{the detection threshold: one number, or one per marker
    (a vector named by marker or a data frame of \code{marker} and
    \code{threshold}), as for \code{\link{prepare_evidence}}.}
  \item{kit}{a kit of \code{\link{kits}}, for the fragment sizes that
    degradation needs.}
  \item{markers}{the markers to simulate; by default every marker of the
    frequency table.}
  \item{min_freq}{the frequency given to an allele of \code{genotypes} that
    the table lacks.}
  \item{dropin}{\code{FALSE} leaves drop-in out.}
  \item{seed}{if given, \code{set.seed(seed)} first.}
  \item{...}{for a frequency table, the model's options of
    \code{\link{hypothesis}} (\code{model}, \code{peak},
    \code{dropin_prob}, \code{dropin_rate}, \code{fst},
    \code{degradation}, \code{efficiency}, \code{stutter},
    \code{forward_stutter}, \code{stutter_model}: heights with a
    laboratory's expected stutter ratios, from
    \code{\link{read_stutter_model}}, where \code{par} then has no
    \code{stutter} nor \code{forward}); none for a hypothesis.}
}
\details{
  Every allele of the frequency table is an allele position, so that a
  drawn contributor can carry any of them and every one has its stutter
  products. Unknown contributors are drawn allele by allele by the
  sampling formula, each copy after the typed persons' alleles (those
  counted with coancestry) and the copies drawn before it; with
  \code{fst = 0} that is drawing from the frequencies.

  In the stutter model the height at a position with expected height
  \eqn{E > 0} is drawn from the hypothesis's law (gamma with shape
  \eqn{E/}scale and scale \code{scale}, or normal with mean \eqn{E} and
  variance \code{scale} times the marker's level), and is a peak when it
  reaches the marker's threshold. In the drop-out model a carried allele
  shows a peak unless every copy drops out, with a height of its expected
  share of the marker's observed total (1000 RFU without a profile) plus a
  normal deviation, at least the threshold. A marker gets a first drop-in
  peak with probability \code{dropin_prob} and each further one with the
  same probability, at an allele drawn from the frequencies, above the
  threshold by an exponential of rate \code{dropin_rate} (of mean the
  threshold in the drop-out model).

  A hypothesis on replicate profiles is refused: the simulation draws one
  profile.
}
\value{
  A peak table (columns \code{marker}, \code{allele}, \code{height}) that
  \code{\link{prepare_evidence}} takes, with the attribute
  \code{genotypes}: every contributor's genotype at every marker
  (\code{contributor}, \code{marker}, \code{allele1}, \code{allele2}).
}
\seealso{
  \code{\link{validate_fit}}, whose parametric bootstrap draws its
  profiles with it.
}
\examples{
freqs <- read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
victim <- data.frame(contributor = "V", marker = c("D3S1358", "TH01"),
                     allele1 = c("15", "6"), allele2 = c("16", "9.3"))
peaks <- simulate_profile(freqs, list(mx = c(0.7, 0.3), mu = 2000, scale = 15,
                                      stutter = 0.07),
                          n_contributors = 2, genotypes = victim, threshold = 50,
                          markers = c("D3S1358", "TH01"), seed = 1)
peaks
attr(peaks, "genotypes")
refs <- setNames(victim, c("person", "marker", "allele1", "allele2"))
ev <- prepare_evidence(peaks, freqs, refs, threshold = 50)
}
