#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "byte_reader.h"
#include "file_excerpts.h"
#include "large_table.h"
#include "pe_fields.h"

namespace tarvix::pe {

// What ReadImports keeps. An item is 4 bytes: kOrdinalItem plus the ordinal
// for an import by ordinal, or else the file offset of its hint/name entry
// while the directory is read, and once `text` is filled the entry's place
// in it (FileExcerpts::At).
struct ImportDirectory {
    static constexpr std::uint32_t kOrdinalItem = 0x80000000u;
    // The name offset of a library whose name lies outside the file.
    static constexpr std::uint32_t kNoName = 0xFFFFFFFFu;
    // Not an item index: a library whose items have not been met yet.
    static constexpr std::uint32_t kNoItems = 0xFFFFFFFFu;

    struct Library {
        // The file offset of the name while the directory is read, and once
        // `text` is filled the name's place in it (FileExcerpts::At); or kNoName.
        std::uint32_t name;
        std::uint32_t length;  // of the name, as its reading found it
        std::uint32_t begin = 0;
        std::uint32_t end = 0;  // its items are items[begin, end)
    };

    explicit ImportDirectory(std::int64_t file_size) : text(file_size) {}

    std::string_view Name(const Library& library) const {
        if (library.name == kNoName) return {};
        const auto bytes = text.At(library.name, library.length);
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }

    TImportExportItem Item(std::uint32_t code) const {
        if ((code & kOrdinalItem) != 0) return {{}, static_cast<std::int32_t>(code & 0xFFFF)};
        const auto bytes = text.At(code, 2 + kEntryNameReadSize);
        // A hint the file ended inside has zeros for its missing bytes.
        const ByteReader hint(bytes);
        const std::uint32_t value = hint.Has(0, 2)   ? hint.Word(0)
                                    : hint.Has(0, 1) ? hint.Byte(0)
                                                     : 0;
        return {bytes.size() <= 2 ? std::string_view{} : TextOf(bytes.subspan(2)),
                static_cast<std::int32_t>(value)};
    }

    void Prefetch(const Library& library) const {
        if (library.name != kNoName) __builtin_prefetch(text.At(library.name, 0).data());
        if (library.begin < items.size()) __builtin_prefetch(items.data() + library.begin);
    }

    static std::string_view TextOf(std::span<const std::uint8_t> bytes) {
        return TextBeforeZero(bytes);
    }

    FileExcerpts text;
    LargeTable<std::uint32_t> items;  // grouped by library
    LargeTable<Library> libraries;     // sorted by name
};

}  // namespace tarvix::pe
