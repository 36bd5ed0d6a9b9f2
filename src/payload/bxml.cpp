#include "payload/bxml.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/utf8.hpp"

namespace vantrell {

namespace {

constexpr std::uint8_t kElementStart = 0;
constexpr std::uint8_t kTextRecord = 1;
constexpr std::uint8_t kElementEnd = 5;
constexpr std::uint8_t kDocumentEnd = 6;

constexpr std::uint64_t kRecordHeaderSize = 6;  // stored length, type, flags, count
constexpr std::uint64_t kInitialDistinct = 1024;
// An element declaring no more attributes than this sizes its set by its count: the set is then
// small whatever the rest of the payload holds.
constexpr std::uint64_t kFewAttributes = 32;
// The rebuilt length field holds the strings plus the 4 bytes of type, flags and count.
constexpr std::uint64_t kMaxRecordStrings = 0xFFFC;

// String kinds; their bits mark which kinds a distinct string occurred as.
enum Kind : unsigned { kAttributeName = 0, kAttributeValue = 1, kElementName = 2, kText = 3 };

// A set of strings held in a growing byte buffer, compared by their bytes. Members refer to the
// buffer by offset, so it may reallocate between calls; the caller passes its current data.
// A large document repeats a few names millions of times and holds many strings seen once, so
// the slots are kept to 8 bytes (a hash tag and a member number) and a caller can prefetch the
// slot a string will probe before it inserts it.
class StringSet {
public:
    struct Member {
        std::uint64_t offset;
        std::uint64_t length;
    };
    // Member numbers must fit the low half of a slot.
    static constexpr std::uint64_t kMaxMembers = std::uint64_t{1} << 31;

    // SipHash-1-3 under a key drawn once per process: a document cannot be built whose strings
    // all land in one probe chain, as it could be against a fixed function.
    static std::uint32_t hash(const std::uint8_t* data, std::uint64_t length) {
        static const std::array<std::uint64_t, 2> key = [] {
            try {
                std::random_device device;
                const auto word = [&] { return (std::uint64_t{device()} << 32) ^ device(); };
                return std::array<std::uint64_t, 2>{word(), word()};
            } catch (const std::exception&) {
                // Without a random source the clock still keeps the key from being known ahead.
                const auto now =
                    static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
                return std::array<std::uint64_t, 2>{now * 0x9E3779B97F4A7C15ULL, ~now};
            }
        }();
        std::uint64_t v0 = key[0] ^ 0x736f6d6570736575ULL, v1 = key[1] ^ 0x646f72616e646f6dULL;
        std::uint64_t v2 = key[0] ^ 0x6c7967656e657261ULL, v3 = key[1] ^ 0x7465646279746573ULL;
        const auto round = [&] {
            v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
            v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
            v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
            v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
        };
        const auto absorb = [&](std::uint64_t m) {
            v3 ^= m;
            round();
            v0 ^= m;
        };
        std::uint64_t n = length;
        for (; n >= 8; n -= 8, data += 8) {
            std::uint64_t w;
            std::memcpy(&w, data, 8);
            absorb(w);
        }
        std::uint64_t last = length << 56;
        for (std::uint64_t i = 0; i < n; ++i) last |= std::uint64_t{data[i]} << (8 * i);
        absorb(last);
        v2 ^= 0xFF;
        round();
        round();
        round();
        return static_cast<std::uint32_t>((v0 ^ v1 ^ v2 ^ v3) >> 32);
    }

    // Empties the set, sized for about `expected` strings. Only the slots in use are cleared,
    // so resetting a small set after a large one stays cheap.
    void reset(std::uint64_t expected) {
        std::uint64_t capacity = 8;
        while (capacity < expected * 2) capacity *= 2;
        if (slots_.size() < capacity) slots_.resize(capacity);
        std::fill_n(slots_.begin(), capacity, std::uint64_t{0});
        mask_ = capacity - 1;
        members_.clear();
        kinds_.clear();
    }

    void prefetch(std::uint32_t hash) const { __builtin_prefetch(slots_.data() + (hash & mask_)); }

    [[nodiscard]] bool full() const { return members_.size() >= kMaxMembers; }

    // Adds `kind` to the string's kinds; false when the string was already a member.
    bool insert(const std::uint8_t* data, std::uint64_t offset, std::uint64_t length, std::uint32_t hash,
                unsigned kind) {
        if ((members_.size() + 1) * 10 > (mask_ + 1) * 7) grow();
        const auto bit = static_cast<std::uint8_t>(1u << kind);
        for (std::uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) {
                members_.push_back({offset, length});
                kinds_.push_back(bit);
                slots_[i] = (std::uint64_t{hash} << 32) | members_.size();
                return true;
            }
            if ((slot >> 32) != hash) continue;
            const std::uint64_t index = (slot & 0xFFFFFFFFULL) - 1;
            const Member& m = members_[index];
            if (m.length == length && same_bytes(data + m.offset, data + offset, length)) {
                kinds_[index] |= bit;
                return false;
            }
        }
    }

    [[nodiscard]] const std::vector<Member>& members() const { return members_; }
    [[nodiscard]] const std::vector<std::uint8_t>& kinds() const { return kinds_; }

private:
    // Short strings are compared in place; a library call costs more than the bytes.
    static bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t n) {
        if (n > 16) return std::memcmp(a, b, n) == 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }

    void grow() {
        std::vector<std::uint64_t> old(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(mask_ + 1));
        mask_ = mask_ * 2 + 1;
        slots_.assign(mask_ + 1, 0);
        for (const std::uint64_t slot : old) {
            if (slot == 0) continue;
            std::uint64_t i = (slot >> 32) & mask_;
            while (slots_[i] != 0) i = (i + 1) & mask_;
            slots_[i] = slot;
        }
    }

    std::vector<std::uint64_t> slots_;  // hash << 32 | member number + 1; 0 when free
    std::uint64_t mask_ = 0;
    std::vector<Member> members_;       // in order of first sight
    std::vector<std::uint8_t> kinds_;   // per member, the kinds it occurred as
};

struct KindTotals {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};

Result<TsmdGroup> narrow(KindTotals t) {
    if (t.count > 0xFFFFFFFFULL || t.bytes > 0xFFFFFFFFULL) return fail(std::string(k32BitSizeOverflow));
    return TsmdGroup{static_cast<std::uint32_t>(t.count), static_cast<std::uint32_t>(t.bytes)};
}

KindTotals operator+(KindTotals a, KindTotals b) { return {a.count + b.count, a.bytes + b.bytes}; }

// The string kinds that make up each of the seven groups, as kind bits.
constexpr std::array<unsigned, 7> kGroupKinds = {
    1u << kAttributeName,
    1u << kAttributeValue,
    1u << kElementName,
    1u << kText,
    (1u << kAttributeName) | (1u << kElementName),
    (1u << kAttributeValue) | (1u << kText),
    0xFu,
};

// Walks a document in one pass. With a context it renames every string and rebuilds the
// records; without one it renames nothing, so the document it would rebuild is the input: it
// then only checks and measures, and the strings are read where they stand.
// The 0 bytes in `bytes`, counted up to `limit`: in one pass when all are wanted, otherwise
// found one by one, which stops early and skips long texts quickly.
std::uint64_t count_zeros(Bytes bytes, std::uint64_t limit = UINT64_MAX) {
    if (limit == UINT64_MAX) return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), std::uint8_t{0}));
    std::uint64_t zeros = 0;
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    while (zeros < limit && p < end) {
        const void* zero = std::memchr(p, 0, static_cast<std::size_t>(end - p));
        if (!zero) break;
        ++zeros;
        p = static_cast<const std::uint8_t*>(zero) + 1;
    }
    return zeros;
}

class Walker {
public:
    Walker(Bytes payload, AdapterContext* ctx) : in_(payload), ctx_(ctx) {}

    Result<BxmlRewrite> run() {
        if (!has_bxml_magic(in_)) return fail("Invalid BXML magic");
        // Every string ends in a 0 byte, so the 0 bytes bound the number of strings; they are
        // counted in full only where the count sizes what a rewrite reserves.
        const std::uint64_t strings = count_zeros(in_, ctx_ ? UINT64_MAX : kInitialDistinct);
        if (ctx_) {
            out_.reserve(in_.size() + in_.size() / 8 + 64);
            // Reserving the covered ranges up front spares a large document the repeated regrowth.
            ctx_->coverage.reserve(ctx_->coverage.size() + static_cast<std::size_t>(strings));
            out_.assign(kBxmlMagic.begin(), kBxmlMagic.end());
        }
        // Sized up front for a document of a thousand strings or so, but never for more strings
        // than it can hold.
        distinct_.reset(std::min(kInitialDistinct, strings));
        std::uint64_t pos = kBxmlMagic.size();
        while (pos < in_.size()) {
            VT_TRY(pos, record(pos));
        }
        if (!root_seen_ || depth_ != 0) return fail("Unclosed BXML document");
        while (pending_size_ > 0) count_distinct();
        VT_TRY(TsmdStats stats, tsmd());
        return BxmlRewrite{std::move(out_), stats};
    }

private:
    // Checks and rebuilds the record at p; returns the position of the next one.
    Result<std::uint64_t> record(std::uint64_t p) {
        // Stored length, type and flags must all be there before the flags are judged.
        ByteReader head(in_, p);
        VT_TRY(const std::uint16_t stored, head.u16());
        VT_TRY(const std::uint8_t type, head.u8());
        VT_TRY(const std::uint8_t flags, head.u8());
        if (flags != 0) return fail("Unknown BXML flags");
        VT_TRY(const std::uint16_t count, head.u16());
        if (type != kElementStart && type != kTextRecord && type != kElementEnd && type != kDocumentEnd) {
            return fail(format("Unsupported BXML record type {}", type));
        }

        const std::uint64_t header_at = out_.size();
        if (ctx_) out_.resize(header_at + kRecordHeaderSize);
        cur_ = p + kRecordHeaderSize;
        switch (type) {
            case kElementStart:
                if (root_seen_ && depth_ <= 0) return fail("Multiple BXML roots");
                VT_CHECK(field(kElementName, "element_name"));
                // Each attribute is two strings, a name and a value, so the strings left in the
                // payload bound how many it can hold, whatever it stores. They are counted once,
                // at the first element that declares more than a few.
                if (count > kFewAttributes && !strings_left_) {
                    strings_left_ = count_zeros(in_.subspan(std::min(cur_, in_.size())));
                }
                attribute_names_.reset(count > kFewAttributes ? std::min<std::uint64_t>(count, *strings_left_ / 2)
                                                              : count);
                for (std::uint16_t i = 0; i < count; ++i) {
                    VT_CHECK(field(kAttributeName, "attribute_name"));
                    VT_CHECK(field(kAttributeValue, "attribute_value"));
                }
                ++depth_;
                root_seen_ = true;
                break;
            case kTextRecord:
                if (depth_ <= 0 || count != 0) return fail("Invalid BXML text");
                VT_CHECK(field(kText, "text"));
                break;
            case kElementEnd:
                if (depth_ <= 0 || count != 0) return fail("Invalid BXML end element");
                --depth_;
                break;
            case kDocumentEnd:
                // Records may follow; they are judged by the same rules.
                if (depth_ != 0 || count != 0 || !root_seen_) return fail("Invalid BXML document end");
                break;
        }

        if (stored != 0 && cur_ - p - 2 != stored) return fail("BXML record length mismatch");
        const std::uint64_t strings = ctx_ ? out_.size() - header_at - kRecordHeaderSize : cur_ - p - kRecordHeaderSize;
        if (strings >= kMaxRecordStrings) return fail("BXML record exceeds 65535 bytes");
        if (!ctx_) return cur_;
        std::uint8_t* rebuilt = out_.data() + header_at;
        store_u16(rebuilt, static_cast<std::uint16_t>(strings + 4));
        rebuilt[2] = type;
        rebuilt[3] = 0;
        store_u16(rebuilt + 4, count);
        return cur_;
    }

    // Reads the string at the current position, renames it and appends the new text.
    Status field(Kind kind, std::string_view label) {
        VT_TRY(CStr s, read_cstr(in_, cur_));
        std::string_view renamed = s.text;
        std::string owned;
        std::uint64_t at = cur_;
        if (ctx_) {
            owned = rename_field(*ctx_, s.text, cur_, label);
            renamed = owned;
            at = out_.size();
            out_.insert(out_.end(), renamed.begin(), renamed.end());
            out_.push_back(0);
        }
        const std::uint32_t hash = StringSet::hash(strings() + at, renamed.size());
        if (kind == kAttributeName && !attribute_names_.insert(strings(), at, renamed.size(), hash, kind)) {
            return fail(format("Renaming creates duplicate BXML attribute: {}", renamed));
        }
        totals_[kind].count += 1;
        if (strings_left_) --*strings_left_;
        totals_[kind].bytes += renamed.size();
        // The distinct count waits a few strings, so that the slot it probes has been fetched.
        if (pending_size_ == pending_.size()) count_distinct();
        distinct_.prefetch(hash);
        pending_[(pending_head_ + pending_size_) % pending_.size()] = {at, renamed.size(), hash, kind};
        ++pending_size_;
        cur_ = s.next;
        return {};
    }

    void count_distinct() {
        const Pending& p = pending_[pending_head_];
        pending_head_ = (pending_head_ + 1) % pending_.size();
        --pending_size_;
        if (distinct_.full()) {
            too_many_distinct_ = true;
            return;
        }
        distinct_.insert(strings(), p.offset, p.length, p.hash, p.kind);
    }

    // Where the strings that the sets refer to lie: the rebuilt document, or the input.
    [[nodiscard]] const std::uint8_t* strings() const { return ctx_ ? out_.data() : in_.data(); }

    Result<TsmdStats> tsmd() const {
        std::array<KindTotals, 7> all{}, distinct{};
        for (std::size_t g = 0; g < kGroupKinds.size(); ++g) {
            for (unsigned k = 0; k < 4; ++k) {
                if (kGroupKinds[g] & (1u << k)) all[g] = all[g] + totals_[k];
            }
        }
        // More distinct strings than the set can number do not fit the block's counts either.
        if (too_many_distinct_) return fail(std::string(k32BitSizeOverflow));
        const auto& members = distinct_.members();
        const auto& kinds = distinct_.kinds();
        for (std::size_t i = 0; i < members.size(); ++i) {
            for (std::size_t g = 0; g < kGroupKinds.size(); ++g) {
                if (kGroupKinds[g] & kinds[i]) distinct[g] = distinct[g] + KindTotals{1, members[i].length};
            }
        }
        TsmdStats stats;
        for (std::size_t g = 0; g < kGroupKinds.size(); ++g) {
            VT_TRY(stats.all[g], narrow(all[g]));
        }
        for (std::size_t g = 0; g < kGroupKinds.size(); ++g) {
            VT_TRY(stats.distinct[g], narrow(distinct[g]));
        }
        return stats;
    }

    Bytes in_;
    AdapterContext* ctx_;
    ByteVec out_;
    std::uint64_t cur_ = 0;  // position of the next string of the current record
    // Wider than any document can nest, so the counter never wraps.
    std::int64_t depth_ = 0;
    bool root_seen_ = false;
    std::array<KindTotals, 4> totals_{};
    StringSet distinct_;          // every string of the document, with the kinds it occurred as
    StringSet attribute_names_;   // the new attribute names of the current element
    // At most: the 0 bytes not yet read as a string's end, once an element needed them.
    std::optional<std::uint64_t> strings_left_;
    bool too_many_distinct_ = false;

    // Strings written but not yet counted in `distinct_`, oldest at the head.
    struct Pending {
        std::uint64_t offset;
        std::uint64_t length;
        std::uint32_t hash;
        unsigned kind;
    };
    std::array<Pending, 16> pending_{};
    std::size_t pending_head_ = 0;
    std::size_t pending_size_ = 0;
};

}  // namespace

bool has_bxml_magic(Bytes payload) {
    return as_text(payload).starts_with(kBxmlMagic);
}

ByteVec TsmdStats::to_bytes() const {
    ByteVec out;
    out.reserve(kTsmdSize);
    out.insert(out.end(), kTsmdMagic.begin(), kTsmdMagic.end());
    // A 32-bit value always fits its field.
    auto put = [&](std::uint32_t v) { static_cast<void>(push_u32(out, v)); };
    put(1);
    for (const TsmdGroup& g : all) {
        put(g.count);
        put(g.bytes);
    }
    for (const TsmdGroup& g : distinct) {
        put(g.count);
        put(g.bytes);
    }
    return out;
}

Result<BxmlRewrite> rewrite_bxml(Bytes payload, AdapterContext& ctx) { return Walker(payload, &ctx).run(); }

Result<ByteVec> measure_tsmd(Bytes payload) {
    VT_TRY(BxmlRewrite r, Walker(payload, nullptr).run());
    return r.tsmd.to_bytes();
}

Status validate_bxml(Bytes payload) {
    VT_CHECK(Walker(payload, nullptr).run());
    return {};
}

}  // namespace vantrell
