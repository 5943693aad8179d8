// libFuzzer target: one whole detection on a decoded input (fuzz_input.h),
// checking the result's invariants: one element 0, or three with
// 0 <= start <= end <= limit; no speech below 16000 samples; the same answer
// when the call is repeated; a limit beyond the samples refused with
// std::invalid_argument and nothing else refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "fuzz/fuzz_input.h"
#include "pipeline/do_sad.h"

namespace {

[[noreturn]] void fail(const char* what, const korvanel::fuzz::DetectionInput& input) {
  std::fprintf(stderr, "invariant broken: %s (samples %zu, limit %d)\n", what, input.samples.size(), input.limit);
  std::abort();
}

void checkResult(const korvanel::Int32Array& r, const korvanel::fuzz::DetectionInput& input) {
  if (r.size() == 1) {
    if (r[0] != 0) fail("a one-element result that is not [0]", input);
    return;
  }
  if (r.size() != 3) fail("a result of neither one nor three elements", input);
  if (input.limit < 16000) fail("speech found below 16000 samples", input);
  if (r[0] < 0 || r[0] > r[1] || r[1] > input.limit) fail("start/end outside 0 <= start <= end <= limit", input);
  if (r[2] < 0) fail("a negative mean level", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const korvanel::fuzz::DetectionInput input = korvanel::fuzz::decodeInput(data, size);
  korvanel::Int32Array first;
  try {
    first = korvanel::do_sad(input.samples, input.limit);
  } catch (const std::invalid_argument&) {
    if (!input.limitBeyondSamples()) fail("refused a limit within the samples", input);
    return 0;
  }
  if (input.limitBeyondSamples()) fail("accepted a limit beyond the samples", input);
  checkResult(first, input);
  if (korvanel::do_sad(input.samples, input.limit) != first) fail("a repeated call answered differently", input);
  return 0;
}
