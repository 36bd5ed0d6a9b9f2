#include "payload/emb.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "base/utf8.hpp"

namespace vantrell {

namespace {

constexpr std::uint64_t kTableStart = 12;
constexpr std::uint64_t kBindingSize = 8;

// Looks ID pointers up in the ID pool's offset map, trying the string after the last one found
// first: tables usually list their IDs in pool order, which makes each lookup a single step.
class IdCursor {
public:
    explicit IdCursor(const PoolRewrite& ids) : ids_(ids), next_(ids.offsets.begin()) {}

    // The new ID of the string that started at `pointer`, with its new offset; none when no
    // string started there. Pool strings hold no 0 byte, so each one ends where the next begins.
    std::optional<std::pair<std::uint64_t, std::string_view>> find(std::uint64_t pointer) {
        const auto& offsets = ids_.offsets;
        auto it = next_ != offsets.end() && next_->first == pointer ? next_ : offsets.find(pointer);
        if (it == offsets.end()) return std::nullopt;
        next_ = std::next(it);
        const std::uint64_t end = next_ == offsets.end() ? ids_.bytes.size() : next_->second;
        return std::pair{it->second, as_text(Bytes(ids_.bytes).subspan(it->second, end - 1 - it->second))};
    }

private:
    const PoolRewrite& ids_;
    std::map<std::uint64_t, std::uint64_t>::const_iterator next_;
};

// The target pool's (old start, new start) pairs, in ascending order of old start.
using TargetStarts = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The index of the target string that starts at `pointer`, or none.
std::optional<std::size_t> target_index(const TargetStarts& starts, std::uint64_t pointer) {
    auto it = std::lower_bound(starts.begin(), starts.end(), pointer,
                               [](const auto& entry, std::uint64_t p) { return entry.first < p; });
    if (it == starts.end() || it->first != pointer) return std::nullopt;
    return static_cast<std::size_t>(it - starts.begin());
}

// Where the parts of one payload lie, from its header: the binding and target counts, then the
// target pool's offset from the table's start.
struct EmbLayout {
    std::uint64_t bindings = 0;
    std::uint64_t targets = 0;
    std::uint64_t id_pool_start = 0;  // just past the binding table
    std::uint64_t target_pool_start = 0;
};

Result<EmbLayout> read_emb_layout(Bytes payload) {
    ByteReader counts(payload);
    VT_TRY(const std::uint64_t bindings, counts.u32());
    VT_TRY(const std::uint64_t targets, counts.u32());
    if (targets > bindings) return fail("EMB has more targets than bindings");
    // The table after the header is bounded first: a payload too short for it fails as such,
    // even where the target pool's offset at 8 is missing too.
    VT_TRY(const std::uint64_t id_pool_start, table_end(payload, kTableStart, bindings, kBindingSize));
    VT_TRY(const std::uint64_t target_offset, counts.u32());
    const std::uint64_t target_pool_start = kTableStart + target_offset;  // both terms are 32-bit
    return EmbLayout{bindings, targets, id_pool_start, target_pool_start};
}

// Each binding's target string, by index. The distinct target pointers must be exactly the target
// strings' starts, T of them.
Result<std::vector<std::size_t>> resolve_targets(Bytes payload, const EmbLayout& layout, const TargetStarts& starts) {
    std::vector<std::size_t> target_of;
    target_of.reserve(layout.bindings);
    std::vector<bool> used(starts.size());
    std::uint64_t distinct = 0;
    bool all_starts = true;
    ByteReader table(payload, kTableStart);
    for (std::uint64_t k = 0; k < layout.bindings; ++k) {
        VT_CHECK(table.skip(4));  // the ID pointer, read when the bindings are patched
        VT_TRY(const std::uint32_t target_pointer, table.u32());
        auto index = target_index(starts, target_pointer);
        all_starts = index.has_value();
        if (!all_starts) break;
        target_of.push_back(*index);
        if (!used[*index]) {
            used[*index] = true;
            ++distinct;
        }
    }
    if (!all_starts || distinct != starts.size() || distinct != layout.targets) {
        return fail("EMB target count does not match its referenced string boundaries");
    }
    return target_of;
}

// The header and binding table as read, with the target pool's new offset; the bindings are
// patched next and the new pools follow them.
Result<ByteVec> copy_head(Bytes payload, const EmbLayout& layout, const PoolRewrite& ids, const PoolRewrite& pool) {
    ByteVec out;
    out.reserve(layout.id_pool_start + ids.bytes.size() + pool.bytes.size());
    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(layout.id_pool_start));
    VT_TRY(const std::uint64_t new_target_offset,
           require_some(checked_add(kBindingSize * layout.bindings, ids.bytes.size()), k32BitOffsetOverflow));
    VT_CHECK(write_u32_at(out, 8, new_target_offset));
    return out;
}

// Points every binding at its ID's and its target's new start; refuses a rename that makes two
// bindings share an ID.
Status patch_bindings(Bytes payload, const PoolRewrite& ids, const TargetStarts& starts,
                      const std::vector<std::size_t>& target_of, std::uint64_t bindings, MutableBytes head) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(bindings);
    IdCursor id_cursor(ids);
    ByteReader id_pointers(payload, kTableStart);
    for (std::uint64_t k = 0; k < bindings; ++k) {
        const std::uint64_t at = id_pointers.position();
        VT_TRY(const std::uint32_t id_pointer, id_pointers.u32());
        VT_CHECK(id_pointers.skip(4));  // the target pointer, resolved before
        VT_TRY(const auto id, require_some(id_cursor.find(id_pointer), "EMB ID pointer is not a string boundary"));
        VT_TRY(const std::size_t target,
               require_some(k < target_of.size() ? std::optional(target_of[k]) : std::nullopt,
                            "EMB target pointer is not a string boundary"));
        if (!seen.insert(id.second).second) {
            return fail(format("Renaming creates a duplicate material binding ID: {}", id.second));
        }
        VT_CHECK(write_u32_at(head, at, id.first));
        VT_CHECK(write_u32_at(head, at + 4, starts[target].second));
    }
    return {};
}

}  // namespace

FieldCount emb_fields(Bytes payload) {
    const auto layout = read_emb_layout(payload);
    if (!layout) return {};
    return terminated_fields(payload, layout->id_pool_start);
}

Result<ByteVec> rewrite_emb(Bytes payload, AdapterContext& ctx) {
    VT_TRY(const EmbLayout layout, read_emb_layout(payload));
    VT_TRY(const PoolRewrite ids,
           rewrite_string_pool(payload, layout.id_pool_start, layout.target_pool_start, ctx, "binding_id"));
    VT_TRY(const PoolRewrite pool,
           rewrite_string_pool(payload, layout.target_pool_start, payload.size(), ctx, "binding_target"));
    const TargetStarts starts(pool.offsets.begin(), pool.offsets.end());
    VT_TRY(const std::vector<std::size_t> target_of, resolve_targets(payload, layout, starts));
    if (ids.offsets.size() != layout.bindings) return fail("EMB ID count does not match its string pool");

    VT_TRY(ByteVec out, copy_head(payload, layout, ids, pool));
    VT_CHECK(patch_bindings(payload, ids, starts, target_of, layout.bindings, out));
    push_bytes(out, ids.bytes);
    push_bytes(out, pool.bytes);
    return out;
}

}  // namespace vantrell
