// Fuzzes the tracker's numeric core through what its boundary lets in:
// one to four PPG channels, batches of any length, samples finite and within
// the core's bound (as the batch screen demands), runs of one value common
// (a channel stuck or clipping). Every causal estimate is no rate with no
// confidence, or a rate on the grid with a confidence in [0, 1]; the offline
// pass leaves exactly the same updates without a rate and obeys the same
// bounds.
#include <cmath>
#include <cstdint>
#include <vector>

#include "harness.hpp"
#include "tracker/core.hpp"

namespace {

constexpr std::size_t kMaxBatches = 64;
constexpr std::size_t kMaxBatch = 400;

double bounded_sample(FuzzedDataProvider& in) {
    const double x = fuzz::sample(in);
    if (!std::isfinite(x) || std::fabs(x) > tracker::kLargestSample) {
        return 0.0;
    }
    return x;
}

void check_estimate(double bpm, double confidence) {
    if (std::isnan(bpm)) {
        FUZZ_CHECK(confidence == 0.0);
        return;
    }
    FUZZ_CHECK(bpm >= tracker::kMinBpm - 2.0 && bpm <= tracker::kMaxBpm + 2.0);
    FUZZ_CHECK(confidence >= 0.0 && confidence <= 1.0 + 1e-12);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t channels = in.ConsumeIntegralInRange<std::size_t>(1, 4);
    tracker::TrackerCore core(channels, true);
    std::vector<double> causal;
    std::vector<double> ppg, acc;
    std::vector<double> last(channels + 3, 0.0);
    for (std::size_t b = 0; b < kMaxBatches && in.remaining_bytes() > 0; ++b) {
        const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, kMaxBatch);
        ppg.assign(n * channels, 0.0);
        acc.assign(n * 3, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t c = 0; c < channels + 3; ++c) {
                // a value repeated (stuck, clipping) or a new one
                if (!in.ConsumeBool()) {
                    last[c] = bounded_sample(in);
                }
                (c < channels ? ppg[i * channels + c] : acc[i * 3 + (c - channels)]) = last[c];
            }
        }
        const tracker::Estimate e = core.update(ppg.data(), acc.data(), n);
        check_estimate(e.bpm, e.confidence);
        causal.push_back(e.bpm);
    }
    std::vector<double> bpm(core.kept()), confidence(core.kept());
    FUZZ_CHECK(bpm.size() == causal.size());
    core.smooth(bpm.data(), confidence.data());
    for (std::size_t t = 0; t < bpm.size(); ++t) {
        FUZZ_CHECK(std::isnan(bpm[t]) == std::isnan(causal[t]));
        check_estimate(bpm[t], confidence[t]);
    }
    return 0;
}
