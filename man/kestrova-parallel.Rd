\name{kestrova-parallel}
\alias{kestrova-parallel}
\alias{kestrova.threads}
\title{Casework Functions on Workers, Clusters and Batch Schedulers}
\description{
  The independent pieces of the casework functions run as futures: the
  starts of \code{\link{fit_hypothesis}}, the refits of
  \code{\link{database_search}}, the refitted draws of
  \code{\link{noncontributor_test}}, the points of
  \code{\link{lr_sensitivity}} and the bootstrap replicates of
  \code{\link{validate_fit}}. The user's \code{future::plan()} decides
  where they run; the package never sets a plan, and the numbers are the
  same under every plan.
}
\details{
  \describe{
    \item{Futures and jobs}{The pieces of one call are split into as many
      contiguous chunks as the plan has workers, one future (on a scheduler,
      one job) per chunk, so that a call makes \code{workers} futures
      however many pieces it has. Each future is collected as soon as it is
      resolved.}
    \item{Random numbers}{Every piece that draws random numbers (a
      non-contributor refit, a bootstrap replicate) has its own
      L'Ecuyer-CMRG stream, made in the calling session from its random
      state as \pkg{future.apply} makes them, whatever the plan and the
      number of workers. The caller's stream is left where a sequential
      plan leaves it (one draw on after a call whose pieces draw, untouched
      after a fit's starts), whatever the plan's machinery draws meanwhile:
      batchtools draws a seed for every registry, which without this moved
      the start values of every later fit of a script seeded once.}
    \item{Threads}{In this session the native code runs
      \code{getOption("kestrova.threads")} threads, else as many as
      \code{future::availableCores()} counts (a Slurm job's
      \code{--cpus-per-task}, the \code{mc.cores} option, 2 under
      \command{R CMD check}'s limit, else every core). Inside a worker it runs as
      many as the worker was given CPUs (\code{SLURM_CPUS_PER_TASK} in a
      Slurm job, \code{mc.cores} in a \code{multisession} worker, which is
      1), and 1 where nothing gave the worker any (a socket-cluster worker,
      a \code{batchtools_local} job), never more.}
    \item{Errors}{An error names the casework call and the piece: for
      example \code{"noncontributor_test(), draw 17: ..."} or
      \code{"database_search(), candidate db12: ..."}, with the classes of
      the error inside. A future that fails as a whole (a job cancelled or
      out of time, a worker that died, a job that cannot load the package)
      names the pieces of its chunk; the other jobs of the call are then
      cancelled where the backend can (batchtools), and a batchtools
      registry of a failed job is kept for a look, as batchtools does.}
  }

  On a Slurm cluster use the template shipped with the package,
  \code{system.file("batchtools", "slurm.tmpl", package = "kestrova")}, with
  the resources \code{ncpus} (CPUs of each job, and so the threads of the
  native code in it), \code{walltime} (seconds), \code{memory} (megabytes),
  \code{partition} and \code{r_libs} (the jobs' library path; by default
  \code{.libPaths()} of the submitting session, so that a library set
  inside R reaches the jobs). The submitting session needs
  \code{SLURM_CONF} (unless the cluster's configuration is in its usual
  place) and \code{USER} set before any Slurm client runs: batchtools lists
  the jobs with \code{squeue --user=$USER} and, with \code{USER} empty, sees
  none and takes running jobs for expired ones. Each future costs the
  scheduler's latency (about a second): give \code{workers} about the number
  of CPUs to be used, not batchtools' default of 100; the README's section
  "On a cluster" has the measurements.
}
\examples{
\dontrun{
future::plan(future.batchtools::batchtools_slurm,
             template = system.file("batchtools", "slurm.tmpl", package = "kestrova"),
             resources = list(ncpus = 2, walltime = 3600, memory = 2000),
             workers = 8)
nc <- noncontributor_test(hp, hd, n = 200)
future::plan(future::sequential)
}
}
\seealso{\code{\link{fit_hypothesis}}, \code{\link{noncontributor_test}},
  \code{\link{database_search}}, \code{\link{lr_sensitivity}},
  \code{\link{validate_fit}}}
\keyword{utilities}
