\name{fit_hypothesis}
\alias{fit_hypothesis}
\alias{print.kestrova_fit}
\alias{log10_lr}
\title{Maximum Likelihood Fit of a Hypothesis and the Likelihood Ratio}
\description{
  \code{fit_hypothesis} maximises the log-likelihood of a hypothesis over its
  free parameters with \code{\link{optim}} (Nelder-Mead and BFGS) from several random
  starting points; \code{log10_lr} gives the log10 likelihood ratio of two
  fitted hypotheses.
}
\usage{
fit_hypothesis(hyp, n_starts = 4, maxit = 2000, seed = NULL,
               method = c("optimise", "integrate"), target_se = 0.05,
               max_draws = 20000, batch = 500, start = NULL, start_tol = 1e-5)

log10_lr(hp, hd, fit_hp = NULL, fit_hd = NULL)

\method{print}{kestrova_fit}(x, ...)
}
\arguments{
  \item{hyp}{a \code{\link{hypothesis}}.}
  \item{n_starts}{the most starting points, a whole number of at least 1
    (the values of \code{start} count among them); fewer run once two
    agree (\code{start_tol}).}
  \item{maxit}{iteration limit of each run of \code{optim}, a whole number
    of at least 1.}
  \item{seed}{if not \code{NULL}, the random seed set before the starts are
    drawn.}
  \item{method}{\code{"optimise"} (default): the maximum of the
    likelihood; \code{"integrate"}: the maximum as well, then the marginal
    likelihood under the hypothesis's prior (see \sQuote{Integrated fits}).}
  \item{target_se}{integrated fits: the Monte Carlo standard error of a
    log10 LR of two such fits to reach; each fit's log10 marginal likelihood
    is sampled until its own error is below \code{target_se / sqrt(2)}.}
  \item{max_draws}{integrated fits: the most importance draws, a whole
    number; the fit warns when the target is not reached by then.}
  \item{batch}{integrated fits: draws per round, evaluated over
    \code{parallel_map()} (one chunk per worker of the plan).}
  \item{start}{\code{NULL} (default), or start values to run first: a
    parameter list as a fit's \code{par} (for instance another fit's
    parameters mapped onto this hypothesis's contributors), or a list of
    such lists, at most \code{n_starts}; BFGS runs from each without the
    first Nelder-Mead run (see \sQuote{Details}). The random starts fill up to
    \code{n_starts}. A list this hypothesis cannot take (a block missing,
    a value outside its domain) is an error naming the start.}
  \item{start_tol}{agreement of starts, in log-likelihood units: the
    starts run in order (in waves, see \sQuote{Details}) and the fit stops
    at the first start \eqn{k} at which two of starts \eqn{1, \dots, k}
    reach log-likelihoods (penalised, where the hypothesis has a penalty)
    within \code{start_tol} of the best of them; one non-negative number.
    \code{NULL} runs all \code{n_starts}.}
  \item{hp, hd}{fits of the prosecution and the defence hypothesis of the
    same evidence with the same model: the same model terms and settings
    (peak-height law, drop-in, \code{fst}, \code{no_peak_height},
    degradation, efficiencies, stutter, forward stutter, replicate levels,
    pooling); they may differ in their contributors. Anything else is an
    error saying which options differ (\code{\link{compatible}}).}
  \item{fit_hp, fit_hd}{the former names of \code{hp} and \code{hd},
    accepted with a deprecation warning.}
  \item{x}{a \code{kestrova_fit}.}
  \item{...}{ignored.}
}
\details{
  The free parameters are the mixture proportions (on the simplex, through
  logits against the last contributor) and the scale; for the stutter model
  also the peak-height level \code{mu} (log scale) and the stutter
  proportion (logit), and with forward stutter the forward-stutter
  proportion (logit, started between 0.005 and 0.04); for the drop-out
  model one drop-out probability per contributor (logit); with replicate
  levels the levels of replicates 2 to \eqn{R} (log scale, started at each
  replicate's total height over the first's). The drop-in parameters, the
  threshold and \code{fst}
  are fixed by the hypothesis. Each start draws the proportions from a
  uniform distribution on the simplex, the level around the mean total peak
  height per marker, and the scale from a coefficient of variation of peak
  heights between 0.1 and 0.5. From each start, Nelder-Mead runs to a
  relative tolerance of \eqn{10^{-6}}, then BFGS (with finite-difference
  gradients, at most 30 iterations) from its end point to \eqn{10^{-10}}.
  BFGS also stops on saddles and ridges, so a fresh Nelder-Mead simplex
  (tolerance \eqn{10^{-6}}) restarts from its end point: where it gains
  more than \eqn{10^{-6}} log units BFGS continues from there (at most
  three times), else the start is done. Where BFGS fails or stops at its
  iteration limit, Nelder-Mead runs again, to \eqn{10^{-10}}, from the
  better end point; the convergence code is that of the last run. With
  height factors (degradation, efficiencies, stutter per marker or allele)
  the random starts continue from a fit of the same hypothesis without
  them, the factors started near their neutral values, each run once.

  Starts that agree: with \code{start_tol} (default \eqn{10^{-5}}) the
  fit stops once two starts reach the same maximum (see the argument), so
  a fit whose first two starts agree takes two starts, and \code{n_starts}
  is the most it takes. The starts run in waves: the first of two starts
  (or as many as the plan has workers), the next ones of as many as the
  plan has workers; runs beyond the first start at which the starts agree
  are dropped, so the fit is the same under every plan. The best start is
  kept. Where the transform reaches the
  edge of a parameter's domain (a proportion of exactly 1 far out on the
  logit scale, a scale of 0 or infinity), the point is scored as very poor
  and the optimiser goes on.

  Drop-out model: the variance of the relative heights (\code{scale}) is
  kept at or above \eqn{10^{-4}} (a standard deviation of 0.01 in the
  relative heights), through \code{scale = 1e-4 + exp(theta)}. Without a
  bound the model has a degenerate maximum: a single peak explained by a
  homozygote of a contributor with the whole mixture has a relative height
  of exactly its expectation, so its density grows without bound as the
  variance goes to 0, and every other peak is taken as drop-in (on the
  ESX17 mixture 03-A1_F1.1 of strvalidator's set 5, one start of four
  reached a log-likelihood of +2537 that way against -5.2 at the real
  maximum). The bound is an order of magnitude below the variances fitted to
  the real profiles shipped with the package and its tests: 0.0015 (Hp) and
  0.0035 (Hp with K2) on the MC15 bloodstain mixture, 0.0011 to 0.0031 on
  the ESX17 mixture. A fit whose variance ends at the bound is flagged
  (\code{at_bound}) with a warning.

  Reporting: every start's maximum and whether its run converged are kept
  and printed (a start that did not converge is marked \code{*}); the print
  says how many starts reached the best value within 0.01 (several is a
  sign that the optimum was found). A warning says when the starts end more
  than 1 log unit apart or when the best run did not converge. A hypothesis
  without drop-in that leaves a peak unexplained by every genotype
  combination (more unexplained peaks at a marker than its unknown
  contributors can carry) is an error naming the markers and the peaks.

  All start values are drawn first, in the calling session; the runs from
  them are independent and run as futures (one chunk of starts per
  worker), so \code{future::plan()} chooses
  where: \code{plan(sequential)} (the default) in this session,
  \code{plan(multisession)} in background sessions, \code{plan(cluster,
  workers = ...)} on other machines, or a scheduler through
  \pkg{future.batchtools}. The package never sets a plan, and the fit is
  the same under every plan. Inside a worker the native sum uses the CPUs
  the worker was given (a Slurm job's allotment, otherwise one thread).
  Progress is reported through
  \pkg{progressr} (wrap the call in \code{progressr::with_progress()}). The
  same holds for \code{\link{database_search}},
  \code{\link{noncontributor_test}} and \code{\link{lr_sensitivity}}.

  \code{log10_lr} is (max log-lik under Hp - max log-lik under Hd) / log(10);
  of two integrated fits, the difference of their log10 marginal
  likelihoods (see below).

  \code{\link[=update.kestrova_fit]{update}(fit, ...)} fits the hypothesis
  again with some of its options or contributors changed, for instance
  \code{update(fit, n_contributors = 3)} or \code{update(fit, fst = 0.01)}
  (see \code{\link{kestrova_model}}).
}
\section{Integrated fits}{
  With \code{method = "integrate"} the fit also computes
  \eqn{\log_{10} p(E \mid H) = \log_{10}\int L(\theta)\,\pi(\theta)\,d\theta},
  the genotypes summed exactly and the continuous parameters integrated
  under the prior of the hypothesis (\code{\link{model_prior}}), on the
  optimiser's real line, where each block's prior density carries the
  Jacobian of its map. The efficiencies' normal prior is their penalty with
  its constant, used instead of the penalty (not on top of it).

  The first answer is the Laplace approximation at the posterior mode (found
  by BFGS from the maximum): the log posterior there, plus
  \eqn{\frac d2 \log 2\pi - \frac12\log\det H} with \eqn{H} the
  Hessian of minus the log posterior (\code{\link[stats]{optimHess}}). It is
  exact for a Gaussian posterior on the reals; on the fits of a few
  well-determined parameters the package is tested on it is within 0.1 of
  the quadrature value in log10, and the print shows it beside the
  sampler's value so that the difference is seen on every fit. Then
  importance sampling: draws from a multivariate t (5 degrees of freedom)
  centred at the mode with scale matrix \eqn{H^{-1}}, in batches, until the
  Monte Carlo standard error of the log10 marginal likelihood (delta method)
  is below \code{target_se / sqrt(2)} or \code{max_draws} are spent. Draws
  are made in the calling session (reproducible with \code{seed}, whatever
  the plan); their likelihoods are evaluated over \code{parallel_map()}.

  Unknown contributors are exchangeable: the integral is taken over the
  canonical order (decreasing proportion, see below), draws outside it
  count 0, and the result is multiplied by \eqn{k!} for \eqn{k} unknown
  contributors (with peak heights; without, no order is imposed and no
  factor applies). Where two unknowns have nearly equal proportions the
  mode lies on the border of that region and the Laplace value counts the
  whole Gaussian there: it is then too high by up to \eqn{\log_{10} k!}
  (0.21 on a 3-person test case), which the sampler does not share.

  The sampler serves hypotheses of up to 25 free parameters (for instance
  the stutter model with degradation of 3 to 4 contributors on few markers,
  or any model without efficiencies on 21 markers up to 4 contributors);
  above, as with efficiencies on many markers (about 50 parameters for 4
  persons on 21 markers), the value is the Laplace approximation and the
  result says so in \code{note}.

  Where \eqn{H} is not positive definite (a mode on a ridge or at a saddle,
  for instance two unknowns merged at equal shares) there is no Laplace
  value (\code{laplace} is \code{NA}, and \code{note} says why): the
  proposal takes \eqn{H} with its eigenvalues raised to a floor (a
  precision of at least 1, or 1e-3 of the largest, on the optimiser's
  reals), wider than the posterior along those directions, and the sampler
  goes on as above. Above 25 parameters such a fit is an error.
}
\section{Labels of the unknown contributors}{
  The optimiser sees the unknown contributors in no particular order: two
  starts may reach the same maximum with their roles swapped. After the
  fit the unknown contributors are put in a canonical order, by decreasing
  mixture proportion (the known contributors keep the order of
  \code{known}), and every parameter of a contributor (proportion,
  degradation, drop-out) moves with it; the maximum and the optimiser's
  space are unchanged. The unknown contributors are then labelled
  \code{U1}, \code{U2}, \ldots in that order, wherever the package names
  them: \code{\link{coef}} (\code{mx.U1}, \code{beta.U2}, \ldots),
  \code{\link{deconvolve}}, \code{\link{database_search}} (column
  \code{contributor}) and the prints. So \code{U1} is the
  major unknown contributor whatever the seed. Fits without peak heights
  (\code{model = "drop", peak = "none"}) have no proportions and keep the
  optimiser's order.
}
\value{
  \code{fit_hypothesis}: a \code{kestrova_fit}, a list with \code{par} (the
  fitted parameters as for \code{\link{loglik_hypothesis}}), \code{loglik}
  (the maximum, with its per-marker values), \code{start_logliks} (the
  maximum reached from each start), \code{start_converged} (whether each
  start's run converged), \code{n_at_best} (the starts within 0.01 of the
  best), \code{start_spread} (best minus worst start), \code{at_bound}
  (drop-out model: the variance at its bound), \code{convergence} (of the
  best run), \code{elapsed} (seconds), \code{theta} (the best point on
  the fit's own scale), \code{penalty} (the log penalty of the
  efficiencies at the fit, 0 without them; \code{loglik} does not include
  it) and \code{hypothesis}; with efficiencies also \code{hessian} (of the
  penalised log-likelihood in \code{theta}) and \code{df_effective} (see
  \code{\link{logLik.kestrova_fit}}). With degradation, efficiencies or
  stutter per marker or allele, \code{start_logliks} are the penalised
  maxima, and each start continues from the fit of the same hypothesis
  without these factors (fitted first with the same number of starts),
  polished by BFGS after the simplex.
  Integrated fits also hold \code{integrated}: \code{log10_marginal},
  \code{se} (its Monte Carlo standard error), \code{laplace} (the Laplace
  value), \code{method} (\code{"importance sampling"} or
  \code{"Laplace approximation"}), \code{n_draws}, \code{ess} (effective
  sample size), \code{n_eval} (likelihood evaluations after the maximum:
  mode, Hessian and draws), \code{converged} (target reached),
  \code{target_se}, \code{mode}, \code{draws} (100 parameter vectors
  on the optimiser's scale resampled by their weights, which
  \code{\link{deconvolve}} averages over) and, where the sampler did not
  run, \code{note}.

  \code{log10_lr}: a number; of two integrated fits with the attributes
  \code{se} (Monte Carlo standard error), \code{ml} (the maximum-likelihood
  log10 LR) and \code{laplace} (the Laplace values' log10 LR). An
  integrated fit against a maximised one is an error.
}
\seealso{\code{\link{expected_heights}}}
\examples{
peaks <- data.frame(marker = rep(c("TH01", "VWA"), c(3, 3)),
                    allele = c("6", "7", "9.3", "15", "16", "17"),
                    height = c(60, 800, 700, 450, 380, 420))
freqs <- data.frame(marker = rep(c("TH01", "VWA"), c(5, 5)),
                    allele = c("6", "7", "8", "9", "9.3", "14", "15", "16", "17", "18"),
                    frequency = c(0.23, 0.19, 0.08, 0.11, 0.37,
                                  0.10, 0.11, 0.20, 0.26, 0.20))
refs <- data.frame(person = "S", marker = c("TH01", "VWA"),
                   allele1 = c("7", "15"), allele2 = c("9.3", "17"))
ev <- prepare_evidence(peaks, freqs, refs, threshold = 50)
hp <- fit_hypothesis(hypothesis(ev, 2, known = "S"), n_starts = 2, seed = 1)
hd <- fit_hypothesis(hypothesis(ev, 2), n_starts = 2, seed = 1)
hp
log10_lr(hp, hd)
}
