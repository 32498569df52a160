#include <unistd.h>

// A process that does nothing until it is killed, copied under whatever name a test needs.
int main() {
  for (;;) pause();
}
