\name{database_search}
\alias{database_search}
\alias{print.kestrova_search}
\alias{as.data.frame.kestrova_search}
\title{Likelihood Ratios of the Profiles of a Reference Database}
\description{
  The likelihood ratio of every reference profile of a database as a
  contributor of the evidence, at the fitted parameters of a defence
  hypothesis with unknown contributors, and refitted for the best
  candidates.
}
\usage{
database_search(hd, refs, refit = 10, fit_hd = NULL)
\method{print}{kestrova_search}(x, n = 10, ...)
\method{as.data.frame}{kestrova_search}(x, ...)
}
\arguments{
  \item{hd}{a \code{\link{fit_hypothesis}} result of a hypothesis with
    at least one contributor unknown on every marker.}
  \item{refs}{the reference profiles: a data frame with columns
    \code{person}, \code{marker}, \code{allele1}, \code{allele2} as for
    \code{\link{prepare_evidence}}, or the name of a file where the package
    has a reference reader \code{read_references()}.}
  \item{refit}{how many of the best candidates are refitted.}
  \item{fit_hd}{the former name of \code{hd}, accepted with a deprecation
    warning.}
  \item{x}{a \code{database_search} result.}
  \item{n}{how many rows to print.}
  \item{...}{ignored.}
}
\details{
  At the parameters of \code{hd}, the likelihood of the evidence with
  a person of genotypes \eqn{g_m} as unknown contributor \eqn{k}, over the
  likelihood of \code{hd}, is the product over markers of the posterior
  probability of \eqn{g_m} for \eqn{k} (\code{\link{deconvolve}}) over its
  prior probability. One deconvolution thus gives the ratio for every
  profile, and the profiles are scored with table look-ups and sums.

  With several unknown contributors a person could be any of them. The
  ratios are first combined across markers per contributor (the person is
  one contributor on every marker) and then averaged over the
  contributors: the LR of \dQuote{the person is one of the unknown
  contributors, none of them preferred}. This average is a likelihood ratio
  of two hypotheses at the same parameters, so over random persons it has
  mean 1 (see \code{\link{noncontributor_test}}); its maximum over the
  contributors (\code{log10_lr_max}, with the \code{contributor} attaining
  it) is the value of the position that a refitted Hp would take.

  Markers where a reference is not typed are skipped (a factor 1) and
  counted. On pooled positions an allele the evidence does not name is
  read as the marker's pooled allele. On unpooled positions (the default of
  the allele-wise sum) every allele of the frequency table is a position;
  at a marker where a reference carries an allele the table lacks, the
  screen takes that marker's ratio from the same hypothesis on pooled
  positions. A marker without a pooled allele cannot place such an allele
  and is skipped for that person. The pooled allele has no stutter, and with a
  coancestry coefficient its sampling-formula probability is not that of
  the particular allele, so for such references the values at the Hd
  parameters are an approximation; at the Hd parameters the coancestry
  correction does not condition Hd on the candidate's genotype.

  The \code{refit} best candidates (by \code{log10_lr}) are refitted: the
  candidate becomes a typed person of the evidence (so each of its alleles
  is a position, at the minimum frequency where the table lacks it, and
  with a coancestry coefficient its alleles join the counts of both
  hypotheses), Hp is the hypothesis of \code{hd} with the candidate
  known in place of an unknown contributor, fitted with at most as many
  starts as \code{hd}: first from the parameters of \code{hd}, the
  candidate taking those of each unknown in turn, then random ones while
  the starts disagree (\code{start_tol} of \code{\link{fit_hypothesis}}); Hd is refitted too unless its positions and
  counts are those of \code{hd}. The refits run as futures (see
  \code{\link{fit_hypothesis}}) and report progress through
  \pkg{progressr}.
}
\value{
  A data frame of class \code{kestrova_search}, one row per person, ranked
  by \code{log10_lr}: \code{rank}, \code{person}, \code{log10_lr},
  \code{log10_lr_max}, \code{contributor} (the unknown contributor of
  \code{hd} as \code{\link{coef}} labels it, \code{U1}, \code{U2},
  \ldots), \code{log10_lr_refit}
  (\code{NA} beyond the refitted candidates), \code{markers_used},
  \code{markers_skipped}. \code{as.data.frame()} gives the same columns as
  a plain data frame.
}
\seealso{\code{\link{deconvolve}}, \code{\link{noncontributor_test}}}
\examples{
case <- read.delim(system.file("extdata", "MC15.tsv", package = "kestrova"))
freqs <- read.csv(system.file("extdata", "UKCaucasian_freqs.csv", package = "kestrova"))
peaks <- case[case$height > 0 & case$marker \%in\% c("TH01", "VWA", "FGA"),
              c("marker", "allele", "height")]
k1 <- do.call(rbind, lapply(split(case, case$marker), function(x) {
  a <- rep(x$allele, x$K1)
  data.frame(person = "K1", marker = x$marker[1], allele1 = a[1], allele2 = a[2])
}))
ev <- prepare_evidence(peaks, freqs, k1[k1$marker \%in\% peaks$marker, ], threshold = 50)
hd <- fit_hypothesis(hypothesis(ev, 2, known = "K1"), n_starts = 2, seed = 1)
db <- read.csv(system.file("extdata", "NIST1036_Caucasian_SGMPlus.csv", package = "kestrova"),
               colClasses = "character")
refs <- do.call(rbind, lapply(c("TH01", "vWA", "FGA"), function(m)
  data.frame(person = db$Sample, marker = toupper(m),
             allele1 = db[[paste0(m, ".1")]], allele2 = db[[paste0(m, ".2")]])))
s <- database_search(hd, refs, refit = 1)
s
head(as.data.frame(s), 3)
}
