#include "support/emb_builder.hpp"

#include "support/bytes.hpp"

namespace vantrell::test {

namespace {

// The strings back to back, each with its 0 byte, and where each one starts.
ByteVec pool_of(const std::vector<std::string>& texts, std::vector<std::uint32_t>& starts) {
    ByteWriter pool;
    for (const std::string& text : texts) {
        starts.push_back(static_cast<std::uint32_t>(pool.size()));
        pool.cstr(text);
    }
    return std::move(pool).take();
}

}  // namespace

ByteVec EmbPayload::build() const {
    std::vector<std::string> ids;
    for (const EmbBinding& b : bindings) ids.push_back(b.id);
    std::vector<std::uint32_t> id_starts, target_starts;
    const ByteVec id_pool = pool_of(ids, id_starts);
    const ByteVec target_pool = pool_of(targets, target_starts);

    const auto count = static_cast<std::uint32_t>(bindings.size());
    ByteWriter w;
    w.u32(count)                                                       // 0: B
        .u32(static_cast<std::uint32_t>(targets.size()))               // 4: T
        .u32(static_cast<std::uint32_t>(8 * count + id_pool.size()));  // 8: S, target pool start - 12
    for (std::size_t k = 0; k < bindings.size(); ++k) {                // 12: binding table
        w.u32(id_starts[k])                                            //   ID pointer, into the ID pool
            .u32(target_starts.at(bindings[k].target));                //   target pointer, into its pool
    }
    w.bytes(id_pool)         // 12 + 8B: ID pool
        .bytes(target_pool);  // 12 + S: target pool, to the end
    return std::move(w).take();
}

}  // namespace vantrell::test
