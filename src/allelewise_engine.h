// allelewise_engine.h: what the thread runner (allelewise_runner.cpp) sees of
// the arithmetic of the allele-wise sum (allelewise_walk.h): an engine that
// walks one marker with a team of threads, and the storage it needs per team
// and per thread, behind an interface that knows nothing of the walk's
// layout.
#ifndef KESTROVA_ALLELEWISE_ENGINE_H
#define KESTROVA_ALLELEWISE_ENGINE_H

#include <cstddef>
#include <memory>

#include "allelewise_data.h"
#include "boundary.h"
#include "team.h"

namespace kestrova {
namespace allelewise {

// A marker's log-likelihood, and whether state values may have been lost
// below the smallest double on the way (the marker is then walked again,
// tilted).
struct MarkerResult {
  double logLik = 0.0;
  bool mayHaveUnderflowed = false;
};

// The working storage of one team (shared by its members) and of one thread.
class TeamStorage {
 public:
  virtual ~TeamStorage() = default;
};
class ThreadStorage {
 public:
  virtual ~ThreadStorage() = default;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual const CallInput& input() const = 0;
  // The (state, dose) moves of one position, the unit of the cost model.
  virtual double movesPerPosition() const = 0;
  // The table of the call that every thread helps to fill first.
  virtual std::size_t tableSize() const = 0;
  virtual void fillTable(std::size_t lo, std::size_t hi) = 0;
  // Allocated by the thread that uses it (its first touch).
  virtual std::unique_ptr<TeamStorage> teamStorage(int teamSize) const = 0;
  virtual std::unique_ptr<ThreadStorage> threadStorage(int teamSize) const = 0;
  // Makes team storage kept from an earlier call what teamStorage(teamSize)
  // would return, reusing its memory; false when it cannot (another kind).
  virtual bool refill(TeamStorage&, int) const { return false; }
  // Walks marker m, every member of the team calling it alike; `poll` is
  // the call's interrupt poll on the main thread, nullptr elsewhere. Returns
  // false when the team stopped (an interrupt, an error of any thread);
  // otherwise the team's first member has the marker's result in `out`.
  virtual bool walk(std::size_t m, TeamStorage& teamStore, ThreadStorage& threadStore,
                    team::Team& team, team::Control& ctl, InterruptPoll* poll, bool tilted,
                    MarkerResult& out) const = 0;
};

// The engine of the call's stutter products and layering.
std::unique_ptr<Engine> makeEngine(const CallInput& in);

// Every marker's log-likelihood into out (allelewise_runner.cpp). Stops at
// the first error or interrupt, which `ctl` then records.
void evaluate(const CallInput& in, double* out, team::Control& ctl);

}  // namespace allelewise
}  // namespace kestrova

#endif  // KESTROVA_ALLELEWISE_ENGINE_H
