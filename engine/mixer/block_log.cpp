#include "engine/mixer/block_log.h"

namespace ku {

bool BlockLog::add(const Item& item) {
  if (count >= kCapacity) return false;
  items[count++] = item;
  return true;
}

void BlockLog::sort() {
  // Each voice logged its items in frame order and the voices were rendered in slot order, so a
  // stable sort by frame, then arrival order of the stamped action (a voice's own items last),
  // gives the frame-by-frame order. The records stay where they are; only their indices move.
  auto after = [](const Item& a, const Item& b) {
    return a.frame > b.frame || (a.frame == b.frame && a.order > b.order);
  };
  for (int32_t i = 0; i < count; ++i) {
    int32_t k = i;
    while (k > 0 && after(items[order[k - 1]], items[i])) {
      order[k] = order[k - 1];
      --k;
    }
    order[k] = static_cast<int16_t>(i);
  }
}

} // namespace ku
