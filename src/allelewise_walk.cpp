// allelewise_walk.cpp: the engines of the allele-wise sum, one per stutter
// product and layering the walk is built for (allelewise_walk.h), behind the
// interface the thread runner calls (allelewise_engine.h).

#include <algorithm>
#include <cmath>
#include <exception>
#include <cstddef>
#include <memory>
#include <mutex>

#include "allelewise_engine.h"
#include "allelewise_general.h"
#include "allelewise_walk.h"

namespace kestrova {
namespace allelewise {
namespace {

// The layout of k unknowns whose states remember H doses, built once and
// kept for the calls after while they have as many unknowns: a layout
// depends on k, H and the self component alone (one per H here, each H
// having one self component).
template <int H>
std::shared_ptr<const Layout<H>> keptLayout(int k, int self) {
  static std::mutex mutex;
  static std::shared_ptr<const Layout<H>> kept;
  std::lock_guard<std::mutex> lock(mutex);
  if (!kept || kept->k != k || kept->self != self) {
    kept.reset();  // the old one's memory goes before the new one is built
    kept = std::make_shared<const Layout<H>>(k, self);
  }
  return kept;
}

template <class Stutter, class Layers>
class EngineOf final : public Engine {
 public:
  using Lay = Layout<Stutter::kHistory>;

  explicit EngineOf(const CallInput& in)
      : in_(in), layout_(keptLayout<Stutter::kHistory>(in.nUnknown(), Stutter::kSelf)),
        L_(*layout_), call_(in, L_.nCode), table_(pairTable()) {}

  const CallInput& input() const override { return in_; }
  double movesPerPosition() const override {
    return std::pow(static_cast<double>(Lay::kDigits.moves), L_.k);
  }
  std::size_t tableSize() const override { return table_.size(); }
  void fillTable(std::size_t lo, std::size_t hi) override { table_.fill(lo, hi); }
  std::unique_ptr<TeamStorage> teamStorage(int teamSize) const override {
    return std::unique_ptr<TeamStorage>(
        new Workspace(L_.nState, teamSize, in_.nLayer, Layers::kLayered));
  }
  std::unique_ptr<ThreadStorage> threadStorage(int teamSize) const override {
    return std::unique_ptr<ThreadStorage>(
        new ThreadSpace(Stutter::cacheCapacity(L_.nState, teamSize)));
  }
  bool refill(TeamStorage& teamStore, int teamSize) const override {
    Workspace* ws = dynamic_cast<Workspace*>(&teamStore);
    if (!ws) return false;
    ws->refill(L_.nState, teamSize, in_.nLayer, Layers::kLayered);
    return true;
  }
  bool walk(std::size_t m, TeamStorage& teamStore, ThreadStorage& threadStore, team::Team& team,
            team::Control& ctl, InterruptPoll* poll, bool tilted, MarkerResult& out) const override {
    Workspace& ws = static_cast<Workspace&>(teamStore);
    ThreadSpace& mine = static_cast<ThreadSpace&>(threadStore);
    BareTermMemo* memo = !Stutter::kPairTable && BareTermMemo::applies(in_) ? &mine.memo : nullptr;
    return MarkerWalk<Stutter, Layers>(call_, L_, table_, in_.markers[m], tilted, ws, mine.cache,
                                       memo, ctl, team, poll)
        .run(out);
  }

 private:
  PairTable pairTable() const {
    if constexpr (Stutter::kPairTable)
      return PairTable(call_, L_.code[Stutter::kSelf].data(), L_.code[Stutter::kBack].data(),
                       L_.nState);
    else
      return PairTable();
  }

  const CallInput& in_;
  const std::shared_ptr<const Lay> layout_;
  const Lay& L_;
  const CallTerms call_;
  PairTable table_;
};

// Double-back or -2 bp stutter (allelewise_general.h): each marker walked
// by the first member of its team alone.
class GeneralEngine final : public Engine {
 public:
  explicit GeneralEngine(const CallInput& in) : in_(in), call_(in, codes(in.nUnknown())) {
    int H = 1;
    for (const MarkerInput& mk : in.markers) H = std::max(H, mk.window);
    const GeneralDigits D(H);
    nState_ = 1;
    moves_ = 1.0;
    double perUnknown = 0.0;
    for (const auto& m : D.moves) perUnknown += static_cast<double>(m.size());
    for (int u = 0; u < in.nUnknown(); ++u) {
      nState_ *= static_cast<std::size_t>(D.nState);
      moves_ *= perUnknown;
    }
  }
  const CallInput& input() const override { return in_; }
  double movesPerPosition() const override { return moves_; }
  std::size_t tableSize() const override { return 0; }
  void fillTable(std::size_t, std::size_t) override {}
  std::unique_ptr<TeamStorage> teamStorage(int) const override {
    return std::unique_ptr<TeamStorage>(new GeneralWorkspace(nState_));
  }
  std::unique_ptr<ThreadStorage> threadStorage(int) const override {
    return std::unique_ptr<ThreadStorage>(new GeneralThreadSpace(cacheCapacity(nState_)));
  }
  bool walk(std::size_t m, TeamStorage& teamStore, ThreadStorage& threadStore, team::Team& team,
            team::Control& ctl, InterruptPoll*, bool, MarkerResult& out) const override {
    if (!team.leader()) return true;
    const MarkerInput& mk = in_.markers[m];
    GeneralThreadSpace& mine = static_cast<GeneralThreadSpace&>(threadStore);
    try {
      TermCache& cache = mine.cache.forMarker(
          in_.model == Model::Normal ? in_.scale * mk.mu : 0.0, mk.threshold);
      out = GeneralWalk(call_, mk, static_cast<GeneralWorkspace&>(teamStore), cache).run();
    } catch (const std::exception& e) {
      team.fail(ctl, e.what());
      return false;
    }
    return true;
  }

 private:
  static std::size_t codes(int k) {
    std::size_t n = 1;
    for (int u = 0; u < k; ++u) n *= 3;
    return n;
  }
  const CallInput& in_;
  const CallTerms call_;
  std::size_t nState_ = 1;
  double moves_ = 1.0;
};

}  // namespace

std::unique_ptr<Engine> makeEngine(const CallInput& in) {
  if (in.general()) return std::unique_ptr<Engine>(new GeneralEngine(in));
  // Forward stutter with replicate profiles is refused by the input.
  if (in.forward > 0.0)
    return std::unique_ptr<Engine>(new EngineOf<BackForwardStutter, OneProfile>(in));
  if (in.layered()) return std::unique_ptr<Engine>(new EngineOf<BackStutter, ReplicateLayers>(in));
  return std::unique_ptr<Engine>(new EngineOf<BackStutter, OneProfile>(in));
}

}  // namespace allelewise
}  // namespace kestrova
