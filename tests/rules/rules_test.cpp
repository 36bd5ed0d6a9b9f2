/*
 * Tests Rules against fixed case tables and against two byte-by-byte reference scans defined here,
 * reference_contains and reference_apply. The tables pin down the message validate reports,
 * leftmost-longest replacement in apply, and when contains_any_source counts a source. Seeded
 * randomized rounds over small alphabets compare contains_any_source and apply with the
 * references. Other tests check ascii_case_insensitive_eq at every position, and check that long,
 * repetitive sources are still found only where they really occur.
 */
#include "rules/rules.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace vantrell {
namespace {

// Fills the fields in the order sources, target, case flag, so each table case fits on one line.
Rules rules(std::vector<std::string> sources, std::string target, bool ignore_case = false) {
    return Rules{std::move(sources), std::move(target), ignore_case};
}

// Only A-Z move, by adding 32. Every other byte is kept as is, UTF-8 bytes included, so "É" (C3
// 89) never equals "é" (C3 A9).
std::uint8_t fold(std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// The search as stated: sources in order, every window compared.
bool reference_contains(const Rules& r, std::string_view data) {
    for (const std::string& s : r.sources) {
        // When case matters, a source equal to the target is skipped, because replacing it changes
        // nothing. With the case ignored it still counts: "abc" -> "abc" rewrites "ABC" to "abc".
        if (!r.ignore_ascii_case && s == r.target) continue;
        if (s.size() > data.size()) continue;
        // Every byte offset is tried here, not only character starts; the byte comparison alone
        // decides.
        for (std::size_t i = 0; i + s.size() <= data.size(); ++i) {
            bool eq = true;
            for (std::size_t k = 0; k < s.size() && eq; ++k) {
                const auto a = static_cast<std::uint8_t>(data[i + k]);
                const auto b = static_cast<std::uint8_t>(s[k]);
                eq = r.ignore_ascii_case ? fold(a) == fold(b) : a == b;
            }
            if (eq) return true;
        }
    }
    return false;
}

// The replacement as stated: one character at a time, longest match first.
std::string reference_apply(const Rules& r, std::string_view text) {
    std::string out;
    std::size_t p = 0;
    // At each position the longest matching source wins. Equal lengths keep the first one seen,
    // which gives the same output because every source maps to the one target.
    while (p < text.size()) {
        std::size_t best = 0;
        for (const std::string& s : r.sources) {
            // Empty sources are skipped, so they never match. text.size() - p cannot wrap, because
            // p < text.size() inside the loop.
            if (s.empty() || s.size() > text.size() - p || s.size() <= best) continue;
            bool eq = true;
            for (std::size_t k = 0; k < s.size() && eq; ++k) {
                const auto a = static_cast<std::uint8_t>(text[p + k]);
                const auto b = static_cast<std::uint8_t>(s[k]);
                eq = r.ignore_ascii_case ? fold(a) == fold(b) : a == b;
            }
            if (eq) best = s.size();
        }
        // The replacement is appended and p jumps past the match, so output is never rescanned:
        // "a" -> "aa" on "aaa" gives six a's.
        if (best) {
            out += r.target;
            p += best;
        } else {
            // An unmatched position copies a whole character, or one byte when the length is 0, so
            // the next attempt starts at a character start. For "\xC3\xA9\xA9" and source "\xA9",
            // offset 0 copies C3 A9 and offset 2 matches.
            const std::size_t len = utf8_char_length(as_bytes(text), p);
            const std::size_t step = len ? len : 1;
            out.append(text.substr(p, step));
            p += step;
        }
    }
    return out;
}

// The order of checks shows in the cases. An empty source list comes before an empty target;
// target control characters come before an empty source; an empty source comes before source
// control characters, which come before duplicates. DEL and U+0080-U+009F count as control
// characters. U+00A0 and a lone trailing C2 pass.
TEST(RulesValidate, ReportsTheFirstFailureInOrder) {
    struct Case {
        Rules rules;
        std::string message;  // empty: valid
    };
    const Case cases[] = {
        {rules({}, "T"), "Enter at least one source name."},
        {rules({}, ""), "Enter at least one source name."},
        {rules({"a", "b"}, ""), "Enter one target name."},
        {rules({""}, "a\tb"), "Target contains a control character."},
        {rules({"a"}, "x\x7F"), "Target contains a control character."},
        {rules({"a"}, "x\xC2\x9F"), "Target contains a control character."},
        {rules({"x", "", "x"}, "T"), "Source names cannot be empty."},
        {rules({"ok", "a\nb"}, "T"), "Source contains a control character."},
        {rules({"a\xC2\x85"}, "T"), "Source contains a control character."},
        {rules({"a\xC2\x80"}, "T"), "Source contains a control character."},
        {rules({"x", "x\x01", "x"}, "T"), "Source contains a control character."},
        {rules({"x", "y", "x"}, "T"), "Duplicate source name: x"},
        {rules({"Harbor", "HARBOR"}, "T", true), "Duplicate source name: HARBOR"},
        {rules({"Harbor", "HARBOR"}, "T"), ""},
        {rules({"caf\xC3\xA9", "CAF\xC3\x89"}, "T", true), ""},
        {rules({"a\xC2\xA0"}, "T"), ""},  // U+00A0 is not a control character
        {rules({"\xC2\xA0\xC2"}, "T"), ""},
        {rules({"same"}, "same"), ""},
        {rules({"same"}, "same", true), ""},
        {rules({" "}, "T"), ""},
        {rules({"[", "{"}, "T", true), ""},  // only A-Z fold
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Status s = c.rules.validate();
        if (c.message.empty()) {
            EXPECT_TRUE(s) << s.error().text();
        } else {
            ASSERT_FALSE(s);
            // Exactly one message is expected, not a chain of causes.
            EXPECT_EQ(s.error().chain(), std::vector<std::string>{c.message});
        }
    }
}

// The order of sources does not change the result, matches never overlap ("aa" on "aaa" gives
// "ba"), and the target is written verbatim even when matching ignored case.
TEST(RulesApply, LeftmostLongestSimultaneous) {
    struct Case {
        Rules rules;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {rules({"ab", "abc"}, "X"), "abcab", "XX"},
        {rules({"abc", "ab"}, "X"), "abcab", "XX"},
        {rules({"aa"}, "b"), "aaa", "ba"},
        {rules({"a"}, "aa"), "aaa", "aaaaaa"},
        {rules({"abc"}, "Xyz", true), "ABCabcAbC", "XyzXyzXyz"},
        {rules({"abc"}, "abc", true), "xABCx", "xabcx"},
        {rules({"\xC3\xA9"}, "e", true), "\xC3\x89", "\xC3\x89"},
        {rules({"zz"}, "X"), "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
         "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {rules({"a"}, "X"), "", ""},
        {rules({"ab", "abc"}, "abc"), "abc", "abc"},
        {rules({"Harbor"}, "Port"), "Harbor/harbor_01.HARBOR", "Port/harbor_01.HARBOR"},
        {rules({"Harbor"}, "Port", true), "Harbor/harbor_01.HARBOR", "Port/Port_01.Port"},
        {rules({"\xC3\xA9t\xC3\xA9"}, "summer"), "l'\xC3\xA9t\xC3\xA9!", "l'summer!"},
        // Sources longer than 16 bytes take the block comparison.
        {rules({"abcdefghijklmnopqrstu"}, "_", true), "xABCDEFGHIJKLMNOPQRSTUy", "x_y"},
        // More sources than the fast filter holds.
        {rules({"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "S10"}, "#", true), "s9 s10 s1s", "# # #s"},
        // A source that is not valid UTF-8 still only matches where a character starts.
        {rules({"\xA9"}, "X"), "\xC3\xA9\xA9", "\xC3\xA9X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.rules.apply(c.text), c.expected);
    }
}

// The empty source is ignored while "b" still applies.
TEST(RulesApply, EmptySourceNeverMatches) {
    EXPECT_EQ(rules({"", "b"}, "X").apply("abc"), "aXc");
}

// A source equal to the target is no source at all when case matters, and is one when case is
// ignored.
TEST(RulesContains, SearchCases) {
    struct Case {
        Rules rules;
        std::string data;
        bool expected;
    };
    const Case cases[] = {
        {rules({"abc"}, "abc"), "xxabcxx", false},
        {rules({"abc"}, "abc", true), "xxabcxx", true},
        {rules({"abc"}, "abc", true), "xxAbCxx", true},
        {rules({"ab", "abc"}, "abc"), "abc", true},
        {rules({"abc"}, "X"), std::string("\x00\xFF\x01" "abc\x02", 7), true},
        {rules({"abc"}, "X"), "", false},
        {rules({"abcd"}, "X"), "abc", false},
        {rules({"abcd"}, "X", true), "ABC", false},
        {rules({"harbor"}, "X"), "HARBOR", false},
        {rules({"harbor"}, "X", true), "HARBOR", true},
        {rules({"\xC3\xA9"}, "X", true), "\xC3\x89", false},
        {rules({"[x"}, "X", true), "{x", false},
        {rules({"a"}, "X"), "a", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(c.rules.contains_any_source(as_bytes(c.data)), c.expected);
    }
}

// For each length 0 to 40, a holds lowercase letters and b the same letters in uppercase. One
// position at a time then gets a pair that must not match: bytes 0x20 apart that are not letters,
// two different letters, or 0xC3 against a letter.
TEST(RulesAsciiCaseInsensitiveEq, FoldsOnlyAsciiLettersAtEveryPosition) {
    for (std::size_t n = 0; n <= 40; ++n) {
        std::string a, b;
        for (std::size_t i = 0; i < n; ++i) {
            a += static_cast<char>('a' + i % 26);
            b += static_cast<char>('A' + i % 26);
        }
        EXPECT_TRUE(ascii_case_insensitive_eq(as_bytes(a), as_bytes(b))) << n;
        for (std::size_t i = 0; i < n; ++i) {
            // '@' and '`' (also '[' and '{') sit 0x20 apart but are not letters.
            for (auto [x, y] : {std::pair{'@', '`'}, std::pair{'[', '{'}, std::pair{'a', 'b'}}) {
                std::string c = a, d = a;
                c[i] = x;
                d[i] = y;
                EXPECT_FALSE(ascii_case_insensitive_eq(as_bytes(c), as_bytes(d))) << n << " " << i;
            }
            std::string e = a;
            e[i] = static_cast<char>(0xC3);
            EXPECT_FALSE(ascii_case_insensitive_eq(as_bytes(e), as_bytes(b))) << n << " " << i;
        }
    }
    // A shared prefix is not enough when the lengths differ.
    EXPECT_FALSE(ascii_case_insensitive_eq(as_bytes("ab"), as_bytes("abc")));
}

// Small alphabets make matches, near-matches and overlaps common.
std::string random_text(std::mt19937& rng, std::size_t size, std::string_view alphabet) {
    std::string s;
    for (std::size_t i = 0; i < size; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
}

TEST(RulesRandomized, MatchesTheReference) {
    // A fixed seed makes every round repeat exactly, and SCOPED_TRACE(round) names the round that
    // fails.
    std::mt19937 rng(12345);
    // The third alphabet is given with an explicit length because it contains a NUL byte.
    const std::string_view alphabets[] = {"abAB", "aAbBc\xC3\xA9\xC3\x89", std::string_view("aB\x00\xFF\x80", 5)};
    for (int round = 0; round < 4000; ++round) {
        const std::string_view alphabet = alphabets[round % 3];
        Rules r;
        // Rounds 0-2 keep case and rounds 3-5 ignore it, and so on, so each alphabet is tried both
        // ways.
        r.ignore_ascii_case = (round / 3) % 2 == 1;
        // Every seventh round allows up to 12 sources; the others allow 1 to 4.
        const std::size_t count = 1 + rng() % (round % 7 == 0 ? 12 : 4);
        for (std::size_t k = 0; k < count; ++k) {
            // Every third source, the first included, may reach 20 bytes, longer than the 16-byte
            // block length.
            const std::size_t len = 1 + rng() % (k % 3 == 0 ? 20 : 5);
            r.sources.push_back(random_text(rng, len, alphabet));
        }
        // In a quarter of the rounds the target equals the first source, which exercises the
        // target skip in contains; otherwise the target is 0-3 random bytes and may be empty.
        r.target = rng() % 4 == 0 ? r.sources[0] : random_text(rng, rng() % 4, alphabet);
        // Every tenth round allows data up to 399 bytes; the others allow up to 69. Empty data is
        // possible.
        const std::size_t size = rng() % (round % 10 == 0 ? 400 : 70);
        std::string data = random_text(rng, size, alphabet);
        // Plant a source at a random offset, often right at the end.
        if (!data.empty() && rng() % 2) {
            const std::string& s = r.sources[rng() % r.sources.size()];
            if (s.size() <= data.size()) {
                const std::size_t room = data.size() - s.size();
                // A third of the time the source is placed at room, so its last byte is the data's
                // last byte.
                const std::size_t at = rng() % 3 == 0 ? room : rng() % (room + 1);
                data.replace(at, s.size(), s);
            }
        }
        SCOPED_TRACE(round);
        ASSERT_EQ(r.contains_any_source(as_bytes(data)), reference_contains(r, data));
        ASSERT_EQ(r.apply(data), reference_apply(r, data));
    }
}

// Each source length is planted at every offset in letter-free noise, so nothing but the plant can
// match. Its last byte is then spoiled and the answer is compared with the reference.
TEST(RulesRandomized, FindsSourcesAtEveryAlignmentAndNearTheEnd) {
    std::mt19937 rng(777);
    for (const bool ignore_case : {false, true}) {
        for (const std::size_t len : {1u, 2u, 6u, 12u, 17u, 33u}) {
            // "Mx" plus len letters, cut to len, so the first source has exactly len bytes and
            // starts with 'M'. For len 1 it is just "M".
            Rules r = rules({"Mx" + random_text(rng, len, "qwertyuiopQWERTY"), "Zq"}, "T", ignore_case);
            r.sources[0].resize(len);
            for (const std::size_t size : {len, len + 1, std::size_t{47}, std::size_t{130}}) {
                if (size < len) continue;
                for (std::size_t at = 0; at + len <= size; ++at) {
                    // Bytes that never form a source: no letters at all.
                    std::string data = random_text(rng, size, std::string_view("0123456789\x00\xFF\x80", 13));
                    std::string planted = r.sources[0];
                    // When case is ignored the planted copy is uppercased, so only folding can
                    // find it.
                    if (ignore_case)
                        for (char& c : planted)
                            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
                    data.replace(at, len, planted);
                    ASSERT_TRUE(r.contains_any_source(as_bytes(data))) << len << " " << size << " " << at;
                    // '#' is not in the noise, so this spoils the plant without making a new
                    // match.
                    data[at + len - 1] = '#';
                    ASSERT_EQ(r.contains_any_source(as_bytes(data)), reference_contains(r, data));
                }
            }
        }
    }
}

TEST(RulesContains, RepetitiveDataWithLongSourcesStaysCorrect) {
    // Every offset passes a first/last byte screen; the source only fits at the very end.
    const std::string source = std::string(300, 'a') + "b" + std::string(300, 'a');
    for (const bool ignore_case : {false, true}) {
        const Rules r = rules({source, "zz"}, "T", ignore_case);
        // No 'b' anywhere, so the long source cannot occur, although every window starts and ends
        // with 'a'.
        std::string data(200000, 'a');
        EXPECT_FALSE(r.contains_any_source(as_bytes(data)));
        // With the case ignored, the first half and the 'B' are uppercase, so only folding matches
        // it.
        const std::string planted = ignore_case ? std::string(300, 'A') + "B" + std::string(300, 'a') : source;
        data.replace(data.size() - source.size(), source.size(), planted);
        EXPECT_TRUE(r.contains_any_source(as_bytes(data)));
    }
}

}  // namespace
}  // namespace vantrell
