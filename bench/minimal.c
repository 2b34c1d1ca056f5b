/* The floor for start-up: a C program that prints one line. */
#include <stdio.h>
int main(void) {
  puts("{\"ok\":true}");
  return 0;
}
