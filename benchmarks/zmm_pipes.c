/* What a core's 512-bit pipes sustain, in loops of hand-written AVX-512
 * instructions (no compiler scheduling between them): twelve independent
 * additions and twelve multiplications a round on their own and together,
 * multiply-adds beside additions (whether they take an add pipe's port),
 * and the same arithmetic with stores, loads, broadcasts from memory or
 * shuffles mixed in. Prints nanoseconds a round, best of five runs of
 * 20 million rounds; at a known clock, cycles a round.
 *
 *   cc -O2 -mavx512f -o zmm_pipes benchmarks/zmm_pipes.c && taskset -c 13 ./zmm_pipes
 */
#include <stdio.h>
#include <time.h>

static double buffer[1024] __attribute__((aligned(64)));

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* zmm0-11 take the additions, zmm12-23 the multiplications and
 * multiply-adds, zmm24 and zmm25 hold their constants, zmm26-29 receive
 * loads and shuffles. */
#define ADD12                                                                                                 \
  "vaddpd %%zmm24,%%zmm0,%%zmm0\n vaddpd %%zmm24,%%zmm1,%%zmm1\n vaddpd %%zmm24,%%zmm2,%%zmm2\n"              \
  "vaddpd %%zmm24,%%zmm3,%%zmm3\n vaddpd %%zmm24,%%zmm4,%%zmm4\n vaddpd %%zmm24,%%zmm5,%%zmm5\n"              \
  "vaddpd %%zmm24,%%zmm6,%%zmm6\n vaddpd %%zmm24,%%zmm7,%%zmm7\n vaddpd %%zmm24,%%zmm8,%%zmm8\n"              \
  "vaddpd %%zmm24,%%zmm9,%%zmm9\n vaddpd %%zmm24,%%zmm10,%%zmm10\n vaddpd %%zmm24,%%zmm11,%%zmm11\n"
#define MUL12                                                                                                 \
  "vmulpd %%zmm25,%%zmm12,%%zmm12\n vmulpd %%zmm25,%%zmm13,%%zmm13\n vmulpd %%zmm25,%%zmm14,%%zmm14\n"        \
  "vmulpd %%zmm25,%%zmm15,%%zmm15\n vmulpd %%zmm25,%%zmm16,%%zmm16\n vmulpd %%zmm25,%%zmm17,%%zmm17\n"        \
  "vmulpd %%zmm25,%%zmm18,%%zmm18\n vmulpd %%zmm25,%%zmm19,%%zmm19\n vmulpd %%zmm25,%%zmm20,%%zmm20\n"        \
  "vmulpd %%zmm25,%%zmm21,%%zmm21\n vmulpd %%zmm25,%%zmm22,%%zmm22\n vmulpd %%zmm25,%%zmm23,%%zmm23\n"
#define FMA6                                                                                                  \
  "vfmadd231pd %%zmm25,%%zmm24,%%zmm12\n vfmadd231pd %%zmm25,%%zmm24,%%zmm13\n"                               \
  "vfmadd231pd %%zmm25,%%zmm24,%%zmm14\n vfmadd231pd %%zmm25,%%zmm24,%%zmm15\n"                               \
  "vfmadd231pd %%zmm25,%%zmm24,%%zmm16\n vfmadd231pd %%zmm25,%%zmm24,%%zmm17\n"
#define FMA12                                                                                                 \
  FMA6 "vfmadd231pd %%zmm25,%%zmm24,%%zmm18\n vfmadd231pd %%zmm25,%%zmm24,%%zmm19\n"                          \
       "vfmadd231pd %%zmm25,%%zmm24,%%zmm20\n vfmadd231pd %%zmm25,%%zmm24,%%zmm21\n"                          \
       "vfmadd231pd %%zmm25,%%zmm24,%%zmm22\n vfmadd231pd %%zmm25,%%zmm24,%%zmm23\n"
#define STORE4 \
  "vmovapd %%zmm0,(%0)\n vmovapd %%zmm1,64(%0)\n vmovapd %%zmm2,128(%0)\n vmovapd %%zmm3,192(%0)\n"
#define STORE8 STORE4 "vmovapd %%zmm4,256(%0)\n vmovapd %%zmm5,320(%0)\n vmovapd %%zmm6,384(%0)\n vmovapd %%zmm7,448(%0)\n"
#define LOAD4 \
  "vmovapd 512(%0),%%zmm26\n vmovapd 576(%0),%%zmm27\n vmovapd 640(%0),%%zmm28\n vmovapd 704(%0),%%zmm29\n"
#define BROADCAST4 \
  "vbroadcastsd 8(%0),%%zmm26\n vbroadcastsd 16(%0),%%zmm27\n vbroadcastsd 24(%0),%%zmm28\n vbroadcastsd 32(%0),%%zmm29\n"
#define SHUFFLE4                                                                         \
  "vshuff64x2 $0x44,%%zmm24,%%zmm25,%%zmm26\n vpermt2pd %%zmm24,%%zmm25,%%zmm27\n"     \
  "vunpcklpd %%zmm24,%%zmm25,%%zmm28\n vshuff64x2 $0xee,%%zmm24,%%zmm25,%%zmm29\n"

/* Every chain starts at 1.0, and the constants are +0.0 and 1.0: the
 * additions and multiplications keep every value, so no round meets a
 * subnormal or an overflow. Set after the clock is read (a call leaves no
 * vector register as it was). */
static void setUp(void) {
  static const double one = 1.0;
  __asm__ volatile(
      "vbroadcastsd %0,%%zmm25\n vxorpd %%zmm24,%%zmm24,%%zmm24\n"
      "vmovapd %%zmm25,%%zmm0\n vmovapd %%zmm25,%%zmm1\n vmovapd %%zmm25,%%zmm2\n vmovapd %%zmm25,%%zmm3\n"
      "vmovapd %%zmm25,%%zmm4\n vmovapd %%zmm25,%%zmm5\n vmovapd %%zmm25,%%zmm6\n vmovapd %%zmm25,%%zmm7\n"
      "vmovapd %%zmm25,%%zmm8\n vmovapd %%zmm25,%%zmm9\n vmovapd %%zmm25,%%zmm10\n vmovapd %%zmm25,%%zmm11\n"
      "vmovapd %%zmm25,%%zmm12\n vmovapd %%zmm25,%%zmm13\n vmovapd %%zmm25,%%zmm14\n vmovapd %%zmm25,%%zmm15\n"
      "vmovapd %%zmm25,%%zmm16\n vmovapd %%zmm25,%%zmm17\n vmovapd %%zmm25,%%zmm18\n vmovapd %%zmm25,%%zmm19\n"
      "vmovapd %%zmm25,%%zmm20\n vmovapd %%zmm25,%%zmm21\n vmovapd %%zmm25,%%zmm22\n vmovapd %%zmm25,%%zmm23\n"
      ::"m"(one)
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
        "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
        "xmm25");
}

#define PROBE(label, body)                                                                                     \
  do {                                                                                                         \
    double best = 1e30;                                                                                        \
    for (int run = 0; run < 5; ++run) {                                                                        \
      const double start = now();                                                                              \
      setUp();                                                                                                 \
      for (long round = 0; round < 20000000L; ++round) {                                                       \
        __asm__ volatile(body ::"r"(buffer)                                                                    \
                         : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",   \
                           "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17",     \
                           "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm26", "xmm27", "xmm28",    \
                           "xmm29");                                                                           \
      }                                                                                                        \
      const double seconds = now() - start;                                                                    \
      if (seconds < best) best = seconds;                                                                      \
    }                                                                                                          \
    printf("%-36s %.3f ns a round\n", label, best / 20000000.0 * 1e9);                                         \
  } while (0)

int main(void) {
  PROBE("12 add", ADD12);
  PROBE("12 mul", MUL12);
  PROBE("12 fma", FMA12);
  PROBE("12 add + 12 mul", ADD12 MUL12);
  PROBE("12 add + 12 fma", ADD12 FMA12);
  PROBE("12 add + 6 fma", ADD12 FMA6);
  PROBE("4 stores", STORE4);
  PROBE("8 stores", STORE8);
  PROBE("12 add + 12 mul + 4 stores", ADD12 MUL12 STORE4);
  PROBE("12 add + 12 mul + 8 stores", ADD12 MUL12 STORE8);
  PROBE("12 add + 12 mul + 4 loads", ADD12 MUL12 LOAD4);
  PROBE("12 add + 12 mul + 4 broadcasts", ADD12 MUL12 BROADCAST4);
  PROBE("12 add + 12 mul + 8 broadcasts", ADD12 MUL12 BROADCAST4 BROADCAST4);
  PROBE("12 add + 12 mul + 4 stores + 8 loads", ADD12 MUL12 STORE4 LOAD4 LOAD4);
  PROBE("12 add + 12 mul + 4 shuffles", ADD12 MUL12 SHUFFLE4);
  PROBE("12 add + 4 shuffles", ADD12 SHUFFLE4);
  PROBE("12 mul + 4 shuffles", MUL12 SHUFFLE4);
  return 0;
}
