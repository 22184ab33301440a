#include <algorithm>

#include "export_directory.h"
#include "pe_file_info.h"

namespace tarvix::pe {

namespace {

// How far ahead of the line being made a run's table entries are fetched.
constexpr std::size_t kLookAhead = 16;

// How the line a + a_tail compares with b + b_tail ignoring case: negative,
// zero or positive. Where one name is the start of the other, the numbers of
// the shorter line meet the rest of the longer name, which may hold bytes
// below TAB, or TAB itself.
int CompareFolded(std::string_view a, std::string_view a_tail, std::string_view b,
                  std::string_view b_tail) {
    const std::size_t a_size = a.size() + a_tail.size();
    const std::size_t b_size = b.size() + b_tail.size();
    const std::size_t common = std::min(a_size, b_size);
    for (std::size_t k = 0; k < common; ++k) {
        const char x = k < a.size() ? a[k] : a_tail[k - a.size()];
        const char y = k < b.size() ? b[k] : b_tail[k - b.size()];
        const auto fx = static_cast<unsigned char>(FoldCase(x));
        const auto fy = static_cast<unsigned char>(FoldCase(y));
        if (fx != fy) return fx < fy ? -1 : 1;
    }
    return a_size < b_size ? -1 : (a_size > b_size ? 1 : 0);
}

}  // namespace

// Two lines whose first 8 bytes are alike and whose names lie at different
// offsets: the names themselves, and then the numbers, decide.
bool ExportDirectory::LessByNames(const ExportKey& a, const ExportKey& b) const {
    const std::string_view a_name = NameAt(a.name);
    const std::string_view b_name = NameAt(b.name);
    if (!EqualsIgnoringCase(a_name, b_name)) {
        const int sign = CompareFolded(a_name, Tail(OrdinalIndex(a.export_index)), b_name,
                                       Tail(OrdinalIndex(b.export_index)));
        if (sign != 0) return sign < 0;
    } else if (a.tail_rank != b.tail_rank) {
        return a.tail_rank < b.tail_rank;
    }
    return a.export_index < b.export_index;
}

std::size_t TPEFileInfo::ExportCount() const {
    return exports_ == nullptr ? 0 : exports_->order.size();
}

void TPEFileInfo::ForEachExportLine(const std::function<void(std::string_view line)>& each) const {
    if (exports_ == nullptr) return;
    const ExportDirectory& exports = *exports_;
    // Lines in a row often share a name (one name offset): its bytes stay
    // in `line` and only the numbers change.
    std::string line;
    std::uint32_t line_name = ExportDirectory::kNoName;
    std::size_t name_size = 0;
    const auto emit = [&](const ExportKey& key) {
        if (key.name != line_name || line.empty()) {
            line.assign(exports.NameAt(key.name));
            line_name = key.name;
            name_size = line.size();
        }
        line.resize(name_size);
        line.append(exports.Tail(exports.OrdinalIndex(key.export_index)));
        each(line);
    };
    // The runs' heads in a heap, the least on top.
    struct Head {
        ExportKey key;
        std::size_t next;  // in order
        std::size_t end;
    };
    const auto later = [&exports](const Head& a, const Head& b) {
        return exports.Less(b.key, a.key);
    };
    std::vector<Head> heads;
    for (std::size_t from = 0; from < exports.order.size(); from += kSortRun) {
        heads.push_back({exports.KeyOf(exports.order[from]), from + 1,
                         std::min(from + kSortRun, exports.order.size())});
    }
    std::make_heap(heads.begin(), heads.end(), later);
    while (!heads.empty()) {
        Head& head = heads.front();
        emit(head.key);
        if (head.next == head.end) {
            std::pop_heap(heads.begin(), heads.end(), later);
            heads.pop_back();
            continue;
        }
        // The exports of a run lie all over the tables: the entries a few
        // lines ahead are fetched while this one is made.
        if (head.next + kLookAhead < head.end)
            exports.Prefetch(exports.order[head.next + kLookAhead]);
        head.key = exports.KeyOf(exports.order[head.next++]);
        // The run's next line takes the top's place and sinks to its own:
        // one pass down the heap, where popping and pushing take two.
        for (std::size_t at = 0;;) {
            std::size_t child = 2 * at + 1;
            if (child >= heads.size()) break;
            if (child + 1 < heads.size() && later(heads[child], heads[child + 1])) ++child;
            if (!later(heads[at], heads[child])) break;
            std::swap(heads[at], heads[child]);
            at = child;
        }
    }
}

TPEFileInfo::Lines TPEFileInfo::ExportLines() const {
    Lines lines;
    lines.reserve(ExportCount());
    ForEachExportLine([&lines](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

void OrderExports(ExportDirectory& table, const std::vector<bool>& used, std::size_t count) {
    std::vector<std::uint16_t> in_use;
    for (std::size_t index = 0; index < kOrdinalIndexes; ++index) {
        if (used[index]) in_use.push_back(static_cast<std::uint16_t>(index));
    }
    const auto tail_order = [&](std::uint16_t a, std::uint16_t b) {
        return CompareFolded({}, table.Tail(a), {}, table.Tail(b));
    };
    std::sort(in_use.begin(), in_use.end(),
              [&](std::uint16_t a, std::uint16_t b) { return tail_order(a, b) < 0; });
    table.tail_rank.assign(kOrdinalIndexes, 0);
    for (std::size_t k = 1; k < in_use.size(); ++k) {
        const bool same = tail_order(in_use[k - 1], in_use[k]) == 0;
        table.tail_rank[in_use[k]] = table.tail_rank[in_use[k - 1]] + (same ? 0 : 1);
    }

    table.order.resize(count);
    std::vector<ExportKey> keys;
    keys.reserve(std::min(kSortRun, table.order.size()));
    for (std::size_t from = 0; from < table.order.size(); from += kSortRun) {
        const std::size_t to = std::min(from + kSortRun, table.order.size());
        keys.clear();
        for (std::size_t i = from; i < to; ++i)
            keys.push_back(table.KeyOf(static_cast<std::uint32_t>(i)));
        std::sort(keys.begin(), keys.end(),
                  [&table](const ExportKey& a, const ExportKey& b) { return table.Less(a, b); });
        for (std::size_t k = 0; k < keys.size(); ++k) table.order[from + k] = keys[k].export_index;
    }
}

}  // namespace tarvix::pe
