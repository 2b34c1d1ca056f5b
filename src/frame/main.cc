// Entry point: one command word, at most one JSON request, one reply line.
#include <fcntl.h>

#include <cerrno>

#include "frame/commands.h"
#include "platform/sandbox.h"

namespace {

// Started with a standard descriptor closed, the next file opened would take its number,
// and the reply, or the model child putting /dev/null over 0 to 2, would reach that file.
void openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    // The lower ones are open by now, so /dev/null takes this number.
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDWR);
}

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardDescriptors();
  platform::enableSandbox();
  return frame::runCommand(argc, argv);
}
