/*
 * Reads from a byte source at a movable position, clamping each request to the size taken once at
 * construction. Read does the clamping and zero filling for ReadBuffer and the two 32-bit readers,
 * which differ in whether a short count throws. View clamps for itself and ignores the position.
 */
#include "pe_stream.h"

#include <algorithm>
#include <cstring>

#include "pe_errors.h"
#include "pe_texts.h"

namespace tarvix::pe {

FileOpenError::FileOpenError(const std::string& path)
    : PEError([&path] {
          // The base class needs the finished message, so it is built inside the initializer; at +
          // 2 skips the two characters of "%s", which the format must contain.
          const std::string_view format = texts::kCannotOpenFile;
          const auto at = format.find("%s");
          std::string text(format.substr(0, at));
          text.append(path).append(format.substr(at + 2));
          return text;
      }()) {}

StreamReadError::StreamReadError() : PEError(std::string(texts::kStreamReadError)) {}

std::unique_ptr<ByteSource> OpenFileSource(const std::string& path) {
    auto source = OpenReadOnlyFile(path);
    if (!source) throw FileOpenError(path);
    return source;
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
    // With 10 bytes in the file and the position at 8, a 4-byte read gets 2, zeroes the other 2
    // and leaves the position at 10.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(count), out.end(), std::uint8_t{0});
    position_ += static_cast<std::int64_t>(count);
    return count;
}

std::span<const std::uint8_t> PEStream::View(std::int64_t at, std::size_t limit) {
    if (at < 0 || at >= size_) return {};
    const auto available = static_cast<std::uint64_t>(size_ - at);
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(limit, available));
    const auto view = source_->View(at, wanted);
    return view.first(std::min(view.size(), wanted));
}

void PEStream::ReadBuffer(std::span<std::uint8_t> out) {
    // On a throw the position has already moved past the bytes that were read.
    if (Read(out) != out.size()) throw StreamReadError();
}

std::uint32_t PEStream::ReadDWordComplete() {
    std::uint8_t bytes[4];
    ReadBuffer(bytes);
    return ByteReader(bytes).DWord(0);
}

std::uint32_t PEStream::ReadDWord() {
    std::uint8_t bytes[4];
    Read(bytes);
    return ByteReader(bytes).DWord(0);
}

}  // namespace tarvix::pe
