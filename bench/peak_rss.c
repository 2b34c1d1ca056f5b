/* Runs a command and prints, in KiB, the peak resident set of the largest process it
 * started, orphans included: the helper's child answers before it is torn down, so it
 * outlives the helper, and /usr/bin/time would not wait for it. The figure goes to
 * standard error, last, as /usr/bin/time puts it. */
#include <errno.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 2;
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  while (wait(NULL) > 0 || errno == EINTR) {
  }
  struct rusage usage;
  if (getrusage(RUSAGE_CHILDREN, &usage) != 0) return 2;
  fprintf(stderr, "%ld\n", usage.ru_maxrss);
  return 0;
}
