\name{kits}
\alias{kits}
\alias{kit_sizes}
\title{STR Kit Definitions and Fragment Sizes per Allele}
\description{
  \code{kits} lists the STR typing kits whose allele bins ship with
  kestrova; \code{kit_sizes} gives the fragment size (in base pairs) of
  alleles of a kit's markers, read from the kit's bins or interpolated for
  alleles without a bin.
}
\usage{
kits()

kit_sizes(kit, marker, allele)
}
\arguments{
  \item{kit}{one kit, by its \code{Panel} or its \code{Short.Name} as
    \code{kits()} lists them (letter case is ignored), e.g.
    \code{"SGM_Plus_v2"} or \code{"SGMPlus"}.}
  \item{marker}{marker names: one for all alleles, or one per allele.
    Names are matched to the kit's without regard to letter case, spaces
    and underscores (\code{"VWA"} is the kit's \code{"vWA"}, \code{"PentaD"}
    its \code{"Penta D"}).}
  \item{allele}{allele designations (character or numeric), e.g.
    \code{c("9.3", "10", "X")}. Numeric designations are compared as
    numbers (\code{"16.0"} is allele 16).}
}
\details{
  The kit table (\code{system.file("extdata", "kits.tsv", package =
  "kestrova")}) has one row per bin of 20 kits, with the columns
  \code{Panel}, \code{Marker}, \code{Allele}, \code{Size},
  \code{Size.Min}, \code{Size.Max}, \code{Virtual}, \code{Color},
  \code{Repeat}, \code{Marker.Min}, \code{Marker.Max}, \code{Short.Name},
  \code{Full.Name}, \code{Sex.Marker} and \code{Quality.Sensor}; its
  source and licence are given in \code{inst/extdata/SOURCES}.

  An allele with a bin gets the bin's \code{Size}. Any other allele with
  a numeric designation is placed by its length in bases: allele x.y is x
  repeats of the marker's repeat length plus y bases (9.3 at a
  tetranucleotide marker is 39 bases, one short of allele 10). Between two
  bins its size is interpolated linearly in bases, so that it follows the
  local spacing of the kit's bins; below the first or above the last bin it
  is one base pair per base from that bin. Left out one at a time, the
  interior bins of all 20 kits are recovered this way within 0.25 bp in 99
  per cent of cases and within 1 bp in all.
}
\value{
  \code{kits}: a data frame with one row per kit and the columns
  \code{Panel}, \code{Short.Name}, \code{Full.Name}, \code{n_markers} and
  \code{markers} (the marker names, comma-separated).

  \code{kit_sizes}: a numeric vector of sizes in base pairs, one per
  allele; \code{NA} for a designation that is not a length in bases
  (\code{"OL"}, an amelogenin allele without a bin, the pooled allele of
  \code{\link{prepare_evidence}}) and, with a warning, for x.y with y not
  below the repeat length.
}
\seealso{\code{\link{prepare_evidence}}}
\examples{
kits()[, c("Panel", "Short.Name", "n_markers")]
kit_sizes("SGM_Plus_v2", "VWA", c("14", "15", "9.3", "30"))
kit_sizes("SGMPlus", c("TH01", "FGA", "AMEL"), c("9.3", "22", "X"))
}
