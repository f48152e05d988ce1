// Fuzzes the tracker's numeric core through what its boundary lets in:
// one to four PPG channels, batches of any length, samples finite and within
// the core's bound (as the batch screen demands), runs of one value common
// (a channel stuck or clipping). Every causal estimate is no rate with no
// confidence, or a rate on the grid with a confidence in [0, 1]; the offline
// pass leaves exactly the same updates without a rate and obeys the same
// bounds. A twin core fed the same stream has its kept updates drained at
// the fuzzer's points and smoothed back a drain or several at a time: its
// track must be the held core's, bit for bit. Or (one input in four) the
// chunked smooth is handed what a caller could hand it: any time steps,
// rows and beliefs, taken only if chunk_problem() lets them through.
#include <algorithm>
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

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A chunk of time steps and rows as any caller could make it.
void hostile_chunk(FuzzedDataProvider& in) {
    tracker::TrackerCore core(1, true);
    const std::size_t updates = in.ConsumeIntegralInRange<std::size_t>(0, 16);
    std::vector<double> dt(updates);
    std::size_t live = 0;
    for (double& step : dt) {
        step = in.ConsumeBool() ? NAN : fuzz::sample(in);
        live += std::isnan(step) ? 0 : 1;
    }
    const std::size_t rows = in.ConsumeBool() ? live : in.ConsumeIntegralInRange<std::size_t>(0, 16);
    std::vector<double> table(rows * core.row_width()), before(core.belief_size()), backward(core.belief_size());
    const double fill = fuzz::sample(in);
    for (double& v : table) {
        v = in.ConsumeBool() ? fill : fuzz::sample(in);
    }
    for (double& v : before) {
        v = in.ConsumeBool() ? 1.0 / static_cast<double>(before.size()) : fuzz::sample(in);
    }
    for (double& v : backward) {
        v = in.ConsumeBool() ? 1.0 : fuzz::sample(in);
    }
    if (tracker::TrackerCore::chunk_problem(dt.data(), updates, rows) != nullptr) {
        FUZZ_CHECK(rows != live || std::any_of(dt.begin(), dt.end(), [](double step) {
                       return !std::isnan(step) && !(std::isfinite(step) && step > 0.0);
                   }));
        return;
    }
    std::vector<double> bpm(updates), confidence(updates);
    core.smooth_chunk(dt.data(), updates, table.data(), before.data(), backward.data(), bpm.data(),
                      confidence.data());
    for (std::size_t t = 0; t < updates; ++t) {
        FUZZ_CHECK(!std::isnan(dt[t]) || (std::isnan(bpm[t]) && confidence[t] == 0.0));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        hostile_chunk(in);
        return 0;
    }
    const std::size_t channels = in.ConsumeIntegralInRange<std::size_t>(1, 4);
    const std::uint64_t drain_after = in.ConsumeIntegral<std::uint64_t>();   // bit b: after batch b
    const std::uint64_t smooth_apart = in.ConsumeIntegral<std::uint64_t>();  // bit d: drain d starts a chunk
    tracker::TrackerCore core(channels, true), twin(channels, true);
    std::vector<double> causal;
    std::vector<double> ppg, acc;
    std::vector<double> last(channels + 3, 0.0);
    // each drain's time steps, rows and belief before, back to back
    struct Drain {
        std::size_t first_update, first_row;
        std::vector<double> before;
    };
    std::vector<Drain> drains;
    std::vector<double> drained_dt, drained_rows;
    const auto drain = [&] {
        drains.push_back({drained_dt.size(), drained_rows.size() / twin.row_width(),
                          std::vector<double>(twin.belief_size())});
        const std::size_t from_dt = drained_dt.size(), from_rows = drained_rows.size();
        drained_dt.resize(from_dt + twin.kept());
        drained_rows.resize(from_rows + twin.kept_rows() * twin.row_width());
        twin.drain(drained_dt.data() + from_dt, drained_rows.data() + from_rows, drains.back().before.data());
        FUZZ_CHECK(twin.kept() == 0 && twin.kept_rows() == 0);
    };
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
        const tracker::Estimate t = twin.update(ppg.data(), acc.data(), n);
        FUZZ_CHECK(same(e.bpm, t.bpm) && e.confidence == t.confidence);
        causal.push_back(e.bpm);
        if ((drain_after >> b) & 1U) {
            drain();
        }
    }
    drain();
    std::vector<double> bpm(core.kept()), confidence(core.kept());
    FUZZ_CHECK(bpm.size() == causal.size() && twin.drained() == causal.size());
    core.smooth(bpm.data(), confidence.data());
    for (std::size_t t = 0; t < bpm.size(); ++t) {
        FUZZ_CHECK(std::isnan(bpm[t]) == std::isnan(causal[t]));
        check_estimate(bpm[t], confidence[t]);
    }
    // the drained updates smoothed back from the end, a drain or several at a time
    std::vector<double> chunked_bpm(bpm.size()), chunked_confidence(bpm.size());
    std::vector<double> backward(twin.belief_size(), 1.0);
    std::size_t stop = bpm.size();
    std::size_t row_stop = drained_rows.size() / twin.row_width();
    for (std::size_t d = drains.size(); d-- > 0;) {
        if (d > 0 && !((smooth_apart >> (d % 64)) & 1U)) {
            continue;
        }
        const Drain& from = drains[d];
        const double* dt = drained_dt.data() + from.first_update;
        const std::size_t updates = stop - from.first_update, rows = row_stop - from.first_row;
        FUZZ_CHECK(tracker::TrackerCore::chunk_problem(dt, updates, rows) == nullptr);
        twin.smooth_chunk(dt, updates, drained_rows.data() + from.first_row * twin.row_width(),
                          from.before.data(), backward.data(), chunked_bpm.data() + from.first_update,
                          chunked_confidence.data() + from.first_update);
        stop = from.first_update;
        row_stop = from.first_row;
    }
    FUZZ_CHECK(stop == 0);
    FUZZ_CHECK(row_stop == 0);
    for (std::size_t t = 0; t < bpm.size(); ++t) {
        FUZZ_CHECK(same(chunked_bpm[t], bpm[t]) && chunked_confidence[t] == confidence[t]);
    }
    return 0;
}
