/* Preloaded into the helper by model_cli_test: a stand-in for one call of llama.cpp that
   the model's child makes, which ends the child by the signal KORVANE_TEST_CHILD_SIGNAL
   names, as the OOM killer, a user or a fault would end it there. Built twice, standing
   in for the first evaluation (KORVANE_AT_DECODE) or for loading a kept prefix state
   (KORVANE_AT_PREFIX_LOAD); the parent never makes either call. */
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>

static void endHere(void) {
  const char* number = getenv("KORVANE_TEST_CHILD_SIGNAL");
  raise(number ? atoi(number) : SIGKILL);
}

/* The arguments are never read: the caller passes and removes them. */
#if defined(KORVANE_AT_DECODE)
int llama_decode(void) {
  endHere();
  return -1;
}
#elif defined(KORVANE_AT_PREFIX_LOAD)
size_t llama_state_seq_load_file(void) {
  endHere();
  return 0;
}
#endif
