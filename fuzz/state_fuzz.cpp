// Fuzzes the tracker core's state loader. Half the inputs are handed to
// from_state() as they are; the other half make a real state first (a
// short stream of one to three channels, with or without the offline
// pass's updates held), check that it loads into a core that goes on
// exactly as the original (estimates and state bit for bit), then overwrite
// bytes of its members at the fuzzer's positions and seal it again (length
// and checksum made to fit, as a forger would), so that the loader's member
// checks are reached, not only its checksum. Whatever loads must take
// batches, be smoothed over what it holds, and give a state that loads again
// to the same bytes; whatever does not must come with a reason.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "tracker/core.hpp"

namespace {

constexpr std::size_t kHeader = 36;

void put_u64(unsigned char* p, std::uint64_t value) {
    for (int b = 0; b < 8; ++b) {
        p[b] = static_cast<unsigned char>(value >> (8 * b));
    }
}

// The length field and checksum made to fit the bytes before the checksum.
void reseal(std::vector<unsigned char>& state) {
    put_u64(&state[28], state.size());
    put_u64(&state[state.size() - 8], tracker::state_checksum(state.data(), state.size() - 8));
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// One second of a plausible stream: a pulse and a swing, or a stuck value.
void batch(FuzzedDataProvider& in, std::size_t channels, std::size_t second, std::vector<double>& ppg,
           std::vector<double>& acc) {
    const std::size_t n = 50;
    const bool stuck = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    const double swing = in.ConsumeIntegralInRange<int>(0, 8);
    ppg.assign(n * channels, 0.0);
    acc.assign(n * 3, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(second * n + i) / 50.0;
        for (std::size_t c = 0; c < channels; ++c) {
            ppg[i * channels + c] = stuck ? 100.0 : 2000.0 + 40.0 * std::sin(2.0 * M_PI * 1.3 * t + c);
        }
        acc[3 * i] = swing * std::sin(2.0 * M_PI * 1.5 * t);
        acc[3 * i + 2] = 9.81;
    }
}

// A core that loaded: it takes batches, smooths what it holds, and its own
// state loads again to the same bytes.
void exercise(tracker::TrackerCore& core) {
    std::vector<double> ppg, acc;
    const std::vector<unsigned char> seed = {1, 2, 3, 4};
    FuzzedDataProvider quiet(seed.data(), seed.size());
    for (std::size_t second = 0; second < 2; ++second) {
        batch(quiet, core.ppg_channels(), second, ppg, acc);
        core.update(ppg.data(), acc.data(), 50);
    }
    std::vector<double> bpm(core.kept()), confidence(core.kept());
    if (core.drained() == 0) {
        core.smooth(bpm.data(), confidence.data());
    }
    const std::vector<unsigned char> state = core.state();
    std::string problem;
    const std::unique_ptr<tracker::TrackerCore> again =
        tracker::TrackerCore::from_state(state.data(), state.size(), problem);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(again->state() == state);
}

void load(const std::vector<unsigned char>& bytes) {
    std::string problem;
    const std::unique_ptr<tracker::TrackerCore> core =
        tracker::TrackerCore::from_state(bytes.data(), bytes.size(), problem);
    if (core == nullptr) {
        FUZZ_CHECK(!problem.empty());
        return;
    }
    exercise(*core);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        const std::vector<unsigned char> bytes = in.ConsumeRemainingBytes<unsigned char>();
        load(bytes);
        return 0;
    }
    const std::size_t channels = in.ConsumeIntegralInRange<std::size_t>(1, 3);
    const bool keep = in.ConsumeBool();
    const std::size_t seconds = in.ConsumeIntegralInRange<std::size_t>(0, 12);
    tracker::TrackerCore core(channels, keep);
    std::vector<double> ppg, acc;
    for (std::size_t second = 0; second < seconds; ++second) {
        batch(in, channels, second, ppg, acc);
        core.update(ppg.data(), acc.data(), 50);
    }
    std::vector<unsigned char> state = core.state();
    {
        std::string problem;
        const std::unique_ptr<tracker::TrackerCore> twin =
            tracker::TrackerCore::from_state(state.data(), state.size(), problem);
        FUZZ_CHECK(twin != nullptr);
        FUZZ_CHECK(twin->state() == state);
        batch(in, channels, seconds, ppg, acc);
        const tracker::Estimate a = core.update(ppg.data(), acc.data(), 50);
        const tracker::Estimate b = twin->update(ppg.data(), acc.data(), 50);
        FUZZ_CHECK(same(a.bpm, b.bpm) && a.confidence == b.confidence);
        FUZZ_CHECK(twin->state() == core.state());
    }
    // members overwritten: an 8-byte word at a time, at positions the fuzzer picks
    const std::size_t words = in.ConsumeIntegralInRange<std::size_t>(1, 4);
    for (std::size_t w = 0; w < words && in.remaining_bytes() > 0; ++w) {
        const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(kHeader, state.size() - 16);
        const std::uint64_t value = in.ConsumeIntegral<std::uint64_t>();
        std::memcpy(&state[at], &value, std::min<std::size_t>(8, state.size() - 8 - at));
    }
    if (in.ConsumeBool()) {   // cut short or run on, then sealed
        const std::size_t body = in.ConsumeIntegralInRange<std::size_t>(kHeader, state.size() + 64);
        state.resize(body + 8, 0);
    }
    reseal(state);
    load(state);
    return 0;
}
