// A tracker core's state as bytes and back (see core.hpp).
//
// Layout, every number little-endian:
//
//   offset  size  field
//   0       8     magic "PTRKSTAT"
//   8       4     format version (kFormatVersion)
//   12      4     PPG channels, 1 to kMaxChannels
//   16      4     keep (0 or 1)
//   20      8     design fingerprint: a hash of the constants the core was
//                 built with (design_values()), so a state is never resumed
//                 by a core of other constants
//   28      8     total length in bytes, this header and the checksum included
//   36      ...   the members, in the order of TrackerCore::visit(): a count
//                 is an unsigned 64-bit integer, an integer a signed one, a
//                 real a float64; an array is its length (64 bits) and then
//                 its values, a flag array one byte per value
//   end-8   8     FNV-1a hash of every byte before it
//
// What is kept is every member that outlives an update: the filters' input
// history and sections, the analysis windows, the stuck-value runs, the
// posterior and what the offline pass holds. What is not: the constants and
// tables made from the design (the FIR taps, the FFT's twiddles), the
// scratch arrays that every update writes before it reads them (spectra,
// powers, evidence, gains, prior, likelihood) and the transition kernels'
// cache (made again, bit for bit, from the next time step).
#include <cstdint>
#include <cstring>
#include <limits>

#include "tracker/core.hpp"

namespace tracker {

namespace {

constexpr char kMagic[8] = {'P', 'T', 'R', 'K', 'S', 'T', 'A', 'T'};
constexpr std::uint32_t kFormatVersion = 4;
constexpr std::uint32_t kMaxChannels = 64;
constexpr std::size_t kHeader = 36;
constexpr std::size_t kTrailer = 8;
constexpr std::uint64_t kLargestCount = std::uint64_t{1} << 62;

std::uint64_t fnv1a(const unsigned char* data, std::size_t size, std::uint64_t hash = 14695981039346656037ULL) {
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * 1099511628211ULL;
    }
    return hash;
}

std::uint64_t bits_of(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

std::uint64_t design_fingerprint() {
    static const std::uint64_t fingerprint = [] {
        std::vector<unsigned char> bytes;
        for (const auto& entry : design_values()) {
            bytes.insert(bytes.end(), entry.first.begin(), entry.first.end());
            bytes.push_back(0);
            for (const double value : entry.second) {
                const std::uint64_t bits = bits_of(value);
                for (int b = 0; b < 8; ++b) {
                    bytes.push_back(static_cast<unsigned char>(bits >> (8 * b)));
                }
            }
        }
        return fnv1a(bytes.data(), bytes.size());
    }();
    return fingerprint;
}

std::uint64_t read_u64(const unsigned char* p) {
    std::uint64_t value = 0;
    for (int b = 7; b >= 0; --b) {
        value = (value << 8) | p[b];
    }
    return value;
}

std::uint32_t read_u32(const unsigned char* p) { return static_cast<std::uint32_t>(read_u64(p) & 0xffffffffULL); }

class Writer {
public:
    std::vector<unsigned char> bytes;

    void u32(std::uint32_t value) { little(value, 4); }
    void u64(std::uint64_t value) { little(value, 8); }
    void count(const char*, long long& value) { little(static_cast<std::uint64_t>(value), 8); }
    void count(const char*, std::size_t& value) { little(value, 8); }
    void index(const char*, std::size_t& value, std::size_t) { little(value, 8); }
    void integer(const char*, int& value, int, int) { little(static_cast<std::uint64_t>(value), 8); }
    void real(const char*, double& value) { little(bits_of(value), 8); }
    void reals(const char*, double* values, std::size_t n) {
        u64(n);
        for (std::size_t i = 0; i < n; ++i) {
            little(bits_of(values[i]), 8);
        }
    }
    void reals(const char* name, std::vector<double>& values, std::size_t) {
        reals(name, values.data(), values.size());
    }
    void growing(const char* name, std::vector<double>& values) { reals(name, values.data(), values.size()); }
    void flags(const char*, std::vector<unsigned char>& values, std::size_t) {
        u64(values.size());
        bytes.insert(bytes.end(), values.begin(), values.end());
    }

private:
    void little(std::uint64_t value, int width) {
        for (int b = 0; b < width; ++b) {
            bytes.push_back(static_cast<unsigned char>(value >> (8 * b)));
        }
    }
};

// Reads what Writer wrote, each value bounds-checked before it is read and
// each length before anything is allocated for it; the first problem stops
// it and is kept.
class Reader {
public:
    // The members between `begin` and `end` of data.
    Reader(const unsigned char* data, std::size_t begin, std::size_t end) : data_(data), pos_(begin), end_(end) {}

    std::string problem;

    // A sample count, or a run of samples: from 0 to 2^62 (at 50 Hz, longer
    // than any stream lives), so that counting on from it cannot overflow.
    void count(const char* name, long long& value) {
        std::uint64_t raw = 0;
        if (take(name, raw) && raw > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
            fail(name, "is negative");
        } else if (ok() && raw > kLargestCount) {
            fail(name, "is out of range");
        }
        value = ok() ? static_cast<long long>(raw) : 0;
    }
    void count(const char* name, std::size_t& value) {
        std::uint64_t raw = 0;
        if (take(name, raw) && raw > std::numeric_limits<std::size_t>::max()) {
            fail(name, "is out of range");
        }
        value = ok() ? static_cast<std::size_t>(raw) : 0;
    }
    void index(const char* name, std::size_t& value, std::size_t bound) {
        std::uint64_t raw = 0;
        if (take(name, raw) && raw >= bound) {
            fail(name, "is out of range");
        }
        value = ok() ? static_cast<std::size_t>(raw) : 0;
    }
    void integer(const char* name, int& value, int low, int high) {
        std::uint64_t raw = 0;
        const auto signed_value = take(name, raw) ? static_cast<std::int64_t>(raw) : 0;
        if (ok() && (signed_value < low || signed_value > high)) {
            fail(name, "is out of range");
        }
        value = ok() ? static_cast<int>(signed_value) : 0;
    }
    void real(const char* name, double& value) {
        std::uint64_t raw = 0;
        take(name, raw);
        std::memcpy(&value, &raw, sizeof value);
    }
    void reals(const char* name, double* values, std::size_t n) {
        if (length(name, n, sizeof(double))) {
            values_of(name, values, n);
        }
    }
    void reals(const char* name, std::vector<double>& values, std::size_t n) { reals(name, values.data(), n); }
    void growing(const char* name, std::vector<double>& values) {
        std::size_t n = 0;
        if (length(name, n, sizeof(double))) {
            values.assign(n, 0.0);   // no more than the bytes left hold
            values_of(name, values.data(), n);
        }
    }
    void flags(const char* name, std::vector<unsigned char>& values, std::size_t n) {
        if (!length(name, n, 1)) {
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            values[i] = data_[pos_ + i];
            if (values[i] > 1) {
                fail(name, "holds a flag other than 0 or 1");
            }
        }
        pos_ += n;
    }

    bool ok() const { return problem.empty(); }
    bool at_end() const { return pos_ == end_; }

private:
    void fail(const char* name, const char* what) {
        if (ok()) {
            problem = std::string("its ") + name + " " + what;
        }
    }
    bool take(const char* name, std::uint64_t& raw) {
        if (!ok()) {
            return false;
        }
        if (end_ - pos_ < 8) {
            fail(name, "is cut short");
            return false;
        }
        raw = read_u64(data_ + pos_);
        pos_ += 8;
        return true;
    }
    void values_of(const char* name, double* values, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            real(name, values[i]);
        }
    }
    // An array's length: exactly `n` if n > 0 (the array is already that
    // long); any that the bytes left can hold if n == 0, which it is set to.
    bool length(const char* name, std::size_t& n, std::size_t width) {
        std::uint64_t raw = 0;
        if (!take(name, raw)) {
            return false;
        }
        if (raw > (end_ - pos_) / width) {
            fail(name, "claims more values than the state holds");
            return false;
        }
        if (n > 0 && raw != n) {
            fail(name, "has the wrong length");
            return false;
        }
        n = static_cast<std::size_t>(raw);
        return true;
    }

    const unsigned char* data_;
    std::size_t pos_;
    std::size_t end_;
};

}  // namespace

// Every member that outlives an update, once, in the layout's order: the
// writer and the reader both walk this list, so a member added to the
// state is one line here (and a new format version).
template <typename Visitor>
void TrackerCore::visit(Visitor& v) {
    v.count("seen", seen_);
    v.index("history_pos", history_pos_, kFirTaps);
    v.index("window_head", window_head_, kWindow);
    for (Channel& ch : channels_) {
        v.real("offset", ch.offset);
        v.reals("history", ch.history, 2 * kFirTaps);
        v.reals("filter sections", &ch.zi[0][0], 2 * kSections);
        v.reals("window", ch.window, kWindow);
    }
    for (Stuck& s : stuck_) {
        v.real("last_value", s.last_value);
        v.count("run", s.run);
        v.count("since_stuck", s.since_stuck);
        v.flags("repeats", s.repeats, kWindowInput);
        v.integer("repeated", s.repeated, 0, kWindowInput);
    }
    v.index("repeat_pos", repeat_pos_, kWindowInput);
    v.reals("posterior", posterior_, belief_size());
    v.count("coherent updates", coherent_);
    v.reals("ppg power", spp_, spp_.size());
    for (int a = 0; a < 3; ++a) {
        v.reals("axis power", saa_[a], spp_.size());
        v.reals("cross-spectrum, real", spa_re_[a], spp_.size());
        v.reals("cross-spectrum, imaginary", spa_im_[a], spp_.size());
    }
    v.growing("kept time steps", kept_dt_);
    v.growing("kept rows", kept_rows_);
    v.reals("belief before the kept updates", kept_before_, belief_size());
    v.count("drained", drained_);
}

// What the members read cannot be together, or nullptr.
const char* TrackerCore::state_problem() const {
    for (const Stuck& s : stuck_) {
        int repeated = 0;
        for (const unsigned char flag : s.repeats) {
            repeated += flag;
        }
        if (repeated != s.repeated) {
            return "its repeated count is not that of its repeats";
        }
    }
    if (!keep_ && (!kept_dt_.empty() || !kept_rows_.empty())) {
        return "it holds updates for the offline pass, but keeps none";
    }
    if (kept_rows_.size() % row_width() != 0) {
        return "its kept rows are not whole rows";
    }
    if (chunk_problem(kept_dt_.data(), kept(), kept_rows()) != nullptr) {
        return "its kept time steps and rows do not match";
    }
    return nullptr;
}

std::vector<unsigned char> TrackerCore::state() const {
    Writer w;
    w.bytes.insert(w.bytes.end(), std::begin(kMagic), std::end(kMagic));
    w.u32(kFormatVersion);
    w.u32(static_cast<std::uint32_t>(ppg_channels_));
    w.u32(keep_ ? 1 : 0);
    w.u64(design_fingerprint());
    w.u64(0);   // the length, filled in below
    // visit() reads and writes through one list; the writer only reads
    const_cast<TrackerCore*>(this)->visit(w);
    const std::uint64_t total = w.bytes.size() + kTrailer;
    for (int b = 0; b < 8; ++b) {
        w.bytes[28 + b] = static_cast<unsigned char>(total >> (8 * b));
    }
    w.u64(fnv1a(w.bytes.data(), w.bytes.size()));
    return std::move(w.bytes);
}

std::unique_ptr<TrackerCore> TrackerCore::from_state(const unsigned char* data, std::size_t size,
                                                     std::string& problem) {
    if (size < kHeader + kTrailer || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
        problem = "it does not start as one (too short, or another magic)";
        return nullptr;
    }
    if (read_u32(data + 8) != kFormatVersion) {
        problem = "its format version is " + std::to_string(read_u32(data + 8)) + ", this tracker reads " +
                  std::to_string(kFormatVersion);
        return nullptr;
    }
    if (read_u64(data + 28) != size) {
        problem = "its length is not the one it claims (cut short or run on)";
        return nullptr;
    }
    if (read_u64(data + size - kTrailer) != fnv1a(data, size - kTrailer)) {
        problem = "its checksum does not match (damaged)";
        return nullptr;
    }
    if (read_u64(data + 20) != design_fingerprint()) {
        problem = "it was made by a tracker of another design";
        return nullptr;
    }
    const std::uint32_t channels = read_u32(data + 12), keep = read_u32(data + 16);
    if (channels < 1 || channels > kMaxChannels || keep > 1) {
        problem = "its channel count or keep flag is out of range";
        return nullptr;
    }
    std::unique_ptr<TrackerCore> core(new TrackerCore(channels, keep == 1));
    Reader r(data, kHeader, size - kTrailer);
    core->visit(r);
    if (r.ok() && !r.at_end()) {
        r.problem = "it holds more than its members";
    }
    if (!r.ok()) {
        problem = r.problem;
        return nullptr;
    }
    if (const char* why = core->state_problem()) {
        problem = why;
        return nullptr;
    }
    return core;
}

}  // namespace tracker
