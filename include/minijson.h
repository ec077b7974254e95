// A small streaming JSON writer. Writers for objects and arrays append to one
// text held in memory; members and elements appear in the order of the calls.
//
//   std::string text;
//   {
//       minijson::object_writer top(text);
//       top.write("name", "S");
//       minijson::array_writer graph = top.nested_array("graph");
//       graph.write(1);
//       graph.close();
//       top.close();
//   }
//
// With pretty printing on (the default) the layout is fixed: every opening
// bracket starts a line of its own after a line feed and the indentation of
// its nesting level, every member or element starts a new line one level
// deeper, empty containers are written as "{}" and "[]", and nothing follows
// the closing bracket of the top object. Integers are written in plain
// decimal whatever the process locale. Strings are written as UTF-8: the
// JVM's modified UTF-8 is turned into standard UTF-8 and bytes that form no
// character become U+FFFD, so the text is always valid JSON.
//
// A container must not be written to while one of its nested containers is
// open; doing so throws std::logic_error. A writer that goes out of scope
// still open is closed by its destructor.
#ifndef TRESSEL_MINIJSON_H
#define TRESSEL_MINIJSON_H

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace minijson {

struct writer_configuration {
    bool pretty_printing = true;
    int indent_spaces = 4;  // per nesting level
    bool use_tabs = false;  // one tab per level instead of spaces
};

// The text of `in` as standard UTF-8: the two-byte form of NUL (C0 80) becomes
// the byte 0, a surrogate pair written as two three-byte sequences becomes
// one four-byte sequence, and every byte that is not part of a well-formed
// sequence (lone surrogates included) becomes U+FFFD.
std::string normalize_utf8(std::string_view in);

// Appends `in` as a JSON string literal, quotes included.
void append_quoted(std::string& out, std::string_view in);

class object_writer;
class array_writer;

// What object and array writers share: the text, the level and the separators.
class container_writer {
public:
    container_writer(const container_writer&) = delete;
    container_writer& operator=(const container_writer&) = delete;
    container_writer(container_writer&&) = delete;
    container_writer& operator=(container_writer&&) = delete;

    // Writes the closing bracket. Closing twice does nothing.
    void close();
    bool is_closed() const { return closed_; }

protected:
    container_writer(std::string& out, const writer_configuration& cfg, int level,
                     container_writer* parent, char open, char close);
    ~container_writer();

    // Separator, line feed and indentation before the next member or element.
    void begin_item();
    void after_child_closed() { child_open_ = false; }
    void append_integer(std::int64_t v);
    void append_unsigned(std::uint64_t v);
    void append_name(std::string_view name);

    std::string* out_;
    writer_configuration cfg_;
    int level_;
    container_writer* parent_;
    char close_bracket_;
    long items_ = 0;
    bool closed_ = false;
    bool child_open_ = false;

    friend class object_writer;
    friend class array_writer;

private:
    void newline_indent(int level);
};

class object_writer : public container_writer {
public:
    // The top object of a document, appended to `out`.
    explicit object_writer(std::string& out, const writer_configuration& cfg = {});

    void write(std::string_view name, std::string_view value);
    void write(std::string_view name, const char* value) { write(name, std::string_view(value)); }
    void write(std::string_view name, const std::string& value) {
        write(name, std::string_view(value));
    }
    void write(std::string_view name, bool value);
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    void write(std::string_view name, T value) {
        begin_member(name);
        if constexpr (std::is_signed_v<T>)
            append_integer(static_cast<std::int64_t>(value));
        else
            append_unsigned(static_cast<std::uint64_t>(value));
    }
    void write_null(std::string_view name);

    object_writer nested_object(std::string_view name);
    array_writer nested_array(std::string_view name);

private:
    friend class array_writer;
    object_writer(std::string& out, const writer_configuration& cfg, int level,
                  container_writer* parent);
    void begin_member(std::string_view name);
};

class array_writer : public container_writer {
public:
    void write(std::string_view value);
    void write(const char* value) { write(std::string_view(value)); }
    void write(const std::string& value) { write(std::string_view(value)); }
    void write(bool value);
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    void write(T value) {
        begin_item();
        if constexpr (std::is_signed_v<T>)
            append_integer(static_cast<std::int64_t>(value));
        else
            append_unsigned(static_cast<std::uint64_t>(value));
    }
    void write_null();

    object_writer nested_object();
    array_writer nested_array();

private:
    friend class object_writer;
    array_writer(std::string& out, const writer_configuration& cfg, int level,
                 container_writer* parent);
};

}  // namespace minijson

#endif
