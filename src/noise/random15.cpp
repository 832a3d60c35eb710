/*
 * Steps a wrapping 32-bit state; each draw is its bits 16-30.
 */
#include "random15.h"

static uint32_t random15_next = 1;

void seedRandom15(uint32_t seed) { random15_next = seed; }

uint32_t nextRandom15() {
  random15_next = random15_next * 1103515245u + 12345u;
  return (random15_next / 65536u) % 32768u;
}
