// Imports two Linux-only functions, so the portable build can show that its
// import check notices them.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

int main() {
  int fds[2];
  unsigned char byte = 0;
  return ::pipe2(fds, O_CLOEXEC) + static_cast<int>(::getrandom(&byte, 1, 0));
}
