#pragma once

// What every payload adapter shares: the context it renames string fields in, the records of
// what changed, and the string-pool helper.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "rules/rules.hpp"

namespace vantrell {

// One renamed string field.
struct Change {
    std::string field;               // label given by the adapter
    std::uint64_t original_offset = 0;  // of the field's first byte in the payload as read
    std::string before;
    std::string after;

    friend bool operator==(const Change&, const Change&) = default;
};

// The changes of one payload, in the order recorded. A large document can rename one name
// millions of times, so a record is 24 bytes and its texts are stored once for every run of
// records that repeat them. Copies share their records until one of them is changed, so a
// report and its copies hold a single list between them. Reading gives Change values.
class ChangeList {
public:
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Change;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Change;

        Iterator() = default;
        Iterator(const ChangeList* list, std::size_t index) : list_(list), index_(index) {}
        Change operator*() const { return (*list_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++index_;
            return old;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

    private:
        const ChangeList* list_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = Iterator;
    using const_iterator = Iterator;
    using value_type = Change;

    ChangeList() = default;
    ChangeList(std::initializer_list<Change> changes);

    void add(std::string_view field, std::uint64_t original_offset, std::string_view before, std::string_view after);
    void push_back(const Change& c) { add(c.field, c.original_offset, c.before, c.after); }
    void clear() { data_.reset(); }

    [[nodiscard]] std::size_t size() const { return data_ ? data_->records.size() : 0; }
    [[nodiscard]] bool empty() const { return size() == 0; }
    // The bytes the records and their texts take, shared ones included.
    [[nodiscard]] std::uint64_t held_bytes() const;
    [[nodiscard]] Change operator[](std::size_t i) const;
    [[nodiscard]] Iterator begin() const { return {this, 0}; }
    [[nodiscard]] Iterator end() const { return {this, size()}; }
    [[nodiscard]] std::vector<Change> to_vector() const { return {begin(), end()}; }

    friend bool operator==(const ChangeList& a, const ChangeList& b);
    friend bool operator==(const ChangeList& a, const std::vector<Change>& b);

private:
    struct Record {
        std::uint64_t original_offset;
        std::uint32_t field, before, after;  // text numbers
    };
    struct Text {
        std::uint64_t start;  // in `chars`
        std::uint64_t size;
    };
    struct Data {
        std::vector<Record> records;
        std::vector<Text> texts;
        std::string chars;
        // The text numbers last stored under each hash of their bytes.
        std::array<std::uint32_t, 64> recent{};
    };

    [[nodiscard]] std::string_view text(std::uint32_t n) const;
    std::uint32_t intern(Data& data, std::string_view text);
    Data& own();

    std::shared_ptr<Data> data_;
};

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // exclusive
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The state of one payload's rewrite.
struct AdapterContext {
    explicit AdapterContext(const Rules& r) : rules(r) {}

    ChangeList changes;
    std::vector<ByteRange> coverage;  // every field passed through rename_field, as read
    const Rules& rules;
};

// The result of routing one payload to its adapter.
struct PayloadRewrite {
    ByteVec bytes;
    ChangeList changes;
    std::optional<ByteVec> tsmd;  // derived by the BXML adapter only
    std::string format;           // label of the adapter that ran
};

// The result of renaming one string pool.
struct PoolRewrite {
    ByteVec bytes;                                   // each new text followed by one 0 byte
    std::map<std::uint64_t, std::uint64_t> offsets;  // old start -> new start, both pool-relative
};

// The string fields an adapter reads in one payload, at most, counted from the payload the way
// the adapter reads it: how many, and how many bytes they span. What a rewrite builds per field
// is counted from this.
struct FieldCount {
    std::uint64_t fields = 0;
    std::uint64_t bytes = 0;
};

// The fields of 0-terminated strings from `start` to the payload's end: each 0 byte ends at most
// one of them. Nothing when the payload ends before `start`.
[[nodiscard]] FieldCount terminated_fields(Bytes payload, std::uint64_t start);

// Renames one string field: records its range as covered and, when the text changes, a Change.
std::string rename_field(AdapterContext& ctx, std::string_view text, std::uint64_t offset,
                         std::string_view label);
// The same for a label built at run time, which becomes the Change's field.
std::string rename_field_owned(AdapterContext& ctx, std::string_view text, std::uint64_t offset,
                               std::string label);

// Resources name one another by URIs under this scheme.
inline constexpr std::string_view kResourceUriScheme = "eaid://";

// A text that must be a resource URI; `invalid` is the format's own message for one that is not.
[[nodiscard]] Status require_resource_uri(std::string_view text, std::string_view invalid);
// The NUL-terminated string at pos, which must be a resource URI.
[[nodiscard]] Result<CStr> read_resource_uri(Bytes buf, std::uint64_t pos, std::string_view invalid);

// The no-match rule set: the one source and the target are both U+10FFFF, case-sensitive.
// Renaming under it never changes a text, so an adapter run with it only parses.
[[nodiscard]] const Rules& no_match_rules();

// Renames the run of 0-terminated strings that fills [start, end) of the payload.
[[nodiscard]] Result<PoolRewrite> rewrite_string_pool(Bytes payload, std::uint64_t start, std::uint64_t end,
                                                      AdapterContext& ctx, std::string_view label);

}  // namespace vantrell
