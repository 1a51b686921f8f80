/*
 * One writer publishes 200000 records whose fields all hold the same number, while three readers
 * copy the cell in a loop. A field that differs from the first means the copy mixed two publishes,
 * and a first field below the previous one means an older record came back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/mixer/snapshot_cell.h"

namespace ku {
namespace {

struct Record {
  uint64_t fields[97];  // large enough that a copy takes many stores
};

TEST(SnapshotCellConcurrency, ReadersNeverSeeATornRecord) {
  SnapshotCell<Record> cell;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    Record r{};
    for (uint64_t n = 1; n <= 200000; ++n) {
      for (auto& f : r.fields) f = n;
      cell.publish(r);
    }
    done.store(true);
  });
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      Record r;
      uint64_t last = 0;
      while (!done.load()) {
        cell.read(r);
        for (auto f : r.fields) {
          if (f != r.fields[0]) torn.fetch_add(1);
        }
        if (r.fields[0] < last) torn.fetch_add(1);  // never goes back in time
        last = r.fields[0];
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Every thread has joined, so this read must return the last publish.
  Record final;
  cell.read(final);
  EXPECT_EQ(final.fields[96], 200000u);
}

} // namespace
} // namespace ku
