// allelewise_runner.cpp: the threads of an allele-wise sum. The threads of a
// call are split into teams by the markers' estimated costs (team.h): whole
// markers to single threads where there are enough markers to keep every
// thread busy, teams of threads sharing each position where markers are few
// or the largest would be left alone at the end. Every new state is summed by
// one thread in a fixed order (allelewise_walk.h), so the split does not
// change a bit of the result. Only the main thread asks R for an interrupt,
// through the call's one InterruptPoll; no other thread touches R's API.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "allelewise_engine.h"
#include "team.h"

namespace kestrova {
namespace allelewise {
namespace {

using team::Control;
using team::Team;

// State updates per thread at the least (a few milliseconds of work). On a
// shared machine a thread may wait for a core, and the call waits for its
// last thread: with 4 unknowns on 15 cores, 8 of them busy, 15 threads
// (2e5 updates each) took 2.2 times as long as one and 6 to 8 threads a
// third; 5e5 gives such a call about 6.
constexpr double kWorkPerThread = 5e5;

// Fills the engine's table in chunks taken from `next`. The main thread (the
// one with the poll) looks for an interrupt between its chunks, and no thread
// takes another chunk once the call is to stop.
void fillTable(Engine& engine, std::atomic<std::size_t>& next, Control& ctl, InterruptPoll* poll) {
  constexpr std::size_t kChunk = 64;
  const std::size_t n = engine.tableSize();
  for (std::size_t lo = next.fetch_add(kChunk); lo < n && !ctl.any(); lo = next.fetch_add(kChunk)) {
    engine.fillTable(lo, std::min(n, lo + kChunk));
    team::pollInterrupt(poll, ctl);
  }
}

// The threads that pay: no more than the call's work keeps busy for a few
// milliseconds each, so small sums run on one thread.
int threadsFor(const Engine& engine) {
  const CallInput& in = engine.input();
#ifdef _OPENMP
  const int cores = std::min(in.threads, omp_get_num_procs());
#else
  const int cores = 1;
#endif
  double work = 0.0;
  for (const MarkerInput& mk : in.markers) work += mk.nAllele * engine.movesPerPosition();
  return static_cast<int>(std::min<double>(cores, std::max(1.0, std::floor(work / kWorkPerThread))));
}

// The team storage kept across calls, one slot per thread of a call (by
// its OpenMP number; 0 outside a parallel region). A fit evaluates the same
// evidence many times: the workspaces of its calls stay where they are. The
// slots are a process-wide table, not thread_local storage: the leak
// checker's scan of a loaded library's dynamic thread-local blocks fails.
std::vector<std::unique_ptr<TeamStorage>>& keptSlots() {
  static std::vector<std::unique_ptr<TeamStorage>> slots;
  return slots;
}

// Called before any thread of a call runs: a slot for each of nThreads.
void keepSlotsFor(int nThreads) {
  if (keptSlots().size() < static_cast<std::size_t>(nThreads))
    keptSlots().resize(static_cast<std::size_t>(nThreads));
}

int threadNumber() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

// This thread's kept storage, made what the engine needs for a team of
// teamSize (its memory reused where the engine can) or made anew.
TeamStorage& keptTeamStorage(const Engine& engine, int teamSize) {
  std::unique_ptr<TeamStorage>& kept = keptSlots()[static_cast<std::size_t>(threadNumber())];
  if (!kept || !engine.refill(*kept, teamSize)) {
    kept.reset();
    kept = engine.teamStorage(teamSize);
  }
  return *kept;
}

#ifdef _OPENMP
// Cost model of the split into teams, in seconds: a state update (one
// (state, dose) move of a position), the extra work of a team's members
// together (measured: about half as much again as one thread alone) and,
// per position, what a team of several threads spends at its barriers.
constexpr double kPairSeconds = 4e-9;
constexpr double kTeamOverhead = 1.5;
constexpr double kSyncSeconds = 2e-5;

team::Plan planFor(const Engine& engine, int nThreads) {
  std::vector<double> cost;
  std::vector<int> positions;
  for (const MarkerInput& mk : engine.input().markers) {
    cost.push_back(mk.nAllele * engine.movesPerPosition() * kPairSeconds);
    positions.push_back(mk.nAllele);
  }
  return team::planTeams(cost, positions, nThreads, kTeamOverhead, kSyncSeconds);
}

// The work of one thread of a call with several: its team's markers, taken
// from a common counter, largest first. The first thread of the call leads
// the first team and polls for an interrupt; once its team has no marker
// left it goes on polling until every team is done.
class CallRunner {
 public:
  CallRunner(Engine& engine, const team::Plan& plan, std::vector<MarkerResult>& out,
             Control& ctl, InterruptPoll& poll)
      : engine_(engine), plan_(plan), out_(out), ctl_(ctl), poll_(poll) {
    const std::size_t nTeams = plan.teamSize.size();
    for (std::size_t t = 0; t < nTeams; ++t) {
      firstThread_.push_back(total_);
      total_ += plan.teamSize[t];
      shared_.emplace_back(new team::TeamShared(plan.teamSize[t]));
    }
    storage_.resize(nTeams);
  }
  int threads() const { return total_; }

  // Called by every thread of the parallel region.
  void thread(int tid) {
    fillTable(engine_, tableNext_, ctl_, tid == 0 ? &poll_ : nullptr);
#pragma omp barrier
    std::size_t t = 0;
    while (t + 1 < firstThread_.size() && firstThread_[t + 1] <= tid) ++t;
    Team team;
    team.id = tid - firstThread_[t];
    team.size = plan_.teamSize[t];
    if (team.size > 1) team.shared = shared_[t].get();
    work(team, t, tid == 0 ? &poll_ : nullptr);
    if (team.leader()) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++teamsDone_;
      done_.notify_one();
    }
    if (tid == 0) waitForTeams();
  }

 private:
  void work(Team& team, std::size_t t, InterruptPoll* poll) {
    const int nMarker = static_cast<int>(out_.size());
    // Each thread allocates (and so first touches) its own storage.
    std::unique_ptr<ThreadStorage> mine;
    try {
      mine = engine_.threadStorage(team.size);
      if (team.leader()) storage_[t] = &keptTeamStorage(engine_, team.size);
    } catch (const std::exception& e) {
      team.fail(ctl_, e.what());
    }
    if (team.endPhase(ctl_)) return;
    for (;;) {
      int j = nMarker;
      if (team.leader()) {
        if (!ctl_.any()) j = next_.fetch_add(1);
        if (team.shared) team.shared->marker = j;
      }
      if (team.endPhase(ctl_)) return;
      if (team.shared) j = team.shared->marker;
      if (j >= nMarker) return;
      const std::size_t m = static_cast<std::size_t>(plan_.order[static_cast<std::size_t>(j)]);
      if (!engine_.walk(m, *storage_[t], *mine, team, ctl_, poll, false, out_[m])) return;
    }
  }

  void waitForTeams() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::size_t nTeams = plan_.teamSize.size();
    while (teamsDone_ < nTeams) {
      done_.wait_for(lock, std::chrono::milliseconds(50));
      if (teamsDone_ < nTeams) {
        lock.unlock();
        team::pollInterrupt(&poll_, ctl_);
        lock.lock();
      }
    }
  }

  Engine& engine_;
  const team::Plan& plan_;
  std::vector<MarkerResult>& out_;
  Control& ctl_;
  InterruptPoll& poll_;
  int total_ = 0;
  std::vector<int> firstThread_;
  std::vector<std::unique_ptr<team::TeamShared>> shared_;
  std::vector<TeamStorage*> storage_;  // kept by the teams' leaders
  std::atomic<int> next_{0};
  std::atomic<std::size_t> tableNext_{0};
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t teamsDone_ = 0;
};

// Every marker on the call's threads; false when OpenMP did not give them
// all (teams wait for all their members, so they start only then).
bool runTeams(Engine& engine, int nThreads, std::vector<MarkerResult>& out, Control& ctl,
              InterruptPoll& poll) {
  const team::Plan plan = planFor(engine, nThreads);
  CallRunner runner(engine, plan, out, ctl, poll);
  keepSlotsFor(runner.threads());
  std::atomic<int> granted{0};
#pragma omp parallel num_threads(runner.threads())
  {
    if (omp_get_num_threads() == runner.threads()) {
      if (omp_get_thread_num() == 0) granted.store(1);
      runner.thread(omp_get_thread_num());
    }
  }
  return granted.load() != 0;
}
#endif

// Every marker on this thread alone; no parallel region is entered at all.
void runAlone(Engine& engine, std::vector<MarkerResult>& out, Control& ctl, InterruptPoll& poll) {
  std::atomic<std::size_t> next{0};
  fillTable(engine, next, ctl, &poll);
  TeamStorage& ws = keptTeamStorage(engine, 1);
  const std::unique_ptr<ThreadStorage> mine = engine.threadStorage(1);
  Team team;
  for (std::size_t m = 0; m < out.size(); ++m)
    if (!engine.walk(m, ws, *mine, team, ctl, &poll, false, out[m])) break;
}

}  // namespace

// A marker whose state values may have been lost below the smallest double
// is walked again, tilted, on this thread.
void evaluate(const CallInput& in, double* out, Control& ctl) {
  const std::unique_ptr<Engine> engine = makeEngine(in);
  InterruptPoll poll;  // the call's one, on this (the main) thread
  std::vector<MarkerResult> result(in.markers.size());
  const int nThreads = threadsFor(*engine);
  keepSlotsFor(std::max(nThreads, 1));
  bool done = false;
#ifdef _OPENMP
  if (nThreads > 1 && !result.empty()) done = runTeams(*engine, nThreads, result, ctl, poll);
#else
  (void) nThreads;
#endif
  if (!done) runAlone(*engine, result, ctl, poll);
  std::unique_ptr<ThreadStorage> mine;
  for (std::size_t m = 0; m < result.size() && !ctl.any(); ++m) {
    if (!result[m].mayHaveUnderflowed) continue;
    if (!mine) mine = engine->threadStorage(1);
    TeamStorage& ws = keptTeamStorage(*engine, 1);
    Team team;
    if (!engine->walk(m, ws, *mine, team, ctl, &poll, true, result[m])) break;
  }
  for (std::size_t m = 0; m < result.size(); ++m) out[m] = result[m].logLik;
}

}  // namespace allelewise
}  // namespace kestrova
