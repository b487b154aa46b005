#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantry {

// An immutable hash set of names that keeps the names themselves in its cache-line buckets: a
// hit reads one line of 64 bytes (two when its home bucket has overflowed). Each bucket holds up
// to six names in 50 bytes; a name longer than 32 bytes keeps only an offset there, into a text of
// long names beside the table. Beside the buckets, a filter of 32 bits for each (three bits set
// per name homed there) answers most misses from a few bits a name, small enough to stay cached.
class BlocklistTable {
 public:
  // Where a name lies: its bucket times eight plus its entry in the bucket.
  using Place = std::uint32_t;
  static constexpr std::size_t maximumInline = 32;

  // The hashes are suffix_hash::of each name; the names must be distinct. Gives each name's
  // place in places (as long as names).
  static BlocklistTable build(std::span<const std::string_view> names,
                              std::span<const std::uint64_t> hashes, std::span<Place> places);

  BlocklistTable();  // empty

  // False when no name of this hash can be in the table; true for every name in it.
  bool mayContain(std::uint64_t hash) const {
    return (filter_[home(hash)] & filterBits(hash)) == filterBits(hash);
  }
  // The full lookup, filter included.
  bool contains(std::string_view name, std::uint64_t hash) const {
    return mayContain(hash) && bucketsContain(name, hash);
  }
  // The lookup without the filter, for a hash that mayContain accepted.
  bool bucketsContain(std::string_view name, std::uint64_t hash) const;
  // Starts loading the bucket that contains(..., hash) reads first.
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&buckets_[home(hash)]); }
  std::string_view nameAt(Place place) const;

  std::size_t bucketCount() const { return bucketCount_; }

 private:
  // Byte 0: the count of names, and a flag (0x80) set when a name whose probe passed this bucket
  // lies further on. Byte 1: which entries are long. Then six tags (hash bytes), six sizes (bytes
  // each entry takes in the data), and the entries' data one after another.
  struct alignas(64) Bucket {
    unsigned char bytes[64];
  };
  struct BucketsDeleter {
    void operator()(Bucket* buckets) const;
  };

  explicit BlocklistTable(std::size_t bucketCount);
  bool fill(std::span<const std::string_view> names, std::span<const std::uint64_t> hashes,
            std::span<Place> places);
  bool put(std::size_t bucket, std::string_view name, std::uint64_t hash, Place& place);
  std::string_view entryName(const Bucket& bucket, unsigned entry) const;
  std::size_t home(std::uint64_t hash) const {
    return static_cast<std::size_t>(((hash >> 32) * bucketCount_) >> 32);
  }
  // Bits 0-7 of a hash are its tag in the bucket, bits 32-63 choose the bucket.
  static std::uint32_t filterBits(std::uint64_t hash) {
    return 1u << (hash >> 8 & 31) | 1u << (hash >> 13 & 31) | 1u << (hash >> 18 & 31);
  }

  std::unique_ptr<Bucket[], BucketsDeleter> buckets_;
  std::uint64_t bucketCount_;
  std::vector<std::uint32_t> filter_;  // one word a bucket
  std::string longNames_;              // for each long name: its length in one byte, then the name
};

}  // namespace vantry
