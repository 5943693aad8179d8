// Runs do_sad CALLS times on the bundled speech recording and prints the
// frames analysed per call and the wall time per frame. Run under qemu with
// the insn_mix plugin, the difference between two call counts gives the
// instructions of one call, free of start-up and file reading.
//   frame_cost CALLS
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pipeline/do_sad.h"
#include "simd/kernel_isa.h"
#include "tests/cpp/example_recording.h"

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1;
  const std::vector<std::int16_t> pcm = korvanel::testing::readSpeechExample();
  const auto limit = static_cast<std::int32_t>(pcm.size());
  const std::int32_t frames = (limit - 2048) / 128 + 1;
  std::int32_t checksum = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) checksum += korvanel::do_sad(pcm, limit).back();
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  std::printf("kernel %s frames/call %d calls %d checksum %d us/frame %.3f\n",
              std::string(korvanel::kernelIsaName(korvanel::activeKernelIsa())).c_str(), frames, calls, checksum,
              seconds.count() * 1e6 / (static_cast<double>(frames) * calls));
}
