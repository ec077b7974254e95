/*
 * Unit tests for the minijson writers, each comparing the exact text produced against a literal.
 * An object_writer or array_writer appends to a caller's std::string. nested_object and
 * nested_array return child writers that must be closed, either explicitly or by their
 * destructors, before the parent takes another member. The default layout starts with a line feed,
 * indents four spaces per level, puts a nested value on its own line under its key and ends
 * without a final line feed.
 */
#include "minijson.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <locale>
#include <stdexcept>
#include <string>

using minijson::array_writer;
using minijson::object_writer;

// A report skeleton: a string and a 64-bit member followed by three empty objects, each printed as
// "{}" on the line after its key, the last one without a trailing comma.
TEST(MiniJson, EmptyLockReportLayout) {
    std::string text;
    {
        object_writer top(text);
        top.write("sessionname", "S");
        top.write("sessionid", static_cast<std::int64_t>(7));
        top.nested_object("lockmap").close();
        top.nested_object("stacktracemap").close();
        top.nested_object("blockingThreads").close();
        top.close();
    }
    EXPECT_EQ(text,
              "\n{\n"
              "    \"sessionname\": \"S\",\n"
              "    \"sessionid\": 7,\n"
              "    \"lockmap\": \n"
              "    {},\n"
              "    \"stacktracemap\": \n"
              "    {},\n"
              "    \"blockingThreads\": \n"
              "    {}\n"
              "}");
}

// Three nested levels: the graph elements sit sixteen spaces deep, and the member written after
// the array is closed is what gives the array its separating comma.
TEST(MiniJson, GraphInsideALockAtLevelTwo) {
    std::string text;
    object_writer top(text);
    {
        object_writer lockmap = top.nested_object("lockmap");
        object_writer lock = lockmap.nested_object("a@1");
        array_writer graph = lock.nested_array("graph");
        graph.write(1);
        graph.write(2);
        graph.close();
        lock.write("totalBlockTime", 0);
        lock.close();
        lockmap.close();
    }
    top.close();
    EXPECT_EQ(text,
              "\n{\n"
              "    \"lockmap\": \n"
              "    {\n"
              "        \"a@1\": \n"
              "        {\n"
              "            \"graph\": \n"
              "            [\n"
              "                1,\n"
              "                2\n"
              "            ],\n"
              "            \"totalBlockTime\": 0\n"
              "        }\n"
              "    }\n"
              "}");
}

// Arrays can hold objects and arrays as elements. An array element starts a new indented line, and
// a nested object or array starts another, so each such element is preceded by a line holding only
// indentation.
TEST(MiniJson, ObjectsAsArrayElementsAndEmptyArrays) {
    std::string text;
    object_writer top(text);
    {
        array_writer list = top.nested_array("classes");
        object_writer first = list.nested_object();
        first.write("n", 1);
        first.close();
        list.nested_object().close();
        list.nested_array().close();
        list.close();
    }
    top.nested_array("empty").close();
    top.close();
    EXPECT_EQ(text,
              "\n{\n"
              "    \"classes\": \n"
              "    [\n"
              "        \n"
              "        {\n"
              "            \"n\": 1\n"
              "        },\n"
              "        \n"
              "        {},\n"
              "        \n"
              "        []\n"
              "    ],\n"
              "    \"empty\": \n"
              "    []\n"
              "}");
}

TEST(MiniJson, EmptyTopObjectAndNoFinalLineFeed) {
    std::string text;
    // A temporary writer closed at once: the empty top object is "\n{}", with no line feed after
    // it.
    object_writer(text).close();
    EXPECT_EQ(text, "\n{}");
}

TEST(MiniJson, StringEscapesInValuesAndNames) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"lf\ncr\rtab\t", "\"lf\\ncr\\rtab\\t\""},
        {"esc\x1b", "\"esc\\u001b\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"%s %d", "\"%s %d\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
    };
    for (const Case& c : cases) {
        std::string text;
        object_writer top(text);
        top.write(c.in, c.in);
        top.close();
        EXPECT_EQ(text, "\n{\n    " + c.out + ": " + c.out + "\n}") << c.in;
    }
}

TEST(MiniJson, ModifiedUtf8BecomesStandardUtf8) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        // NUL in its two-byte form.
        {"a\xC0\x80z", std::string("a\0z", 3)},
        // U+1F600 as two three-byte surrogates.
        {"\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},
        // A lone high surrogate, a lone low surrogate.
        {"x\xED\xA0\xBDy", "x\xEF\xBF\xBDy"},
        {"\xED\xB8\x80", "\xEF\xBF\xBD"},
        // Stray continuation byte, truncated sequence, overlong form, bytes never used.
        {"\x80", "\xEF\xBF\xBD"},
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xFF\xC1\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Already standard text is left as it is.
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
    };
    // normalize_utf8 returns the converted text; input it cannot convert is replaced rather than
    // rejected, as the expected outputs show.
    for (const Case& c : cases) EXPECT_EQ(minijson::normalize_utf8(c.in), c.out);
    std::string quoted;
    minijson::append_quoted(quoted, "a\xC0\x80z");
    EXPECT_EQ(quoted, "\"a\\u0000z\"");
}

namespace {
// Digit grouping with a dot, as some locales do.
struct grouping_punct : std::numpunct<char> {
    // With this facet, a formatter that used the global locale would print -1234567 as -1.234.567,
    // which the check below would catch.
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};
}  // namespace

TEST(MiniJson, NumbersIgnoreTheProcessLocale) {
    // Installs the grouping facet globally and sets the C locale too; both are reset before the
    // check, so later tests run with the classic settings.
    std::locale before =
        std::locale::global(std::locale(std::locale::classic(), new grouping_punct));
    std::setlocale(LC_ALL, "C.UTF-8");
    std::string text;
    {
        // This option triple gives the compact layout: no leading line feed, no spaces and no line
        // breaks.
        object_writer top(text, {false, 4, false});
        // The int64 and uint64 extremes must print in full and ungrouped; a bool prints as true
        // and write_null as null.
        top.write("neg", std::numeric_limits<std::int64_t>::min());
        top.write("max", std::numeric_limits<std::int64_t>::max());
        top.write("u", std::numeric_limits<std::uint64_t>::max());
        top.write("i", static_cast<std::int32_t>(-1234567));
        top.write("zero", 0);
        top.write("t", true);
        top.write_null("n");
        top.close();
    }
    std::locale::global(before);
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(text,
              "{\"neg\":-9223372036854775808,\"max\":9223372036854775807,"
              "\"u\":18446744073709551615,\"i\":-1234567,\"zero\":0,\"t\":true,\"n\":null}");
}

TEST(MiniJson, CompactAndTabLayouts) {
    std::string compact;
    {
        object_writer top(compact, {false, 4, false});
        array_writer a = top.nested_array("a");
        a.write(1);
        a.write("x");
        a.nested_object().close();
        a.close();
        top.nested_object("o").close();
        top.close();
    }
    EXPECT_EQ(compact, "{\"a\":[1,\"x\",{}],\"o\":{}}");

    std::string tabs;
    {
        object_writer top(tabs, {true, 4, true});
        // The nested writer is a temporary: its destructor closes "o" at the end of this
        // statement, and top's destructor closes the outer object at the block's end.
        top.nested_object("o").write("k", 1);
    }
    // With {true, 4, true} each level indents by one tab instead of spaces, and the leading line
    // feed returns.
    EXPECT_EQ(tabs, "\n{\n\t\"o\": \n\t{\n\t\t\"k\": 1\n\t}\n}");
}

TEST(MiniJson, MisuseIsRefusedAndDestructorsClose) {
    std::string text;
    {
        object_writer top(text);
        object_writer child = top.nested_object("c");
        // While a child is open, the parent refuses both write and close with std::logic_error.
        EXPECT_THROW(top.write("x", 1), std::logic_error);
        EXPECT_THROW(top.close(), std::logic_error);
        child.close();
        child.close();  // a second close does nothing
        // A closed writer refuses further writes, even though a repeated close is accepted.
        EXPECT_THROW(child.write("late", 1), std::logic_error);
        // Once the child is closed, the parent accepts members again.
        top.write("after", 2);
    }  // top closed here
    // The closing "\n}" comes from top's destructor, since top was never closed explicitly.
    EXPECT_EQ(text, "\n{\n    \"c\": \n    {},\n    \"after\": 2\n}");
}
