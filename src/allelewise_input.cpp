// allelewise_input.cpp: the lists `prep` and `par` of the allele-wise sum
// read into plain data and checked, before any work.
//
// What is checked here: that every field the sum reads is present with its
// type and length, that no list has a field twice or one the engine does not
// know, that every index lies inside its vector and the stutter products form
// chains (what protects memory), and the engine's limits (kLimits). The
// statistical domains of the parameters are the R layer's (R/domain.R and
// the checks of par beside it); the few of them repeated here, so that a
// direct call cannot compute with values that mean nothing, are R's rules
// exactly, each marked with the R function that holds it.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "allelewise_input.h"

namespace kestrova {
namespace allelewise {
namespace {

template <class T>
std::string str(T x) {
  return std::to_string(x);
}

// The names a list of the entry may have.
constexpr const char* kPrepFields[] = {"model", "nContr", "known", "dropinProb", "dropinRate",
                                       "threshold", "fst", "markers", "nRep"};
constexpr const char* kMarkerFields[] = {"height", "obsMult", "freq", "count",
                                         "nCount", "carriable", "stutterTo", "knownAllele",
                                         "sizeExp", "threshold", "repHeight", "repMult",
                                         "masked", "saturated", "repMasked", "repSaturated",
                                         "doubleTo", "minus2To",
                                         "walkOrder"};
constexpr const char* kParFields[] = {"mx", "scale", "stutter", "mu", "dropout",
                                      "beta", "stutterAt", "forward", "forwardAt", "level",
                                      "doubleBack", "doubleBackAt", "minus2", "minus2At"};

// A list of named fields, each name known to the engine and given once.
// An element that is NULL counts as absent.
class Fields {
 public:
  template <std::size_t N>
  Fields(SEXP list, std::string where, const char* const (&known)[N])
      : where_(std::move(where)), known_(known), nKnown_(N), value_(N, R_NilValue) {
    if (TYPEOF(list) != VECSXP) throw InputError("`" + where_ + "` must be a list");
    const R_xlen_t n = XLENGTH(list);
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    std::vector<char> seen(N, 0);
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP name = TYPEOF(names) == STRSXP && i < XLENGTH(names) ? STRING_ELT(names, i) : NA_STRING;
      if (name == NA_STRING || CHAR(name)[0] == '\0')
        throw InputError("`" + where_ + "` holds an element without a name (element " +
                         str(i + 1) + ")");
      const char* s = CHAR(name);
      const std::size_t k = slot(s);
      if (k == N)
        throw InputError("`" + where_ + "$" + s + "` is not a field of the allele-wise sum");
      if (seen[k]) throw InputError("`" + where_ + "$" + s + "` is given twice");
      seen[k] = 1;
      value_[k] = VECTOR_ELT(list, i);
    }
  }

  const std::string& where() const { return where_; }
  std::string name(const char* field) const { return where_ + "$" + field; }
  bool has(const char* field) const { return find(field) != R_NilValue; }
  SEXP find(const char* field) const { return value_[slot(field)]; }
  SEXP get(const char* field) const {
    SEXP x = find(field);
    if (x == R_NilValue) throw InputError("`" + name(field) + "` is missing");
    return x;
  }

  const double* doubles(const char* field, R_xlen_t len) const {
    SEXP x = get(field);
    if (TYPEOF(x) != REALSXP || XLENGTH(x) != len)
      throw InputError("`" + name(field) + "` must be a double vector of length " + str(len) +
                       ", not " + Rf_type2char(TYPEOF(x)) + " of length " +
                       str(XLENGTH(x)));
    return REAL(x);
  }
  const int* ints(const char* field, R_xlen_t len) const {
    SEXP x = get(field);
    if (TYPEOF(x) != INTSXP || XLENGTH(x) != len)
      throw InputError("`" + name(field) + "` must be an integer vector of length " +
                       str(len) + ", not " + Rf_type2char(TYPEOF(x)) +
                       " of length " + str(XLENGTH(x)));
    return INTEGER(x);
  }
  // An optional integer vector of length len of 0s and 1s: nullptr when absent.
  const int* optionalFlags(const char* field, R_xlen_t len) const {
    if (!has(field)) return nullptr;
    const int* x = ints(field, len);
    for (R_xlen_t i = 0; i < len; ++i)
      if (x[i] != 0 && x[i] != 1)
        throw InputError("`" + name(field) + "` holds " + str(x[i]) + " at position " +
                         str(i + 1) + ": it must be 0 or 1");
    return x;
  }
  double doubleScalar(const char* field) const { return *doubles(field, 1); }
  int intScalar(const char* field) const { return *ints(field, 1); }

  // An optional double vector of length len whose values satisfy ok():
  // nullptr when absent.
  template <class Check>
  const double* optionalDoubles(const char* field, R_xlen_t len, const char* rule,
                                Check ok) const {
    if (!has(field)) return nullptr;
    const double* x = doubles(field, len);
    for (R_xlen_t i = 0; i < len; ++i)
      if (!ok(x[i]))
        throw InputError("`" + name(field) + "` holds " + str(x[i]) + " at position " +
                         str(i + 1) + ": it must be " + rule);
    return x;
  }

 private:
  std::size_t slot(const char* field) const {
    std::size_t k = 0;
    while (k < nKnown_ && std::strcmp(known_[k], field) != 0) ++k;
    return k;
  }

  std::string where_;
  const char* const* known_;
  std::size_t nKnown_;
  std::vector<SEXP> value_;
};

// R's domain rules that the engine repeats (see the top of the file).
namespace domain {
// check_positive(): finite and positive (par$scale).
inline bool positive(double x) { return std::isfinite(x) && x > 0.0; }
// check_unit_interval(): in [0, 1) (fst, par$forward, a stutter proportion).
inline bool unitInterval(double x) { return x >= 0.0 && x < 1.0; }
// check_height_par(): a degradation factor is finite, in (0, 1].
inline bool degradation(double x) { return std::isfinite(x) && x > 0.0 && x <= 1.0; }
// evidence_thresholds(): a detection threshold is finite and positive.
inline bool threshold(double x) { return std::isfinite(x) && x > 0.0; }
// check_forward_par(): the copy's shares at the allele, its back and its
// forward stutter leave the allele a positive share, compared in doubles as
// R compares them.
inline bool stutterWithForward(double stutter, double forward) { return stutter + forward < 1.0; }
}  // namespace domain

// The walk order and the stutter parents of a marker whose stutter products
// `stutterTo` (1-based, 0: none) are checked to form chains.
void readChains(const Fields& mk, const int* stutterTo, bool heights, MarkerInput& d) {
  const int n = d.nAllele;
  const std::string field = "`" + mk.name("stutterTo") + "`";
  for (int i = 0; i < n; ++i) {
    if (stutterTo[i] < 0 || stutterTo[i] > n)
      throw InputError(field + " holds " + str(stutterTo[i]) + " at position " + str(i + 1) +
                       ", outside 0 .. " + str(n));
    if (stutterTo[i] == i + 1)
      throw InputError(field + " makes position " + str(i + 1) + " its own stutter product");
  }
  // No position named by two parents, no cycle.
  std::vector<int> parent(static_cast<std::size_t>(n), -1);
  for (int a = 0; a < n; ++a) {
    const int t = stutterTo[a] - 1;
    if (t < 0) continue;
    if (parent[t] >= 0)
      throw InputError(field + ": position " + str(t + 1) +
                       " is the stutter product of two positions: not a set of chains");
    parent[t] = a;
  }
  // Every chain from its first position (the one without a parent): a
  // position left over lies on a cycle.
  std::vector<int> order;
  order.reserve(static_cast<std::size_t>(n));
  for (int a = 0; a < n; ++a)
    if (parent[a] < 0)
      for (int j = a; j >= 0 && static_cast<int>(order.size()) < n; j = stutterTo[j] - 1)
        order.push_back(j);
  if (static_cast<int>(order.size()) != n)
    throw InputError(field + ": the stutter positions form a cycle");
  if (heights) {
    d.order = std::move(order);
    d.parent = std::move(parent);
  } else {  // the drop-out model has no stutter: positions in index order
    d.order.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) d.order[static_cast<std::size_t>(i)] = i;
    d.parent.assign(static_cast<std::size_t>(n), -1);
  }
}

// Artefacts and saturated peaks: flags of cells with a peak, per position
// of one profile, or per position of every replicate (n x nRep, the layout
// of repHeight); a saturated cell holds a height (the saturation value).
void readPeakFlags(const Fields& mk, const CallInput& in, MarkerInput& d) {
  const int n = d.nAllele;
  const bool rep = in.nRep > 1;
  const R_xlen_t len = static_cast<R_xlen_t>(n) * in.nRep;
  const char* maskedField = rep ? "repMasked" : "masked";
  const char* saturatedField = rep ? "repSaturated" : "saturated";
  for (const char* other : {rep ? "masked" : "repMasked", rep ? "saturated" : "repSaturated"})
    if (mk.has(other))
      throw InputError("`" + mk.name(other) + "` is not taken " +
                       (rep ? "with replicate profiles (their flags are repMasked and repSaturated)"
                            : "with one profile (its flags are masked and saturated)"));
  const int* masked = mk.optionalFlags(maskedField, len);
  const int* saturated = mk.optionalFlags(saturatedField, len);
  const double* height = rep ? d.repHeight : d.height;
  const int* mult = rep ? d.repMult : d.obsMult;
  for (R_xlen_t j = 0; j < len; ++j) {
    const bool peak = in.heights() ? height[j] > 0.0 : mult[j] > 0;
    if ((masked && masked[j] && !peak) || (saturated && saturated[j] && !peak))
      throw InputError("`" + mk.name(masked && masked[j] ? maskedField : saturatedField) +
                       "` flags position " + str(static_cast<int>(j % n) + 1) +
                       (rep ? " of replicate " + str(static_cast<int>(j / n) + 1) : std::string()) +
                       ", which shows no peak");
    if (saturated && saturated[j] && !in.heights())
      throw InputError("`" + mk.name(saturatedField) + "` needs a peak-height model");
  }
  if (!rep) {
    d.masked = masked;
    d.saturated = saturated;
    return;
  }
  d.repMasked = masked;
  d.repSaturated = saturated;
  // A masked peak takes no part in its replicate's drop-in.
  if (masked)
    for (R_xlen_t j = 0; j < len; ++j)
      if (masked[j]) d.seenMask[static_cast<std::size_t>(j % n)] &= ~(1u << (j / n));
}


// Double-back and -2 bp stutter: each type's products (1-based, 0: none),
// no position the product of two positions of one type; the walk's order, a
// permutation of the positions (1-based), which replaces the chains' order.
void readGeneralProducts(const Fields& mk, const char* field, int n, std::vector<int>& to) {
  const int* x = mk.ints(field, n);
  const std::string name = "`" + mk.name(field) + "`";
  to.assign(static_cast<std::size_t>(n), -1);
  std::vector<char> hit(static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    if (x[i] < 0 || x[i] > n)
      throw InputError(name + " holds " + str(x[i]) + " at position " + str(i + 1) + ", outside 0 .. " +
                       str(n));
    if (x[i] == i + 1)
      throw InputError(name + " makes position " + str(i + 1) + " its own stutter product");
    if (x[i] == 0) continue;
    if (hit[x[i] - 1])
      throw InputError(name + ": position " + str(x[i]) + " is the product of two positions");
    hit[x[i] - 1] = 1;
    to[static_cast<std::size_t>(i)] = x[i] - 1;
  }
}

void readGeneralChains(const Fields& mk, const CallInput& in, MarkerInput& d) {
  const int n = d.nAllele;
  if (in.nRep > 1)
    throw InputError("double-back and -2 bp stutter are not available with replicate profiles");
  if (in.hasDouble) readGeneralProducts(mk, "doubleTo", n, d.doubleTo);
  if (in.hasMinus2) readGeneralProducts(mk, "minus2To", n, d.minus2To);
  const int* order = mk.ints("walkOrder", n);
  std::vector<char> seen(static_cast<std::size_t>(n), 0);
  d.order.assign(static_cast<std::size_t>(n), 0);
  for (int t = 0; t < n; ++t) {
    const int i = order[t] - 1;
    if (i < 0 || i >= n || seen[i])
      throw InputError("`" + mk.name("walkOrder") + "` must be a permutation of 1 .. " + str(n));
    seen[i] = 1;
    d.order[static_cast<std::size_t>(t)] = i;
  }
}

void readMarker(SEXP list, const std::string& where, const CallInput& in, MarkerInput& d) {
  const Fields mk(list, where, kMarkerFields);
  SEXP h = mk.get("height");
  if (TYPEOF(h) != REALSXP) throw InputError("`" + where + "$height` must be a double vector");
  if (XLENGTH(h) < 1 || XLENGTH(h) > kLimits.positions)
    throw InputError("`" + where + "$height` must have 1 to " + str(kLimits.positions) +
                     " positions, not " + str(XLENGTH(h)));
  const int n = static_cast<int>(XLENGTH(h));
  const int nKnown = static_cast<int>(in.known.size());
  d.nAllele = n;
  d.height = REAL(h);
  d.obsMult = mk.ints("obsMult", n);
  d.freq = mk.doubles("freq", n);
  d.count = mk.ints("count", n);
  d.nCount = mk.intScalar("nCount");
  d.carriable = mk.ints("carriable", n);
  const int* stutterTo = mk.ints("stutterTo", n);
  d.knownAllele = mk.ints("knownAllele", 2 * static_cast<R_xlen_t>(nKnown));
  const std::string sizeRule = "finite and within -" + str(static_cast<int>(kLimits.sizeExponent)) +
                               " .. " + str(static_cast<int>(kLimits.sizeExponent));
  d.sizeExp = mk.optionalDoubles("sizeExp", n, sizeRule.c_str(), [](double v) {
    return std::isfinite(v) && std::fabs(v) <= kLimits.sizeExponent;
  });
  d.threshold = in.threshold;
  if (const double* th = mk.optionalDoubles("threshold", 1, "finite and positive", domain::threshold))
    d.threshold = *th;
  for (int i = 0; i < n; ++i) {
    if (d.obsMult[i] < 0)
      throw InputError("`" + where + "$obsMult` holds a negative count at position " + str(i + 1));
    if (d.count[i] < 0 || d.count[i] > kLimits.count)
      throw InputError("`" + where + "$count` holds " + str(d.count[i]) + " at position " +
                       str(i + 1) + ", outside 0 .. " + str(kLimits.count));
  }
  readChains(mk, stutterTo, in.heights(), d);
  if (in.general()) readGeneralChains(mk, in, d);
  if (d.nCount < 0 || d.nCount > kLimits.count)
    throw InputError("`" + where + "$nCount` is " + str(d.nCount) + ", outside 0 .. " +
                     str(kLimits.count));
  for (int j = 0; j < 2 * nKnown; ++j)
    if (d.knownAllele[j] < 0 || d.knownAllele[j] >= n)
      throw InputError("`" + where + "$knownAllele` holds " + str(d.knownAllele[j]) +
                       ", outside 0 .. " + str(n - 1));
  if (in.nRep == 1) {
    readPeakFlags(mk, in, d);
    return;
  }
  // The replicates' heights and peak counts: n x nRep matrices, each
  // replicate's column after the other (the marker's `height` and `obsMult`
  // are not read for the terms then).
  const R_xlen_t len = static_cast<R_xlen_t>(n) * in.nRep;
  d.nRep = in.nRep;
  d.repHeight = mk.doubles("repHeight", len);
  d.repMult = mk.ints("repMult", len);
  d.seenMask.assign(static_cast<std::size_t>(n), 0u);
  for (R_xlen_t j = 0; j < len; ++j) {
    const int i = static_cast<int>(j % n), r = static_cast<int>(j / n);
    if (d.repMult[j] < 0)
      throw InputError("`" + where + "$repMult` holds a negative count at position " + str(i + 1) +
                       " of replicate " + str(r + 1));
    if (std::isnan(d.repHeight[j]))
      throw InputError("`" + where + "$repHeight` holds NaN at position " + str(i + 1) +
                       " of replicate " + str(r + 1));
    // A peak: a height for the height models, a count for the drop-out model.
    const bool seen = in.heights() ? d.repHeight[j] > 0.0 : d.repMult[j] > 0;
    if (seen) d.seenMask[static_cast<std::size_t>(i)] |= 1u << r;
  }
  readPeakFlags(mk, in, d);
}

// The contributors: their number, the known ones (distinct, ascending) and
// the unknown ones, within the engine's limits.
void readContributors(const Fields& prep, CallInput& in) {
  in.nContr = prep.intScalar("nContr");
  if (in.nContr < 1 || in.nContr > kLimits.contributors)
    throw InputError("`prep$nContr` must be 1 .. " + str(kLimits.contributors) + ", not " +
                     str(in.nContr));
  SEXP known = prep.get("known");
  if (TYPEOF(known) != INTSXP) throw InputError("`prep$known` must be an integer vector");
  std::vector<char> isKnown(static_cast<std::size_t>(in.nContr), 0);
  for (R_xlen_t j = 0; j < XLENGTH(known); ++j) {
    const int c = INTEGER(known)[j];
    if (c < 0 || c >= in.nContr || isKnown[c] || (j > 0 && c < INTEGER(known)[j - 1]))
      throw InputError("`prep$known` must hold distinct ascending contributors in 0 .. " +
                       str(in.nContr - 1));
    isKnown[c] = 1;
    in.known.push_back(c);
  }
  for (int c = 0; c < in.nContr; ++c)
    if (!isKnown[c]) in.unknown.push_back(c);
  if (in.nUnknown() > kLimits.unknown)
    throw InputError("the allele-wise sum takes at most " + str(kLimits.unknown) +
                     " unknown contributors, not " + str(in.nUnknown()) +
                     " (its state tables grow as 6^unknowns)");
}

// The number of replicate profiles (prep$nRep, 1 when absent), their levels
// (par$level, all 1 when absent) and the drop-in layers they need; the size
// of the layered state tables is checked here, before any work.
void readReplicateSettings(const Fields& prep, const Fields& par, CallInput& in) {
  if (prep.has("nRep")) in.nRep = prep.intScalar("nRep");
  if (in.nRep < 1 || in.nRep > kLimits.replicates)
    throw InputError("`prep$nRep` must be 1 .. " + str(kLimits.replicates) + ", not " +
                     str(in.nRep));
  in.level.assign(static_cast<std::size_t>(in.nRep), 1.0);
  if (in.heights() && par.has("level")) {
    const double* l = par.doubles("level", in.nRep);
    for (int r = 0; r < in.nRep; ++r) {
      if (!domain::positive(l[r]))  // check_replicate_par()
        throw InputError("`par$level` must hold positive finite levels, not " + str(l[r]) +
                         " for replicate " + str(r + 1));
      in.level[static_cast<std::size_t>(r)] = l[r];
    }
    if (l[0] != 1.0)
      throw InputError("`par$level` must start with 1 (the first replicate's level is mu), not " +
                       str(l[0]));
  }
  in.nLayer = in.dropinProb > 0.0 ? (1 << in.nRep) : 1;
  if (in.nRep > 1) {
    const double states = std::pow(6.0, static_cast<double>(in.nUnknown())) * in.nLayer;
    if (states > kLimits.layeredStates)
      throw InputError("the allele-wise sum of " + str(in.nRep) + " replicates with drop-in keeps 2^" +
                       str(in.nRep) + " copies of the 6^unknowns states: " + str(in.nUnknown()) +
                       " unknown contributors need " + str(states) + " values, more than the " +
                       str(kLimits.layeredStates) + " of " + str(kLimits.unknown) +
                       " unknowns with one profile");
  }
}

// The forward-stutter proportion (absent: none).
void readForward(const Fields& par, CallInput& in) {
  in.forward = par.has("forward") ? par.doubleScalar("forward") : 0.0;
  if (!domain::unitInterval(in.forward))
    throw InputError("`par$forward` must be in [0, 1), not " + str(in.forward));
  if (!(in.forward > 0.0)) return;
  if (!domain::stutterWithForward(in.stutter, in.forward))
    throw InputError("`par$stutter + par$forward` must be below 1, not " +
                     str(in.stutter + in.forward));
  if (in.nRep > 1) throw InputError("forward stutter is not available with replicate profiles");
  if (in.nUnknown() > kLimits.unknownForward)
    throw InputError("with forward stutter the allele-wise sum takes at most " +
                     str(kLimits.unknownForward) + " unknown contributors, not " +
                     str(in.nUnknown()) + " (its state tables grow as 10^unknowns)");
}

// The double-back and -2 bp proportions (absent: not modelled). Their sums
// with the other types' are checked per position in readGeneralFactors().
void readGeneralShares(const Fields& par, CallInput& in) {
  in.hasDouble = par.has("doubleBack");
  in.hasMinus2 = par.has("minus2");
  if (in.hasDouble) in.doubleBack = par.doubleScalar("doubleBack");
  if (in.hasMinus2) in.minus2 = par.doubleScalar("minus2");
  for (const char* f : {"doubleBack", "minus2"}) {
    const double v = std::strcmp(f, "doubleBack") == 0 ? in.doubleBack : in.minus2;
    if (!domain::unitInterval(v))
      throw InputError("`par$" + std::string(f) + "` must be in [0, 1), not " + str(v));
  }
  if (in.general() && in.nRep > 1)
    throw InputError("double-back and -2 bp stutter are not available with replicate profiles");
}

// A list of one double vector per marker, each of the marker's length.
void checkPerMarker(SEXP x, const std::string& name, const CallInput& in) {
  const R_xlen_t nMarker = static_cast<R_xlen_t>(in.markers.size());
  if (TYPEOF(x) != VECSXP || XLENGTH(x) != nMarker)
    throw InputError("`par$" + name + "` must be a list of " + str(nMarker) +
                     " double vectors, one per marker");
  for (R_xlen_t m = 0; m < nMarker; ++m) {
    SEXP v = VECTOR_ELT(x, m);
    const int n = in.markers[static_cast<std::size_t>(m)].nAllele;
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != n)
      throw InputError("`par$" + name + "[[" + str(m + 1) + "]]` must be a double vector of length " +
                       str(n));
  }
}

// The optional factors of the expected heights: par$beta, the degradation
// of each contributor (every marker then needs its sizeExp), and
// par$stutterAt, per marker the proportion each position loses to its
// stutter product.
void readHeightFactors(const Fields& par, CallInput& in) {
  const R_xlen_t nMarker = static_cast<R_xlen_t>(in.markers.size());
  if (const double* beta = par.optionalDoubles("beta", in.nContr, "in (0, 1]", domain::degradation)) {
    in.beta.assign(beta, beta + in.nContr);
    for (R_xlen_t m = 0; m < nMarker; ++m)
      if (!in.markers[m].sizeExp)
        throw InputError("`par$beta` is given but `prep$markers[[" + str(m + 1) +
                         "]]$sizeExp` is missing");
  }
  SEXP at = par.find("stutterAt");
  if (at != R_NilValue) {
    checkPerMarker(at, "stutterAt", in);
    for (R_xlen_t m = 0; m < nMarker; ++m) {
      MarkerInput& mk = in.markers[static_cast<std::size_t>(m)];
      const double* v = REAL(VECTOR_ELT(at, m));
      for (int i = 0; i < mk.nAllele; ++i)
        // check_height_par() and, with forward stutter, check_forward_par().
        if (!(domain::unitInterval(v[i]) &&
              (!(in.forward > 0.0) || domain::stutterWithForward(v[i], in.forward))))
          throw InputError("`par$stutterAt[[" + str(m + 1) + "]]` holds " + str(v[i]) +
                           " at position " + str(i + 1) + ": it must be in [0, 1)" +
                           (in.forward > 0.0 ? " and below 1 with `par$forward`" : ""));
      mk.stutterAt = v;
    }
  }
  // par$forwardAt: per marker the forward proportion of each position (a
  // laboratory's stutter model), each at most par$forward, which bounds
  // them with every back proportion and chooses the walk.
  SEXP fat = par.find("forwardAt");
  if (fat == R_NilValue) return;
  checkPerMarker(fat, "forwardAt", in);
  for (R_xlen_t m = 0; m < nMarker; ++m) {
    MarkerInput& mk = in.markers[static_cast<std::size_t>(m)];
    const double* v = REAL(VECTOR_ELT(fat, m));
    for (int i = 0; i < mk.nAllele; ++i)
      if (!(v[i] >= 0.0 && v[i] <= in.forward))
        throw InputError("`par$forwardAt[[" + str(m + 1) + "]]` holds " + str(v[i]) +
                         " at position " + str(i + 1) + ": it must be in [0, par$forward]");
    mk.forwardAt = v;
  }
}


// The per-position proportions of double-back and -2 bp stutter (each at
// most the call's), every position's shares of all types below 1
// (check_stutter_types_par()), and each marker's window: the walk takes a
// position's term when the last of the positions it reads (itself and its
// parents of every type modelled) is placed, and a state keeps the doses of
// the H positions placed before, H the longest such reach; the states of
// the unknowns, ((H + 3)(H + 2) / 2)^unknowns, are bounded by kLimits.
void readGeneralFactors(const Fields& par, CallInput& in) {
  const R_xlen_t nMarker = static_cast<R_xlen_t>(in.markers.size());
  const char* atField[2] = {"doubleBackAt", "minus2At"};
  const double bound[2] = {in.doubleBack, in.minus2};
  for (int t = 0; t < 2; ++t) {
    SEXP at = par.find(atField[t]);
    if (at == R_NilValue) continue;
    checkPerMarker(at, atField[t], in);
    for (R_xlen_t m = 0; m < nMarker; ++m) {
      MarkerInput& mk = in.markers[static_cast<std::size_t>(m)];
      const double* v = REAL(VECTOR_ELT(at, m));
      for (int i = 0; i < mk.nAllele; ++i)
        if (!(v[i] >= 0.0 && v[i] <= bound[t]))
          throw InputError("`par$" + std::string(atField[t]) + "[[" + str(m + 1) + "]]` holds " +
                           str(v[i]) + " at position " + str(i + 1) + ": it must be in [0, par$" +
                           (t == 0 ? "doubleBack" : "minus2") + "]");
      (t == 0 ? mk.doubleAt : mk.minus2At) = v;
    }
  }
  const int k = in.nUnknown();
  for (R_xlen_t m = 0; m < nMarker; ++m) {
    MarkerInput& mk = in.markers[static_cast<std::size_t>(m)];
    const int n = mk.nAllele;
    for (int i = 0; i < n; ++i) {
      const double sum = (mk.stutterAt ? mk.stutterAt[i] : in.stutter) +
                         (mk.forwardAt ? mk.forwardAt[i] : in.forward) +
                         (mk.doubleAt ? mk.doubleAt[i] : in.doubleBack) +
                         (mk.minus2At ? mk.minus2At[i] : in.minus2);
      if (!(sum < 1.0))
        throw InputError("marker " + str(m + 1) + ", position " + str(i + 1) +
                         ": the stutter proportions of every type sum to " + str(sum) +
                         ", which leaves the allele no share; they must sum to below 1");
    }
    std::vector<int> step(static_cast<std::size_t>(n));
    for (int t = 0; t < n; ++t) step[static_cast<std::size_t>(mk.order[static_cast<std::size_t>(t)])] = t;
    // Each position's reach: from the first to the last placed of the
    // positions its term reads.
    std::vector<int> lo(step), hi(step);
    auto reads = [&](int i, int j) {
      if (j < 0) return;
      lo[i] = std::min(lo[i], step[j]);
      hi[i] = std::max(hi[i], step[j]);
    };
    for (int i = 0; i < n; ++i) reads(i, mk.parent[static_cast<std::size_t>(i)]);
    // The parents of the other types: j sends to its product.
    for (int j = 0; j < n; ++j) {
      if (in.forward > 0.0) {
        // The forward product of j is the position whose back product j is.
        const int f = mk.parent[static_cast<std::size_t>(j)];
        if (f >= 0) reads(f, j);
      }
      if (in.hasDouble && mk.doubleTo[static_cast<std::size_t>(j)] >= 0)
        reads(mk.doubleTo[static_cast<std::size_t>(j)], j);
      if (in.hasMinus2 && mk.minus2To[static_cast<std::size_t>(j)] >= 0)
        reads(mk.minus2To[static_cast<std::size_t>(j)], j);
    }
    int H = 1;
    for (int i = 0; i < n; ++i) H = std::max(H, hi[i] - lo[i]);
    const double perUnknown = (H + 3.0) * (H + 2.0) / 2.0;
    const double states = std::pow(perUnknown, k);
    if (H > kLimits.window || states > kLimits.generalStates)
      throw InputError("with double-back or -2 bp stutter the allele-wise sum keeps, per unknown "
                       "contributor, the doses of the last H positions placed (in order of length): "
                       "marker " + str(m + 1) + " needs H = " + str(H) + ", " +
                       str(static_cast<long long>(perUnknown)) + " states per unknown and " +
                       (states < 1e18 ? str(static_cast<long long>(states)) : std::string("more than 1e18")) +
                       " for " + str(k) + " unknowns; it takes at most " +
                       str(static_cast<long long>(kLimits.generalStates)) + " states and H up to " +
                       str(kLimits.window));
    mk.window = H;
  }
}

}  // namespace

R_xlen_t markerCount(SEXP prep) {
  if (TYPEOF(prep) != VECSXP) return 0;
  SEXP names = Rf_getAttrib(prep, R_NamesSymbol);
  R_xlen_t n = 0;
  for (R_xlen_t i = 0; TYPEOF(names) == STRSXP && i < XLENGTH(prep) && i < XLENGTH(names); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), "markers") == 0 &&
        TYPEOF(VECTOR_ELT(prep, i)) == VECSXP)
      n = XLENGTH(VECTOR_ELT(prep, i));
  return n;
}

void readInput(SEXP prepList, SEXP parList, SEXP threads, CallInput& in) {
  const Fields prep(prepList, "prep", kPrepFields);
  const Fields par(parList, "par", kParFields);
  const int model = prep.intScalar("model");
  if (model < 0 || model > 2)
    throw InputError("`prep$model` must be 0 (drop-out), 1 (normal) or 2 (gamma), not " +
                     str(model));
  in.model = static_cast<Model>(model);
  readContributors(prep, in);
  in.dropinProb = prep.doubleScalar("dropinProb");
  in.dropinRate = prep.doubleScalar("dropinRate");
  in.threshold = prep.doubleScalar("threshold");
  in.fst = prep.doubleScalar("fst");
  if (in.heights() && !domain::threshold(in.threshold))
    throw InputError("`prep$threshold` must be finite and positive, not " + str(in.threshold));
  if (!domain::unitInterval(in.fst))  // check_settings()
    throw InputError("`prep$fst` must be in [0, 1), not " + str(in.fst));
  readReplicateSettings(prep, par, in);

  const double* mx = par.doubles("mx", in.nContr);
  in.mx.assign(mx, mx + in.nContr);
  if (!in.heights()) {
    const double* d = par.doubles("dropout", in.nContr);
    in.dropout.assign(d, d + in.nContr);
  } else {
    in.scale = par.doubleScalar("scale");
    in.stutter = par.doubleScalar("stutter");
    if (!domain::positive(in.scale))  // check_par_domain()
      throw InputError("`par$scale` must be positive and finite, not " + str(in.scale));
    readForward(par, in);
    readGeneralShares(par, in);
  }

  SEXP markers = prep.get("markers");
  if (TYPEOF(markers) != VECSXP) throw InputError("`prep$markers` must be a list");
  const R_xlen_t nMarker = XLENGTH(markers);
  const double* mu = in.heights() ? par.doubles("mu", nMarker) : nullptr;
  in.markers.resize(static_cast<std::size_t>(nMarker));
  for (R_xlen_t m = 0; m < nMarker; ++m) {
    MarkerInput& mk = in.markers[static_cast<std::size_t>(m)];
    readMarker(VECTOR_ELT(markers, m), "prep$markers[[" + str(m + 1) + "]]",
               in, mk);
    if (mu) mk.mu = mu[m];
  }
  if (in.heights()) readHeightFactors(par, in);
  if (in.general()) readGeneralFactors(par, in);

  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] < 1)
    throw InputError("`threads` must be one positive integer");
  in.threads = INTEGER(threads)[0];
}

}  // namespace allelewise
}  // namespace kestrova
