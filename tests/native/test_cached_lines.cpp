// When the writer drops a written chunk's lines from the caches: never on the core of the thread
// that sealed the chunk (that thread writes its next records into those lines), from another core
// by default, always or never when asked.
#include <gtest/gtest.h>

#include <sched.h>

#include "storage/chunk.hpp"

namespace tarn {
namespace {

TEST(CachedLines, ReleasedOnlyFromAnotherCoreByDefault) {
  struct Case {
    LineRelease policy;
    int sealed_on;
    int writer_on;
    bool releases;
  };
  const Case cases[] = {
      {LineRelease::FromOtherCore, 3, 5, true},   {LineRelease::FromOtherCore, 3, 3, false},
      {LineRelease::FromOtherCore, -1, 3, false}, {LineRelease::FromOtherCore, 3, -1, false},
      {LineRelease::Always, 3, 3, true},          {LineRelease::Always, -1, -1, true},
      {LineRelease::Never, 3, 5, false},          {LineRelease::Never, 3, 3, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(releases_lines(c.policy, c.sealed_on, c.writer_on), c.releases)
        << static_cast<int>(c.policy) << " " << c.sealed_on << " " << c.writer_on;
  }
}

TEST(CachedLines, ASealedChunkKnowsItsCore) {
  FrameArena arena(1);
  arena.bytes().append("record", 6);
  arena.end_record();
  const int before = ::sched_getcpu();
  const auto chunk = arena.seal();
  const int after = ::sched_getcpu();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_TRUE(chunk->sealed_on_cpu == before || chunk->sealed_on_cpu == after);
  EXPECT_GE(chunk->sealed_on_cpu, 0);
}

}  // namespace
}  // namespace tarn
