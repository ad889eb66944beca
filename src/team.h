// team.h: threads that share the work of one marker of the allele-wise sum.
//
// The threads of a call are split into teams; each team takes whole markers
// from a common counter and its members split every position of a marker
// between them. Members meet at barriers between the phases of a position,
// and a team decides to stop (an interrupt, an error) only at those
// barriers, all members alike. Nothing here touches R's API except the
// main thread's interrupt poll.
#ifndef KESTROVA_TEAM_H
#define KESTROVA_TEAM_H

#include "boundary.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

namespace kestrova {
namespace team {

// What every thread of a call shares: the request to stop (an interrupt or
// an error of any thread), and the first error's message.
struct Control {
  std::atomic<int> stop{0};
  std::atomic<int> failed{0};
  std::atomic<int> interrupted{0};
  char message[1024] = {0};

  void recordFailure(const char* what) {
    int expected = 0;
    if (failed.compare_exchange_strong(expected, 1)) std::strncpy(message, what, sizeof message - 1);
    stop.store(1);
  }
  bool any() const { return stop.load() != 0; }
};

// A barrier for the members of one team (a part of the parallel region, so
// OpenMP's barrier, which waits for every thread, will not do). Waiting
// members spin briefly, then yield the core: on a shared machine a member
// may have been descheduled, and the others should not burn its time.
class Barrier {
 public:
  explicit Barrier(int n) : n_(n) {}
  void wait() {
    const unsigned gen = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == n_) {
      arrived_.store(0, std::memory_order_relaxed);
      generation_.store(gen + 1, std::memory_order_release);
      return;
    }
    for (int spin = 0; generation_.load(std::memory_order_acquire) == gen; ++spin) {
      if (spin >= kSpins) std::this_thread::yield();
    }
  }

 private:
  static constexpr int kSpins = 4000;
  const int n_;
  alignas(64) std::atomic<int> arrived_{0};
  alignas(64) std::atomic<unsigned> generation_{0};
};

// What the members of one team share besides their workspace: the barrier,
// the stop flags of the phases, and the marker the team works on next.
struct TeamShared {
  explicit TeamShared(int size) : barrier(size) {}
  Barrier barrier;
  // A stop request made during a phase goes to that phase's flag, read by
  // every member right after the barrier that ends the phase: a member that
  // runs ahead into the next phase writes the other flag, so it cannot
  // change what the slower members read at the same barrier.
  std::atomic<int> flag[2] = {{0}, {0}};
  int marker = 0;
  // Chunks of a phase's items handed out so far (never reset: see Chunks).
  alignas(64) std::atomic<long> handed{0};
};

// One thread's place in its team (a team of one has no shared part).
struct Team {
  int id = 0, size = 1;
  TeamShared* shared = nullptr;
  unsigned phase = 0;
  long ticket = 0;  // the shared chunk count at the start of the current phase

  bool leader() const { return id == 0; }

  // An error of this thread: every team stops, this one at the end of the
  // current phase.
  void fail(Control& ctl, const char* what) {
    ctl.recordFailure(what);
    if (shared) shared->flag[phase & 1u].store(1);
  }
  // Ends a phase: the barrier, then the team's common decision to stop. A
  // request from outside the team (another team's error, the interrupt
  // poll) is passed on by the leader before the barrier, so that all members
  // read it from the same flag.
  bool endPhase(const Control& ctl) {
    if (!shared) return ctl.any();
    if (leader() && ctl.any()) shared->flag[phase & 1u].store(1);
    shared->barrier.wait();
    const bool stop = shared->flag[phase & 1u].load() != 0;
    ++phase;
    return stop;
  }
  // This member's share of n items of equal cost.
  std::size_t begin(std::size_t n) const { return n * id / size; }
  std::size_t end(std::size_t n) const { return n * (id + 1) / size; }
};

// The items 0 .. n-1 of one phase, handed out in chunks to whichever member
// of the team asks first, so that a member slowed down (by its items or by
// the machine) does not hold the others up at the barrier. Which member
// computes an item never changes what is computed. The team's counter is
// never reset: every member asks until it is refused, so when the phase's
// barrier is passed the counter stands at ticket + chunks + members, and
// every member moves its ticket there.
class Chunks {
 public:
  // Chunks of at least `minChunk` items, and at most about 16 per member.
  Chunks(Team& team, std::size_t n, std::size_t minChunk) : team_(team), n_(n) {
    const std::size_t per = n / (16 * static_cast<std::size_t>(team.size));
    chunk_ = std::max<std::size_t>(1, std::max(minChunk, per));
    count_ = static_cast<long>((n + chunk_ - 1) / chunk_);
  }
  // for (std::size_t j : chunks): the items this member is given.
  struct End {};
  class Iterator {
   public:
    explicit Iterator(Chunks& c) : c_(c) { done_ = !c_.next(j_, hi_); }
    std::size_t operator*() const { return j_; }
    Iterator& operator++() {
      if (++j_ == hi_) done_ = !c_.next(j_, hi_);
      return *this;
    }
    bool operator!=(End) const { return !done_; }

   private:
    Chunks& c_;
    std::size_t j_ = 0, hi_ = 0;
    bool done_ = false;
  };
  Iterator begin() { return Iterator(*this); }
  End end() const { return End{}; }

  bool next(std::size_t& lo, std::size_t& hi) {
    long c;
    if (!team_.shared) {
      c = given_++;
    } else {
      c = team_.shared->handed.fetch_add(1, std::memory_order_relaxed) - team_.ticket;
    }
    if (c >= count_) {
      if (team_.shared) team_.ticket += count_ + team_.size;
      return false;
    }
    lo = static_cast<std::size_t>(c) * chunk_;
    hi = std::min(n_, lo + chunk_);
    return true;
  }

 private:
  Team& team_;
  std::size_t n_, chunk_ = 1;
  long count_ = 0, given_ = 0;
};

// The main thread's look for an interrupt (the call's one InterruptPoll):
// an interrupt stops every team, at the end of their current phases.
inline void pollInterrupt(InterruptPoll* poll, Control& ctl) {
  if (poll && poll->interrupted()) {
    ctl.interrupted.store(1);
    ctl.stop.store(1);
  }
}

// The split of nThreads threads into teams for markers whose costs are
// given: the number of teams whose estimated end of the last marker is
// earliest, markers handed out largest first to the team that is free
// first (as the common counter does). A member of a team of s threads does
// `teamOverhead` / s of a position's work (the members read what the others
// wrote, which moves between the cores' caches) plus `syncCost` per
// position for the barriers. Team sizes differ by at most one, the larger
// teams first.
struct Plan {
  std::vector<int> teamSize;  // threads per team
  std::vector<int> order;     // markers, largest first
};

inline double planMakespan(const std::vector<double>& work, const std::vector<int>& positions,
                           const std::vector<int>& order, const std::vector<int>& teamSize,
                           double teamOverhead, double syncCost) {
  std::vector<double> freeAt(teamSize.size(), 0.0);
  for (const int m : order) {
    const std::size_t t = static_cast<std::size_t>(
        std::min_element(freeAt.begin(), freeAt.end()) - freeAt.begin());
    const int s = teamSize[t];
    freeAt[t] += s > 1 ? work[static_cast<std::size_t>(m)] * teamOverhead / s +
                             syncCost * positions[static_cast<std::size_t>(m)]
                       : work[static_cast<std::size_t>(m)];
  }
  return *std::max_element(freeAt.begin(), freeAt.end());
}

inline std::vector<int> evenTeams(int nThreads, int nTeams) {
  std::vector<int> size(static_cast<std::size_t>(nTeams), nThreads / nTeams);
  for (int r = 0; r < nThreads % nTeams; ++r) ++size[static_cast<std::size_t>(r)];
  return size;
}

inline Plan planTeams(const std::vector<double>& work, const std::vector<int>& positions,
                      int nThreads, double teamOverhead, double syncCost) {
  Plan plan;
  const int nMarker = static_cast<int>(work.size());
  plan.order.resize(static_cast<std::size_t>(nMarker));
  for (int m = 0; m < nMarker; ++m) plan.order[static_cast<std::size_t>(m)] = m;
  std::stable_sort(plan.order.begin(), plan.order.end(),
                   [&](int a, int b) { return work[a] > work[b]; });
  double best = 0.0;
  // From many small teams to one large one; a tie keeps the smaller teams.
  for (int nTeams = std::max(1, std::min(nThreads, nMarker)); nTeams >= 1; --nTeams) {
    std::vector<int> size = evenTeams(nThreads, nTeams);
    const double t = planMakespan(work, positions, plan.order, size, teamOverhead, syncCost);
    if (plan.teamSize.empty() || t < best) {
      best = t;
      plan.teamSize = size;
    }
  }
  return plan;
}

}  // namespace team
}  // namespace kestrova

#endif  // KESTROVA_TEAM_H
