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
//   end-8   8     checksum of every byte before it (state_checksum(); format
//                 4, whose members are the same, had the byte-wise FNV-1a
//                 hash there and is still read)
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
constexpr std::uint32_t kFormatVersion = 5;
constexpr std::uint32_t kByteHashVersion = 4;   // the same members, sealed by fnv1a()
constexpr std::uint32_t kMaxChannels = 64;
constexpr std::size_t kHeader = 36;
constexpr std::size_t kTrailer = 8;
constexpr std::uint64_t kLargestCount = static_cast<std::uint64_t>(kCountLimit);

std::uint64_t fnv1a(const unsigned char* data, std::size_t size, std::uint64_t hash = 14695981039346656037ULL) {
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * 1099511628211ULL;
    }
    return hash;
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kLittleEndianHost = false;
#else
constexpr bool kLittleEndianHost = true;
#endif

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

// A little-endian word: one load where the host is little-endian.
std::uint64_t load_u64(const unsigned char* p) {
    if (kLittleEndianHost) {
        std::uint64_t value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }
    return read_u64(p);
}

std::uint32_t read_u32(const unsigned char* p) { return static_cast<std::uint32_t>(read_u64(p) & 0xffffffffULL); }

// n doubles as little-endian bytes at out, and back.
void put_reals(unsigned char* out, const double* values, std::size_t n) {
    if (n == 0) {   // an empty vector's data() may be null, which memcpy must not get
        return;
    }
    if (kLittleEndianHost) {
        std::memcpy(out, values, n * sizeof(double));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t bits = bits_of(values[i]);
        for (int b = 0; b < 8; ++b) {
            out[8 * i + b] = static_cast<unsigned char>(bits >> (8 * b));
        }
    }
}

void get_reals(const unsigned char* in, double* values, std::size_t n) {
    if (n == 0) {
        return;
    }
    if (kLittleEndianHost) {
        std::memcpy(values, in, n * sizeof(double));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t bits = read_u64(in + 8 * i);
        std::memcpy(&values[i], &bits, sizeof bits);
    }
}

// Adds up the bytes Writer will write, so that it writes into memory
// taken once.
class Sizer {
public:
    std::size_t bytes = 0;

    void count(const char*, long long&) { bytes += 8; }
    void count(const char*, std::size_t&) { bytes += 8; }
    void index(const char*, std::size_t&, std::size_t) { bytes += 8; }
    void integer(const char*, int&, int, int) { bytes += 8; }
    void real(const char*, double&) { bytes += 8; }
    void reals(const char*, double*, std::size_t n) { bytes += 8 + 8 * n; }
    void reals(const char*, std::vector<double>& values, std::size_t) { bytes += 8 + 8 * values.size(); }
    void growing(const char*, std::vector<double>& values) { bytes += 8 + 8 * values.size(); }
    void flags(const char*, std::vector<unsigned char>& values, std::size_t) { bytes += 8 + values.size(); }
};

// Writes into memory of the size Sizer found.
class Writer {
public:
    explicit Writer(unsigned char* out) : bytes_(out), at_(0) {}

    void raw(const void* data, std::size_t size) {
        if (size == 0) {
            return;
        }
        std::memcpy(bytes_ + at_, data, size);
        at_ += size;
    }
    void u32(std::uint32_t value) { little(value, 4); }
    void u64(std::uint64_t value) { little(value, 8); }
    void count(const char*, long long& value) { little(static_cast<std::uint64_t>(value), 8); }
    void count(const char*, std::size_t& value) { little(value, 8); }
    void index(const char*, std::size_t& value, std::size_t) { little(value, 8); }
    void integer(const char*, int& value, int, int) { little(static_cast<std::uint64_t>(value), 8); }
    void real(const char*, double& value) { little(bits_of(value), 8); }
    void reals(const char*, double* values, std::size_t n) {
        u64(n);
        put_reals(bytes_ + at_, values, n);
        at_ += 8 * n;
    }
    void reals(const char* name, std::vector<double>& values, std::size_t) {
        reals(name, values.data(), values.size());
    }
    void growing(const char* name, std::vector<double>& values) { reals(name, values.data(), values.size()); }
    void flags(const char*, std::vector<unsigned char>& values, std::size_t) {
        u64(values.size());
        raw(values.data(), values.size());
    }
    std::size_t written() const { return at_; }

private:
    void little(std::uint64_t value, int width) {
        for (int b = 0; b < width; ++b) {
            bytes_[at_++] = static_cast<unsigned char>(value >> (8 * b));
        }
    }

    unsigned char* bytes_;
    std::size_t at_;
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
    // After length(): the n values are there.
    void values_of(const char*, double* values, std::size_t n) {
        get_reals(data_ + pos_, values, n);
        pos_ += 8 * n;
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

std::uint64_t state_checksum(const unsigned char* data, std::size_t size) {
    // The FNV-1a step (xor, then multiply by the odd prime, a bijection of
    // the lane for any word) over the little-endian 64-bit words, in four
    // lanes of every fourth word so that the multiplies overlap; what is
    // left over after the last four whole words goes byte by byte into the
    // first lane; the lanes are then folded with the same step. One changed
    // word changes its lane, and so the result.
    constexpr std::uint64_t kPrime = 1099511628211ULL;
    std::uint64_t lanes[4] = {14695981039346656037ULL, 14695981039346656037ULL ^ 1,
                              14695981039346656037ULL ^ 2, 14695981039346656037ULL ^ 3};
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        for (int k = 0; k < 4; ++k) {
            lanes[k] = (lanes[k] ^ load_u64(data + i + 8 * k)) * kPrime;
        }
    }
    lanes[0] = fnv1a(data + i, size - i, lanes[0]);
    std::uint64_t hash = 14695981039346656037ULL;
    for (const std::uint64_t lane : lanes) {
        hash = (hash ^ lane) * kPrime;
    }
    return hash;
}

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

std::size_t TrackerCore::state_size() const {
    Sizer size;
    const_cast<TrackerCore*>(this)->visit(size);   // visit() reads and writes through one list; the sizer only reads
    return kHeader + size.bytes + kTrailer;
}

void TrackerCore::write_state(unsigned char* out, std::size_t size) const {
    Writer w(out);
    w.raw(kMagic, sizeof kMagic);
    w.u32(kFormatVersion);
    w.u32(static_cast<std::uint32_t>(ppg_channels_));
    w.u32(keep_ ? 1 : 0);
    w.u64(design_fingerprint());
    w.u64(size);
    const_cast<TrackerCore*>(this)->visit(w);   // the writer only reads
    w.u64(state_checksum(out, w.written()));
}

std::vector<unsigned char> TrackerCore::state() const {
    std::vector<unsigned char> bytes(state_size());
    write_state(bytes.data(), bytes.size());
    return bytes;
}

std::unique_ptr<TrackerCore> TrackerCore::from_state(const unsigned char* data, std::size_t size,
                                                     std::string& problem) {
    if (size < kHeader + kTrailer || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
        problem = "it does not start as one (too short, or another magic)";
        return nullptr;
    }
    const std::uint32_t version = read_u32(data + 8);
    if (version != kFormatVersion && version != kByteHashVersion) {
        problem = "its format version is " + std::to_string(version) + ", this tracker reads " +
                  std::to_string(kByteHashVersion) + " and " + std::to_string(kFormatVersion);
        return nullptr;
    }
    if (read_u64(data + 28) != size) {
        problem = "its length is not the one it claims (cut short or run on)";
        return nullptr;
    }
    const std::uint64_t checksum = version == kByteHashVersion ? fnv1a(data, size - kTrailer)
                                                               : state_checksum(data, size - kTrailer);
    if (read_u64(data + size - kTrailer) != checksum) {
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
