/*
 * Tests a file's last block, then its first, then halves between them, so even a large file takes
 * few reads. The reads share one buffer, and reads_whole is asked after them whether one failed.
 */
#include "filled_part.hpp"

#include <algorithm>
#include <array>

#include "byte_reading.hpp"

namespace zo_media::detail {

zo_contracts::Result<std::optional<std::uint64_t>> zeros_from(const std::filesystem::path& file) {
  using Found = std::optional<std::uint64_t>;
  constexpr std::uint64_t kBlock = 4096;
  const auto opened = ZO_TRY(open_bytes(file));
  if (!opened) return Found();
  ByteFile bytes(opened->get());
  if (!bytes.seek(0, SEEK_END)) {
    ZO_TRY(reads_whole(file, bytes));
    return Found();
  }
  const long end = bytes.tell();
  if (end <= 0) return Found();
  const std::uint64_t size = static_cast<std::uint64_t>(end);
  std::array<std::uint8_t, kBlock> block{};
  std::size_t got = 0;
  // The block's bytes, `got` of them; whether they are all zeros.
  auto zeros = [&](std::uint64_t b) {
    // A failed seek or read leaves `got` at 0 and counts as not zeros.
    got = bytes.seek(static_cast<long>(b * kBlock), SEEK_SET) ? bytes.read_upto(block.data(), block.size()) : 0;
    return got > 0 && std::all_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got),
                                  [](std::uint8_t c) { return c == 0; });
  };
  // Rounded up: 10000 bytes make 3 blocks, the last of 1808 bytes.
  const std::uint64_t blocks = (size + kBlock - 1) / kBlock;
  const bool tail = zeros(blocks - 1);
  ZO_TRY(reads_whole(file, bytes));
  if (!tail) return Found();
  if (zeros(0)) {
    ZO_TRY(reads_whole(file, bytes));
    return Found(0);
  }
  // Block `data` holds data, block `empty` only zeros.
  std::uint64_t data = 0, empty = blocks - 1;
  while (empty - data > 1) {
    const std::uint64_t mid = data + (empty - data) / 2;
    (zeros(mid) ? empty : data) = mid;
  }
  // Read again for its bytes: the halving may have left another block in the buffer.
  zeros(data);
  ZO_TRY(reads_whole(file, bytes));
  std::size_t last = got;
  while (last > 0 && block[last - 1] == 0) --last;
  // With `data` 2 and `last` 100 the zeros begin at 8292.
  return Found(data * kBlock + last);
}

}  // namespace zo_media::detail
