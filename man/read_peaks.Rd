\name{read_peaks}
\alias{read_peaks}
\title{Read the Peaks of an Electropherogram Export}
\description{
  Read the peaks of one or several samples from a laboratory export into the
  table that \code{\link{prepare_evidence}} takes, setting aside the peaks
  that are no STR alleles.
}
\usage{
read_peaks(file, samples = NULL, format = c("auto", "genemapper", "long", "doses"),
           sep = NULL, dec = ".", replicates = FALSE)
}
\arguments{
  \item{file}{name of a delimited text file (tab, comma or semicolon; CRLF
    and CR line ends and a byte-order mark are accepted).}
  \item{samples}{names of the samples to read, as in the file's sample
    column; \code{NULL} reads all. A name the file lacks is an error that
    names it and lists the samples present.}
  \item{format}{the layout of the file; \code{"auto"} tells it from the
    column names:
    \describe{
      \item{\code{"genemapper"}}{GeneMapper's wide table: a
        \code{Sample.Name} (or \code{Sample.File}) column, \code{Marker},
        then \code{Allele.1}, \dots, \code{Allele.n}, \code{Height.1},
        \dots, \code{Height.n} and optionally \code{Size.1}, \dots, padded
        with empty or \code{NA} cells. Other columns (\code{Dye},
        \code{Data.Point.n}, \dots) are ignored, and so are rows that hold
        nothing but separators and \code{NA} (the spacer rows of some
        exports).}
      \item{\code{"long"}}{one row per peak: \code{Sample.Name} (optional),
        \code{Marker}, \code{Allele}, \code{Height}, optionally \code{Size}.}
      \item{\code{"doses"}}{\code{marker}, \code{allele}, \code{height}
        followed by the allele doses (0, 1, 2) of typed persons, as in the
        MC15 example; rows of height 0 are alleles of the persons that were
        not seen, and are left out.}
    }
    Column names are compared without regard to case and punctuation
    (\code{Sample.Name}, \code{"Sample Name"}, \code{sample_name}).}
  \item{sep}{the field separator; \code{NULL} takes the first of tab, comma
    and semicolon found in the header line.}
  \item{dec}{the decimal mark of heights and sizes.}
  \item{replicates}{\code{TRUE}: the samples read are replicate profiles of
    one sample; the result's \code{replicate} column repeats the sample
    names, and \code{\link{prepare_evidence}} takes them together. A long
    table's own \code{Replicate} column is kept as \code{replicate}.}
}
\details{
  Peaks of the sex marker AMEL and off-ladder peaks (allele \code{"OL"}: a
  peak outside every allele bin) carry no allele that a frequency table or
  the models know. They are set aside with a message and kept, for the
  record, in the attribute \code{"set_aside"} (same columns).

  A malformed file stops with an error naming the file, the line and the
  column: a value that is not a number, an allele without a height, and
  the faults listed below. A sample that lists one
  allele twice, most often two runs exported under one sample name, gets a
  warning naming the lines; \code{prepare_evidence} refuses such a sample.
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
  field; heights and sizes that are not decimal numbers (\code{0x1F4}, \code{Inf}, \code{5e2}) or are negative or out of range; an allele designation that is not an integer (of up to
  three digits), an integer with a point and one digit (\code{9.3}; a
  decimal comma is taken too) or a name (\code{X}, \code{Y}, \code{OL},
  \dots), so that \code{1e1} or a thousand digits are no allele; a quote
  that does not enclose a whole field; a line with another number of
  fields than the header (empty fields past the header's at the ends of
  lines are accepted); two columns whose names are one name for the
  reader (\code{Height} twice, \code{Sample.Name} and \code{"Sample
  Name"}); a value in a column without a name.

  Reading takes time and memory in proportion to the size of the file.
}
\value{
  A data frame with columns \code{sample} (the file name without extension
  where the file has no sample column), \code{marker}, \code{allele}
  (text), \code{height} and, where the file has sizes, \code{size}; the
  samples in the order of \code{samples} (or of the file), the peaks in the
  order of the file. Attributes: \code{set_aside}, \code{file},
  \code{format}. \code{\link{prepare_evidence}} takes it as it is when it
  holds one sample; with several, choose one (the \code{sample} column
  keeps replicates of one file apart).
}
\seealso{\code{\link{read_references}}, \code{\link{read_frequencies}},
  \code{\link{harmonise_inputs}}}
\examples{
export <- system.file("extdata", "strvalidator_set5.csv", package = "kestrova")
peaks <- read_peaks(export, samples = "09-A2_F2.1")
head(peaks)
attr(peaks, "set_aside")

mc15 <- read_peaks(system.file("extdata", "MC15.tsv", package = "kestrova"))
table(mc15$marker)
}
