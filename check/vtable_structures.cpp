#include "vtable_structures.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tarvix::check {
namespace {

// The entries every table begins with: QueryInterface, AddRef, Release.
constexpr std::size_t kSharedEntries = 3;
// How many tables must share them.
constexpr std::size_t kFewestSharingTables = 2;

using Head = std::array<std::uint32_t, kSharedEntries>;

// An aligned dword of a section that holds a code address.
struct Entry {
    std::uint32_t index;   // of the dword in the section, from its first aligned one
    std::uint32_t target;  // the code's RVA
};

// Two UTF-16 characters below 0100 (00 XX 00 YY), which a program near
// 00400000 holds by the thousand in its resources and wide strings, read as
// an address in the code; a method's address seldom has that shape.
bool LooksLikeWideText(std::uint32_t value) {
    return (value & 0xFF00FF00u) == 0;
}

std::vector<Entry> CodeAddresses(const ImageView& view, const pe::Section& section) {
    const auto bytes = view.BytesOf(section);
    const std::uint32_t first = (4 - section.rva % 4) % 4;
    std::vector<Entry> entries;
    const auto size = static_cast<std::int64_t>(bytes.size());
    // The resources and the relocations hold no method tables.
    const pe::PELayout& layout = view.Layout();
    auto skip = [&](std::int64_t at) {
        for (const auto& [rva, length] : {layout.resources, layout.base_relocations}) {
            const std::int64_t from = std::int64_t{rva} - section.rva;
            if (length != 0 && at >= from && at < from + length)
                return from + length + ((first - (from + length)) % 4 + 4) % 4;
        }
        return at;
    };
    for (std::int64_t at = first;; at += 4) {
        at = view.NextCodeAddressLike(bytes, skip(at));
        if (at + 4 > size) break;
        if (skip(at) != at) {
            at = skip(at) - 4;
            continue;
        }
        const std::uint32_t value = DWordOf(bytes.data() + at);
        if (view.IsCodeAddress(value) && !LooksLikeWideText(value))
            entries.push_back(
                {static_cast<std::uint32_t>((at - first) / 4), *view.Layout().RvaOfAddress(value)});
    }
    return entries;
}

// Whether entries k, k+1, k+2 are three dwords in a row with three
// different addresses.
bool IsHead(const std::vector<Entry>& entries, std::size_t k) {
    if (k + kSharedEntries > entries.size()) return false;
    const Entry& a = entries[k];
    const Entry& b = entries[k + 1];
    const Entry& c = entries[k + 2];
    return b.index == a.index + 1 && c.index == a.index + 2 && a.target != b.target &&
           b.target != c.target && a.target != c.target;
}

void FindInSection(const ImageView& view, const pe::Section& section, StructureFindings& findings) {
    const std::vector<Entry> entries = CodeAddresses(view, section);
    struct Occurrence {
        Head head;
        std::uint32_t at;  // into entries
    };
    std::vector<Occurrence> occurrences;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (IsHead(entries, k))
            occurrences.push_back(
                {{entries[k].target, entries[k + 1].target, entries[k + 2].target},
                 static_cast<std::uint32_t>(k)});
    }
    std::sort(occurrences.begin(), occurrences.end(), [](const Occurrence& a, const Occurrence& b) {
        return a.head != b.head ? a.head < b.head : a.at < b.at;
    });
    // The tables' first entries: heads that several tables share.
    std::vector<std::uint32_t> starts;
    for (std::size_t first = 0; first < occurrences.size();) {
        std::size_t last = first;
        while (last < occurrences.size() && occurrences[last].head == occurrences[first].head)
            ++last;
        if (last - first >= kFewestSharingTables) {
            for (std::size_t k = first; k < last; ++k) starts.push_back(occurrences[k].at);
        }
        first = last;
    }
    std::sort(starts.begin(), starts.end());
    const std::uint32_t base = section.rva + (4 - section.rva % 4) % 4;
    for (std::size_t s = 0; s < starts.size(); ++s) {
        const std::size_t next = s + 1 < starts.size() ? starts[s + 1] : entries.size();
        std::size_t end = starts[s];
        do {
            findings.code.push_back(entries[end].target);
            ++end;
        } while (end < next && entries[end].index == entries[end - 1].index + 1);
        findings.tables.push_back(
            {base + 4 * entries[starts[s]].index, 4 * static_cast<std::uint32_t>(end - starts[s])});
    }
}

}  // namespace

StructureFindings FindSharedVtables(const ImageView& view) {
    StructureFindings findings;
    if (view.Layout().pe32_plus) return findings;
    for (const pe::Section& section : view.Layout().sections) {
        if (!section.executable && !section.discardable) FindInSection(view, section, findings);
    }
    return findings;
}

}  // namespace tarvix::check
