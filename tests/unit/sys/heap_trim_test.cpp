// What trimming after a burst is for: the memory that a burst of short tasks
// left in free chunks between live ones goes back to the system once the
// burst has been quiet for the time given, and stays with the allocator
// while work goes on. And since a trim walks the whole heap, it happens
// once per burst, never for a trickle of work.

#include "sys/heap_trim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::sys {
namespace {

using Clock = HeapTrimAfterBurst::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedHeap = true;
#else
constexpr bool kSanitizedHeap = false;
#endif

size_t residentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  size_t pages = 0;
  size_t resident = 0;
  const int read = std::fscanf(statm, "%zu %zu", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Many small blocks, as the buffers and frames of a burst of exchanges, of
// which one in kLiveEvery outlives the burst: the free chunks lie between
// live ones, where the allocator does not give them back by itself. The
// last block lives too, so that nothing is free at the top of the heap.
class Burst {
 public:
  static constexpr size_t kBlocks = 32 * 1024;
  static constexpr size_t kBlockSize = 1000;
  static constexpr size_t kLiveEvery = 64;
  static constexpr size_t kBytes = kBlocks * kBlockSize;

  Burst() : blocks_(kBlocks) {}
  ~Burst() {
    for (char* block : blocks_) std::free(block);
  }
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;

  // Each block is written, so that its pages are resident.
  template <typename OnEach>
  void allocate(OnEach onEach) {
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks_[i] = static_cast<char*>(std::malloc(kBlockSize));
      std::memset(blocks_[i], static_cast<int>(i), kBlockSize);
      onEach();
    }
  }
  void endMostOfIt() {
    for (size_t i = 0; i + 1 < kBlocks; ++i) {
      if (i % kLiveEvery == 0) continue;
      std::free(blocks_[i]);
      blocks_[i] = nullptr;
    }
  }

 private:
  std::vector<char*> blocks_;
};

// Single-threaded, so that the burst lives in one arena; the times given to
// the trimmer are a timeline of the test's, not waited for.
TEST(HeapTrimMemory, ABurstsMemoryGoesBackOnceItIsQuietAndNotBefore) {
  if (kSanitizedHeap) GTEST_SKIP() << "the sanitizer's allocator is not the one trimmed";
  constexpr auto kQuiet = seconds(3);
  HeapTrimAfterBurst trimmer(Burst::kBlocks / 2, kQuiet);  // the real trim
  const Clock::time_point t0 = Clock::now();
  const size_t before = residentBytes();
  ASSERT_GT(before, 0u);

  Burst burst;
  burst.allocate([&] { trimmer.noteWork(t0); });
  burst.endMostOfIt();
  const size_t kept = residentBytes();
  // The allocator kept what the burst freed; were it not so, there would be
  // nothing to show.
  ASSERT_GE(kept, before + Burst::kBytes * 3 / 4)
      << "before " << before << ", after the burst " << kept;

  // Idle moments while work still comes in: the memory stays, ready for it.
  trimmer.onIdle(t0 + seconds(1));
  trimmer.noteWork(t0 + seconds(2));
  trimmer.onIdle(t0 + seconds(2) + kQuiet - milliseconds(1));
  EXPECT_GE(residentBytes(), before + Burst::kBytes * 3 / 4) << "trimmed while work went on";

  // Quiet for the time given since the last work: most of it goes back,
  // on the trim's own thread, soon after.
  trimmer.onIdle(t0 + seconds(2) + kQuiet);
  size_t trimmed = residentBytes();
  for (const auto deadline = Clock::now() + seconds(10);
       trimmed > before + Burst::kBytes / 4 && Clock::now() < deadline; trimmed = residentBytes())
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_LE(trimmed, before + Burst::kBytes / 4)
      << "before " << before << ", after the burst " << kept << ", after the trim " << trimmed;
}

// When the trim is called at all. The memory test above covers a burst that
// is trimmed once quiet and not before; these rows cover what it cannot see.
struct Step {
  int work;  // units of work that begin at `at` ms
  int at;
  int idleAt;  // then the owner is idle at this ms; negative: not idle
};

struct TrimCase {
  std::string name;
  std::vector<Step> steps;
  int trims;
};

void PrintTo(const TrimCase& c, std::ostream* os) {
  *os << c.name;
}

class TrimRule : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimRule, TrimsOncePerBurstAndNeverForATrickle) {
  int trims = 0;
  // A burst is 100 units; quiet is 3 s.
  HeapTrimAfterBurst trimmer(100, seconds(3), [&] { ++trims; });
  const auto start = Clock::now();
  for (const auto& step : GetParam().steps) {
    for (int i = 0; i < step.work; ++i) trimmer.noteWork(start + milliseconds(step.at));
    if (step.idleAt >= 0) trimmer.onIdle(start + milliseconds(step.idleAt));
  }
  EXPECT_EQ(trims, GetParam().trims);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrimRule,
    ::testing::Values(
        // Light work leaves little to give back: no walk of the heap for it.
        TrimCase{"TrickleNotTrimmed", {{99, 0, 5000}, {0, 0, 60000}}, 0},
        // Idle moments after the trim find nothing new to give back.
        TrimCase{"OncePerBurst", {{100, 0, 3000}, {0, 0, 4000}, {0, 0, 60000}}, 1},
        TrimCase{"EachBurstItsTrim", {{100, 0, 3000}, {100, 4000, 7000}}, 2},
        // A burst spread over idle moments that were not quiet is one burst.
        TrimCase{"BurstSpreadOverIdleMoments", {{60, 0, 1000}, {40, 1500, 4500}}, 1}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace vantrel::sys
