// Entry point: one command word, at most one JSON request, one reply line.
#include "frame/commands.h"
#include "platform/sandbox.h"

int main(int argc, char** argv) {
  platform::enableSandbox();
  return frame::runCommand(argc, argv);
}
