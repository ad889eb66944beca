\name{read_references}
\alias{read_references}
\title{Read Reference Profiles}
\description{
  Read the genotypes of typed persons from a reference file into the table
  that \code{\link{prepare_evidence}} takes: one row per person and marker.
}
\usage{
read_references(file, persons = NULL,
                format = c("auto", "rows", "columns", "locus", "pairs", "doses"),
                sep = NULL)
}
\arguments{
  \item{file}{name of a delimited text file, or several (references are
    often kept one person per file), whose persons are put together; a
    person typed in two of them is an error.}
  \item{persons}{names of the persons to read; \code{NULL} reads all. A name
    the file lacks is an error that lists the persons present.}
  \item{format}{the layout; \code{"auto"} tells it from the columns:
    \describe{
      \item{\code{"rows"}}{two rows per person and marker:
        \code{Sample.Name} (or \code{Person}, \code{Individual}),
        \code{Marker}, \code{Allele}. A single row is read as a homozygote,
        with a message.}
      \item{\code{"columns"}}{one row per person and marker with
        \code{Allele.1} and \code{Allele.2}; an empty \code{Allele.2} is a
        homozygote. Other columns (\code{Remark}) are ignored.}
      \item{\code{"locus"}}{one row per person (first a person column such
        as \code{Individual}), one column per locus holding \code{"a,b"};
        columns that are not genotypes (such as \code{known.queried}) are
        kept in the attribute \code{"info"}.}
      \item{\code{"pairs"}}{one row per person (a person column such as
        \code{Sample}), two columns \code{<marker>.1} and \code{<marker>.2}
        per marker, as NIST's table of 1036 U.S. genotypes; a marker with
        both columns empty is one the person was not typed at, one empty
        column a homozygote; other columns (such as \code{Pop}) are kept in
        the attribute \code{"info"}.}
      \item{\code{"doses"}}{the layout of the MC15 example:
        \code{marker}, \code{allele}, \code{height}, then one column per
        person with the copies (0, 1, 2) of each allele. A person whose
        copies at a marker add to 0 is untyped there; any other total but 2
        is an error.}
    }}
  \item{sep}{the field separator; \code{NULL} guesses it from the header.}
}
\details{
  The sex marker AMEL is set aside with a message and kept in the attribute
  \code{"set_aside"}. A malformed file stops with an error naming the file,
  the line and the column (a third allele, a missing allele, dose totals
  other than 2, a line with another number of fields than the header).
}
\section{What a file may hold}{
  The file is read as UTF-8 (with or without a byte-order mark), as UTF-16
  with a byte-order mark, or, where its bytes are not valid UTF-8, as
  Latin-1 (ISO-8859-1) with a message saying so. A file in UTF-32, in UTF-16
  without a byte-order mark, or of binary data (a spreadsheet workbook, an
  archive) is refused with an error naming the file and what it holds;
  so is a file with a header and no rows.

  Every value is checked where it stands, and a fault stops with the file,
  the line and the column: a NUL byte or another control character in a
  field; allele doses other than 0, 1 and 2 (the dose layout); an allele designation that is not an integer (of up to
  three digits), an integer with a point and one digit (\code{9.3}; a
  decimal comma is taken too) or a name (\code{X}, \code{Y}, \code{OL},
  \dots), so that \code{1e1} or a thousand digits are no allele
  (designations written from binary floating point, such as
  \code{32.200000000000003} in spreadsheet exports, are read to one
  decimal, \code{32.2}, with a message; so are they by
  \code{\link{read_peaks}} and \code{\link{read_frequencies}}); a quote
  that does not enclose a whole field; a line with another number of
  fields than the header (empty fields past the header's at the ends of
  lines are accepted); two columns whose names are one name for the
  reader (\code{Height} twice, \code{Sample.Name} and \code{"Sample
  Name"}); a value in a column without a name. A person typed twice at a marker, and \code{NA} as an allele, are errors too.

  Reading takes time and memory in proportion to the size of the file.
}
\value{
  A data frame with columns \code{person}, \code{marker}, \code{allele1},
  \code{allele2} (text), persons in the order of the file; attributes
  \code{file}, \code{format} and, where present, \code{set_aside} and
  \code{info}.
}
\seealso{\code{\link{read_peaks}}, \code{\link{read_frequencies}}}
\examples{
ref <- system.file("extdata", c("strvalidator_ref51.csv", "strvalidator_ref52.csv"),
                   package = "kestrova")
refs <- read_references(ref)
head(refs)

read_references(system.file("extdata", "MC15.tsv", package = "kestrova"),
                persons = "K3")
}
