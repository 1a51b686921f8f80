#pragma once
// Placeholder of the timecode listener: the real listener replaces this file.

namespace ku {

class LtcInput {
public:
  void close() {}
};

} // namespace ku
