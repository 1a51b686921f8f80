#include <cstdio>

int main() {
  std::fprintf(stderr, "ostrel-audio: no mode is available yet\n");
  return 2;
}
