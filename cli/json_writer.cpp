#include "json_writer.h"

#include <cstdio>

namespace tarvix::cli {
namespace {

// Length of the valid UTF-8 sequence at text[at], or 0 when none starts there
// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF,
// or cut short).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

void AppendEscape(std::string& out, unsigned code) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", code);
    out += escape;
}

}  // namespace

void JsonWriter::Separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_items_.empty()) {
        if (has_items_.back()) text_.push_back(',');
        has_items_.back() = true;
    }
    if (break_) text_.push_back('\n');
    break_ = false;
}

void JsonWriter::BeginObject() {
    Separate();
    text_.push_back('{');
    has_items_.push_back(false);
}

void JsonWriter::EndObject() {
    has_items_.pop_back();
    text_.push_back('}');
}

void JsonWriter::BeginArray() {
    Separate();
    text_.push_back('[');
    has_items_.push_back(false);
}

void JsonWriter::EndArray() {
    has_items_.pop_back();
    text_.push_back(']');
}

void JsonWriter::Key(std::string_view name) {
    String(name);
    text_.push_back(':');
    after_key_ = true;
}

void JsonWriter::String(std::string_view text) {
    Separate();
    text_.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            AppendEscape(text_, 0xDC00 + c);
            ++i;
        } else if (length > 1) {
            text_.append(text.substr(i, length));
            i += length;
        } else {
            if (c == '"' || c == '\\') {
                text_.push_back('\\');
                text_.push_back(static_cast<char>(c));
            } else if (c < 0x20 || c == 0x7F) {
                AppendEscape(text_, c);
            } else {
                text_.push_back(static_cast<char>(c));
            }
            ++i;
        }
    }
    text_.push_back('"');
}

void JsonWriter::Number(std::int64_t value) {
    Separate();
    text_ += std::to_string(value);
}

void JsonWriter::Bool(bool value) {
    Separate();
    text_ += value ? "true" : "false";
}

void JsonWriter::Null() {
    Separate();
    text_ += "null";
}

}  // namespace tarvix::cli
