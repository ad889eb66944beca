\name{verbal_scale}
\alias{verbal_scale}
\title{The Verbal Equivalent of a Likelihood Ratio}
\description{
  Turns log10 likelihood ratios into the words of a verbal scale, as the
  case report states them.
}
\usage{
verbal_scale(log10_lr)
}
\arguments{
  \item{log10_lr}{numeric vector of log10 likelihood ratios.}
}
\details{
  Each band holds its lower edge and not its upper one. For an LR of 1 or
  more: below 2, "the findings do not support one proposition over the
  other"; 2 to 10 "weak", 10 to 100 "moderate", 100 to 1,000 "moderately
  strong", 1,000 to 10,000 "strong", 10,000 to 1,000,000 "very strong",
  1,000,000 and above "extremely strong support for Hp rather than Hd".
  For an LR below 1 the same bands of 1/LR give the support for Hd rather
  than Hp. The edges are compared on the log10 scale, so
  \code{verbal_scale(log10(2))} is "weak support".

  \code{\link{case_report}} gives the verbal equivalent of the lower bound
  of the LR where an \code{interval} is given, else of the point LR, and
  says which.
}
\value{
  A character vector as long as \code{log10_lr}; \code{NA} where it is
  \code{NA}.
}
\seealso{\code{\link{case_report}}, \code{\link{run_batch}}.}
\examples{
verbal_scale(c(0.2, 1, 3.5, 11.5, -0.94))
}
