#include "VantryCore/BlocklistTable.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vantry {
namespace {

constexpr unsigned maximumEntries = 6;
constexpr unsigned overflowed = 0x80;
constexpr std::size_t tagsAt = 2;
constexpr std::size_t sizesAt = tagsAt + maximumEntries;
constexpr std::size_t dataAt = sizesAt + maximumEntries;
constexpr std::size_t dataBytes = 64 - dataAt;
constexpr std::size_t longSize = sizeof(std::uint32_t);  // an offset into the long names
constexpr std::uint64_t sixBytes = 0xffff'ffff'ffff;
constexpr std::uint64_t everyByte = 0x0101'0101'0101'0101;

// How full the table is built: a lower fill overflows fewer buckets (each overflow costs a probe
// of the next line) for more memory.
constexpr double dataFill = 0.8;
constexpr double entryFill = 0.8;

// Huge pages spare a large table the TLB miss that a cold probe would otherwise add.
constexpr std::size_t hugePage = std::size_t{2} << 20;
constexpr std::size_t hugePageFrom = 2 * hugePage;

std::uint64_t load64(const unsigned char* bytes) {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

unsigned tagOf(std::uint64_t hash) { return hash & 0xff; }

std::size_t entrySize(std::string_view name) {
  return name.size() <= BlocklistTable::maximumInline ? name.size() : longSize;
}

// Byte i: the data offset of entry i, the sum of the sizes before it (never above 50, so no
// byte carries into the next).
std::uint64_t offsets(std::uint64_t sizes) { return (sizes << 8) * everyByte; }

unsigned byteAt(std::uint64_t word, unsigned index) { return (word >> (8 * index)) & 0xff; }

}  // namespace

void BlocklistTable::BucketsDeleter::operator()(Bucket* buckets) const { std::free(buckets); }

BlocklistTable::BlocklistTable() : BlocklistTable(1) {}

BlocklistTable::BlocklistTable(std::size_t bucketCount)
    : bucketCount_(bucketCount), filter_(bucketCount, 0) {
  if (bucketCount > (std::size_t{1} << 28)) {
    throw std::length_error("blocklist too large");  // places must fit 31 bits
  }
  std::size_t bytes = bucketCount * sizeof(Bucket);
  const bool huge = bytes >= hugePageFrom;
  const std::size_t alignment = huge ? hugePage : alignof(Bucket);
  bytes = (bytes + alignment - 1) / alignment * alignment;
  void* memory = std::aligned_alloc(alignment, bytes);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  if (huge) {
    ::madvise(memory, bytes, MADV_HUGEPAGE);  // a hint: without it the table only costs more
  }
  std::memset(memory, 0, bytes);
  buckets_.reset(static_cast<Bucket*>(memory));
}

BlocklistTable BlocklistTable::build(std::span<const std::string_view> names,
                                     std::span<const std::uint64_t> hashes,
                                     std::span<Place> places) {
  std::size_t bytes = 0;
  for (const auto name : names) {
    bytes += entrySize(name);
  }
  std::size_t bucketCount = std::max<std::size_t>(
      {1, static_cast<std::size_t>(double(bytes) / (dataBytes * dataFill)) + 1,
       static_cast<std::size_t>(double(names.size()) / (maximumEntries * entryFill)) + 1});
  while (true) {
    BlocklistTable table(bucketCount);
    if (table.fill(names, hashes, places)) {
      return table;
    }
    bucketCount *= 2;  // only names sized against the table could leave no room
  }
}

bool BlocklistTable::fill(std::span<const std::string_view> names,
                          std::span<const std::uint64_t> hashes, std::span<Place> places) {
  // Names in their own order, which reads them in one pass; the buckets, which that order visits
  // at random, and the names' texts, wherever they are, are fetched some names ahead so that many
  // wait for memory at once. (Written in the loop itself: GCC drops a prefetch that sits in a
  // lambda.)
  constexpr std::size_t ahead = 16;
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index + ahead < names.size()) {
      const auto later = home(hashes[index + ahead]);
      __builtin_prefetch(&buckets_[later], 1);
      __builtin_prefetch(&filter_[later], 1);
      __builtin_prefetch(names[index + ahead].data());
    }
    std::size_t bucket = home(hashes[index]);
    filter_[bucket] |= filterBits(hashes[index]);
    // Linear probing over whole buckets: each one passed is marked, so that a lookup goes on.
    for (std::size_t probes = 1; !put(bucket, names[index], hashes[index], places[index]);
         ++probes) {
      if (probes == bucketCount_) {
        return false;
      }
      buckets_[bucket].bytes[0] |= overflowed;
      bucket = bucket + 1 == bucketCount_ ? 0 : bucket + 1;
    }
  }
  return true;
}

bool BlocklistTable::put(std::size_t bucketIndex, std::string_view name, std::uint64_t hash,
                         Place& place) {
  auto& bytes = buckets_[bucketIndex].bytes;
  const unsigned count = bytes[0] & 7;
  const std::uint64_t sizes = load64(bytes + sizesAt) & sixBytes;
  const unsigned used = byteAt(offsets(sizes), count);
  const std::size_t size = entrySize(name);
  if (count == maximumEntries || used + size > dataBytes) {
    return false;
  }
  bytes[tagsAt + count] = static_cast<unsigned char>(tagOf(hash));
  bytes[sizesAt + count] = static_cast<unsigned char>(size);
  if (size == name.size()) {
    std::memcpy(bytes + dataAt + used, name.data(), name.size());
  } else {
    const std::uint64_t offset = longNames_.size();
    if (offset + longSize + name.size() > UINT32_MAX) {
      throw std::length_error("blocklist too large");
    }
    const auto length = static_cast<std::uint32_t>(name.size());
    longNames_.append(reinterpret_cast<const char*>(&length), sizeof length);
    longNames_.append(name);
    const auto at = static_cast<std::uint32_t>(offset);
    std::memcpy(bytes + dataAt + used, &at, sizeof at);
    bytes[1] |= 1u << count;
  }
  bytes[0] = (bytes[0] & overflowed) | (count + 1);
  place = static_cast<Place>(bucketIndex * 8 + count);
  return true;
}

std::string_view BlocklistTable::entryName(const Bucket& bucket, unsigned entry) const {
  const std::uint64_t sizes = load64(bucket.bytes + sizesAt) & sixBytes;
  const auto* data = bucket.bytes + dataAt + byteAt(offsets(sizes), entry);
  if ((bucket.bytes[1] >> entry & 1) == 0) {
    return {reinterpret_cast<const char*>(data), byteAt(sizes, entry)};
  }
  std::uint32_t at;
  std::memcpy(&at, data, sizeof at);
  std::uint32_t length;
  std::memcpy(&length, longNames_.data() + at, sizeof length);
  return {longNames_.data() + at + sizeof length, length};
}

bool BlocklistTable::bucketsContain(std::string_view name, std::uint64_t hash) const {
  const std::uint64_t pattern = tagOf(hash) * everyByte;
  std::size_t index = home(hash);
  for (std::size_t probes = 0; probes < bucketCount_; ++probes) {
    const Bucket& bucket = buckets_[index];
    const std::uint64_t head = load64(bucket.bytes);
    const unsigned count = head & 7;
    // Bytes of the tags equal to the name's tag; a borrow can mark a byte above a match, which
    // the comparison of names then rejects.
    const std::uint64_t difference = (head >> (8 * tagsAt)) ^ pattern;
    std::uint64_t candidates = (difference - everyByte) & ~difference & (everyByte << 7);
    candidates &= (std::uint64_t{1} << (8 * count)) - 1;
    while (candidates != 0) {
      const auto entry = static_cast<unsigned>(__builtin_ctzll(candidates)) / 8;
      if (entryName(bucket, entry) == name) {
        return true;
      }
      candidates &= candidates - 1;
    }
    if ((head & overflowed) == 0) {
      return false;
    }
    index = index + 1 == bucketCount_ ? 0 : index + 1;
  }
  return false;
}

std::string_view BlocklistTable::nameAt(Place place) const {
  return entryName(buckets_[place / 8], place % 8);
}

}  // namespace vantry
