// allelewise_walk.cpp: the engines of the allele-wise sum, one per stutter
// product and layering the walk is built for (allelewise_walk.h), behind the
// interface the thread runner calls (allelewise_engine.h).

#include <cmath>
#include <cstddef>
#include <memory>

#include "allelewise_engine.h"
#include "allelewise_walk.h"

namespace kestrova {
namespace allelewise {
namespace {

template <class Stutter, class Layers>
class EngineOf final : public Engine {
 public:
  using Lay = Layout<Stutter::kHistory>;

  explicit EngineOf(const CallInput& in)
      : in_(in), L_(in.nUnknown(), Stutter::kSelf), call_(in, L_.nCode), table_(pairTable()) {}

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
  const Lay L_;
  const CallTerms call_;
  PairTable table_;
};

}  // namespace

std::unique_ptr<Engine> makeEngine(const CallInput& in) {
  // Forward stutter with replicate profiles is refused by the input.
  if (in.forward > 0.0)
    return std::unique_ptr<Engine>(new EngineOf<BackForwardStutter, OneProfile>(in));
  if (in.layered()) return std::unique_ptr<Engine>(new EngineOf<BackStutter, ReplicateLayers>(in));
  return std::unique_ptr<Engine>(new EngineOf<BackStutter, OneProfile>(in));
}

}  // namespace allelewise
}  // namespace kestrova
