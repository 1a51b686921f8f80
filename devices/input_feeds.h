#pragma once
// Placeholder of the live inputs: the real inputs replace this file. No input ever opens.

namespace ku {

class InputFeeds {
public:
  void closeAll() {}

  bool offline = false;
  bool testInputsOffered = false;
};

} // namespace ku
