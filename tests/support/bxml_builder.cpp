/*
 * Builds BXML documents as bytes for tests, either from records set out one by one or from a
 * BxmlNode tree. The tree is flattened depth first into start, text and end records, which are
 * plain BxmlRecord values that a test can still edit. build_bxml then writes the magic and, for
 * each record, a six-byte header followed by its NUL-ended strings. The length field is worked out
 * from the strings unless the record sets one, so a test can store a length that disagrees with
 * the content.
 */
#include "support/bxml_builder.hpp"

namespace vantrell::test {

BxmlRecord bxml_start(std::string name, const BxmlAttributes& attributes) {
    // The count is the attribute count cut to 16 bits, and the strings start with the name; two
    // attributes give {name, k1, v1, k2, v2} with count 2.
    BxmlRecord r{kBxmlElementStart, static_cast<std::uint16_t>(attributes.size()), {std::move(name)}, {}, 0};
    for (const auto& [key, value] : attributes) {
        r.strings.push_back(key);
        r.strings.push_back(value);
    }
    return r;
}

BxmlRecord bxml_text(std::string text) { return {kBxmlText, 0, {std::move(text)}, {}, 0}; }
BxmlRecord bxml_end() { return {kBxmlElementEnd, 0, {}, {}, 0}; }
BxmlRecord bxml_document_end() { return {kBxmlDocumentEnd, 0, {}, {}, 0}; }

BxmlNode bxml_element(std::string name, BxmlAttributes attributes, std::vector<BxmlNode> children) {
    return {std::move(name), std::move(attributes), std::move(children), false};
}

// A text node keeps its text in `name`, and append_records ignores its attributes and children.
BxmlNode bxml_text_node(std::string text) { return {std::move(text), {}, {}, true}; }

namespace {

void append_records(const BxmlNode& node, std::vector<BxmlRecord>& out) {
    if (node.is_text) {
        out.push_back(bxml_text(node.name));
        return;
    }
    out.push_back(bxml_start(node.name, node.attributes));
    for (const BxmlNode& child : node.children) append_records(child, out);
    out.push_back(bxml_end());
}

}  // namespace

std::vector<BxmlRecord> bxml_tree_records(const BxmlNode& root) {
    std::vector<BxmlRecord> out;
    append_records(root, out);
    return out;
}

ByteVec build_bxml(const std::vector<BxmlRecord>& records) {
    ByteVec out = {0x01, 'B', 'X', 'M', 'L'};  // magic
    for (const BxmlRecord& r : records) {
        // Each string adds its bytes plus one NUL, so bxml_start("hero") gives 4 + 5 = 9.
        std::uint64_t computed = 4;
        for (const std::string& s : r.strings) computed += s.size() + 1;
        // A total above 0xFFFF is stored as 0 instead of wrapping to a small value.
        const std::uint16_t fitting = computed <= 0xFFFF ? static_cast<std::uint16_t>(computed) : 0;
        // A length set on the record is written as it stands, even when it disagrees with the
        // strings.
        const std::uint16_t length = r.length ? *r.length : fitting;
        push_u16(out, length);   // +0: stored length
        out.push_back(r.type);   // +2: type
        out.push_back(r.flags);  // +3: flags
        push_u16(out, r.count);  // +4: count
        for (const std::string& s : r.strings) {  // +6: strings, each with its NUL
            out.insert(out.end(), s.begin(), s.end());
            out.push_back(0);
        }
    }
    return out;
}

ByteVec build_bxml(const BxmlNode& root, bool document_end) {
    std::vector<BxmlRecord> records = bxml_tree_records(root);
    if (document_end) records.push_back(bxml_document_end());
    return build_bxml(records);
}

ByteVec attribute_count_bxml() {
    BxmlRecord start = bxml_start("hero");
    // This gives 5 magic bytes, a 6-byte header and "hero" with its NUL, 16 in all, and no
    // attribute strings follow the claimed 0xFFFF.
    start.count = 0xFFFF;
    return build_bxml({start});
}

}  // namespace vantrell::test
