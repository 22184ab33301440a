// Arbitrary bytes through the PE checksum. Checks, besides memory safety, that
// a CheckSum field found lies whole inside the input and holds the value
// reported, that storing a new checksum changes those 4 bytes only and leaves
// a checksum that is valid, and that no field means nothing is stored.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "byte_reader.h"
#include "pe_checksum.h"

namespace {

using namespace tarvix::pe;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const ChecksumFields fields = LocateChecksumFields(input);
    std::vector<std::uint8_t> copy(input.begin(), input.end());
    const auto stored = UpdateChecksum(copy, fields);
    if (!fields.checksum_offset) {
        Check(!stored.has_value(), "a checksum was stored without a field");
        Check(copy == std::vector<std::uint8_t>(input.begin(), input.end()),
              "the image changed without a field");
        return 0;
    }
    const std::int64_t offset = *fields.checksum_offset;
    Check(offset >= 0 && offset + 4 <= static_cast<std::int64_t>(size),
          "the CheckSum field lies outside the input");
    const auto at = static_cast<std::size_t>(offset);
    const std::uint32_t in_field = tarvix::LittleEndianDWord(data + at);
    Check(fields.stored_checksum == in_field, "the stored checksum is not the field's value");
    Check(stored.has_value(), "no checksum was stored into a field that exists");
    for (std::size_t i = 0; i < size; ++i) {
        if (i < at || i >= at + 4) Check(copy[i] == data[i], "a byte outside the field changed");
    }
    Check(ComputeChecksum(input, offset) == *stored,
          "the checksum depends on the field's own bytes");
    const ChecksumFields again = LocateChecksumFields(copy);
    Check(again.checksum_offset == fields.checksum_offset &&
              again.has_certificate_table == fields.has_certificate_table,
          "storing the checksum moved the fields");
    Check(HasValidChecksum(copy, again) == (*stored != 0), "the stored checksum is not valid");
    return 0;
}
