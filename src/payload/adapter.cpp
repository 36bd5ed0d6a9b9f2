/*
 * Holds steps that payload adapters share. A field's text goes through the rename rules, its byte
 * range joins the context's coverage, and a changed text adds a change. ChangeList keeps records
 * of indices into interned texts stored in one character buffer, which copies share until one of
 * them writes. The pool rewrite renames each NUL-terminated text and maps old offsets to new ones.
 */
#include "payload/adapter.hpp"

#include <algorithm>

namespace vantrell {

namespace {

// Coverage grows for every field, whether or not it changed.
std::string rename(AdapterContext& ctx, std::string_view text, std::uint64_t offset, std::string_view label) {
    std::string renamed = ctx.rules.apply(text);
    ctx.coverage.push_back({offset, offset + text.size()});
    if (renamed != text) {
        ctx.changes.add(label, offset, text, renamed);
    }
    return renamed;
}

}  // namespace

ChangeList::ChangeList(std::initializer_list<Change> changes) {
    for (const Change& c : changes) push_back(c);
}

void ChangeList::add(std::string_view field, std::uint64_t original_offset, std::string_view before,
                     std::string_view after) {
    // own() comes first, so a list sharing its data with a copy writes only into its own.
    Data& data = own();
    const std::uint32_t f = intern(data, field);
    const std::uint32_t b = intern(data, before);
    const std::uint32_t a = intern(data, after);
    data.records.push_back({original_offset, f, b, a});
}

std::uint64_t ChangeList::held_bytes() const {
    if (!data_) return 0;
    return sizeof(Data) + data_->records.capacity() * sizeof(Record) + data_->texts.capacity() * sizeof(Text) +
           data_->chars.capacity();
}

Change ChangeList::operator[](std::size_t i) const {
    const Record& r = data_->records[i];
    return Change{std::string(text(r.field)), r.original_offset, std::string(text(r.before)),
                  std::string(text(r.after))};
}

bool operator==(const ChangeList& a, const ChangeList& b) {
    if (a.size() != b.size()) return false;
    // Lists sharing one Data are equal at once. Otherwise texts are compared rather than indices,
    // since interning may number the same texts differently.
    if (a.data_ == b.data_) return true;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const ChangeList::Record& x = a.data_->records[i];
        const ChangeList::Record& y = b.data_->records[i];
        if (x.original_offset != y.original_offset || a.text(x.field) != b.text(y.field) ||
            a.text(x.before) != b.text(y.before) || a.text(x.after) != b.text(y.after)) {
            return false;
        }
    }
    return true;
}

bool operator==(const ChangeList& a, const std::vector<Change>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const ChangeList::Record& x = a.data_->records[i];
        if (x.original_offset != b[i].original_offset || a.text(x.field) != b[i].field ||
            a.text(x.before) != b[i].before || a.text(x.after) != b[i].after) {
            return false;
        }
    }
    return true;
}

std::string_view ChangeList::text(std::uint32_t n) const {
    const Text& t = data_->texts[n];
    return std::string_view(data_->chars).substr(t.start, t.size);
}

std::uint32_t ChangeList::intern(Data& data, std::string_view text) {
    // A slot holds a text index plus one, with zero meaning empty. An earlier index is reused only
    // if the slot still names an equal text: "a", then a "b" landing in the same slot, then "a"
    // again stores "a" twice.
    std::uint32_t& recent = data.recent[std::hash<std::string_view>{}(text) % data.recent.size()];
    if (recent != 0) {
        const Text& t = data.texts[recent - 1];
        if (std::string_view(data.chars).substr(t.start, t.size) == text) return recent - 1;
    }
    // Texts are kept as start and size, not views, so growing chars leaves earlier entries valid.
    data.texts.push_back({data.chars.size(), text.size()});
    data.chars.append(text);
    recent = static_cast<std::uint32_t>(data.texts.size());
    return recent - 1;
}

ChangeList::Data& ChangeList::own() {
    // Data is created on the first write and copied while another list still shares it.
    if (!data_) {
        data_ = std::make_shared<Data>();
    } else if (data_.use_count() > 1) {
        data_ = std::make_shared<Data>(*data_);
    }
    return *data_;
}

const Rules& no_match_rules() {
    // Built once and returned by reference; its one source equals its target.
    static const Rules rules{{"\xF4\x8F\xBF\xBF"}, "\xF4\x8F\xBF\xBF", false};
    return rules;
}

std::string rename_field_owned(AdapterContext& ctx, std::string_view text, std::uint64_t offset,
                               std::string label) {
    return rename(ctx, text, offset, label);
}

std::string rename_field(AdapterContext& ctx, std::string_view text, std::uint64_t offset,
                         std::string_view label) {
    return rename(ctx, text, offset, label);
}

Status require_resource_uri(std::string_view text, std::string_view invalid) {
    if (!text.starts_with(kResourceUriScheme)) return fail(std::string(invalid));
    return {};
}

Result<CStr> read_resource_uri(Bytes buf, std::uint64_t pos, std::string_view invalid) {
    VT_TRY(CStr uri, read_cstr(buf, pos));
    VT_CHECK(require_resource_uri(uri.text, invalid));
    return uri;
}

FieldCount terminated_fields(Bytes payload, std::uint64_t start) {
    // Counts NUL bytes from start to the payload's end: a tail of "ab", NUL, "c", NUL gives {2,
    // 5}.
    if (start >= payload.size()) return {};
    const Bytes strings = payload.subspan(start);
    return {static_cast<std::uint64_t>(std::count(strings.begin(), strings.end(), std::uint8_t{0})), strings.size()};
}

Result<PoolRewrite> rewrite_string_pool(Bytes payload, std::uint64_t start, std::uint64_t end,
                                        AdapterContext& ctx, std::string_view label) {
    if (end < start) return fail("Pool underflow");
    if (end > payload.size()) return fail(std::string(kTruncatedBinaryData));
    // The view ends at end, so no text is read from beyond the pool.
    Bytes pool = payload.first(end);
    PoolRewrite out;
    out.bytes.reserve(end - start);
    std::uint64_t p = start;
    while (p < end) {
        VT_TRY(CStr s, read_cstr(pool, p));
        // Relative offsets map to places in the new bytes. Renaming "ab" to "xyz" in "ab", NUL,
        // "c", NUL maps 0 to 0 and 3 to 4.
        out.offsets.emplace_hint(out.offsets.end(), p - start, out.bytes.size());
        std::string renamed = rename_field(ctx, s.text, p, label);
        out.bytes.insert(out.bytes.end(), renamed.begin(), renamed.end());
        out.bytes.push_back(0);
        p = s.next;
    }
    return out;
}

}  // namespace vantrell
