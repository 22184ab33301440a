#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::cli {

// Builds JSON text: objects and arrays opened and closed in order, members
// named by Key. Commas and escapes are its business; the nesting is the
// caller's. Strings are taken as UTF-8; a byte that is not part of valid
// UTF-8 is written as the lone surrogate \udc80 to \udcff (the byte's value
// plus DC00), as Python's "surrogateescape" reads and writes such bytes, so a
// reader can tell and restore them.
class JsonWriter {
public:
    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    void Key(std::string_view name);

    void String(std::string_view text);
    void Number(std::int64_t value);
    void Bool(bool value);
    void Null();
    // A member whose value is a string, a number, or either of them or null.
    void Member(std::string_view name, std::string_view text) {
        Key(name);
        String(text);
    }
    void Member(std::string_view name, std::int64_t value) {
        Key(name);
        Number(value);
    }
    template <typename T>
    void Member(std::string_view name, const std::optional<T>& value) {
        if (value) return Member(name, *value);
        Key(name);
        Null();
    }

    // Starts a new line before the next value or member, for a reader's eye.
    void Break() { break_ = true; }

    const std::string& Text() const { return text_; }

private:
    // The comma before a value or member, unless it is its container's first.
    void Separate();

    std::string text_;
    std::vector<bool> has_items_;  // per open container
    bool after_key_ = false;
    bool break_ = false;
};

}  // namespace tarvix::cli
