\name{read_frequencies}
\alias{read_frequencies}
\title{Read an Allele-Frequency Database}
\description{
  Read the allele frequencies of one population from a database file into
  the long table that \code{\link{prepare_evidence}} takes.
}
\usage{
read_frequencies(file, population = NULL,
                 format = c("auto", "long", "wide", "blocks", "counts"),
                 sep = NULL, dec = ".", n = NULL)
}
\arguments{
  \item{file}{name of a text file.}
  \item{population}{the population or database to read from a file that
    holds several; a file with several stops, listing them, until one is
    chosen.}
  \item{format}{the layout; \code{"auto"} tells it from the file:
    \describe{
      \item{\code{"long"}}{\code{marker}, \code{allele}, \code{frequency},
        optionally a \code{population} (or \code{database}) column.}
      \item{\code{"wide"}}{an \code{Allele} column and one column per
        marker, empty where the marker lacks the allele; optionally a
        \code{Database} (or \code{population}) column and \code{N}, with
        several databases one below the other.}
      \item{\code{"blocks"}}{a line with a marker name (which may hold
        spaces, as \code{"Penta E"}), then lines of allele and frequency,
        blocks separated by blank lines.}
      \item{\code{"counts"}}{\code{Marker}, \code{Allele}, optionally
        \code{LUS} and \code{BP}, then one column of allele counts per
        population; the frequency of an allele is its count over the
        marker's total, and alleles of count 0 are left out.}
    }}
  \item{sep}{the field separator; \code{NULL} guesses it from the header.}
  \item{dec}{the decimal mark of the frequencies.}
  \item{n}{the database's size in persons (2n allele copies), one number
    or a vector named by marker, for a file that gives neither counts nor
    a size: the counts are the frequencies times 2n. It replaces the
    counts a file gives.}
}
\details{
  The frequencies are returned as they are in the file: the tolerance for a
  sum that is nearly 1 is applied by \code{\link{harmonise_inputs}} (and so
  by \code{prepare_evidence}), which reports the sums it renormalises. The
  sex marker AMEL, whose \dQuote{frequencies} some databases carry for
  simulation, is left out. A malformed file stops with an error naming the
  file, the line and the column (a value that is not a number, a negative
  frequency, a missing count).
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
  field; frequencies that are not decimal numbers (an exponent is taken: \code{2.5e-4}; \code{0x1} and \code{Inf} are not), frequencies below 0 or above 1, and counts that are not whole numbers of 0 or more; an allele designation that is not an integer (of up to
  three digits), an integer with a point and one digit (\code{9.3}; a
  decimal comma is taken too) or a name (\code{X}, \code{Y}, \code{OL},
  \dots), so that \code{1e1} or a thousand digits are no allele; a quote
  that does not enclose a whole field; a line with another number of
  fields than the header (empty fields past the header's at the ends of
  lines are accepted); two columns whose names are one name for the
  reader (\code{Height} twice, \code{Sample.Name} and \code{"Sample
  Name"}); a value in a column without a name. An allele listed twice at a marker (also as \code{10} and \code{10.0}) and a second block of one marker are errors too.

  Reading takes time and memory in proportion to the size of the file.
}
\value{
  A data frame with columns \code{marker}, \code{allele} (text) and
  \code{frequency}, and \code{count} (the allele's copies in the
  database) where the file gives them: a \code{counts} (or \code{count})
  column beside the frequencies, the counts layout, or the wide layout's
  \code{N} column (the database's size in persons: count = frequency
  times 2N), or where \code{n} is given. \code{\link{lr_interval}} and
  \code{min_freq = "5/2N"} of \code{\link{prepare_evidence}} need them; attributes \code{file}, \code{format} and, where one was
  chosen, \code{population}.
}
\seealso{\code{\link{read_peaks}}, \code{\link{harmonise_inputs}}}
\examples{
db <- system.file("extdata", "strvalidator_database_ESX17Hill_SGMNorway.txt",
                  package = "kestrova")
freqs <- read_frequencies(db, population = "ESX 17 Hill")
head(freqs)
tapply(freqs$frequency, freqs$marker, sum)
}
