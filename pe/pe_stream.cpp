#include "pe_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pe_errors.h"
#include "pe_texts.h"

namespace tarvix::pe {

FileOpenError::FileOpenError(const std::string& path)
    : PEError([&path] {
          std::string text(texts::kCannotOpenFile);
          return text.replace(text.find("%s"), 2, path);
      }()) {}

StreamReadError::StreamReadError() : PEError(std::string(texts::kStreamReadError)) {}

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

// The reader seeks to many small structures that mostly lie close together
// (a table and the names it points at), so the file is read in aligned blocks
// and the last block is kept.
class FileSource : public ByteSource {
  public:
    static constexpr std::int64_t kBlockSize = 64 * 1024;

    explicit FileSource(std::FILE* file) : file_(file) {
        if (SeekFile(file_.get(), 0, SEEK_END) == 0)
            size_ = std::max<std::int64_t>(0, TellFile(file_.get()));
    }

    std::int64_t Size() const override { return size_; }

    std::size_t ReadAt(std::int64_t offset, std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            const std::int64_t at = offset + static_cast<std::int64_t>(done);
            if (!LoadBlockHolding(at)) break;
            const auto in_block = static_cast<std::size_t>(at - block_start_);
            const std::size_t count = std::min(out.size() - done, block_.size() - in_block);
            std::memcpy(out.data() + done, block_.data() + in_block, count);
            done += count;
        }
        return done;
    }

  private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    bool LoadBlockHolding(std::int64_t offset) {
        if (offset >= block_start_ &&
            offset < block_start_ + static_cast<std::int64_t>(block_.size())) {
            return true;
        }
        if (offset < 0 || offset >= size_) return false;
        const std::int64_t start = offset - offset % kBlockSize;
        block_.resize(static_cast<std::size_t>(std::min(kBlockSize, size_ - start)));
        std::size_t got = 0;
        if (SeekFile(file_.get(), start, SEEK_SET) == 0) {
            got = std::fread(block_.data(), 1, block_.size(), file_.get());
        }
        block_.resize(got);
        block_start_ = start;
        return got > static_cast<std::size_t>(offset - start);
    }

    std::unique_ptr<std::FILE, Closer> file_;
    std::int64_t size_ = 0;
    std::int64_t block_start_ = 0;
    std::vector<std::uint8_t> block_;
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

  private:
    std::span<const std::uint8_t> bytes_;
};

}  // namespace

std::unique_ptr<ByteSource> OpenFileSource(const std::string& path) {
    // Read-only; POSIX and the C runtime on Windows take no locks, so other
    // processes may go on reading and writing the file meanwhile.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw FileOpenError(path);
    return std::make_unique<FileSource>(file);
}

std::unique_ptr<ByteSource> MemorySource(std::span<const std::uint8_t> bytes) {
    return std::make_unique<MemoryByteSource>(bytes);
}

PEStream::PEStream(std::unique_ptr<ByteSource> source)
    : source_(std::move(source)), size_(source_->Size()) {}

std::size_t PEStream::Read(std::span<std::uint8_t> out) {
    std::size_t count = 0;
    if (position_ >= 0 && position_ < size_) {
        const auto available = static_cast<std::uint64_t>(size_ - position_);
        const auto wanted = std::min<std::uint64_t>(out.size(), available);
        count = source_->ReadAt(position_, out.first(static_cast<std::size_t>(wanted)));
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(count), out.end(), std::uint8_t{0});
    position_ += static_cast<std::int64_t>(count);
    return count;
}

void PEStream::ReadBuffer(std::span<std::uint8_t> out) {
    if (Read(out) != out.size()) throw StreamReadError();
}

std::uint16_t PEStream::ReadWordComplete() {
    std::uint8_t bytes[2];
    ReadBuffer(bytes);
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

namespace {
std::uint32_t DWordOf(const std::uint8_t (&bytes)[4]) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}
}  // namespace

std::uint32_t PEStream::ReadDWordComplete() {
    std::uint8_t bytes[4];
    ReadBuffer(bytes);
    return DWordOf(bytes);
}

std::uint32_t PEStream::ReadDWord() {
    std::uint8_t bytes[4];
    Read(bytes);
    return DWordOf(bytes);
}

}  // namespace tarvix::pe
