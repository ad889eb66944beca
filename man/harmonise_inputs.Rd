\name{harmonise_inputs}
\alias{harmonise_inputs}
\title{Make a Profile, a Frequency Table and References Agree}
\description{
  The first step of \code{\link{prepare_evidence}}: set aside the peaks that
  are no STR alleles, match marker names across the three tables,
  renormalise frequency tables whose sum is nearly 1, and, when asked,
  leave out the markers that the frequency table lacks. Each change is
  reported.
}
\usage{
harmonise_inputs(peaks, freqs, refs = NULL, drop_markers = FALSE, tolerance = 0.01,
                 markers = NULL, optional = FALSE)
}
\arguments{
  \item{peaks, freqs, refs}{as for \code{\link{prepare_evidence}}; a
    \code{sample} column of \code{peaks} must hold one sample.}
  \item{drop_markers}{\code{FALSE}: a marker of the profile without
    frequencies is an error naming it. \code{TRUE}: such markers are left
    out of the profile and the references, with a warning naming them.
    Markers of the references that are not typed are left out with a
    warning either way (references are often typed with a larger kit).}
  \item{markers}{the typed markers (names matched to the profile's
    spelling), or \code{NULL} for the profile's own; peaks at other markers
    are left out with a warning.}
  \item{optional}{\code{TRUE} where \code{markers} is a kit's list: a
    marker of it that is neither in the profile nor in \code{freqs} is left
    out with a message instead of counting as a marker without
    frequencies.}
  \item{tolerance}{a marker's frequencies whose sum differs from 1 by more
    than \eqn{10^{-6}} and at most \code{tolerance} are scaled to sum to 1,
    with a message giving each sum (published tables are rounded). A sum
    above \code{1 + tolerance} is an error; a sum further below 1 is kept,
    the remainder being the pooled allele of \code{prepare_evidence}.}
}
\details{
  AMEL peaks and off-ladder peaks (\code{"OL"}) are set aside with a message
  and kept in the attribute \code{"set_aside"} of the returned peaks; AMEL
  genotypes of the references are left out. Marker names are compared
  without regard to case, spaces, dots, hyphens and underscores (\code{vWA}
  and \code{VWA}, \code{"Penta C"} and \code{Penta_C}); the frequency
  table's and the references' names are changed to the profile's, with a
  message listing each match. The tolerance applies to every marker of the
  frequency table, since \code{prepare_evidence} checks them all; a profile
  without peaks (once AMEL and off-ladder peaks are set aside) is an error.
}
\value{
  A list with \code{peaks}, \code{freqs} and \code{refs} as changed,
  \code{markers} (the typed markers left), and
  \code{record}: a list with \code{set_aside} (the peaks set aside),
  \code{renamed}, \code{renormalised} (marker and sum) and \code{dropped}
  (the markers left out) and \code{untyped} (peaks' markers outside the
  list, kit markers without frequencies), for a report of what was done.
}
\seealso{\code{\link{prepare_evidence}}, \code{\link{read_peaks}}}
\examples{
peaks <- data.frame(marker = c("vWA", "vWA", "AMEL"), allele = c("14", "17", "X"),
                    height = c(800, 600, 1500))
freqs <- data.frame(marker = "VWA", allele = c("14", "17", "18"),
                    frequency = c(0.1, 0.2, 0.7003))
h <- harmonise_inputs(peaks, freqs)
h$record
}
