\name{prepare_evidence}
\alias{prepare_evidence}
\alias{print.kestrova_evidence}
\title{Prepare a Profile for the Likelihood Models}
\description{
  Turn a table of observed peaks, an allele-frequency table and optional
  reference profiles into what the drop-out and stutter models need marker
  by marker: allele positions, a genotype table with Hardy-Weinberg
  probabilities, stutter positions, the genotype rows of the typed persons
  and the coancestry counts.
}
\usage{
prepare_evidence(peaks, freqs, refs = NULL, threshold, min_freq = 0.001,
                 drop_markers = FALSE, tolerance = 0.01, coancestry = NULL,
                 kit = NULL, markers = NULL, saturation = Inf,
                 repeat_length = NULL)

\method{print}{kestrova_evidence}(x, ...)
}
\arguments{
  \item{peaks}{data frame with columns \code{marker}, \code{allele} and
    \code{height} (RFU), one row per observed peak. Without \code{markers} or
    \code{kit}, the profile's markers are those of this table, in order of
    appearance. An optional logical column \code{artefact} marks peaks a
    laboratory has judged non-allelic (spikes, pull-up, off-ladder peaks
    read as such): a masked peak's position gets the height term 1 under
    every genotype (nothing is claimed about what lies beneath it), takes
    no part in the marker's drop-in factor (formed from the other
    positions), keeps its stutter products' terms and leaves the genotype
    prior unchanged (an allele shown only by an artefact and absent from
    the frequency table gets a position no genotype carries). Masked peaks
    are listed by \code{print()}, need the allele-wise sum (the enumerating
    engines refuse them); with replicate profiles each row marks the peak
    of its own replicate, masked in that replicate alone. An optional column
    \code{replicate} names replicate profiles of one sample (PCR
    replicates; at most one row per replicate, marker and allele); with
    two or more replicates the evidence keeps their names in
    \code{replicates} and each marker the replicate of every peak
    (\code{obs_replicate}); see \code{\link{hypothesis}}.}
  \item{freqs}{(with an optional column \code{count}, the allele copies
    in the database, kept for \code{\link{lr_interval}}) data frame with columns \code{marker}, \code{allele} and
    \code{frequency}; the frequencies of a marker must sum to at most 1,
    and each allele of a marker is listed once.}
  \item{refs}{optional data frame of reference profiles with columns
    \code{person}, \code{marker}, \code{allele1}, \code{allele2} (a
    homozygote lists its allele twice). A marker of \code{refs} that is
    not typed (not among \code{markers}, or without a list not in the
    profile) is left out with a warning naming it.}
  \item{markers}{optional character vector of the typed markers. A typed
    marker without any peak at or above the threshold enters as evidence
    (every allele of the contributors dropped out or stayed below the
    threshold; its drop-in factor is one minus the drop-in probability),
    with a message listing such markers; so does a marker whose only peaks
    were set aside (off-ladder). Peaks at other markers are left out with a
    warning. By default, with \code{kit}, the kit's autosomal STR markers
    (neither sex markers nor quality sensors; a kit marker without
    frequencies is left out with a message), else the markers of
    \code{peaks}.}
  \item{saturation}{saturation value (RFU) above which the instrument's
    readings are clipped: one number for every marker or a vector named by
    marker (markers not named get \code{Inf}); it must lie above the
    threshold. A peak at or above its marker's value enters as the
    probability that a peak of its expected height reaches the value (its
    reported height is not used), and a saturated peak that nothing
    explains enters drop-in as the probability that a drop-in peak reaches
    the value. The default \code{Inf} switches it off. Capillary
    instruments saturate at about 30,000 to 32,000 RFU on the 3500 series
    and about 8,000 to 10,000 RFU on the 3100 and 3130 series; laboratories
    often take a value somewhat below the instrument's limit (e.g. 25,000
    RFU on a 3500). Saturated peaks need the allele-wise sum; with
    replicate profiles each replicate's peaks are judged against the value
    on their own.}
  \item{threshold}{detection threshold (RFU), positive: one number for
    every marker, a numeric vector named by marker (every marker of the
    profile, no other; names matched regardless of case, spaces and
    underscores) or a data frame with columns \code{marker} and
    \code{threshold}, as laboratories set thresholds per dye or marker.
    Peaks below their marker's threshold are left out with a message, since
    the models treat the threshold as the limit of detection; at least one
    peak must remain. The models use each marker's own threshold for its
    below-threshold probabilities and drop-in heights.}
  \item{kit}{optional kit definition giving the fragment size of every
    allele, a \code{Panel} or \code{Short.Name} of \code{\link{kits}()}
    (e.g. \code{"SGM_Plus_v2"}); needed by \code{hypothesis(...,
    degradation = TRUE)}, and, without \code{markers}, the list of typed
    markers. Every marker of the profile and of the references
    must be in the kit (an error names the ones it lacks); alleles without
    a bin get a size interpolated from the repeat length
    (\code{\link{kit_sizes}}). The kit's repeat lengths serve
    \eqn{-2} bp stutter (\code{hypothesis(..., stutter_types = )}) where
    \code{repeat_length} does not give them.}
  \item{repeat_length}{optional repeat length of the markers in bases,
    for \eqn{-2} bp stutter, whose products depend on it (\eqn{L = 4}: 16
    to 15.2; \eqn{L = 5}: 16 to 15.3): one whole number for every marker,
    or whole numbers named by marker (names matched regardless of case,
    spaces and underscores; markers not named take the kit's). It overrides
    the kit's repeat lengths, so that \eqn{-2} bp stutter can be modelled
    without a kit, or with one whose repeat length of a marker the
    laboratory reads otherwise. \code{NULL} (default): the kit's. A
    marker modelled with \eqn{-2} bp stutter needs a repeat length of 3 or
    more bases from one or the other.}
  \item{min_freq}{frequency given, with a message, to an observed or
    reference allele that the frequency table lacks or lists with frequency 0. The default 0.001 is a
    floor common in casework. \code{"5/2N"} gives 5 copies of the marker's
    \eqn{2N} in the database (at most 0.5); it needs the counts of the
    frequency table (column \code{count}, see \code{\link{read_frequencies}}).}
  \item{drop_markers, tolerance}{passed to \code{\link{harmonise_inputs}},
    which prepares the three tables first: it sets aside AMEL and
    off-ladder peaks, matches marker names across the tables, renormalises
    frequency tables whose sum is within \code{tolerance} of 1 and, with
    \code{drop_markers = TRUE}, leaves out markers without frequencies with
    a warning (without it, such a marker is an error).}
  \item{coancestry}{the typed persons (of \code{refs}) whose allele copies
    make the coancestry counts that the sampling formula conditions on when
    \code{fst > 0}. The default \code{NULL} takes every typed person of the
    case, so that the counts are the same under every hypothesis.}
  \item{x}{a \code{kestrova_evidence} object.}
  \item{...}{ignored.}
}
\details{
  Allele designations are compared as text after numeric ones are written
  in their shortest form (\code{"16.0"} is \code{"16"}); a decimal comma is
  read as a decimal point (\code{"9,3"} is \code{"9.3"}). As in the files
  the readers take, a designation is an integer of up to three digits, such
  an integer with a point and one digit, or a name beginning with a letter
  (\code{X}, \code{OL}); anything else (\code{"1e1"}, \code{"0x0A"},
  \code{"9.30"}, \code{"Inf"}, a long numeral) is an error naming the
  table, the column and the row, as is a missing or empty designation or
  an allele column beyond those documented (such as \code{allele3}). A marker
  without any peak at or above the threshold and without a typed person
  gives a warning: it enters only through the probability that every
  allele of the contributors dropped out. For each marker the
  allele positions are, in ascending order of designation, the observed
  alleles and those of the reference profiles, then one pooled allele
  (\code{"other"}) holding the remaining frequency of all other alleles;
  it is left out when nothing remains. When the minimum frequencies of
  missing alleles lift the named alleles' total above 1, their frequencies
  are scaled to sum to 1.

  Stutter positions follow the designations: allele \eqn{x} stutters to
  \eqn{x - 1}, so a microvariant 9.3 stutters to 8.3; the pooled allele and
  non-numeric designations get none. When the stutter product of an observed
  or reference allele is not otherwise a position, it gets a stutter-only
  position that no genotype carries (its frequency stays with the pooled
  allele), so that an unobserved stutter peak is scored as having stayed
  below the threshold rather than vanishing from the model.

  The genotype table holds all unordered pairs of the positions that can be
  carried (all but the stutter-only ones), the first allele ascending, then
  the second, with probabilities \eqn{p^2} and \eqn{2pq}. The coancestry
  counts are the allele copies, at the marker, of the persons named in
  \code{coancestry} (by default all typed persons, whether or not a
  hypothesis counts them as contributors).
}
\value{
  A \code{kestrova_evidence} object: a list with \code{markers} (one list
  per marker with \code{alleles}, \code{type} (\code{"allele"},
  \code{"stutter"} or \code{"pooled"}), \code{freq}, \code{stutter}
  (1-based, 0 for none), \code{obs_allele} (0-based), \code{obs_height},
  \code{geno} (0-based positions, one row per genotype), \code{geno_prob},
  \code{known} (per typed person the 0-based genotype row, -1 where the
  person is not typed at the marker), \code{count} and \code{n_count}),
  \code{persons}, \code{threshold} (one number, or one per marker),
  \code{saturation} (one value per marker, or \code{NULL} when no marker
  saturates), a marker's \code{obs_artefact} (per peak, where the marker
  has masked peaks),
  \code{kit} (the kit's \code{Panel} name or \code{NULL}),
  \code{repeat_length} (as given, names those of the profile's markers,
  or \code{NULL}), \code{min_freq}, \code{coancestry} and
  \code{input} (the arguments \code{peaks}, \code{freqs} and \code{refs} as
  given, peaks below the threshold included, from which the evidence can be
  prepared again with another threshold; see \code{\link{lr_sensitivity}}).
}
\seealso{\code{\link{hypothesis}}; \code{\link{read_peaks}},
  \code{\link{read_references}} and \code{\link{read_frequencies}} read
  the three tables from laboratory files.}
\examples{
peaks <- data.frame(marker = c("TH01", "TH01", "TH01"),
                    allele = c("7", "9.3", "8"), height = c(620, 540, 40))
freqs <- data.frame(marker = "TH01", allele = c("6", "7", "8", "9", "9.3"),
                    frequency = c(0.23, 0.19, 0.08, 0.11, 0.37))
refs <- data.frame(person = "S", marker = "TH01", allele1 = "7", allele2 = "9.3")
ev <- prepare_evidence(peaks, freqs, refs, threshold = 50)
ev$markers$TH01[c("alleles", "type", "freq", "stutter")]
}
