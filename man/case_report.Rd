\name{case_report}
\alias{case_report}
\alias{evidence_digest}
\title{A Case Report as One Self-Contained HTML File}
\description{
  \code{case_report} writes the result of a case, a fitted prosecution and
  defence hypothesis, as one HTML file that needs nothing else to be read:
  the plots are embedded as base64-encoded PNG images and the styles are
  inline. \code{evidence_digest} gives the MD5 digest of evidence that the
  report prints, so that a reader can check that the inputs they prepared
  are those of the report.
}
\usage{
case_report(hp, hd, file = "report.html", title = "Case report",
            kit = NULL, freq_source = NULL, input_files = NULL,
            deconvolution = NULL, validation = NULL, extra = list(),
            digits = 4)

evidence_digest(evidence)
}
\arguments{
  \item{hp, hd}{\code{\link{fit_hypothesis}} results of the prosecution and
    the defence hypothesis of the same evidence, forming a likelihood ratio
    (\code{\link{compatible}}).}
  \item{file}{the HTML file to write.}
  \item{title}{the report's title.}
  \item{kit, freq_source}{the typing kit and the source of the allele
    frequencies, as text for the report (\code{NULL}: "not stated").}
  \item{input_files}{optionally, the files the case was read from (named by
    their role); their MD5 digests are listed.}
  \item{deconvolution, validation}{optional sections, each a data frame, a
    named list of data frames (one sub-heading each) or a character vector
    of paragraphs; left out when \code{NULL}.}
  \item{extra}{further sections as a named list of the same kinds.}
  \item{digits}{significant digits of numbers in tables.}
  \item{evidence}{a \code{\link{prepare_evidence}} result.}
}
\details{
  The report holds, in this order: the total log10 likelihood ratio; the
  hypotheses with the maximum log-likelihood of each, the number of starts
  of the fit that reached it and the convergence code of
  \code{\link{optim}}; the fitted parameters side by side; the
  log-likelihoods and the log10 LR of each marker; observed against
  expected peak heights (\code{\link{plot_expected_heights}}) under each
  hypothesis; the optional sections; the case data (settings, kit,
  frequency source, the peaks at or above the threshold, the reference
  genotypes and the allele frequencies used, with the pooled allele); and
  how to reproduce the numbers: the package and R versions, the digest of
  the evidence and R code that recomputes both maximum log-likelihoods from
  the fitted parameters with \code{\link{loglik_hypothesis}}.

  The digest covers everything the likelihood depends on in the evidence
  (allele positions and frequencies, peak heights, typed genotypes,
  threshold), with markers and peaks in a fixed order, so it does not
  depend on the row order of the input tables or on the R session.
}
\value{
  \code{case_report}: the normalised path of the file, invisibly.
  \code{evidence_digest}: a 32-character hexadecimal string.
}
\seealso{\code{\link{run_app}}, which offers the report as a download;
  \code{\link{fit_case}}.}
\examples{
ex <- example_case()
ev <- prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = ex$threshold)
fits <- fit_case(ev, hp = list(n_contributors = 2, known = c("K1", "K3")),
                 hd = list(n_contributors = 2, known = "K1"), n_starts = 1)
f <- case_report(fits$hp, fits$hd, tempfile(fileext = ".html"),
                 kit = ex$kit, freq_source = ex$freq_source)
evidence_digest(ev)
}
