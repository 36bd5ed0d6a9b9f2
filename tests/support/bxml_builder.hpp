#pragma once

// BXML documents for tests: records spelled out one by one, or laid out from a small tree.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fields.hpp"

namespace vantrell::test {

inline constexpr std::uint8_t kBxmlElementStart = 0;
inline constexpr std::uint8_t kBxmlText = 1;
inline constexpr std::uint8_t kBxmlElementEnd = 5;
inline constexpr std::uint8_t kBxmlDocumentEnd = 6;

// One record as stored.
struct BxmlRecord {
    std::uint8_t type = kBxmlElementStart;
    std::uint16_t count = 0;           // attribute count of an element start
    std::vector<std::string> strings;  // each written with one NUL
    // The stored length field; unless given, 4 plus the string bytes, or 0 when that does not
    // fit in 16 bits.
    std::optional<std::uint16_t> length;
    std::uint8_t flags = 0;
};

using BxmlAttributes = std::vector<std::pair<std::string, std::string>>;

[[nodiscard]] BxmlRecord bxml_start(std::string name, const BxmlAttributes& attributes = {});
[[nodiscard]] BxmlRecord bxml_text(std::string text);
[[nodiscard]] BxmlRecord bxml_end();
[[nodiscard]] BxmlRecord bxml_document_end();

// An element with its attributes and children, or (is_text) a text whose bytes are `name`.
struct BxmlNode {
    std::string name;
    BxmlAttributes attributes;
    std::vector<BxmlNode> children;
    bool is_text = false;
};

[[nodiscard]] BxmlNode bxml_element(std::string name, BxmlAttributes attributes = {},
                                    std::vector<BxmlNode> children = {});
[[nodiscard]] BxmlNode bxml_text_node(std::string text);

// The records of a tree, depth first: start, children, end.
[[nodiscard]] std::vector<BxmlRecord> bxml_tree_records(const BxmlNode& root);

// The magic, then the records back to back.
[[nodiscard]] ByteVec build_bxml(const std::vector<BxmlRecord>& records);
// A whole document from a tree, closed by a document-end record when asked.
[[nodiscard]] ByteVec build_bxml(const BxmlNode& root, bool document_end = true);

// A 16-byte document: an element start named "hero" that claims 65535 attributes and holds none.
[[nodiscard]] ByteVec attribute_count_bxml();

}  // namespace vantrell::test
