\name{hypothesis}
\alias{hypothesis}
\alias{print.kestrova_hypothesis}
\alias{loglik_hypothesis}
\title{A Hypothesis About the Contributors and Its Log-Likelihood}
\description{
  \code{hypothesis} fixes the number of contributors, which typed persons
  are among them and the model; \code{loglik_hypothesis} evaluates its
  log-likelihood for given parameters, marker by marker.
}
\usage{
hypothesis(evidence, n_contributors, known = character(),
           model = c("stutter", "drop"), peak = c("gamma", "normal", "none"),
           dropin_prob = 0.05, dropin_rate = 0.01, fst = 0,
           no_peak_height = NULL,
           engine = c("auto", "allelewise", "enumerate"), pool = NULL,
           degradation = FALSE, efficiency = FALSE,
           stutter = c("one", "marker", "allele"),
           sigma_efficiency = 0.3, replicate_level = FALSE,
           forward_stutter = FALSE, stutter_types = "back",
           stutter_model = NULL, prior = NULL,
           relative = NULL, ...)

loglik_hypothesis(hyp, par, threads = NULL)

\method{print}{kestrova_hypothesis}(x, ...)
}
\arguments{
  \item{evidence}{a profile prepared by \code{\link{prepare_evidence}}.}
  \item{n_contributors}{number of contributors.}
  \item{known}{typed persons (from the evidence's references) who are
    contributors; they come first, the unknown contributors after them
    (labelled \code{U1}, \code{U2}, \ldots; see
    \code{\link{fit_hypothesis}} for their order). A known person not typed
    at a marker counts as unknown there.}
  \item{model}{\code{"stutter"}: stutter, drop-out below the detection
    threshold and drop-in with an exponential height law;
    \code{"drop"}: per-contributor drop-out probabilities, drop-in, and a
    normal law on relative peak heights. The drop-out model has no stutter:
    every peak that no contributor's allele explains is a drop-in. It fits
    profiles whose stutter peaks have been removed (filtered by the
    laboratory's stutter filter) or stay below the threshold, typically low
    template profiles. On high-template profiles with stutter peaks above the
    threshold each stutter peak becomes a drop-in (a factor of the drop-in
    probability times the allele's frequency), which lowers the likelihood
    ratio and can make it fall as the template rises; use
    \code{model = "stutter"} there.}
  \item{peak}{peak-height law of the stutter model: \code{"gamma"} (shape
    expected height / scale) or \code{"normal"} (variance scale times the
    level \code{mu}). The drop-out model has its normal law on relative
    heights (\code{"normal"}, its default) or none (\code{"none"}: the
    qualitative model of drop-out per contributor and drop-in, whose only
    parameters are the drop-out probabilities).}
  \item{dropin_prob}{drop-in probability, in [0, 1).}
  \item{dropin_rate}{stutter model: rate of the exponential law of drop-in
    heights above the threshold, finite, not negative and at most 1000 per
    RFU (a mean drop-in height of 0.001 RFU above the threshold; beyond it
    the enumerating routines, which form its log as a difference of
    \code{rate * threshold} and \code{rate * height}, lose the digits of the
    drop-in term); 0 means drop-in peaks without a height law.}
  \item{fst}{coancestry coefficient, in [0, 1); when positive, genotype
    probabilities of unknown contributors follow the sampling formula given
    the allele counts of the typed persons chosen in
    \code{\link{prepare_evidence}} (argument \code{coancestry}).}
  \item{no_peak_height}{drop-out model: the height taken for an allele
    without a peak, finite and not negative; \code{NULL} (default) takes
    half the threshold (the smallest one with thresholds per marker).}
  \item{engine}{how the sum over the unknown contributors' genotypes is
    formed. \code{"allelewise"}: allele position by allele position, a
    dynamic programme whose cost grows as 10 to the power of the number of
    unknowns instead of the number of genotypes to that power (the stutter
    model and the drop-out model without heights, at most 8 unknowns, stutter
    products forming chains). \code{"enumerate"}: every genotype combination
    in turn (the \code{.C} routines). \code{"auto"} takes the allele-wise sum
    where it applies; the reason when it does not is kept in the
    hypothesis's \code{engine_reason}. Where only the allele-wise sum's size
    limit stands in the way (more than 8 unknowns), \code{"auto"} stops with
    the limit and the estimated cost of enumeration (genotype combinations
    per evaluation and time on one core) instead of enumerating for hours or
    days; \code{engine = "enumerate"} still enumerates.}
  \item{pool}{\code{TRUE}: the alleles of the frequency table that neither
    the profile nor a reference names are pooled into one allele with their
    total frequency. \code{FALSE}: every allele of the table is its own
    position, and so is every allele's stutter product (with frequency 0
    where the table lacks it). Pooling is exact for the peak heights only as
    far as the pooled alleles behave alike: a pooled allele has no stutter
    product, so the stutter share of an unseen allele is lost, and which
    alleles are pooled depends on the references loaded. \code{NULL}
    (default): unpooled for the allele-wise sum, pooled for enumeration.}
  \item{degradation}{stutter model: \code{TRUE} lets each contributor's
    expected heights fall with fragment length, by the factor
    \eqn{\beta_c^{(s - s_0)/100}} at a fragment of \eqn{s} bp, with
    \eqn{\beta_c} in (0, 1] fitted per contributor (\code{par$beta}) and
    \eqn{s_0} the smallest fragment of the kit (the level \code{mu} is then
    that of the kit's shortest fragment). Sizes come from the kit given to
    \code{\link{prepare_evidence}} (an error without one); the pooled
    allele takes the frequency-weighted mean size of the marker's other
    positions.}
  \item{efficiency}{stutter model: \code{TRUE} gives marker \eqn{m} the
    level \eqn{\mu a_m}, with amplification efficiencies \eqn{a_m}
    (\code{par$efficiency}, one per marker) whose logs are given the
    penalty of a normal law \eqn{N(0, \sigma_a^2)}:
    \code{\link{fit_hypothesis}} then maximises the log-likelihood plus
    \eqn{-\sum_m (\log a_m)^2 / (2 \sigma_a^2)}.}
  \item{stutter}{stutter model: the stutter proportion, the share of an
    allele's copies that appears one repeat below it. \code{"one"}: one
    proportion (\code{par$stutter}, one number); \code{"marker"}: one per
    marker (\code{par$stutter}, one per marker, in the hypothesis's order);
    \code{"allele"}: a linear function of the parent allele, \eqn{p(x) =
    b_0 + b_1 x} (\code{par$stutter = c(b0, b1)}, one line for all
    markers, as stutter grows with the length of the repeat stretch; every
    position's proportion must be in [0, 1)). The proportion belongs to the
    allele that stutters: it loses \eqn{p(x)} of its copies to
    \eqn{x - 1}; positions without a numeric designation take the
    proportion at the mean of the marker's alleles. With
    \code{stutter_types}, a vector named by type gives each type's
    proportion one of these forms, as \code{c(back = "allele",
    double_back = "marker")} (types not named: \code{"one"}): forward
    stutter in \code{par$forward}, double-back in \code{par$double_back}
    and \eqn{-2} bp in \code{par$minus_2bp}, each one number, one per
    marker or \code{c(b0, b1)} as above, the proportion belonging to the
    parent allele; in a fit they are named \code{double_back},
    \code{double_back.<marker>} or \code{double_back.intercept} and
    \code{double_back.slope}. A form other than \code{"one"} for a type the
    hypothesis does not model is an error. The largest share of each type
    over the positions, summed over the types, must be below 1. The
    specification keeps back stutter's form alone while every other type
    has \code{"one"}, else the forms named by type.}
  \item{sigma_efficiency}{\eqn{\sigma_a}, the spread of the log
    efficiencies. The default 0.3 comes from the shipped profiles: the
    standard deviation of the log of the markers' summed heights is 0.26
    (MC15), 0.28 (MC18) and 0.40 to 0.43 (the ESX17 mixtures), and that
    spread holds degradation and sampling noise as well as efficiency.}
  \item{replicate_level}{evidence with replicate profiles (see
    \code{\link{prepare_evidence}}), stutter model: \code{TRUE} gives each
    replicate \eqn{r} its own peak-height level \eqn{\mu l_r}, with
    \eqn{l_1 = 1} for the first replicate and \eqn{l_2, \dots} fitted
    (parameter \code{par$level}; with the normal law the variance
    \code{scale} times \eqn{\mu l_r} follows the level). \code{FALSE}
    (default): all replicates share \code{mu}.}
  \item{forward_stutter}{stutter model: \code{TRUE} adds forward stutter,
    a share of every allele's product one repeat longer (\eqn{x} to
    \eqn{x + 1}, 9.3 to 10.3), with its own proportion \code{par$forward}.
    Every allele's forward product is then a position (frequency 0 where
    the table lacks it). Only the allele-wise sum on unpooled positions
    carries it, with at most 6 unknown contributors (its state tables grow
    as \eqn{10^u} for \eqn{u} unknowns, and its cost per position as
    \eqn{15^u}); elsewhere (enumeration, \code{pool = TRUE}, the drop-out
    model, more unknowns) it is an error. The same as \code{"forward"} in
    \code{stutter_types}.}
  \item{stutter_types}{stutter model: the stutter types modelled, any
    subset of \code{c("back", "forward", "double_back", "minus_2bp")}
    holding \code{"back"} (default: back stutter alone). Each type is a
    share of every copy's product that lands on another allele, with its
    own proportion: back stutter one repeat shorter (\code{par$stutter}),
    forward stutter one repeat longer (\code{par$forward}), double-back
    stutter two repeats shorter (16 to 14, 16.3 to 14.3;
    \code{par$double_back}) and \eqn{-2} bp stutter two bases shorter
    (\code{par$minus_2bp}): with the marker's repeat length \eqn{L}
    (\code{prepare_evidence(..., repeat_length = )} or the kit), allele \eqn{n.k} becomes \eqn{n.(k-2)} when \eqn{k \ge 2}
    and \eqn{(n-1).(k+L-2)} otherwise (\eqn{L = 4}: 16 to 15.2, 16.1 to
    15.3, 16.2 to 16, 16.3 to 16.1; \eqn{L = 5}: 16 to 15.3), so
    \eqn{-2} bp stutter needs evidence prepared with repeat lengths or a kit. The copy keeps
    the rest, and the shares of all types must sum to below 1 at every
    allele. Every product is a position (frequency 0 where the table lacks
    it). Only the allele-wise sum on unpooled positions carries
    double-back and \eqn{-2} bp stutter (\code{engine = "enumerate"},
    \code{pool = TRUE}, replicate profiles and the drop-out model are
    refused). Its walk takes the positions in order of length in bases
    (with \eqn{-2} bp stutter, which joins the chains of \eqn{x} and
    \eqn{x.2}) and keeps per unknown contributor the doses of the last
    \eqn{H} positions placed, \eqn{H} the reach of a position's term
    (itself and its parents of every type), in
    \eqn{(H + 3)(H + 2) / 2} states; all unknowns' states together may
    number at most 1,679,616 (\eqn{6^8}). For markers of whole repeats
    (and the \eqn{x.2} products of \eqn{-2} bp stutter) that gives at
    most: back + double-back 6 unknowns (\eqn{H = 2}); back +
    \eqn{-2} bp 6 (\eqn{H = 2}); back + forward + double-back 5
    (\eqn{H = 3}); back + forward + \eqn{-2} bp and back + double-back
    + \eqn{-2} bp 4 (\eqn{H = 4}); all four 4 (\eqn{H = 6}). Beyond
    these \code{hypothesis()} refuses with the limit; further
    microvariants (\eqn{x.1}, \eqn{x.3}) widen a marker's window, and a
    marker beyond the states is refused at evaluation, naming it and its
    \eqn{H}. This walk is a plain sum over the states without the
    back-stutter walk's gather and tables: it costs tens of times the
    back-stutter evaluation at 5 unknowns (see \code{make bench}).}
  \item{stutter_model}{stutter model: a laboratory's stutter model from
    \code{\link{read_stutter_model}} (or a table of \code{marker},
    \code{type}, \code{intercept}, \code{slope}), which fixes the stutter
    proportions of every allele at the laboratory's expected ratios: no
    stutter proportion is fitted. The ratio \eqn{r_k(x) = a_k + b_k x} of
    type \eqn{k} (stutter height over parent height) at parent allele
    \eqn{x} (read as a number: 9.3 is 9.3) becomes the share of the
    parent's product \eqn{p_k = r_k / (1 + \sum_j r_j)}, the sum over the
    types the hypothesis models (\code{stutter_types}: back stutter, and
    forward, double-back and \eqn{-2} bp stutter where modelled); so the
    expected stutter peak over the expected parent peak is \eqn{r_k}. A
    predicted ratio below 0 (double-back stutter at short alleles, for
    instance) is set to 0, with a message naming the marker and allele;
    the regressions of types the hypothesis does not model are not used.
    Every marker of the evidence needs a regression of every type modelled; marker names are matched without
    regard to case, spaces and punctuation. Only the allele-wise sum takes
    it; \code{stutter} must stay \code{"one"}. The regressions are the
    laboratory's fixed expectations, not a prior: where a profile's
    stutter departs from them, the fit cannot adjust them (compare with a
    fit without \code{stutter_model}). \code{NULL} (default): the stutter
    proportions are fitted.}
  \item{prior}{the prior of the parameters for an integrated fit
    (\code{\link{fit_hypothesis}(..., method = "integrate")}): \code{NULL}
    (default), every parameter block at its default prior, or a
    \code{\link{model_prior}} (or \code{calibrate_priors}) object. Both
    hypotheses of an LR must have the same prior. Maximum-likelihood fits do
    not use it.}
  \item{relative}{\code{NULL} (default), or
    \code{list(of = "K3", relationship = "full_sib")}: the last unknown
    contributor, labelled \dQuote{relative of K3} (in \code{coef()},
    \code{deconvolve()} and prints, and kept out of the ordering of the
    other unknowns by proportion), is a relative of the typed person
    \code{of}, who is no contributor under this hypothesis. The
    relationships and their probabilities \eqn{(k_0, k_1, k_2)} of sharing
    0, 1 or 2 alleles identical by descent: \code{parent_child} (0, 1, 0),
    \code{full_sib} (1/4, 1/2, 1/4), \code{half_sib}, \code{grandparent},
    \code{uncle} (1/2, 1/2, 0), \code{first_cousin} (3/4, 1/4, 0); or
    \code{list(of = , kappa = c(k0, k1, k2))}. The relative's genotype
    \eqn{g} has the probability \eqn{k_0 P(g) + k_1 P_1(g) + k_2 [g = r]},
    \eqn{r = r_1/r_2} the typed person's genotype, \eqn{P} the sampling
    formula given the alleles counted (with coancestry the typed person's
    are always among them: they are added where \code{coancestry} of
    \code{\link{prepare_evidence}} leaves the person out) and
    \eqn{P_1(\{a,b\}) = \frac12\sum_i ([r_i = a] P(b) + [r_i = b] P(a))},
    \eqn{P_1(\{a,a\}) = \frac12\sum_i [r_i = a] P(a)} (one copy of
    \eqn{r}, which is not a new draw, and one new one). At a marker where
    the typed person is untyped the relative is as an unrelated person.
    Each marker's likelihood is \eqn{k_0} times its likelihood with the
    relative unrelated plus the sum over the genotypes sharing an allele
    with \eqn{r} of \eqn{k_1 P_1(g) + k_2 [g = r]} times the likelihood
    with the relative held at \eqn{g}, in either engine; fits and
    \code{\link{deconvolve}} use these weights. Not paired in
    \code{compatible()}: a hypothesis with a relative is the alternative to
    one without (see \code{\link{lr_relatives}}).}
  \item{threads}{number of threads of the allele-wise sum; by default the
    option \code{kestrova.threads}, else all cores (at most 2 when
    \code{R CMD check} limits the cores). Results do not depend on it.}
  \item{hyp}{a \code{kestrova_hypothesis}.}
  \item{par}{the parameters, a list: \code{mx}, the \code{n_contributors} mixture
    proportions (in the order of \code{known}, then the unknowns; finite,
    not negative and summing to 1 within 1e-8), and \code{scale} (finite
    and at least 1e-100: below it the densities' terms \code{y / scale}
    overflow the doubles the native routines compute with); for the stutter model \code{mu}, the peak-height level
    (expected heights of a marker sum to it; finite and positive) and
    \code{stutter}, the stutter proportion (in [0, 1); see the argument
    \code{stutter} for its other forms), with \code{beta} (one per
    contributor) under degradation, \code{efficiency} (one per marker,
    positive) with efficiencies, and with \code{forward_stutter}
    \code{forward}, the forward-stutter proportion (in [0, 1), with
    \code{stutter + forward} below 1); with \code{stutter_model} neither
    \code{stutter} nor \code{forward} (giving one is an error); for the drop-out
    model \code{dropout}, one drop-out probability per contributor (each in
    [0, 1); with \code{peak = "none"} the only parameter). With
    \code{replicate_level = TRUE} also \code{level}: one level per
    replicate, the first 1, all finite and positive.}
  \item{x}{a \code{kestrova_hypothesis}.}
  \item{...}{for \code{hypothesis}, the former names of its arguments,
    \code{nContr}, \code{dropinProb}, \code{dropinRate} and
    \code{noPeakHeight}, still accepted with a deprecation warning (class
    \code{kestrova_deprecated}); any other argument is an error. Ignored by
    \code{print}.}
}
\details{
  A hypothesis holds each marker once (its element \code{markers}); the
  engine compiles its native input from them, checked in full when the
  hypothesis is made, and at every call of \code{loglik_hypothesis},
  \code{fit_hypothesis} and the casework functions the kept compiled form
  is compared with what the markers compile to, so that an edited object
  gives an error rather than the number of another hypothesis or a read
  outside a vector. Settings and parameters outside the domains
  given above are errors (of class \code{kestrova_domain_error}) that name
  the value: outside them the models' formulas give numbers that are no
  likelihoods. A hypothesis without drop-in whose peaks no genotype
  combination explains has log-likelihood \code{-Inf} (an exclusion);
  \code{\link{fit_hypothesis}} refuses to fit it.

  Under the stutter model every allele copy of contributor \eqn{c} gives an
  expected height of \eqn{\mu/2 \, mx_c}, of which the share
  \code{stutter} (\eqn{\xi}) goes to the allele one repeat shorter, the
  share \code{forward} (\eqn{\phi}, 0 without forward stutter) to the
  allele one repeat longer, and the rest stays:
  \deqn{E_i = \frac{\mu}{2} \sum_c mx_c \left[(1 - \xi - \phi) d_c(i) + \xi d_c(i + 1) + \phi d_c(i - 1)\right]}{E_i = mu/2 sum_c mx_c [(1 - xi - phi) d_c(i) + xi d_c(i+1) + phi d_c(i-1)]}
  with \eqn{d_c(j)} the copies of the allele \eqn{j} repeats long that
  \eqn{c} carries (0 where \eqn{j} is no position). Both proportions are
  shares of the copy, so the expected heights of a marker still sum to
  \eqn{\mu} per contributor; a stutter ratio (stutter over parent peak
  height) is \eqn{\xi / (1 - \xi - \phi)}, and likewise for forward stutter.
  The allele-wise sum keeps a compact list of plain vectors per marker
  (validated by the native code at every call), so a hypothesis can be
  saved with \code{saveRDS} or sent to another R process; it carries each
  marker on the log scale, so a marker whose likelihood is below the
  smallest double still has its finite log, while the enumeration forms
  each marker's likelihood on the linear scale. The log-likelihood evaluates each marker separately and sums the
  logarithms, so that many markers and contributors never underflow the way
  one product on the linear scale does. A marker whose likelihood is below
  the smallest double (log below about -745, as at parameters far from the
  data) is 0 in the enumeration; with drop-in that is never an exclusion,
  and \code{loglik_hypothesis} says so in a warning of class
  \code{kestrova_underflow}.

  The model is discontinuous at a mixture proportion of exactly 0: a
  contributor with no height leaves a peak at its alleles alone to drop-in,
  while one with a vanishing share explains it by a vanishing height.
  Both engines take the last proportion as 1 minus the sum of the others,
  so a last proportion below the rounding of that sum (1e-17 beside
  1 - 1e-17) is exactly 0 for both.

  Replicate profiles (PCR replicates of one extract, told apart by the
  peaks' \code{replicate} column) share the contributors, their genotypes
  and the parameters. A marker's likelihood is the sum over the unknown
  contributors' genotypes of the genotype probability times the product over
  replicates of each replicate's terms at those genotypes: its own peak
  heights (a position a replicate does not show is below the threshold
  there), its own drop-in factors for the peaks it shows that no allele or
  stutter explains, and \eqn{1 - } \code{dropin_prob} for a replicate without
  such a peak; in the drop-out model without heights each replicate drops
  each allele out independently. The positions are the union of the
  replicates' peaks. A profile given twice is thus not one profile with
  doubled heights, nor the square of its likelihood: the replicates agree
  on one genotype. Only the allele-wise sum evaluates replicates (at most
  4; with drop-in its state tables hold \eqn{2^R} copies, one
  drop-in state per replicate, and their size is checked before any work);
  \code{engine = "enumerate"} and steps that need the enumerating routines
  (the non-contributor test, the database search's pooled screen) are
  errors for them. With one replicate the numbers are those of one profile.
}
\section{Expected heights}{
  Under the stutter model the expected height at allele position \eqn{i}
  of marker \eqn{m} is
  \deqn{E_i = \frac{\mu a_m}{2} \sum_c mx_c \left[(1 - p_i)\, g_{c,i}\, n_{c,i}
    + p_{j}\, g_{c,j}\, n_{c,j}\right],}{E_i = mu a_m / 2 sum_c mx_c [(1 - p_i) g_ci n_ci + p_j g_cj n_cj],}
  with \eqn{n_{c,i}} the copies of contributor \eqn{c} at \eqn{i},
  \eqn{j} the stutter parent of \eqn{i} (one repeat above), \eqn{p} the
  stutter proportions and \eqn{g_{c,i} = \beta_c^{(s_i - s_0)/100}} the
  degradation factors; without degradation, efficiencies or stutter per
  marker or allele, \eqn{g = a = 1} and \eqn{p} is one number, and the
  numbers are exactly those of the plain model. These factors are
  evaluated by the allele-wise sum only (\code{engine = "enumerate"} is an
  error with them). Thresholds per marker work with both engines.
}
\value{
  \code{hypothesis}: a \code{kestrova_hypothesis}, a list that holds,
  among others, \code{evidence}, \code{n_contributors}, \code{known} and
  \code{spec}, the model specification: every option above resolved
  (defaults filled in, \code{engine} and \code{pool} as chosen), with the
  options given and the call (see \code{\link{kestrova_model}}, which also
  describes \code{update()} and \code{compatible()}). \code{loglik_hypothesis}:
  the log-likelihood, with attribute \code{per_marker}, the named
  log-likelihoods of the markers.
}
\seealso{\code{\link{fit_hypothesis}}, \code{\link{kestrova_model}}}
\examples{
peaks <- data.frame(marker = rep(c("TH01", "VWA"), c(3, 3)),
                    allele = c("6", "7", "9.3", "15", "16", "17"),
                    height = c(60, 800, 700, 450, 380, 420))
freqs <- data.frame(marker = rep(c("TH01", "VWA"), c(5, 5)),
                    allele = c("6", "7", "8", "9", "9.3", "14", "15", "16", "17", "18"),
                    frequency = c(0.23, 0.19, 0.08, 0.11, 0.37,
                                  0.10, 0.11, 0.20, 0.26, 0.20))
ev <- prepare_evidence(peaks, freqs, threshold = 50)
h <- hypothesis(ev, n_contributors = 2)
h$spec                      # the model specification
update(h, fst = 0.01)$spec  # the same hypothesis with coancestry
ll <- loglik_hypothesis(h, list(mx = c(0.6, 0.4), mu = 1500, scale = 20,
                                stutter = 0.05))
ll
attr(ll, "per_marker")
}
