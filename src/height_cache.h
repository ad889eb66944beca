// height_cache.h: the functions of an expected height that a position's term
// needs, kept once per value within a marker. Both the enumerating stutter
// model and the allele-wise sum use it.
#ifndef KESTROVA_HEIGHT_CACHE_H
#define KESTROVA_HEIGHT_CACHE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kestrova {

// log P(height < threshold | E) for a position without a peak and, for the
// gamma law, lgamma of the shape for a matched peak. Within a marker the
// expected height E depends only on the doses at a position and at its
// stutter parent, so it takes few distinct values and repeats across
// positions and genotype combinations, while the incomplete gamma function
// costs about a microsecond a call. Values are kept in an open-addressing
// table keyed by the exact bits of E. The number kept is the one the caller
// computed, so results do not depend on the cache; once the table is half
// full, further values are computed without being kept. Entries of an
// earlier marker are told apart by their generation, so that moving on to
// the next marker clears nothing.
class HeightTermCache {
 public:
  static constexpr unsigned char kLogBelow = 1, kLogGamma = 2;  // bits of Entry::have
  struct Entry {
    std::uint64_t key;
    double logBelow, logGamma;
    unsigned generation;
    unsigned char have;
  };

  // capacity: a power of two. Starts the first marker.
  void reset(std::size_t capacity) {
    slot_.assign(capacity, Entry{0, 0.0, 0.0, 0, 0});
    mask_ = capacity - 1;
    limit_ = capacity / 2;
    generation_ = 1;
    used_ = 0;
  }
  void nextMarker() {
    used_ = 0;
    if (++generation_ != 0) return;
    // The generations have wrapped around: old entries could pass for new.
    reset(slot_.size());
  }

  // The entry of E, claimed (with nothing kept yet) if new; nullptr when E
  // is new and the table half full.
  Entry* find(double E) {
    std::uint64_t key;
    std::memcpy(&key, &E, sizeof key);
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & mask_;
    for (;;) {
      Entry& e = slot_[i];
      if (e.generation != generation_) {
        if (used_ >= limit_) return nullptr;
        ++used_;
        e.key = key;
        e.generation = generation_;
        e.have = 0;
        return &e;
      }
      if (e.key == key) return &e;
      i = (i + 1) & mask_;
    }
  }

 private:
  std::vector<Entry> slot_;
  std::size_t mask_ = 0, used_ = 0, limit_ = 0;
  unsigned generation_ = 0;
};

// The same functions kept by the index of a walk's term instead of by E,
// for terms whose expected height is the same at many positions (the dose
// tuple's, where no known contributor adds to it): an entry per index holds
// those of the last E it was asked for. The entries are read in the order of
// the terms, where the hashed table's probes land anywhere in it and miss
// the processor's caches once the table outgrows them. As there, the value
// kept is the one the caller computed, and an entry serves only the E whose
// bits it holds.
class IndexedHeightCache {
 public:
  using Entry = HeightTermCache::Entry;
  // n entries, none holding anything.
  void reset(std::size_t n) { slot_.assign(n, Entry{0, 0.0, 0.0, 0, 0}); }
  std::size_t size() const { return slot_.size(); }
  // The entry of index t, taken over for E (with nothing kept) if it held
  // another expected height.
  Entry* find(std::size_t t, double E) {
    std::uint64_t key;
    std::memcpy(&key, &E, sizeof key);
    Entry& e = slot_[t];
    if (e.key != key) {
      e.key = key;
      e.have = 0;
    }
    return &e;
  }

 private:
  std::vector<Entry> slot_;
};

}  // namespace kestrova

#endif  // KESTROVA_HEIGHT_CACHE_H
