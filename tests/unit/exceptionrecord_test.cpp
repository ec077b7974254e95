// The exception record's texts and the road's decisions, driven with plain values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "agentload.h"
#include "exceptionrecord.h"
#include "jvmtikit.h"
#include "stoptimebudget.h"

// R is shorthand for exceptionRecord; every helper tested in this file except the name and prefix
// helpers and the priority call is reached through it as a static member.
typedef exceptionRecord R;

// A value item is the name, %3A, the type code number, %3A, the value and a closing %2C, so int 7
// named count gives count%3A4%3A7%2C. Null fields use type code 10 and the text NULL. Object and
// thread-local blocks open with !%23 and close with !%23%2C, even when their content is empty. An
// entry places its four sections after the head, separated by %42, %43 and %44, and ends with %7C;
// the separators are written even when a section is empty.
TEST(ExceptionRecordItems, ExactTexts) {
    struct Case {
        std::string got;
        std::string want;
    };
    // The long value is the smallest int64, so integerText must produce its minus sign and all
    // nineteen digits without overflowing on negation.
    const Case cases[] = {
        {R::valueItem("count", R::TC_INT, "7"), "count%3A4%3A7%2C"},
        {R::valueItem("s", R::TC_STRING, "abc"), "s%3A7%3Aabc%2C"},
        {R::valueItem("big", R::TC_LONG, R::integerText(-9223372036854775807LL - 1)),
         "big%3A5%3A-9223372036854775808%2C"},
        {R::nullFieldItem("next"), "next%3A10%3ANULL%2C"},
        {R::nullObjectBlock("o"), "!%23o%3A10%3ANULL!%23%2C"},
        {R::objectBlock("inner", "x%3A4%3A1%2C"), "!%23inner%3A10%3Ax%3A4%3A1%2C!%23%2C"},
        {R::objectBlock("empty", ""), "!%23empty%3A10%3A!%23%2C"},
        {R::threadLocalBlock(3, R::nullFieldItem("value")),
         "!%23ThreadLocals3%3A10%3Avalue%3A10%3ANULL%2C!%23%2C"},
        {R::frameHead("com.example.Parser.parse", "Parser.java", 42),
         "com.example.Parser.parse(Parser.java:42)%40%41"},
        {R::frameHead("tressel.Native.call", "NA", -1), "tressel.Native.call(NA:-1)%40%41"},
        {R::frameEntry("a.B.c(B.java:1)%40%41", "", "", "", ""),
         "a.B.c(B.java:1)%40%41%42%43%44%7C"},
        {R::frameEntry("h%40%41", "cl", "args", "locs", "tls"), "h%40%41cl%42args%43locs%44tls%7C"},
    };
    // Each pair is compared on its own, so one wrong text does not hide the others.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The frame entry of the format's worked example, built the way the frame
// walk builds it: items appended, then the separator after the last removed.
TEST(ExceptionRecordItems, FrameOfInstanceMethodWithArgumentAndLocal) {
    // Each section starts as a run of items, each closed by %2C, as the frame walk appends them.
    std::string methparm = R::valueItem("count", R::TC_INT, "7");
    std::string locvar = R::valueItem("s", R::TC_STRING, "abc");
    // Without this trim the section would end in %2C right before the next marker, and the
    // expected record below would not match.
    R::dropLastSeparator(methparm);
    R::dropLastSeparator(locvar);
    // Two entries are concatenated, and each one ends in %7C until finishRecord runs.
    std::string record =
        R::frameEntry(R::frameHead("com.example.Parser.parse", "Parser.java", 42), "", methparm,
                      locvar, "") +
        R::frameEntry(R::frameHead("com.example.Main.main", "Main.java", 9), "", "", "", "");
    // finishRecord removes the last entry's %7C, so the record ends in %44, and reports true
    // because the text was not empty.
    ASSERT_TRUE(R::finishRecord(record));
    EXPECT_EQ(record,
              "com.example.Parser.parse(Parser.java:42)%40%41%42count%3A4%3A7%43s%3A7%3Aabc%44"
              "%7Ccom.example.Main.main(Main.java:9)%40%41%42%43%44");

    std::string empty;
    // An empty record gives false, and the caller can tell that there was nothing to send.
    EXPECT_FALSE(R::finishRecord(empty));
}

TEST(ExceptionRecordItems, ThreadLocalTextOfTwoNullEntries) {
    // Each block keeps its own closing %2C, so the two blocks sit back to back with a separator
    // between them.
    std::string text = R::threadLocalBlock(3, R::nullFieldItem("value")) +
                       R::threadLocalBlock(9, R::nullFieldItem("value"));
    // Only the outer %2C after the final block goes. The %2C inside each block, after NULL, stays.
    R::dropLastSeparator(text);
    EXPECT_EQ(text,
              "!%23ThreadLocals3%3A10%3Avalue%3A10%3ANULL%2C!%23%2C"
              "!%23ThreadLocals9%3A10%3Avalue%3A10%3ANULL%2C!%23");
}

// A text of three characters or fewer is left alone, so a lone %2C survives. Longer texts lose
// their last three characters, so a%2C becomes a and the closing %2C of a block is removed.
TEST(ExceptionRecordItems, DropLastSeparatorOnlyAboveThreeCharacters) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},
                 {"%2C", "%2C"},
                 {"a%2C", "a"},
                 {"!%23o%3A10%3ANULL!%23%2C", "!%23o%3A10%3ANULL!%23"}};
    for (const auto& c : cases) {
        std::string s = c.in;
        R::dropLastSeparator(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

// Every "%" of a name or value is written "%25": no application text can
// spell a marker, and decoding the percent codes gives the text back.
TEST(ExceptionRecordItems, PercentSignsInNamesAndValuesAreEscaped) {
    // Each value goes through cutValue first, as the frame walk does, and only then is escaped
    // inside valueItem.
    const struct {
        const char* value;
        const char* written;
    } cases[] = {
        {"%2C", "%252C"},
        {"a%3Ab", "a%253Ab"},
        {"x%7Cy", "x%257Cy"},
        {"!%23", "!%2523"},
        {"%40%41%42%43%44", "%2540%2541%2542%2543%2544"},
        {"100%", "100%25"},
        {"%%", "%25%25"},
        {"plain!", "plain!"},
    };
    // The written form is the value with each % turned into %25. A bare ! is left as it is,
    // because the block marker needs %23 as well, and that carries a percent sign.
    for (const auto& c : cases) {
        EXPECT_EQ(R::valueItem("s", R::TC_STRING, R::cutValue(c.value)),
                  std::string("s%3A7%3A") + c.written + "%2C");
    }
    // Names are escaped in every item kind, not only in values.
    EXPECT_EQ(R::valueItem("a%b", R::TC_INT, "1"), "a%25b%3A4%3A1%2C");
    EXPECT_EQ(R::nullFieldItem("n%"), "n%25%3A10%3ANULL%2C");
    EXPECT_EQ(R::nullObjectBlock("o%"), "!%23o%25%3A10%3ANULL!%23%2C");
    EXPECT_EQ(R::objectBlock("o%", "x%3A4%3A1%2C"), "!%23o%25%3A10%3Ax%3A4%3A1%2C!%23%2C");
    // Both the method name and the file name of a frame head are escaped. The %40%41 written after
    // them stays unescaped, because it is the head's own marker.
    EXPECT_EQ(R::frameHead("p.C%7C.m", "F%40.java", 3), "p.C%257C.m(F%2540.java:3)%40%41");
}

// Codes 0 to 6 follow Z, C, B, S, I, J, D and F comes last at 9. Only the exact String and
// StringBuilder signatures get 7 and 8; any other class or array signature, including near misses
// such as Strings or StringBuffer, gets 10. Void, empty and null signatures get -1.
TEST(ExceptionRecordValues, TypeCodesBySignature) {
    const struct {
        const char* sig;
        int code;
    } cases[] = {{"Z", 0},
                 {"C", 1},
                 {"B", 2},
                 {"S", 3},
                 {"I", 4},
                 {"J", 5},
                 {"D", 6},
                 {"Ljava/lang/String;", 7},
                 {"Ljava/lang/StringBuilder;", 8},
                 {"F", 9},
                 {"Ljava/lang/Object;", 10},
                 {"Ljava/lang/StringBuffer;", 10},
                 {"Ljava/lang/Strings;", 10},
                 {"[I", 10},
                 {"[Ljava/lang/String;", 10},
                 {"V", -1},
                 {"", -1},
                 {nullptr, -1}};
    for (const auto& c : cases) {
        // The trace message replaces a null signature with text, so streaming a null char pointer
        // is avoided.
        EXPECT_EQ(R::typeCodeForSignature(c.sig), c.code) << (c.sig ? c.sig : "(null)");
    }
}

TEST(ExceptionRecordValues, NumberTexts) {
    // Booleans print as 1 or 0, which is the same digit form used for the other integral types.
    EXPECT_EQ(R::booleanText(true), "1");
    EXPECT_EQ(R::booleanText(false), "0");
    // Character and unsigned types are printed as their numeric value, so 0xFFFF gives 65535 and
    // not -1.
    EXPECT_EQ(R::integerText('A'), "65");
    EXPECT_EQ(R::integerText(static_cast<unsigned short>(0xFFFF)), "65535");
    EXPECT_EQ(R::integerText(static_cast<signed char>(-128)), "-128");
    // Doubles print in fixed notation with six decimals. A float widened to double, such as 0.1f,
    // therefore rounds back to 0.100000 and hides its binary error.
    EXPECT_EQ(R::doubleText(2.5), "2.500000");
    EXPECT_EQ(R::doubleText(1.5), "1.500000");
    EXPECT_EQ(R::doubleText(static_cast<double>(0.25f)), "0.250000");
    EXPECT_EQ(R::doubleText(static_cast<double>(0.1f)), "0.100000");
    EXPECT_EQ(R::doubleText(-0.0), "-0.000000");
    EXPECT_EQ(R::doubleText(std::numeric_limits<double>::infinity()), "inf");
    // Only the presence of nan is checked, because its sign and spelling may vary with the C
    // library.
    EXPECT_EQ(R::doubleText(std::nan("")).find("nan") != std::string::npos, true);
    // The largest double prints all of its 309 digits, not a cut text.
    const std::string big = R::doubleText(std::numeric_limits<double>::max());
    // The largest double has 309 integer digits; adding the point and six decimals gives 316
    // characters, so no fixed-size buffer may truncate the text.
    EXPECT_EQ(big.size(), 309u + 7u);
    EXPECT_EQ(big.substr(0, 6), "179769");
    EXPECT_EQ(big.substr(big.size() - 7), ".000000");
}

// When widened is true, the value comes from the int member of the jvalue, as with locals read as
// int. So a char read with i equal to 0xE9 gives 233. When widened is false, the member of the
// type's own width is read.
TEST(ExceptionRecordValues, PrimitiveTextsFromFieldsAndFromLocals) {
    // The jvalue is zeroed first, so bytes that a narrow member leaves unset are zero rather than
    // garbage when a case reads a wider member.
    auto v = [](auto setter) {
        jvalue x;
        std::memset(&x, 0, sizeof x);
        setter(x);
        return x;
    };
    const struct {
        exceptionRecord::typecode code;
        jvalue value;
        bool widened;
        const char* text;
    } cases[] = {
        {R::TC_BOOLEAN, v([](jvalue& x) { x.z = JNI_TRUE; }), false, "1"},
        {R::TC_BOOLEAN, v([](jvalue& x) { x.i = 1; }), true, "1"},
        {R::TC_BOOLEAN, v([](jvalue& x) { x.i = 0; }), true, "0"},
        {R::TC_CHAR, v([](jvalue& x) { x.c = 'A'; }), false, "65"},
        {R::TC_CHAR, v([](jvalue& x) { x.i = 0xE9; }), true, "233"},
        {R::TC_CHAR, v([](jvalue& x) { x.c = 0xFFFF; }), false, "65535"},
        {R::TC_BYTE, v([](jvalue& x) { x.b = -5; }), false, "-5"},
        {R::TC_BYTE, v([](jvalue& x) { x.i = -128; }), true, "-128"},
        {R::TC_SHORT, v([](jvalue& x) { x.i = -32768; }), true, "-32768"},
        {R::TC_INT, v([](jvalue& x) { x.i = -5; }), true, "-5"},
        {R::TC_LONG, v([](jvalue& x) { x.j = 5; }), false, "5"},
        {R::TC_DOUBLE, v([](jvalue& x) { x.d = 2.5; }), false, "2.500000"},
        {R::TC_FLOAT, v([](jvalue& x) { x.f = 0.25f; }), false, "0.250000"},
        {R::TC_FLOAT, v([](jvalue& x) { x.f = 0.1f; }), false, "0.100000"},
        {R::TC_STRING, v([](jvalue&) {}), false, ""},
    };
    // A string code has no primitive text, so the zeroed value yields an empty string.
    for (const auto& c : cases) {
        EXPECT_EQ(R::primitiveText(c.code, c.value, c.widened), c.text) << c.code;
    }
    // Float counts as primitive even though its code, 9, lies above the two string codes.
    EXPECT_TRUE(R::isPrimitive(R::TC_FLOAT));
    EXPECT_FALSE(R::isPrimitive(R::TC_STRINGBUILDER));
    EXPECT_FALSE(R::isPrimitive(R::TC_OBJECT));
    EXPECT_FALSE(R::isPrimitive(R::TC_NONE));
}

TEST(ExceptionRecordValues, CutValueKeepsWholeCharacters) {
    // Values are cut to at most 256 bytes. A text of exactly 256 bytes is kept whole.
    const std::string ascii300(300, 'q');
    EXPECT_EQ(R::cutValue(ascii300.c_str()), std::string(256, 'q'));
    EXPECT_EQ(R::cutValue(std::string(256, 'q').c_str()), std::string(256, 'q'));
    EXPECT_EQ(R::cutValue(""), "");
    EXPECT_EQ(R::cutValue(nullptr), "");

    // 255 ASCII bytes, then a two-byte character across the limit: cut before it.
    const std::string two = std::string(255, 'a') + "\xC3\xA9" + "tail";
    // The first byte of é would end at byte 257, one past the limit, so the whole character goes.
    EXPECT_EQ(R::cutValue(two.c_str()), std::string(255, 'a'));
    // A three-byte character ending exactly at the limit stays.
    const std::string three = std::string(253, 'a') + "\xE2\x82\xAC" + "tail";
    // 253 plus 3 is exactly 256, so the euro sign fits.
    EXPECT_EQ(R::cutValue(three.c_str()), std::string(253, 'a') + "\xE2\x82\xAC");
    // A three-byte character starting at 254 is left out whole.
    const std::string split = std::string(254, 'a') + "\xE2\x82\xAC" + "tail";
    // 254 plus 3 is 257, and no partial character is kept.
    EXPECT_EQ(R::cutValue(split.c_str()), std::string(254, 'a'));
    // Modified UTF-8 NUL (C0 80) across the limit.
    const std::string nul = std::string(255, 'a') + "\xC0\x80" + "x";
    // The two-byte NUL is handled like any other two-byte sequence: 255 plus 2 is past the limit.
    EXPECT_EQ(R::cutValue(nul.c_str()), std::string(255, 'a'));

    // A character outside the basic plane is a surrogate pair in modified
    // UTF-8, two three-byte sequences; the cut keeps or drops the pair whole.
    const std::string pair = "\xED\xA0\xBD\xED\xB8\x80";  // U+1F600
    // Sixty pairs of six bytes each give 360 bytes, well over the limit.
    std::string emoji;
    for (int i = 0; i < 60; ++i) emoji += pair;
    std::string kept;
    for (int i = 0; i < 42; ++i) kept += pair;
    // Forty-two pairs end at 252. The forty-third pair's first half would end at 255 but its
    // second half at 258, so the whole pair is dropped.
    EXPECT_EQ(R::cutValue(emoji.c_str()), kept);  // 252 bytes, not 255 ending in a first half
    // The pair's second half crossing the limit takes the first half with it.
    const std::string across = std::string(251, 'a') + pair;
    // The first half ends at 254, inside the limit, but it is still dropped because its partner
    // ends at 257.
    EXPECT_EQ(R::cutValue(across.c_str()), std::string(251, 'a'));
    // A pair ending exactly at the limit stays.
    const std::string atLimit = std::string(250, 'a') + pair + "z";
    // 250 plus 6 is exactly 256, and the trailing z is cut.
    EXPECT_EQ(R::cutValue(atLimit.c_str()), std::string(250, 'a') + pair);
    // A character of the basic plane just before the limit is not a surrogate.
    const std::string bmp = std::string(251, 'a') + "\xED\x9F\xBF" + "\xE2\x82\xAC";
    // Its second byte is below A0, so this three-byte sequence is not a surrogate half and is kept
    // alone at 254 bytes. The next character would end at 257.
    EXPECT_EQ(R::cutValue(bmp.c_str()), std::string(251, 'a') + "\xED\x9F\xBF");
}

// The leading L and trailing semicolon are removed and slashes become dots, while $ is kept.
// Malformed short signatures give an empty name.
TEST(ExceptionRecordNames, DottedAndLowerCase) {
    const struct {
        const char* sig;
        const char* dotted;
    } cases[] = {{"Ljava/lang/IllegalStateException;", "java.lang.IllegalStateException"},
                 {"Lcom/example/Outer$Inner;", "com.example.Outer$Inner"},
                 {"LTop;", "Top"},
                 {"", ""},
                 {"L", ""},
                 {"L;", ""}};
    for (const auto& c : cases) EXPECT_EQ(jvmtikit::dottedClassName(c.sig), c.dotted) << c.sig;
    // Blacklist matching compares against this lower-cased dotted form.
    EXPECT_EQ(jvmtikit::lowerAscii(jvmtikit::dottedClassName("Ljava/lang/NullPointerException;")),
              "java.lang.nullpointerexception");
    // Only ASCII letters change case. The two bytes of É pass through untouched.
    EXPECT_EQ(jvmtikit::lowerAscii("\xC3\x89X"), "\xC3\x89x");
}

TEST(ExceptionRecordFilters, StartsWithCaseInsensitive) {
    // The comparison ignores ASCII case in both texts. An empty prefix matches any text, even an
    // empty one.
    EXPECT_TRUE(startsWithCaseInsensitive("Sun.misc.Unsafe", "sun."));
    EXPECT_TRUE(startsWithCaseInsensitive("x", ""));
    EXPECT_TRUE(startsWithCaseInsensitive("", ""));
    // A prefix longer than the text never matches. A match found later in the text does not count.
    EXPECT_FALSE(startsWithCaseInsensitive("su", "sun."));
    EXPECT_FALSE(startsWithCaseInsensitive("asun.x", "sun."));
}

// Catch sites are dropped by case-insensitive prefix. Because java.lang.Class is a prefix,
// ClassLoader, ClassValue and even CLASSX are dropped as well. Three named com subpackages are
// dropped, while a sibling package under the same root is kept.
TEST(ExceptionRecordFilters, CatchClasses) {
    const struct {
        const char* cls;
        bool dropped;
    } cases[] = {{"Sun.Misc.Handler", true},
                 {"sun.nio.ch.Foo", true},
                 {"java.lang.ClassLoader", true},
                 {"java.lang.Class", true},
                 {"java.lang.ClassValue", true},
                 {"JAVA.LANG.CLASSX", true},
                 {"java.lang.Thread", false},
                 {"com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling", true},
                 {"com.quorvane.qrvagent.Boot", true},
                 {"com.quorvane.commons.Util", true},
                 {"com.quorvane.other.Util", false},
                 {"com.sun.net.Foo", false},  // frames only, not catch sites
                 {"com.example.Foo", false},
                 {"", false}};
    for (const auto& c : cases) EXPECT_EQ(R::isExcludedCatchClass(c.cls), c.dropped) << c.cls;
}

// Frames use a different list than catch sites. Here com.sun is excluded, but one package that is
// dropped at catch sites, and ClassLoader, are kept as frames.
TEST(ExceptionRecordFilters, ExcludedFrames) {
    const struct {
        const char* fqm;
        bool excluded;
    } cases[] = {{"sun.reflect.Foo.bar", true},        {"SUN.x.y", true},
                 {"com.sun.proxy.$Proxy1.run", true},  {"Com.Sun.X.y", true},
                 {"com.quorvane.vxutils.X.y", true},   {"com.quorvane.commons.X.y", true},
                 {"com.quorvane.qrvagent.X.y", false}, {"java.lang.ClassLoader.loadClass", false},
                 {"com.example.Foo.bar", false}};
    for (const auto& c : cases) EXPECT_EQ(R::isExcludedFrame(c.fqm), c.excluded) << c.fqm;
}

// The result lists every entry found as a substring of the name, in list order. This lets a caller
// report all matches, not just the first.
TEST(ExceptionRecordFilters, BlackListMatchesEveryEntryFound) {
    const std::string npe = "java.lang.nullpointerexception";
    EXPECT_EQ(R::blackListMatches(npe, {"nullpointer"}), std::vector<std::string>{"nullpointer"});
    EXPECT_TRUE(R::blackListMatches(npe, {"NullPointer"})
                    .empty());  // entries are lower-cased by the native
    // An empty entry is a substring of any name, so it matches every class.
    EXPECT_EQ(R::blackListMatches(npe, {""}).size(), 1u);
    EXPECT_EQ(R::blackListMatches("java.io.ioexception", {"java", "io", "nothing", "exception"}),
              (std::vector<std::string>{"java", "io", "exception"}));
    EXPECT_TRUE(R::blackListMatches(npe, {}).empty());
    // Entries are not trimmed, so a leading space prevents the match.
    EXPECT_TRUE(R::blackListMatches(npe, {" nullpointer"}).empty());
}

// The rate table of one class, event by event: time of the event, whether it
// goes on, and the entry it leaves.
TEST(ExceptionRecordRateLimit, WindowOfSixtySeconds) {
    // The table maps a class name to its count and the start of its window, in seconds.
    exceptionRateMap table;
    const std::string io = "java.io.ioexception";
    const int64_t t0 = 1700000000;
    const struct {
        int64_t at;
        bool allowed;
        int32_t count;
        int64_t start;
    } steps[] = {
        {t0, true, 1, t0},           {t0 + 5, true, 2, t0},
        {t0 + 10, false, 2, t0},      // third within the window
        {t0 + 60, false, 2, t0},      // exactly 60 s later: still held
        {t0 + 61, true, 1, t0 + 61},  // more than 60 s: window restarts
        {t0 + 62, true, 2, t0 + 61}, {t0 + 63, false, 2, t0 + 61},
    };
    // Refused events leave the count alone. At t0+60 the 60 elapsed seconds are not more than 60,
    // so the window still holds; at t0+61 it restarts with count 1.
    for (const auto& s : steps) {
        EXPECT_EQ(R::rateLimitAllows(table, io, 2, s.at), s.allowed) << s.at - t0;
        EXPECT_EQ(table[io].first, s.count) << s.at - t0;
        EXPECT_EQ(table[io].second, s.start) << s.at - t0;
    }
}

// The window's age is checked only once the count has reached the limit. Below the limit, every
// event is counted whatever its time.
TEST(ExceptionRecordRateLimit, CountGrowsWithoutRegardToTime) {
    exceptionRateMap table;
    const std::string k = "a.b";
    EXPECT_TRUE(R::rateLimitAllows(table, k, 3, 0));
    EXPECT_TRUE(R::rateLimitAllows(table, k, 3, 500));  // long after, the count still grows
    EXPECT_TRUE(R::rateLimitAllows(table, k, 3, 1000));
    EXPECT_EQ(table[k].first, 3);
    EXPECT_EQ(table[k].second, 0);
    // The window started at 0, so the next event restarts it at once.
    EXPECT_TRUE(R::rateLimitAllows(table, k, 3, 1001));
    // With count 3 at the limit and 1001 seconds since the start, the entry is reset to count 1,
    // starting now.
    EXPECT_EQ(table[k], std::make_pair(int32_t{1}, int64_t{1001}));
}

// A limit of zero or less always allows the event, yet the count still grows, so the entry is
// ready if a limit is set later.
TEST(ExceptionRecordRateLimit, ZeroOrNegativeNeverLimitsAndClassesAreApart) {
    exceptionRateMap table;
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(R::rateLimitAllows(table, "zero", 0, 10));
        EXPECT_TRUE(R::rateLimitAllows(table, "neg", -1, 10));
    }
    EXPECT_EQ(table["zero"].first, 1000);

    // The two names have separate entries, so holding back one class does not affect the other.
    EXPECT_TRUE(R::rateLimitAllows(table, "java.io.ioexception", 1, 10));
    EXPECT_FALSE(R::rateLimitAllows(table, "java.io.ioexception", 1, 11));
    EXPECT_TRUE(R::rateLimitAllows(table, "java.lang.illegalstateexception", 1, 11));
}

// A limit lowered below the count a class reached holds the class back until
// its window ends, also after a session without any limit.
TEST(ExceptionRecordRateLimit, LoweredLimitStillHolds) {
    exceptionRateMap table;
    EXPECT_TRUE(R::rateLimitAllows(table, "c", 5, 10));
    EXPECT_TRUE(R::rateLimitAllows(table, "c", 5, 10));
    EXPECT_TRUE(R::rateLimitAllows(table, "c", 5, 10));
    // The count of 3 already meets the new limit of 2, and only 10 seconds have passed, so the
    // event is refused.
    EXPECT_FALSE(R::rateLimitAllows(table, "c", 2, 20));
    // 70 minus 10 is exactly 60, so the window still holds.
    EXPECT_FALSE(R::rateLimitAllows(table, "c", 2, 70));
    EXPECT_TRUE(R::rateLimitAllows(table, "c", 2, 71));  // window over: count 1 again
    EXPECT_TRUE(R::rateLimitAllows(table, "c", 2, 72));
    EXPECT_FALSE(R::rateLimitAllows(table, "c", 2, 73));

    // Fifty unlimited events leave the count at 50 with the window starting at 100.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(R::rateLimitAllows(table, "free", 0, 100));
    // 50 is at least 10 and 30 seconds is within the window; at 161, 61 seconds have passed, and
    // the window restarts.
    EXPECT_FALSE(R::rateLimitAllows(table, "free", 10, 130));
    EXPECT_TRUE(R::rateLimitAllows(table, "free", 10, 161));
}

TEST(ExceptionRecordRateLimit, CountStopsBeforeOverflow) {
    exceptionRateMap table;
    // The count starts one below the int32 maximum to test the top of its range.
    table["k"] = std::make_pair(std::numeric_limits<int32_t>::max() - 1, int64_t{0});
    EXPECT_TRUE(R::rateLimitAllows(table, "k", 0, 1));
    EXPECT_EQ(table["k"].first, std::numeric_limits<int32_t>::max());
    // Once at the maximum, the count stays there instead of wrapping negative, and an unlimited
    // event is still allowed.
    EXPECT_TRUE(R::rateLimitAllows(table, "k", 0, 2));
    EXPECT_EQ(table["k"].first, std::numeric_limits<int32_t>::max());
    // The count equals the limit, and 3 seconds after a window start of 0 is within the window, so
    // the event is refused.
    EXPECT_FALSE(R::rateLimitAllows(table, "k", std::numeric_limits<int32_t>::max(), 3));
}

// With args and locals, the inclusive window spans slots 0 to maxlocals. With locals alone, it
// starts after the size argument slots. With args alone, it covers 0 to size minus 1. Args with no
// slots, or neither flag, give no window.
TEST(ExceptionRecordFrames, SlotWindows) {
    const struct {
        bool locals, args;
        int size, maxlocals;
        bool present;
        int start, end;
    } cases[] = {
        {true, true, 3, 7, true, 0, 7},   {true, false, 3, 7, true, 3, 7},
        {false, true, 3, 7, true, 0, 2},  {false, true, 1, 4, true, 0, 0},
        {false, true, 0, 4, false, 0, 0}, {false, false, 3, 7, false, 0, 0},
        {true, false, 0, 2, true, 0, 2},
    };
    for (const auto& c : cases) {
        // The start and end are only meaningful when present is true, so they are checked only
        // then.
        exceptionSlotWindow w = R::slotWindow(c.locals, c.args, c.size, c.maxlocals);
        EXPECT_EQ(w.present, c.present);
        if (c.present) {
            EXPECT_EQ(w.loopstart, c.start);
            EXPECT_EQ(w.loopends, c.end);
        }
    }
}

// A variable is visited when its slot lies in the window, with both ends included, and the
// location falls between its start and its start plus its length, both included.
TEST(ExceptionRecordFrames, VariableScopeIncludesItsLastIndex) {
    const exceptionSlotWindow w{true, 1, 5};
    // Slot 1, start 10, length 5: locations 10 through 15 qualify, while 9 and 16 do not.
    EXPECT_TRUE(R::variableVisited(w, 1, 10, 5, 10));
    EXPECT_TRUE(R::variableVisited(w, 1, 10, 5, 15));  // start + length is still valid
    EXPECT_FALSE(R::variableVisited(w, 1, 10, 5, 16));
    EXPECT_FALSE(R::variableVisited(w, 1, 10, 5, 9));  // not yet in scope
    EXPECT_FALSE(R::variableVisited(w, 0, 0, 99, 5));  // below the window
    EXPECT_TRUE(R::variableVisited(w, 5, 0, 99, 5));
    EXPECT_FALSE(R::variableVisited(w, 6, 0, 99, 5));
    // An absent window rejects every slot, whatever its scope.
    EXPECT_FALSE(R::variableVisited(exceptionSlotWindow{false, 0, 0}, 0, 0, 99, 5));
}

// The frames of an event's reads, in walk order, and the priority each read
// gets from the budget: the first frame that reads is served as the top,
// whatever frames without values stand above it.
TEST(ExceptionRecordFrames, TheFirstFrameThatReadsIsTheTop) {
    // Each case lists, for each read, the depth of its frame, followed by the priority expected
    // for that read.
    typedef stopTimeBudget B;
    const struct {
        const char* what;
        std::vector<int> frames;
        std::vector<B::startPriority> priorities;
    } cases[] = {
        {"values from the top of the stack", {0, 0, 0, 1, 2}, {B::FIRST, B::MORE, B::MORE, B::EXTRA, B::EXTRA}},
        {"two library frames without tables above", {2, 2, 2, 2, 3}, {B::FIRST, B::MORE, B::MORE, B::MORE, B::EXTRA}},
        {"one read in the first frame that has values", {5, 6, 6}, {B::FIRST, B::EXTRA, B::EXTRA}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exceptionValueTop top;
        // Before any frame is seen, the top is -1.
        EXPECT_EQ(top.top(), -1);
        std::vector<B::startPriority> got;
        for (size_t k = 0; k < c.frames.size(); ++k)
            got.push_back(B::valueReadPriority(top.depthOf(c.frames[k]), static_cast<int>(k)));
        EXPECT_EQ(got, c.priorities);
        // The top stays at the first frame that read, even when that frame is not depth 0.
        EXPECT_EQ(top.top(), c.frames[0]);
    }
}

TEST(ExceptionRecordFrames, LineForLocation) {
    // Entries pair a start location with a line number and are ordered by start.
    const std::vector<exceptionLineEntry> three = {{0, 10}, {5, 11}, {9, 12}};
    const struct {
        int64_t loc;
        int line;
    } cases[] = {{0, 10}, {4, 10}, {5, 11}, {8, 11}, {9, 12}, {500, 12}, {-1, -1}};
    for (const auto& c : cases) EXPECT_EQ(R::lineForLocation(three, c.loc), c.line) << c.loc;

    const std::vector<exceptionLineEntry> one = {{3, 20}};
    EXPECT_EQ(R::lineForLocation(one, 0), 20);
    EXPECT_EQ(R::lineForLocation(one, 99), 20);
    // An empty table has no line for any location.
    EXPECT_EQ(R::lineForLocation({}, 4), -1);
    // A location before the first entry's start has no line.
    const std::vector<exceptionLineEntry> late = {{4, 7}, {8, 9}};
    EXPECT_EQ(R::lineForLocation(late, 2), -1);
}

// Only the levels 0 and 5 occur. Rows differing in one input show its effect. For local arguments
// with objType 3 and stDepth 3, positions 0 and 2 start at 0 and position 3 at 5. For class
// variables, objType 1 gives 5 and objType 2 gives 0.
TEST(ExceptionRecordNesting, StartLevel) {
    const struct {
        int obtype, objType, position, stDepth, level;
    } cases[] = {
        {OBJTYPE_LOCAL_ARGS, 3, 0, 3, 0},    {OBJTYPE_LOCAL_ARGS, 3, 2, 3, 0},
        {OBJTYPE_LOCAL_ARGS, 3, 3, 3, 5},    {OBJTYPE_CLASS_VARS, 1, 0, 3, 5},
        {OBJTYPE_CLASS_VARS, 2, 0, 3, 0},    {OBJTYPE_THREAD_LOCALS, 3, 0, 3, 5},
        {OBJTYPE_THREAD_LOCALS, 4, 0, 3, 0}, {OBJTYPE_LOCAL_ARGS, 4, 0, 3, 5},
        {OBJTYPE_LOCAL_ARGS, 7, 19, 20, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(R::startLevel(c.obtype, c.objType, c.position, c.stDepth), c.level)
            << c.obtype << " " << c.objType << " " << c.position;
    }
}

// Flags print as 0 or 1, and the rate and depth print exactly as stored. The text is matched byte
// for byte, so any change of wording or spacing breaks this test.
TEST(ExceptionRecordSettings, TraceTextOfSevenLines) {
    ExceptionConfig cfg(true, true, false, false, false, 5, 10, {}, nullptr, nullptr, nullptr);
    EXPECT_EQ(R::settingsText(cfg),
              "********Enabling Exception Capture feature : \n"
              "\t\tClass variales capturing status : 1\n"
              "\t\tMethod arguments capturing Status :0\n"
              "\t\tLocal variable capturing status :0\n"
              "\t\tThread Local capturing status :0\n"
              "\t\tException capturing Rate:5\n"
              "\t\tStackTrace depth:10");
    // Negative rate and depth are printed unchanged, and the last line has no trailing newline.
    ExceptionConfig neg(true, false, true, true, true, -3, -1, {}, nullptr, nullptr, nullptr);
    const std::string text = R::settingsText(neg);
    EXPECT_NE(text.find("Rate:-3\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 8), "depth:-1");
}

// The method tables are read once per method and handed out while the method
// is the one they were read for.
TEST(ExceptionMethodCache, FindsByMethodAndIdentity) {
    // The cache holds at most three methods. The addresses of local ints serve as method ids,
    // because find and insert only compare them.
    exceptionMethodCache cache(3);
    int m1 = 0, m2 = 0, m3 = 0, m4 = 0;
    auto tables = [](const std::string& identity, int maxlocals) {
        auto t = std::make_shared<exceptionMethodTables>();
        t->identity = identity;
        t->maxlocals = maxlocals;
        return t;
    };
    // find returns null both for an unknown method and for a known one whose stored identity
    // differs.
    EXPECT_EQ(cache.find(&m1, "A"), nullptr);
    cache.insert(&m1, tables("A", 1));
    ASSERT_NE(cache.find(&m1, "A"), nullptr);
    EXPECT_EQ(cache.find(&m1, "A")->maxlocals, 1);
    // The id reused for another method (or the class redefined to other
    // code): the old tables are not handed out, new ones replace them.
    EXPECT_EQ(cache.find(&m1, "B"), nullptr);
    // An insert for a method already present replaces its tables rather than adding a second
    // entry.
    cache.insert(&m1, tables("B", 2));
    EXPECT_EQ(cache.find(&m1, "B")->maxlocals, 2);
    EXPECT_EQ(cache.find(&m1, "A"), nullptr);
    // Full: the next new method starts the cache again; a handle already
    // taken stays valid.
    cache.insert(&m2, tables("C", 3));
    cache.insert(&m3, tables("D", 4));
    // The handle is a shared pointer, so it keeps the tables alive even after the cache lets them
    // go.
    const std::shared_ptr<const exceptionMethodTables> held = cache.find(&m2, "C");
    // A fourth distinct method with all three slots used empties the cache first, leaving only the
    // new entry.
    cache.insert(&m4, tables("E", 5));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.find(&m2, "C"), nullptr);
    EXPECT_EQ(cache.find(&m4, "E")->maxlocals, 5);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->maxlocals, 3);
}
