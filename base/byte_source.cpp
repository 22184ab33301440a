#include "byte_source.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "wide_text.h"
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tarvix {

namespace {

#ifdef _WIN32
int SeekFile(std::FILE* file, std::int64_t offset, int origin) {
    return _fseeki64(file, offset, origin);
}
std::int64_t TellFile(std::FILE* file) {
    return _ftelli64(file);
}
#else
int SeekFile(std::FILE* file, std::int64_t offset, int origin) {
    return fseeko(file, static_cast<off_t>(offset), origin);
}
std::int64_t TellFile(std::FILE* file) {
    return static_cast<std::int64_t>(ftello(file));
}
#endif

// The reader seeks to many small structures, which mostly lie close together
// but in a few places at once (a table, the names it points at, another
// table), so the file is read in small aligned blocks and the most recently
// used ones are kept.
class FileSource : public ByteSource {
public:
    static constexpr std::int64_t kBlockSize = 4096;
    static constexpr std::size_t kBlocksKept = 16;

    explicit FileSource(std::FILE* file) : file_(file) {
        if (SeekFile(file_.get(), 0, SEEK_END) == 0)
            size_ = std::max<std::int64_t>(0, TellFile(file_.get()));
    }

    std::int64_t Size() const override { return size_; }

    std::size_t ReadAt(std::int64_t offset, std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            const std::int64_t at = offset + static_cast<std::int64_t>(done);
            const Block* block = BlockHolding(at);
            if (block == nullptr) break;
            const auto in_block = static_cast<std::size_t>(at - block->start);
            const std::size_t count = std::min(out.size() - done, block->bytes.size() - in_block);
            std::memcpy(out.data() + done, block->bytes.data() + in_block, count);
            done += count;
        }
        return done;
    }

    std::span<const std::uint8_t> View(std::int64_t offset, std::size_t limit) override {
        const Block* block = BlockHolding(offset);
        if (block == nullptr) return {};
        const auto in_block = static_cast<std::size_t>(offset - block->start);
        return std::span(block->bytes).subspan(in_block, std::min(limit, block->bytes.size() - in_block));
    }

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    static std::array<std::int64_t, kBlocksKept> MakeNone() {
        std::array<std::int64_t, kBlocksKept> none;
        none.fill(-1);
        return none;
    }

    struct Block {
        std::int64_t start = -1;
        std::vector<std::uint8_t> bytes;
        std::uint64_t last_use = 0;

        bool Holds(std::int64_t offset) const {
            return start >= 0 && offset >= start &&
                   offset - start < static_cast<std::int64_t>(bytes.size());
        }
    };

    // The cached block that holds `offset`, read from the file if need be;
    // null when the file has no byte there. A reader mostly goes back and
    // forth between a few blocks (a table, the names it points at, another
    // table): those used last are tried first, then the block numbers, which
    // lie together, and only then is a block read.
    const Block* BlockHolding(std::int64_t offset) {
        if (offset < 0 || offset >= size_) return nullptr;
        ++use_count_;
        const std::int64_t number = offset / kBlockSize;
        for (std::size_t k = 0; k < kRecent; ++k) {
            const std::size_t i = recent_[k];
            if (numbers_[i] == number && blocks_[i].Holds(offset)) return Use(i, k);
        }
        for (std::size_t i = 0; i < kBlocksKept; ++i) {
            if (numbers_[i] == number && blocks_[i].Holds(offset)) return Use(i, kRecent - 1);
        }
        const auto oldest = static_cast<std::size_t>(
            std::min_element(blocks_.begin(), blocks_.end(),
                             [](const Block& a, const Block& b) { return a.last_use < b.last_use; }) -
            blocks_.begin());
        Block& block = blocks_[oldest];
        block.start = number * kBlockSize;
        block.bytes.resize(static_cast<std::size_t>(std::min(kBlockSize, size_ - block.start)));
        std::size_t got = 0;
        if (SeekFile(file_.get(), block.start, SEEK_SET) == 0) {
            got = std::fread(block.bytes.data(), 1, block.bytes.size(), file_.get());
        }
        block.bytes.resize(got);
        // A block the file could not fill whole holds only what came.
        numbers_[oldest] = got == 0 ? -1 : number;
        if (!block.Holds(offset)) return nullptr;
        return Use(oldest, kRecent - 1);
    }

    // Block `i`, moved to the front of the recent ones from `k` (or the last).
    const Block* Use(std::size_t i, std::size_t k) {
        for (; k > 0; --k) recent_[k] = recent_[k - 1];
        recent_[0] = static_cast<std::uint8_t>(i);
        blocks_[i].last_use = use_count_;
        return &blocks_[i];
    }

    std::unique_ptr<std::FILE, Closer> file_;
    std::int64_t size_ = 0;
    static constexpr std::size_t kRecent = 4;
    std::array<Block, kBlocksKept> blocks_;
    // Each block's number (start / kBlockSize), -1 for none.
    std::array<std::int64_t, kBlocksKept> numbers_ = MakeNone();
    std::array<std::uint8_t, kRecent> recent_{0, 1, 2, 3};  // the last used first
    std::uint64_t use_count_ = 0;
};

class MemoryByteSource : public ByteSource {
public:
    explicit MemoryByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }

    std::size_t ReadAt(std::int64_t offset, std::span<std::uint8_t> out) override {
        const auto from = static_cast<std::size_t>(offset);
        const std::size_t count = std::min(out.size(), bytes_.size() - from);
        std::memcpy(out.data(), bytes_.data() + from, count);
        return count;
    }

    std::span<const std::uint8_t> View(std::int64_t offset, std::size_t limit) override {
        if (offset < 0 || offset >= Size()) return {};
        const auto from = static_cast<std::size_t>(offset);
        return bytes_.subspan(from, std::min(limit, bytes_.size() - from));
    }

private:
    std::span<const std::uint8_t> bytes_;
};

#ifdef _WIN32
// Read-only with deny-none sharing: other processes may go on reading,
// writing, renaming and deleting the file meanwhile. The C runtime's own open
// takes a narrow path and withholds delete sharing, hence CreateFileW.
std::FILE* OpenReadOnlyShared(const std::string& path) {
    const auto wide_path = WidePathFromUtf8(path);
    if (!wide_path) return nullptr;
    const HANDLE handle = ::CreateFileW(wide_path->c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    const int fd =
        ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd == -1) {
        ::CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, "rb");
    if (file == nullptr) ::_close(fd);  // closes the handle too
    return file;
}
#else
// Read-only; POSIX takes no locks, so other processes may go on reading and
// writing the file meanwhile.
std::FILE* OpenReadOnlyShared(const std::string& path) {
    return std::fopen(path.c_str(), "rb");
}
#endif

}  // namespace

std::unique_ptr<ByteSource> OpenReadOnlyFile(const std::string& path) {
    std::FILE* file = OpenReadOnlyShared(path);
    if (file == nullptr) return nullptr;
    // POSIX opens a folder for reading too; it is no file to read.
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) {
        std::fclose(file);
        return nullptr;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);  // FileSource keeps its own blocks
    return std::make_unique<FileSource>(file);
}

std::unique_ptr<ByteSource> MemorySource(std::span<const std::uint8_t> bytes) {
    return std::make_unique<MemoryByteSource>(bytes);
}

}  // namespace tarvix
