#include "rules/rules.hpp"

#include <emmintrin.h>
#include <immintrin.h>

#include <array>
#include <cstring>
#include <unordered_set>

#include "base/format.hpp"
#include "base/utf8.hpp"

namespace vantrell {

namespace {

constexpr std::uint8_t fold_byte(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 0x20) : c;
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (control_character_length(text, i) != 0) return true;
    }
    return false;
}

inline __m128i fold16(__m128i x) {
    const __m128i rel = _mm_sub_epi8(x, _mm_set1_epi8('A'));
    const __m128i upper = _mm_cmpeq_epi8(_mm_min_epu8(rel, _mm_set1_epi8(25)), rel);
    return _mm_or_si128(x, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}

bool blocks_equal_folded(const std::uint8_t* a, const std::uint8_t* b) {
    const __m128i x = fold16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
    const __m128i y = fold16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) == 0xFFFF;
}

bool bytes_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, bool fold) {
    if (!fold) return std::memcmp(a, b, n) == 0;
    return ascii_case_insensitive_eq({a, n}, {b, n});
}

struct Needle {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;  // never 0
};

Needle needle_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Up to eight needles, screened by their first and last bytes together: a window can only
// match a needle whose two end bytes it shares, and on arbitrary data that pair rarely fits.
constexpr std::size_t kGroupSize = 8;

struct EndBytesFilter {
    std::array<std::uint8_t, kGroupSize> first{};
    std::array<std::uint8_t, kGroupSize> last{};
    std::array<std::size_t, kGroupSize> last_offset{};
    std::size_t count = 0;
    std::size_t max_last_offset = 0;
    bool fold = false;

    void add(Needle n) {
        first[count] = fold ? fold_byte(n.bytes[0]) : n.bytes[0];
        last[count] = fold ? fold_byte(n.bytes[n.size - 1]) : n.bytes[n.size - 1];
        last_offset[count] = n.size - 1;
        if (n.size - 1 > max_last_offset) max_last_offset = n.size - 1;
        ++count;
    }
};

// Every needle of the filter fits in the data (last_offset < n).
std::size_t scan_scalar(const EndBytesFilter& f, const std::uint8_t* d, std::size_t n, std::size_t i) {
    for (; i < n; ++i) {
        const std::uint8_t c = f.fold ? fold_byte(d[i]) : d[i];
        for (std::size_t k = 0; k < f.count; ++k) {
            if (c != f.first[k] || i + f.last_offset[k] >= n) continue;
            const std::uint8_t e = d[i + f.last_offset[k]];
            if ((f.fold ? fold_byte(e) : e) == f.last[k]) return i;
        }
    }
    return n;
}

template <bool Fold>
std::size_t scan_sse2(const EndBytesFilter& f, const std::uint8_t* d, std::size_t n, std::size_t i) {
    if (n >= f.max_last_offset + 16) {
        __m128i first[kGroupSize], last[kGroupSize];
        for (std::size_t k = 0; k < f.count; ++k) {
            first[k] = _mm_set1_epi8(static_cast<char>(f.first[k]));
            last[k] = _mm_set1_epi8(static_cast<char>(f.last[k]));
        }
        const std::size_t end = n - f.max_last_offset - 16;
        for (; i <= end; i += 16) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
            if constexpr (Fold) a = fold16(a);
            __m128i hit = _mm_setzero_si128();
            for (std::size_t k = 0; k < f.count; ++k) {
                __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + f.last_offset[k]));
                if constexpr (Fold) b = fold16(b);
                const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(a, first[k]), _mm_cmpeq_epi8(b, last[k]));
                hit = _mm_or_si128(hit, both);
            }
            if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)))
                return i + static_cast<std::size_t>(__builtin_ctz(mask));
        }
    }
    return scan_scalar(f, d, n, i);
}

__attribute__((target("avx2"))) inline __m256i fold32(__m256i x) {
    const __m256i rel = _mm256_sub_epi8(x, _mm256_set1_epi8('A'));
    const __m256i upper = _mm256_cmpeq_epi8(_mm256_min_epu8(rel, _mm256_set1_epi8(25)), rel);
    return _mm256_or_si256(x, _mm256_and_si256(upper, _mm256_set1_epi8(0x20)));
}

template <bool Fold>
__attribute__((target("avx2"))) std::size_t scan_avx2(const EndBytesFilter& f, const std::uint8_t* d,
                                                      std::size_t n, std::size_t i) {
    if (n >= f.max_last_offset + 32) {
        __m256i first[kGroupSize], last[kGroupSize];
        for (std::size_t k = 0; k < f.count; ++k) {
            first[k] = _mm256_set1_epi8(static_cast<char>(f.first[k]));
            last[k] = _mm256_set1_epi8(static_cast<char>(f.last[k]));
        }
        const std::size_t end = n - f.max_last_offset - 32;
        for (; i <= end; i += 32) {
            __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
            if constexpr (Fold) a = fold32(a);
            __m256i hit = _mm256_setzero_si256();
            for (std::size_t k = 0; k < f.count; ++k) {
                __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + f.last_offset[k]));
                if constexpr (Fold) b = fold32(b);
                const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi8(a, first[k]), _mm256_cmpeq_epi8(b, last[k]));
                hit = _mm256_or_si256(hit, both);
            }
            if (const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit)))
                return i + static_cast<std::size_t>(__builtin_ctz(mask));
        }
    }
    return scan_sse2<Fold>(f, d, n, i);
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// The first position >= i where a needle's end bytes fit, or n.
std::size_t next_candidate(const EndBytesFilter& f, const std::uint8_t* d, std::size_t n, std::size_t i) {
    if (cpu_has_avx2()) return f.fold ? scan_avx2<true>(f, d, n, i) : scan_avx2<false>(f, d, n, i);
    return f.fold ? scan_sse2<true>(f, d, n, i) : scan_sse2<false>(f, d, n, i);
}

// Knuth-Morris-Pratt: linear in the data whatever its content, for data that defeats the filter.
bool linear_find(const std::uint8_t* d, std::size_t n, Needle needle, bool fold) {
    const auto at = [fold](const std::uint8_t* p, std::size_t i) { return fold ? fold_byte(p[i]) : p[i]; };
    const std::size_t m = needle.size;
    std::vector<std::size_t> border(m, 0);
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && at(needle.bytes, i) != at(needle.bytes, k)) k = border[k - 1];
        if (at(needle.bytes, i) == at(needle.bytes, k)) ++k;
        border[i] = k;
    }
    for (std::size_t i = 0, k = 0; i < n; ++i) {
        while (k > 0 && at(d, i) != at(needle.bytes, k)) k = border[k - 1];
        if (at(d, i) == at(needle.bytes, k)) ++k;
        if (k == m) return true;
    }
    return false;
}

bool group_found(const std::array<Needle, kGroupSize>& group, std::size_t count, const std::uint8_t* d,
                 std::size_t n, bool fold) {
    EndBytesFilter filter;
    filter.fold = fold;
    for (std::size_t k = 0; k < count; ++k) filter.add(group[k]);
    // Data built to pass the filter at every offset with a near-match would make verification
    // quadratic; past this budget the rest of the data goes to the linear search instead.
    const std::uint64_t budget = 4 * static_cast<std::uint64_t>(n) + (1u << 16);
    std::uint64_t verified = 0;
    for (std::size_t i = next_candidate(filter, d, n, 0); i < n; i = next_candidate(filter, d, n, i + 1)) {
        for (std::size_t k = 0; k < count; ++k) {
            const Needle& nd = group[k];
            if (i + nd.size > n) continue;
            verified += nd.size;
            if (bytes_equal(d + i, nd.bytes, nd.size, fold)) return true;
        }
        if (verified > budget) {
            for (std::size_t k = 0; k < count; ++k)
                if (linear_find(d + i, n - i, group[k], fold)) return true;
            return false;
        }
    }
    return false;
}

// Start bytes of every needle, for rule sets too large for the end-bytes filter.
struct StartByteTable {
    std::array<bool, 256> starts{};

    std::size_t next(const std::uint8_t* d, std::size_t n, std::size_t i) const {
        while (i < n && !starts[d[i]]) ++i;
        return i;
    }
};

// An empty source would match everywhere without advancing, so it never matches here (a valid
// rule set has none); nor does one longer than the text.
bool usable_in(const std::string& source, std::size_t n) { return !source.empty() && source.size() <= n; }

struct UsableSources {
    std::size_t count = 0;
    // One of them begins with a continuation byte (not valid UTF-8): it could start inside a
    // character, so the walk must try every byte.
    bool starts_mid_character = false;
};

// The sources that can match in a text of n bytes.
UsableSources usable_sources(const std::vector<std::string>& sources, std::size_t n) {
    UsableSources usable;
    for (const std::string& s : sources) {
        if (!usable_in(s, n)) continue;
        ++usable.count;
        const auto b = static_cast<std::uint8_t>(s[0]);
        if (b >= 0x80 && b <= 0xBF) usable.starts_mid_character = true;
    }
    return usable;
}

// The filter over the usable sources, at most kGroupSize of them.
EndBytesFilter end_bytes_filter(const std::vector<std::string>& sources, std::size_t n, bool fold) {
    EndBytesFilter filter;
    filter.fold = fold;
    for (const std::string& s : sources)
        if (usable_in(s, n)) filter.add(needle_of(s));
    return filter;
}

// The start bytes of the usable sources, in both cases when case is ignored.
StartByteTable start_byte_table(const std::vector<std::string>& sources, std::size_t n, bool fold) {
    StartByteTable table;
    for (const std::string& s : sources) {
        if (!usable_in(s, n)) continue;
        const auto b = static_cast<std::uint8_t>(s[0]);
        table.starts[b] = true;
        if (fold) {
            table.starts[fold_byte(b)] = true;
            if (b >= 'a' && b <= 'z') table.starts[b - 0x20] = true;
        }
    }
    return table;
}

// The walk goes one character at a time; skipping ahead to the next place where a source could
// start (`next`) gives the same result, since a source that begins with a lead or ASCII byte can
// only start where the walk would stop. Rule sets with a source that could start inside a
// character take every step instead.
template <class NextCandidate>
std::string replace_matches(const Rules& rules, std::string_view text, NextCandidate next) {
    const auto* d = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    // The length of the longest source at p, or 0. A lambda rather than a function: GCC 12
    // generates a slower candidate loop for the function, even when forced inline.
    const auto longest_at = [&](std::size_t p) -> std::size_t {
        std::size_t best = 0;
        const std::uint8_t c = rules.ignore_ascii_case ? fold_byte(d[p]) : d[p];
        for (const std::string& s : rules.sources) {
            if (s.size() <= best || s.size() > n - p) continue;
            const auto* sb = reinterpret_cast<const std::uint8_t*>(s.data());
            if ((rules.ignore_ascii_case ? fold_byte(sb[0]) : sb[0]) != c) continue;
            if (bytes_equal(d + p, sb, s.size(), rules.ignore_ascii_case)) best = s.size();
        }
        return best;
    };
    std::string out;
    out.reserve(n);
    std::size_t copied = 0;
    std::size_t p = 0;
    while (p < n) {
        const std::size_t q = next(p);
        if (q >= n) break;
        if (const std::size_t len = longest_at(q)) {
            out.append(text.data() + copied, q - copied);
            out.append(rules.target);
            p = q + len;
            copied = p;
        } else {
            const std::size_t step = utf8_char_length({d, n}, q);
            p = q + (step ? step : 1);
        }
    }
    out.append(text.data() + copied, n - copied);
    return out;
}

}  // namespace

bool ascii_case_insensitive_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    const std::size_t n = a.size();
    if (n < 16) {
        for (std::size_t i = 0; i < n; ++i)
            if (fold_byte(a[i]) != fold_byte(b[i])) return false;
        return true;
    }
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        if (!blocks_equal_folded(a.data() + i, b.data() + i)) return false;
    // The last block overlaps the one before it.
    if (i < n && !blocks_equal_folded(a.data() + n - 16, b.data() + n - 16)) return false;
    return true;
}

Status Rules::validate() const {
    if (sources.empty()) return fail("Enter at least one source name.");
    if (target.empty()) return fail("Enter one target name.");
    if (has_control_character(target)) return fail("Target contains a control character.");
    std::unordered_set<std::string> keys;
    for (const std::string& source : sources) {
        if (source.empty()) return fail("Source names cannot be empty.");
        if (has_control_character(source)) return fail("Source contains a control character.");
        std::string key = source;
        if (ignore_ascii_case)
            for (char& c : key) c = static_cast<char>(fold_byte(static_cast<std::uint8_t>(c)));
        if (!keys.insert(std::move(key)).second) return fail(format("Duplicate source name: {}", source));
    }
    return {};
}

std::string Rules::apply(std::string_view text) const {
    const auto* d = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    const UsableSources usable = usable_sources(sources, n);
    if (usable.count == 0) return std::string(text);
    if (usable.starts_mid_character) return replace_matches(*this, text, [](std::size_t p) { return p; });
    if (usable.count <= kGroupSize) {
        const EndBytesFilter filter = end_bytes_filter(sources, n, ignore_ascii_case);
        return replace_matches(*this, text, [&](std::size_t p) { return next_candidate(filter, d, n, p); });
    }
    const StartByteTable table = start_byte_table(sources, n, ignore_ascii_case);
    return replace_matches(*this, text, [&](std::size_t p) { return table.next(d, n, p); });
}

bool Rules::contains_any_source(std::span<const std::uint8_t> data) const {
    const std::uint8_t* d = data.data();
    const std::size_t n = data.size();
    std::array<Needle, kGroupSize> group;
    std::size_t count = 0;
    for (const std::string& s : sources) {
        if (!ignore_ascii_case && s == target) continue;
        if (s.size() > n) continue;
        if (s.empty()) return true;  // the empty window matches
        group[count++] = needle_of(s);
        if (count == kGroupSize) {
            if (group_found(group, count, d, n, ignore_ascii_case)) return true;
            count = 0;
        }
    }
    return count > 0 && group_found(group, count, d, n, ignore_ascii_case);
}

}  // namespace vantrell
