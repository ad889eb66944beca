// allelewise_data.h: what the allele-wise sum computes from, as plain C++
// data: the engine's limits, and the call's and the markers' inputs once
// allelewise_input.cpp has read and checked them. Nothing here knows R.
#ifndef KESTROVA_ALLELEWISE_DATA_H
#define KESTROVA_ALLELEWISE_DATA_H

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace kestrova {
namespace allelewise {

// The engine's limits, the one table every check and every fixed-size
// array of the engine reads. The state tables hold 6^unknowns values (10^
// unknowns with forward stutter) per drop-in layer, and a few of them per
// thread; the other limits keep the indices and the counts well inside an
// int and the degradation factors beta^sizeExp inside a double.
struct Limits {
  int contributors = 64;
  int unknown = 8;          // 6^8 states, 13 MB a table
  int unknownForward = 6;   // 10^6 states; 7 unknowns would take 560 MB a thread
  int replicates = 4;       // with drop-in, 2^replicates layers of the states
  // The states of every drop-in layer together: those of 8 unknowns with
  // one profile (two layers of 6^8).
  double layeredStates = 2.0 * 1679616.0;
  int positions = 100000;   // of one marker
  int count = 1000000;      // typed persons' allele copies, per allele and in all
  double sizeExponent = 100.0;  // |(fragment size - reference size) / 100|
  // The walk of double-back and -2 bp stutter (allelewise_general.h): a
  // contributor's state holds the doses of the last H positions placed, H
  // the marker's window, (H + 3)(H + 2) / 2 states a contributor; all the
  // unknowns' states together at most those of 8 unknowns with back stutter
  // alone, and H at most `window`.
  double generalStates = 1679616.0;
  int window = 16;
};
inline constexpr Limits kLimits{};

enum class Model { Drop = 0, Normal = 1, Gamma = 2 };

// A bad argument of the entry point: reaches R as an error without the
// console echo.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One marker. The pointers are into the R vectors of the call's arguments,
// which outlive the call.
struct MarkerInput {
  int nAllele = 0;
  const double* height = nullptr;  // per position, 0 without a peak
  const int* obsMult = nullptr;    // peaks listed at the position
  const double* freq = nullptr;
  const int* count = nullptr;      // typed persons' copies of each allele
  int nCount = 0;                  // and in all
  const int* carriable = nullptr;  // whether a genotype may carry the position
  const int* knownAllele = nullptr;  // 2 (0-based positions) per known contributor
  double mu = 1.0;
  double threshold = 0.0;            // the marker's detection threshold
  // Optional: per position, (fragment size - reference size) / 100, the
  // exponent of the contributors' degradation factors; the proportion each
  // position loses to its stutter product; and to its forward-stutter
  // product (a laboratory's stutter model: at most the call's `forward`).
  const double* sizeExp = nullptr;
  const double* stutterAt = nullptr;
  const double* forwardAt = nullptr;
  // Double-back and -2 bp stutter (CallInput::general()): each position's
  // products of those types (0-based, -1: none), its proportions of them
  // (optional, else the call's), the walk's order (by length in bases) and
  // the window of doses a state keeps.
  std::vector<int> doubleTo, minus2To;
  const double* doubleAt = nullptr;
  const double* minus2At = nullptr;
  int window = 0;
  // Optional, one profile only: per position 1 where its peak is masked as
  // an artefact (its term is 1, it takes no part in drop-in), and 1 where
  // its peak reached the saturation value, which `height` then holds (the
  // term is the probability of reaching it).
  const int* masked = nullptr;
  const int* saturated = nullptr;
  // Replicates (nRep > 1): heights and peak counts of replicate r at
  // position i at [r * nAllele + i]; seenMask[i] has bit r set where
  // replicate r shows a peak at i that is not masked. Optional, in the same
  // layout: the replicates' peaks masked as artefacts and saturated peaks
  // (repHeight then holds the saturation value), as `masked` and
  // `saturated` for one profile.
  int nRep = 1;
  const double* repHeight = nullptr;
  const int* repMult = nullptr;
  const int* repMasked = nullptr;
  const int* repSaturated = nullptr;
  std::vector<unsigned> seenMask;
  // The walk: the positions in stutter-chain order (a parent directly
  // before its stutter product; in index order for the drop-out model,
  // which has no stutter), and each position's stutter parent (-1: none).
  std::vector<int> order, parent;
};

struct CallInput {
  Model model = Model::Gamma;
  int nContr = 1;
  int threads = 1;           // asked for; the runner uses at most the cores
  std::vector<int> known;    // contributor indices, ascending
  std::vector<int> unknown;  // the others, ascending
  double dropinProb = 0.0, dropinRate = 0.0, threshold = 0.0, fst = 0.0;
  std::vector<double> mx, dropout;
  double scale = 1.0, stutter = 0.0;
  std::vector<double> beta;  // degradation per contributor; empty: none
  double forward = 0.0;      // forward-stutter proportion; 0: back stutter only
  // Double-back and -2 bp stutter: whether each is modelled (its proportion
  // given) and its proportion.
  bool hasDouble = false, hasMinus2 = false;
  double doubleBack = 0.0, minus2 = 0.0;
  int nRep = 1;              // replicate profiles of the sample
  int nLayer = 1;            // drop-in layers of the state tables: 2^nRep with drop-in
  std::vector<double> level;  // per replicate: its peak-height level relative to the first
  std::vector<MarkerInput> markers;

  int nUnknown() const { return static_cast<int>(unknown.size()); }
  // The walk of allelewise_general.h: double-back or -2 bp stutter modelled.
  bool general() const { return hasDouble || hasMinus2; }
  bool heights() const { return model != Model::Drop; }
  // Every replicate carries its own "a drop-in peak has occurred" bit.
  bool layered() const { return dropinProb > 0.0 && nRep > 1; }
};

}  // namespace allelewise
}  // namespace kestrova

#endif  // KESTROVA_ALLELEWISE_DATA_H
