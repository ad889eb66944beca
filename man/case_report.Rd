\name{case_report}
\alias{case_report}
\alias{evidence_digest}
\title{A Case Report as One Self-Contained HTML File, or its PDF}
\description{
  \code{case_report} writes the result of a case, a fitted prosecution and
  defence hypothesis, as one HTML file that needs nothing else to be read:
  the plots are embedded as base64-encoded PNG images and the styles are
  inline; with \code{format = "pdf"}, the same page printed to PDF by
  headless Chromium. \code{evidence_digest} gives the MD5 digest of evidence that the
  report prints, so that a reader can check that the inputs they prepared
  are those of the report.
}
\usage{
case_report(hp, hd, file = "report.html", title = "Case report", case = list(),
            kit = NULL, freq_source = NULL, input_files = NULL,
            deconvolution = NULL, validation = NULL, sensitivity = NULL,
            noncontributor = NULL, interval = NULL, relatives = NULL,
            diagnostics = NULL, contributors = NULL, extra = list(),
            format = c("html", "pdf"), digits = 4)

evidence_digest(evidence)
}
\arguments{
  \item{hp, hd}{\code{\link{fit_hypothesis}} results of the prosecution and
    the defence hypothesis of the same evidence, forming a likelihood ratio
    (\code{\link{compatible}}).}
  \item{file}{the file to write (HTML or PDF, by \code{format}).}
  \item{title}{the report's title.}
  \item{case}{the case's identifiers and people, and the sources of the
    assumptions, as a named list of text; any of \code{case_id},
    \code{exhibit}, \code{sample} (default: the sample name of the peak
    table read), \code{analyst}, \code{reviewer}, \code{population}
    (default: \code{freq_source}), \code{fst_source} (where the value of
    fst comes from) and \code{n_contributors_basis} (how the number of
    contributors was chosen). What is not given is reported as not
    stated.}
  \item{kit, freq_source}{the typing kit and the source of the allele
    frequencies, as text for the report (\code{NULL}: "not stated").}
  \item{input_files}{optionally, the files the case was read from (named by
    their role); their MD5 digests are listed.}
  \item{deconvolution}{a \code{\link{deconvolve}} result (or its
    \code{as.data.frame()}): each open contributor's most probable genotype
    per marker with its probability, and the next one, in the body; every
    ranked genotype in the appendix.}
  \item{validation}{a \code{\link{validate_fit}} result: its distance from
    uniform, the positions and markers it flags, its plots and its
    per-marker table.}
  \item{sensitivity}{an \code{\link{lr_sensitivity}} result: its grid
    with the log10 LR of each point.}
  \item{noncontributor}{a \code{\link{noncontributor_test}} result.}
  \item{interval}{an \code{lr_interval()} result (class
    \code{"kestrova_lr_interval"}, elements \code{point}, \code{lower},
    \code{se}, \code{level}, \code{n}): the lower bound is shown beside
    the LR and the verbal equivalent is that of the lower bound.}
  \item{relatives}{an \code{lr_relatives()} result (a data frame of class
    \code{"kestrova_lr_relatives"}: \code{relationship}, \code{kappa0},
    \code{kappa1}, \code{kappa2}, \code{log10_lr}), shown with the verbal
    equivalent of each LR.}
  \item{diagnostics}{a \code{peak_diagnostics()} result (a data frame of
    class \code{"kestrova_peak_diagnostics"}): the flagged peaks in the
    body, every peak in the appendix.}
  \item{contributors}{a \code{\link{number_of_contributors}} result on the
    evidence of the fits. With \code{method = "integrate"} its section
    shows, per number of contributors n, the log10 marginal likelihood with
    its Monte Carlo standard error, the prior and the posterior of n (with
    its error); by maximum likelihood, the maximum log-likelihoods and the
    information criteria. The assumptions state how n was compared (the
    prior and the largest posterior, or the smallest BIC), after
    \code{case$n_contributors_basis} where that is given.}
  \item{extra}{further sections as a named list, each a data frame, a
    named list of data frames (one sub-heading each) or a character vector
    of paragraphs. \code{deconvolution} and \code{validation} take these
    kinds as well.}
  \item{format}{\code{"html"} or \code{"pdf"}. The PDF is printed by
    headless Chromium (\code{--print-to-pdf}, A4) from the same HTML; the
    browser is the one named by the option \code{kestrova.chromium} or the
    environment variable \code{KESTROVA_CHROMIUM}, else \code{chromium}
    on the search path. Without one, an error says how to install it.}
  \item{digits}{significant digits of numbers in tables.}
  \item{evidence}{a \code{\link{prepare_evidence}} result.}
}
\details{
  The report holds, in this order: the case's identifiers; the total
  log10 likelihood ratio (and its lower bound, with \code{interval}) with
  its verbal equivalent (\code{\link{verbal_scale}}), saying whether it is
  that of the lower bound or of the point LR; the propositions in words and
  the assumptions they rest on (population, relatedness of the unknown
  persons, fst and its source, the number of contributors and how it was
  chosen, peaks marked as artefacts in the peak table's logical column
  \code{artefact}, the saturation limit); the log-likelihoods and log10 LR
  of each marker, the markers below 0 (those that argue against Hp)
  shaded and named; the sampling uncertainty of the frequencies (with
  \code{interval}); the hypotheses with the maximum log-likelihood of each,
  the number of starts that reached it and the convergence code of
  \code{\link{optim}}; the fitted parameters side by side; observed against
  expected peak heights (\code{\link{plot_expected_heights}}) under each
  hypothesis; the sections of the casework results given (peak
  diagnostics, deconvolution, relatives, sensitivity, non-contributor
  test, model validation) and \code{extra}; the case data (settings, kit,
  frequency source, the peaks at or above the threshold, the reference
  genotypes); how to reproduce the numbers: the package and R versions,
  the digest of the evidence and R code that recomputes both maximum
  log-likelihoods from the fitted parameters with
  \code{\link{loglik_hypothesis}}; lines for the analyst's and the
  reviewer's signatures; and an appendix with the long tables: every
  ranked genotype of the deconvolution, every peak of the diagnostics and
  the allele frequencies the fits used (their own positions: the pooled
  allele "other" appears only when the fits pooled).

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
  \code{\link{fit_case}}; \code{\link{run_batch}}, a report per sample of
  a series.}
\examples{
ex <- example_case()
ev <- prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = ex$threshold)
fits <- fit_case(ev, hp = list(n_contributors = 2, known = c("K1", "K3")),
                 hd = list(n_contributors = 2, known = "K1"), n_starts = 1)
f <- case_report(fits$hp, fits$hd, tempfile(fileext = ".html"),
                 kit = ex$kit, freq_source = ex$freq_source,
                 case = list(case_id = "2026-0117", analyst = "J. Doe"),
                 deconvolution = deconvolve(fits$hd, top = 3))
evidence_digest(ev)
}
