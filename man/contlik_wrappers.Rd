\name{contlik_wrappers}
\alias{contlik_wrappers}
\alias{contlik_basic}
\alias{contlik_drop}
\alias{contlik_stutter}
\title{Checked Calls of the Likelihood Routines}
\description{
  Call one of the package's three native likelihood routines after checking
  every count, offset and index of its arguments against the others. The
  routines themselves trust their arguments: a wrong length or offset would
  make them read outside the vectors they are given, which \code{.C} cannot
  detect. These wrappers stop with a message naming the argument (and the
  marker, counted from 1) instead.
}
\usage{
contlik_basic(lik = 1, param, modelType, nContr, nMarker, nObs, nComb,
              combProb, combProbOffset, obsHeight, obsOffset, combMat,
              combMatOffset, markerMu)

contlik_drop(lik = 1, param, modelType, nContr, nMarker, nObs, obsHeight,
             obsAllele, obsOffset, markerMu, nAllele, alleleOffset,
             genoAllele, nGeno, genoProbOffset, genoOffset, genoProb,
             alleleFreq, dropoutProb, dropinProb, knownGeno, noPeakHeight,
             fst, alleleCount, nAlleleCount)

contlik_stutter(lik = 1, param, modelType, nContr, nMarker, nObs,
                obsHeight, obsAllele, obsOffset, markerMu, stutterPos,
                nAllele, alleleOffset, genoAllele, nGeno, genoProbOffset,
                genoOffset, genoProb, alleleFreq, dropinProb, knownGeno,
                threshold, fst, alleleCount, nAlleleCount, dropinRate)
}
\arguments{
  \item{lik}{starting value of the likelihood; each marker's value is
    multiplied into it (normally 1).}
  \item{param}{mixture proportions of contributors 1 to \code{nContr - 1},
    then the dispersion parameter; the stutter model reads the stutter
    proportion after it. At least \code{nContr} values (\code{nContr + 1}
    for \code{contlik_stutter}).}
  \item{modelType}{peak-height model code. Basic model: 0 none, 1 normal,
    2 and 3 log-normal, 4 Dirichlet, 5 normal truncated at zero. Drop-out
    model: 1 switches the normal law on relative heights on. Stutter model:
    1 normal, 2 gamma.}
  \item{nContr}{number of contributors, at least 1 (at least 2 for the
    peak-height laws of the basic model).}
  \item{nMarker}{number of markers M.}
  \item{nObs}{per marker, the number of observed peaks (length M).}
  \item{nComb}{basic model: per marker, the number of genotype combinations.}
  \item{combProb}{basic model: the combinations' probabilities; marker m's
    start at \code{combProbOffset[m]}.}
  \item{combProbOffset}{basic model: 0-based start of each marker's
    probabilities.}
  \item{obsHeight}{observed peak heights, all markers one after the other;
    marker m's start at \code{obsOffset[m]}.}
  \item{obsOffset}{0-based start of each marker's peaks.}
  \item{combMat}{basic model: the genotype matrices (alleles by
    contributors, column by column).}
  \item{combMatOffset}{basic model: 0-based start of every combination's
    matrix, one entry per combination of all markers.}
  \item{markerMu}{per marker, the peak-height level.}
  \item{obsAllele}{0-based allele position of each observed peak, parallel to
    \code{obsHeight}; below the marker's \code{nAllele}.}
  \item{nAllele}{per marker, the number of allele positions.}
  \item{alleleOffset}{0-based start of each marker's slice of
    \code{alleleFreq}, \code{alleleCount} and \code{stutterPos}.}
  \item{genoAllele}{per marker a genotype table of \code{nGeno} rows and 2
    columns of 0-based allele positions, column by column; marker m's starts
    at \code{genoOffset[m]}.}
  \item{nGeno}{per marker, the number of genotypes.}
  \item{genoProbOffset}{0-based start of each marker's genotype
    probabilities.}
  \item{genoOffset}{0-based start of each marker's genotype table.}
  \item{genoProb}{genotype probabilities, parallel to the genotype tables.}
  \item{alleleFreq}{allele frequencies of the allele positions.}
  \item{dropoutProb}{drop-out model: one drop-out probability per
    contributor.}
  \item{dropinProb}{drop-in probability (one value).}
  \item{knownGeno}{markers by contributors (a matrix of that shape or a
    vector of \code{nMarker * nContr} values, column by column): the 0-based
    genotype-table row of a contributor whose genotype is given, negative for
    an unknown contributor.}
  \item{noPeakHeight}{drop-out model: the height given to an allele position
    without a peak.}
  \item{fst}{coancestry coefficient; a positive value selects the sampling
    formula with the counts below.}
  \item{alleleCount}{per allele position, the allele copies already seen in
    typed persons (integer values).}
  \item{nAlleleCount}{per marker, the total of those copies.}
  \item{stutterPos}{stutter model: per allele position, the 1-based position
    that receives its stutter peak, 0 for none; at most the marker's
    \code{nAllele}.}
  \item{threshold}{stutter model: detection threshold of peak heights.}
  \item{dropinRate}{stutter model: rate of the exponential law of drop-in
    heights above the threshold; used when positive.}
}
\details{
  Every per-marker vector must have length \code{nMarker}; counts must be
  non-negative; each marker's slice (offset plus length) must end inside its
  vector, and each offset must be non-negative; allele positions in
  \code{obsAllele} and \code{genoAllele} must lie in \code{0 .. nAllele - 1},
  stutter positions in \code{0 .. nAllele}, and known genotypes below the
  marker's \code{nGeno}. Integer arguments must hold integer values without
  \code{NA}; they are stored as integers. Doubles may be \code{NA}, \code{NaN}
  or infinite: they are passed on (\code{NAOK = TRUE}), and the models define
  what follows from them. Argument types are coerced, so plain numeric
  vectors may be given for the integer arguments.
}
\value{
  The list returned by \code{\link{.C}}: copies of all arguments by name,
  \code{lik} holding the incoming value times the product of the markers'
  likelihoods.
}
\seealso{\code{\link{prepare_evidence}} and \code{\link{hypothesis}}, which
  build these arguments from a profile.}
\examples{
# Basic model: two contributors (0.7, 0.3), one marker with alleles a, b, c.
combos <- list(cbind(c(1, 0, 1) - c(0, 1, 1), c(0, 1, 1)),
               cbind(c(0, 0, 2) - c(1, 1, 0), c(1, 1, 0)))
contlik_basic(param = c(0.7, 25), modelType = 1, nContr = 2, nMarker = 1,
              nObs = 3, nComb = 2, combProb = c(0.012, 0.006),
              combProbOffset = 0, obsHeight = c(700, 300, 1000),
              obsOffset = 0, combMat = unlist(combos),
              combMatOffset = c(0, 6), markerMu = 2000)$lik

# An offset past the end of its vector is refused before any native call.
try(contlik_basic(param = c(0.7, 25), modelType = 1, nContr = 2,
                  nMarker = 1, nObs = 3, nComb = 2,
                  combProb = c(0.012, 0.006), combProbOffset = 0,
                  obsHeight = c(700, 300, 1000), obsOffset = 1,
                  combMat = unlist(combos), combMatOffset = c(0, 6),
                  markerMu = 2000))

# Stutter model: one person, heterozygous 11/12 with peaks at 10 (stutter),
# 11 and 12. Positions: 10, 11, 12; 11 stutters to 10, 12 to 11.
contlik_stutter(param = c(20, 0.1), modelType = 2, nContr = 1,
                nMarker = 1, nObs = 3, obsHeight = c(60, 500, 560),
                obsAllele = 0:2, obsOffset = 0, markerMu = 1200,
                stutterPos = c(0, 1, 2), nAllele = 3, alleleOffset = 0,
                genoAllele = c(1, 2), nGeno = 1, genoProbOffset = 0,
                genoOffset = 0, genoProb = 1, alleleFreq = c(0.1, 0.2, 0.3),
                dropinProb = 0.05, knownGeno = -1, threshold = 50, fst = 0,
                alleleCount = c(0, 0, 0), nAlleleCount = 0,
                dropinRate = 0.01)$lik
}
