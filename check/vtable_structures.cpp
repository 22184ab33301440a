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

// The code address each aligned dword of `section` holds, or 0.
std::vector<std::uint32_t> CodeAddresses(const ImageView& view, const pe::Section& section) {
    std::vector<std::uint32_t> addresses;
    const std::uint32_t first = (4 - section.rva % 4) % 4;
    for (std::uint32_t at = first; at + 4 <= section.size; at += 4) {
        const auto value = view.DWord(section.rva + at);
        const bool code = value && view.IsCodeAddress(*value);
        addresses.push_back(code ? *view.Layout().RvaOfAddress(*value) : 0);
    }
    return addresses;
}

bool IsHead(const std::vector<std::uint32_t>& addresses, std::size_t at) {
    if (at + kSharedEntries > addresses.size()) return false;
    const std::uint32_t a = addresses[at];
    const std::uint32_t b = addresses[at + 1];
    const std::uint32_t c = addresses[at + 2];
    return a != 0 && b != 0 && c != 0 && a != b && b != c && a != c;
}

void FindInSection(const ImageView& view, const pe::Section& section, StructureFindings& findings) {
    const std::vector<std::uint32_t> addresses = CodeAddresses(view, section);
    struct Occurrence {
        Head head;
        std::uint32_t at;
    };
    std::vector<Occurrence> occurrences;
    for (std::size_t at = 0; at < addresses.size(); ++at) {
        if (IsHead(addresses, at))
            occurrences.push_back({{addresses[at], addresses[at + 1], addresses[at + 2]},
                                   static_cast<std::uint32_t>(at)});
    }
    std::sort(occurrences.begin(), occurrences.end(), [](const Occurrence& a, const Occurrence& b) {
        return a.head != b.head ? a.head < b.head : a.at < b.at;
    });
    // The tables' first entries: heads that several tables share.
    std::vector<bool> starts(addresses.size(), false);
    for (std::size_t first = 0; first < occurrences.size();) {
        std::size_t last = first;
        while (last < occurrences.size() && occurrences[last].head == occurrences[first].head)
            ++last;
        if (last - first >= kFewestSharingTables) {
            for (std::size_t k = first; k < last; ++k) starts[occurrences[k].at] = true;
        }
        first = last;
    }
    const std::uint32_t base = section.rva + (4 - section.rva % 4) % 4;
    for (std::size_t at = 0; at < addresses.size(); ++at) {
        if (!starts[at]) continue;
        std::size_t end = at;
        while (end < addresses.size() && addresses[end] != 0 && (end == at || !starts[end])) {
            findings.code.push_back(addresses[end]);
            ++end;
        }
        findings.tables.push_back(
            {base + 4 * static_cast<std::uint32_t>(at), 4 * static_cast<std::uint32_t>(end - at)});
    }
}

}  // namespace

StructureFindings FindSharedVtables(const ImageView& view) {
    StructureFindings findings;
    if (view.Layout().pe32_plus) return findings;
    for (const pe::Section& section : view.Layout().sections) {
        if (!section.executable) FindInSection(view, section, findings);
    }
    return findings;
}

}  // namespace tarvix::check
