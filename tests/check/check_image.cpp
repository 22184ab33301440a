/*
 * Lays a CheckImage out as file bytes in a fixed buffer of 0xA00 bytes: headers first, then .text
 * at 0x200 and .data at 0x600. The export, TLS and relocation tables go into .data behind the
 * caller's bytes, with a running offset that carries the end of one to the start of the next,
 * while imports have a fixed place. Each table written also gets its data directory entry; one not
 * asked for leaves that entry zero. The small functions at the end assemble the section bytes a
 * CheckImage takes.
 */
#include "check_image.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "pe_fixture.h"

namespace tarvix::check::fixture {
namespace {

using pe::fixture::Put16;
using pe::fixture::Put32;

// Virtual and raw size are the same, so a section has no zero-filled tail and its RVAs differ from
// file offsets by a constant.
void PutSection(std::vector<std::uint8_t>& file, std::size_t header, const char* name,
                std::uint32_t rva, std::uint32_t size, std::uint32_t raw,
                std::uint32_t characteristics) {
    pe::fixture::PutText(file, header, name);
    Put32(file, header + 8, size);
    Put32(file, header + 12, rva);
    Put32(file, header + 16, size);
    Put32(file, header + 20, raw);
    Put32(file, header + 36, characteristics);
}

}  // namespace

// The given text and data must each fit in 0x400 bytes, and the tables in what data leaves free.
std::vector<std::uint8_t> Build(const CheckImage& image) {
    // Later steps rely on this zero fill: the end of the TLS callback list, the empty import
    // descriptor and the NULs after import names are not written explicitly.
    std::vector<std::uint8_t> file(kDataRaw + kDataSize, 0);
    std::fill(file.begin() + kTextRaw, file.begin() + kDataRaw, 0xCC);
    std::copy(image.text.begin(), image.text.end(), file.begin() + kTextRaw);
    std::copy(image.data.begin(), image.data.end(), file.begin() + kDataRaw);

    constexpr std::size_t kPE = 0x80;
    constexpr std::size_t kOptional = kPE + 24;
    pe::fixture::PutText(file, 0, "MZ");
    Put32(file, 0x3C, kPE);
    Put32(file, kPE, 0x00004550);
    Put16(file, kPE + 4, 0x14C);  // Intel 386
    Put16(file, kPE + 6, 2);      // sections
    // 96 fixed bytes and 16 directory entries of 8 bytes each; the section headers therefore start
    // at kOptional + 224, 40 bytes apart.
    Put16(file, kPE + 20, 224);   // optional header size
    Put16(file, kPE + 22, 0x2102);
    Put16(file, kOptional, 0x10B);
    Put32(file, kOptional + 16, image.entry.value_or(0));
    Put32(file, kOptional + 20, kTextRva);
    Put32(file, kOptional + 28, kImageBase);
    Put32(file, kOptional + 92, 16);
    PutSection(file, kOptional + 224, ".text", kTextRva, kTextSize, kTextRaw, 0x60000020);
    PutSection(file, kOptional + 264, ".data", kDataRva, kDataSize, kDataRaw, 0xC0000040);

    // The tables follow the given data, each at a 16-byte boundary.
    std::uint32_t at = (static_cast<std::uint32_t>(image.data.size()) + 15) & ~15u;
    auto directory = [&](int index, std::uint32_t rva, std::uint32_t size) {
        Put32(file, kOptional + 96 + 8 * index, rva);
        Put32(file, kOptional + 100 + 8 * index, size);
    };
    if (!image.exports.empty()) {
        const std::uint32_t table = at;
        // With 20 bytes of data and three exports, the directory is at 32, the addresses are at
        // 72, and the next table starts at (72 + 12 + 15) & ~15 = 96.
        const std::uint32_t functions = table + 40;
        Put32(file, kDataRaw + table + 20, static_cast<std::uint32_t>(image.exports.size()));
        Put32(file, kDataRaw + table + 28, kDataRva + functions);
        for (std::size_t i = 0; i < image.exports.size(); ++i)
            Put32(file, kDataRaw + functions + 4 * i, image.exports[i]);
        directory(0, kDataRva + table, 40);
        at = (functions + 4 * static_cast<std::uint32_t>(image.exports.size()) + 15) & ~15u;
    }
    if (!image.tls_callbacks.empty()) {
        const std::uint32_t tls = at;
        const std::uint32_t list = tls + 24;
        // The TLS directory and its callback list hold loaded addresses, not RVAs, hence the added
        // kImageBase.
        Put32(file, kDataRaw + tls + 12, kImageBase + kDataRva + list);
        for (std::size_t i = 0; i < image.tls_callbacks.size(); ++i)
            Put32(file, kDataRaw + list + 4 * i, kImageBase + image.tls_callbacks[i]);
        directory(9, kDataRva + tls, 24);
        // The extra 4 keeps room for the zero entry that ends the list.
        at = (list + 4 * static_cast<std::uint32_t>(image.tls_callbacks.size()) + 4 + 15) & ~15u;
    }
    if (!image.imports.empty()) {
        // The descriptor, then an empty one; the slots at +0x40, the name
        // table at +0x60, the hints and names from +0x80 on.
        constexpr std::uint32_t kBase = kImportsAt;
        const std::uint32_t count = static_cast<std::uint32_t>(image.imports.size());
        Put32(file, kDataRaw + kBase, kDataRva + kBase + 0x60);
        Put32(file, kDataRaw + kBase + 12, kDataRva + kBase + 0x78);  // library name
        Put32(file, kDataRaw + kBase + 16, kDataRva + kBase + 0x40);
        // Seven characters and a zero byte fill 0x78 to 0x7F exactly, right up to the first hint.
        std::copy_n("LIB.dll", 7, file.begin() + kDataRaw + kBase + 0x78);
        std::uint32_t name = kBase + 0x80;
        for (std::uint32_t i = 0; i < count; ++i) {
            Put32(file, kDataRaw + kBase + 0x40 + 4 * i, kDataRva + name);
            Put32(file, kDataRaw + kBase + 0x60 + 4 * i, kDataRva + name);
            const std::string_view text = image.imports[i];
            std::copy(text.begin(), text.end(), file.begin() + kDataRaw + name + 2);
            // A 2-byte hint, the name and its NUL, rounded up to an even size: a name of 5
            // characters takes 8 bytes, and so does one of 4.
            name += (static_cast<std::uint32_t>(text.size()) + 4) & ~1u;
        }
        // The running offset does not move past the imports, so relocations placed there must end
        // before kImportsAt when an image has both.
        directory(1, kDataRva + kBase, 40);
    }
    std::vector<std::uint8_t> table;
    if (image.raw_relocations) {
        table = *image.raw_relocations;
    } else {
        std::map<std::uint32_t, std::vector<std::uint16_t>> pages;
        for (const auto& relocation : image.relocations) {
            // RVA 0x1234 of type 3 goes to page 0x1000 as entry 0x3234. Entries keep their given
            // order within a page, duplicates included; the map sorts the pages.
            pages[relocation.rva & ~0xFFFu].push_back(
                static_cast<std::uint16_t>(relocation.type << 12 | (relocation.rva & 0xFFF)));
        }
        for (const auto& [page, entries] : pages) {
            const std::size_t block = table.size();
            // The table starts empty and block is its current end, so this relies on Put32 and
            // Put16 growing the vector.
            Put32(table, block, page);
            Put32(table, block + 4, static_cast<std::uint32_t>(8 + 2 * entries.size()));
            for (std::size_t i = 0; i < entries.size(); ++i)
                Put16(table, block + 8 + 2 * i, entries[i]);
        }
    }
    if (!table.empty()) {
        std::copy(table.begin(), table.end(), file.begin() + kDataRaw + at);
        // Only the stated size takes the extra, so a test can have the directory claim more bytes
        // than the table has.
        directory(5, kDataRva + at,
                  static_cast<std::uint32_t>(table.size()) + image.relocation_size_extra);
    }
    return file;
}

std::vector<std::uint8_t> AddressBytes(std::uint32_t address) {
    return pe::fixture::LittleEndian(address, 4);
}

std::vector<std::uint8_t> Join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> bytes;
    for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

std::vector<std::uint8_t> At(std::uint32_t offset, const std::vector<std::uint8_t>& bytes,
                             std::vector<std::uint8_t> base) {
    // Offset 4 with two bytes and an empty base gives four 0xCC and then the two bytes; a longer
    // base keeps its tail.
    if (base.size() < offset + bytes.size()) base.resize(offset + bytes.size(), 0xCC);
    std::copy(bytes.begin(), bytes.end(), base.begin() + offset);
    return base;
}

}  // namespace tarvix::check::fixture
