#include "export_directory.h"

#include <algorithm>
#include <limits>
#include <new>

#include "pe_file_info.h"
#include "pe_stream.h"
#include "pe_tables.h"

namespace tarvix::pe {

void TPEFileInfo::ReadExports() {
    exports_.reset();
    const std::uint32_t rva = ReadField(optional_header_, tables::kOptExportDirectoryRva, 4);
    const auto found = DirectoryDelta(rva);
    if (!found) return;
    const std::int32_t delta = *found;

    std::uint8_t directory[40];
    stream_->Seek(OffsetOf(rva, delta));
    stream_->Read(directory);
    if (ReadField(directory, 0, 4) != 0) return;  // Export Flags must be 0
    const std::uint32_t ordinal_base = ReadField(directory, 16, 4);
    const std::int32_t count =
        std::min(Wrap(ReadField(directory, 20, 4)), Wrap(ReadField(directory, 24, 4)));
    if (count <= 0) return;
    const std::uint32_t functions_rva = ReadField(directory, 28, 4);
    const std::int64_t names = OffsetOf(ReadField(directory, 32, 4), delta);
    const std::int64_t ordinals = OffsetOf(ReadField(directory, 36, 4), delta);

    // The ordinal and name pointer tables must lie whole inside the file, or
    // a read of them fails with "Stream read error" anyway. Failing first
    // keeps an absurd count from reserving more than the file can hold.
    if (!stream_->Holds(ordinals, 2 * std::int64_t{count}) ||
        !stream_->Holds(names, 4 * std::int64_t{count})) {
        throw StreamReadError();
    }
    // The tables of a file past 2 GiB may lie beyond what excerpts reach by
    // default; past 4 GiB they would hold over 500 million names, more than
    // the lines of the exports could ever take in memory.
    const std::int64_t tables_end =
        std::max(ordinals + 2 * std::int64_t{count}, names + 4 * std::int64_t{count});
    if (tables_end > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    auto exports = std::make_unique<ExportDirectory>(stream_->Size(),
                                                     std::max(FileExcerpts::kReach, tables_end));
    exports->delta = delta;
    exports->text.Mark(ordinals, 2 * std::int64_t{count});
    exports->text.Mark(names, 4 * std::int64_t{count});

    // The tables are read in blocks; each name is marked as far as a read of
    // it would go (256 bytes, or to the end of the file), and the address
    // table entry of each ordinal index in use is read once. A missing entry
    // fails the whole reading, whichever export names it.
    constexpr std::int64_t kBlock = 4096;
    std::vector<std::uint8_t> block(4 * kBlock);
    std::vector<bool> used(kOrdinalIndexes);
    std::vector<std::uint32_t> addresses(kOrdinalIndexes);  // by ordinal index
    for (std::int64_t first = 0; first < count; first += kBlock) {
        const std::int64_t n = std::min<std::int64_t>(kBlock, count - first);
        const auto bytes = std::span(block).first(static_cast<std::size_t>(4 * n));
        stream_->Seek(names + 4 * first);
        stream_->ReadBuffer(bytes);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t at = OffsetOf(ReadField(bytes, static_cast<int>(4 * i), 4), delta);
            if (at >= 0 && at < stream_->Size())
                exports->text.Mark(at, static_cast<std::int64_t>(kEntryNameReadSize));
        }
        stream_->Seek(ordinals + 2 * first);
        stream_->ReadBuffer(bytes.first(static_cast<std::size_t>(2 * n)));
        for (std::int64_t i = 0; i < n; ++i) {
            const std::uint32_t index = ReadField(bytes, static_cast<int>(2 * i), 2);
            if (used[index]) continue;
            used[index] = true;
            const std::int64_t next = stream_->Position();
            stream_->Seek(OffsetOf(functions_rva + 4u * index, delta));
            addresses[index] = stream_->ReadDWordComplete();
            stream_->Seek(next);
        }
    }
    exports->text.Fill(*stream_);
    exports->name_table = exports->text.From(names, 4 * static_cast<std::size_t>(count));
    exports->ordinal_table = exports->text.From(ordinals, 2 * static_cast<std::size_t>(count));

    ExportDirectory& table = *exports;
    table.tails.resize(kOrdinalIndexes * kTailSize);
    table.tail_sizes.resize(kOrdinalIndexes);
    std::string tail;
    for (std::size_t index = 0; index < kOrdinalIndexes; ++index) {
        if (!used[index]) continue;
        tail.assign(1, '\t');
        AppendNumber(tail, Wrap(static_cast<std::uint32_t>(index) + ordinal_base));
        tail += '\t';
        AppendNumber(tail, Wrap(addresses[index]));
        std::copy(tail.begin(), tail.end(),
                  table.tails.begin() + static_cast<std::ptrdiff_t>(index * kTailSize));
        table.tail_sizes[index] = static_cast<std::uint8_t>(tail.size());
    }
    OrderExports(table, used, static_cast<std::size_t>(count));
    exports_ = std::move(exports);
}

}  // namespace tarvix::pe
