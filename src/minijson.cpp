/*
 * Builds JSON text in a caller-owned std::string through a tree of writer objects, first repairing
 * every string into well-formed UTF-8. normalize_utf8 replaces bytes that begin no acceptable
 * sequence with U+FFFD and turns the modified-UTF-8 forms (C0 80 for NUL, surrogates written as
 * separate three-byte sequences) into standard UTF-8; append_quoted then escapes the result.
 * container_writer holds the shared output pointer, configuration, nesting level and parent link,
 * and object_writer and array_writer start each member or element with begin_item. A nested writer
 * marks its parent busy until it closes, so output follows document order, and closing happens
 * explicitly or in the destructor.
 */
#include "minijson.h"

#include <charconv>
#include <stdexcept>

namespace minijson {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while 0xC3 & 0xC0 is 0xC0.
bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Here it is called only with 0x10000..0x10FFFF, so only the four-byte branch runs: U+1F600 gives
// F0 9F 98 80.
void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes a three-byte sequence at in[i] whose value is a UTF-16 surrogate
// (ED A0..BF xx); returns the surrogate or 0.
std::uint32_t surrogate_at(std::string_view in, size_t i) {
    // Three bytes must remain; when called at i + 3 for a low half, a short tail simply yields 0.
    if (i + 2 >= in.size()) return 0;
    unsigned char a = in[i], b = in[i + 1], c = in[i + 2];
    if (a != 0xED || b < 0xA0 || b > 0xBF || !is_cont(c)) return 0;
    // ED A0 80 gives 0xD800, and ED B0 80 gives 0xDC00, so second bytes A0..AF carry high
    // surrogates and B0..BF carry low ones.
    return 0xD000u | ((b & 0x3Fu) << 6) | (c & 0x3Fu);
}

}  // namespace

std::string normalize_utf8(std::string_view in) {
    std::string out;
    // The size is only a first guess: each replaced byte grows to three bytes, and each C0 80 pair
    // shrinks to one.
    out.reserve(in.size());
    size_t i = 0;
    const size_t n = in.size();
    while (i < n) {
        unsigned char c = in[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Modified UTF-8 writes NUL as C0 80.
        if (c == 0xC0 && i + 1 < n && static_cast<unsigned char>(in[i + 1]) == 0x80) {
            out.push_back('\0');
            i += 2;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            if (i + 1 < n && is_cont(in[i + 1])) {
                out.append(in.substr(i, 2));
                i += 2;
                continue;
            }
        } else if (c >= 0xE0 && c <= 0xEF) {
            // This test runs before the general three-byte case, which would otherwise copy ED
            // A0..BF xx unchanged.
            if (std::uint32_t hi = surrogate_at(in, i)) {
                // Modified UTF-8 writes a supplementary character as its two
                // surrogates; only a high one followed by a low one is a pair.
                std::uint32_t lo = hi < 0xDC00 ? surrogate_at(in, i + 3) : 0;
                // lo stays 0 unless hi is a high surrogate and the next three bytes encode a low
                // one. Example: ED A0 BD ED B8 80 gives 0xD83D and 0xDE00, which becomes U+1F600
                // and consumes six bytes.
                if (lo >= 0xDC00) {
                    append_code_point(out, 0x10000u + ((hi - 0xD800u) << 10) + (lo - 0xDC00u));
                    i += 6;
                    continue;
                }
                // A lone low surrogate, or a high one without a low partner, uses up its three
                // bytes for one replacement.
                out.append(kReplacement);  // a lone surrogate is no character
                i += 3;
                continue;
            } else if (i + 2 < n && is_cont(in[i + 1]) && is_cont(in[i + 2])) {
                unsigned char b = in[i + 1];
                // E0 with a second byte below A0 would encode a value below 0x800, which already
                // fits in two bytes.
                bool overlong = c == 0xE0 && b < 0xA0;
                if (!overlong) {
                    out.append(in.substr(i, 3));
                    i += 3;
                    continue;
                }
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (i + 3 < n && is_cont(in[i + 1]) && is_cont(in[i + 2]) && is_cont(in[i + 3])) {
                unsigned char b = in[i + 1];
                // F0 below 90 would be overlong, F4 above 8F would pass U+10FFFF, and F5..FF never
                // lead.
                bool bad = (c == 0xF0 && b < 0x90) || (c == 0xF4 && b > 0x8F);
                if (!bad) {
                    out.append(in.substr(i, 4));
                    i += 4;
                    continue;
                }
            }
        }
        // Each rejected byte becomes one replacement and scanning resumes at the next byte, so a
        // truncated E2 82 yields two replacements.
        out.append(kReplacement);
        ++i;
    }
    return out;
}

void append_quoted(std::string& out, std::string_view in) {
    static const char hex[] = "0123456789abcdef";
    const std::string text = normalize_utf8(in);
    out.push_back('"');
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out.append("\\u00");
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// ---- container_writer ----

container_writer::container_writer(std::string& out, const writer_configuration& cfg, int level,
                                   container_writer* parent, char open, char close)
    : out_(&out), cfg_(cfg), level_(level), parent_(parent), close_bracket_(close) {
    if (cfg_.pretty_printing) newline_indent(level_);
    out_->push_back(open);
    // Until this child closes and calls after_child_closed, the parent's begin_item and close
    // throw.
    if (parent_) parent_->child_open_ = true;
}

// close also throws logic_error while a nested writer is still open; that error is swallowed as
// well, and this container's bracket is left unwritten.
container_writer::~container_writer() {
    try {
        close();
    } catch (...) {
        // Out of memory while closing: the text is incomplete either way.
    }
}

// Tabs give one per level, and spaces give level times indent_spaces, so level 2 with 4 spaces
// gives 8.
void container_writer::newline_indent(int level) {
    out_->push_back('\n');
    if (cfg_.use_tabs)
        out_->append(static_cast<size_t>(level), '\t');
    else
        out_->append(static_cast<size_t>(level) * static_cast<size_t>(cfg_.indent_spaces), ' ');
}

void container_writer::begin_item() {
    if (closed_) throw std::logic_error("minijson: write to a closed container");
    if (child_open_) throw std::logic_error("minijson: write while a nested container is open");
    // A comma goes before every item except the first, so items_ doubles as the "first item" test.
    if (items_ > 0) out_->push_back(',');
    if (cfg_.pretty_printing) newline_indent(level_ + 1);
    ++items_;
}

// closed_ makes repeated calls harmless. An empty container gets its closing bracket right after
// the opening one, with no newline.
void container_writer::close() {
    if (closed_) return;
    if (child_open_) throw std::logic_error("minijson: close while a nested container is open");
    if (items_ > 0 && cfg_.pretty_printing) newline_indent(level_);
    out_->push_back(close_bracket_);
    closed_ = true;
    if (parent_) parent_->after_child_closed();
}

void container_writer::append_integer(std::int64_t v) {
    // 24 bytes holds the longest value, "-9223372036854775808" (20 characters); to_chars writes no
    // terminator.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_->append(buf, r.ptr);
}

void container_writer::append_unsigned(std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_->append(buf, r.ptr);
}

void container_writer::append_name(std::string_view name) {
    append_quoted(*out_, name);
    out_->push_back(':');
    if (cfg_.pretty_printing) out_->push_back(' ');
}

// ---- object_writer ----

object_writer::object_writer(std::string& out, const writer_configuration& cfg)
    : container_writer(out, cfg, 0, nullptr, '{', '}') {}

object_writer::object_writer(std::string& out, const writer_configuration& cfg, int level,
                             container_writer* parent)
    : container_writer(out, cfg, level, parent, '{', '}') {}

void object_writer::begin_member(std::string_view name) {
    begin_item();
    append_name(name);
}

void object_writer::write(std::string_view name, std::string_view value) {
    begin_member(name);
    append_quoted(*out_, value);
}

void object_writer::write(std::string_view name, bool value) {
    begin_member(name);
    out_->append(value ? "true" : "false");
}

void object_writer::write_null(std::string_view name) {
    begin_member(name);
    out_->append("null");
}

object_writer object_writer::nested_object(std::string_view name) {
    begin_member(name);
    // The child keeps this writer's address as its parent, so this writer must stay alive and in
    // place until the child closes.
    return object_writer(*out_, cfg_, level_ + 1, this);
}

array_writer object_writer::nested_array(std::string_view name) {
    begin_member(name);
    return array_writer(*out_, cfg_, level_ + 1, this);
}

// ---- array_writer ----

array_writer::array_writer(std::string& out, const writer_configuration& cfg, int level,
                           container_writer* parent)
    : container_writer(out, cfg, level, parent, '[', ']') {}

void array_writer::write(std::string_view value) {
    begin_item();
    append_quoted(*out_, value);
}

void array_writer::write(bool value) {
    begin_item();
    out_->append(value ? "true" : "false");
}

void array_writer::write_null() {
    begin_item();
    out_->append("null");
}

// The returned writer must be closed or destroyed before this array accepts its next element.
object_writer array_writer::nested_object() {
    begin_item();
    return object_writer(*out_, cfg_, level_ + 1, this);
}

array_writer array_writer::nested_array() {
    begin_item();
    return array_writer(*out_, cfg_, level_ + 1, this);
}

}  // namespace minijson
