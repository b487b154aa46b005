/*
 * Converts property-list values to XML text and back through libplist. Writing builds a node tree
 * with makeNode, which recurses through arrays and dictionaries, and has the library print it.
 * Reading checks the size, the opening and the nesting count of the text first, then parses it and
 * turns the tree into values with readNode. In both directions one element that cannot be
 * converted fails the whole call, so no partial value comes out.
 */
#include "Platform/ContentFilter/PropertyListXml.hpp"

#include <fmt/format.h>
#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

namespace vantry {
namespace {

// Frees a node together with its children, so only the root of a tree, or a node not yet added to
// one, may be held by a handle.
struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistHandle = std::unique_ptr<void, PlistDeleter>;

// For the buffers, keys and iterators that libplist allocates with malloc and leaves to the
// caller.
struct MallocDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

FilterError fault(std::string text) {
  return FilterError{"The filter configuration cannot be stored: " + std::move(text)};
}

// Builds the libplist node of a value; nothing (with `error` set) for what it cannot hold.
plist_t makeNode(const PropertyList& value, std::optional<FilterError>& error) {
  // Has one overload for each kind of value. A null result stops the containers above it as well,
  // and the first error set is the one reported.
  struct Maker {
    std::optional<FilterError>& error;
    plist_t operator()(const Bytes& data) const {
      return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
    }
    plist_t operator()(const std::string& text) const {
      // The library takes a C string, which ends at the first NUL: "a", NUL, "b" would be stored
      // as just "a".
      if (text.find('\0') != std::string::npos) {
        error = fault("a text value holds a NUL character");
        return nullptr;
      }
      return plist_new_string(text.c_str());
    }
    plist_t operator()(std::int64_t integer) const {
      // The cast keeps the 64 bits: -1 goes in as 18446744073709551615, and the opposite cast in
      // readNode turns that number back into -1.
      return plist_new_uint(static_cast<std::uint64_t>(integer));
    }
    plist_t operator()(double real) const { return plist_new_real(real); }
    plist_t operator()(bool boolean) const { return plist_new_bool(boolean ? 1 : 0); }
    plist_t operator()(const PropertyList::Date& date) const {
      // Rounding down rather than towards zero keeps the fraction from being negative: -1.25
      // becomes -2 seconds and 750000 microseconds.
      const double seconds = std::floor(date.sinceReferenceDate);
      // Written as a negation so that NaN, which fails both comparisons, is refused too.
      // Converting a number outside this range to 32 bits would be undefined; 2^31 seconds are
      // about 68 years either side of 2001.
      if (!(seconds >= INT32_MIN && seconds <= INT32_MAX)) {
        error = fault("a date lies outside the years 1933 to 2069");
        return nullptr;
      }
      const auto microseconds =
          static_cast<std::int32_t>((date.sinceReferenceDate - seconds) * 1e6);
      return plist_new_date(static_cast<std::int32_t>(seconds), microseconds);
    }
    plist_t operator()(const PropertyList::Array& array) const {
      // The handle owns the array until release, so a failing element also frees those already
      // appended.
      PlistHandle node(plist_new_array());
      for (const auto& element : array) {
        plist_t child = makeNode(element, error);
        if (!child) {
          return nullptr;
        }
        // The array takes ownership of the child here, which is why the child has no handle of its
        // own.
        plist_array_append_item(node.get(), child);
      }
      return node.release();
    }
    plist_t operator()(const PropertyList::Dictionary& dictionary) const {
      PlistHandle node(plist_new_dict());
      for (const auto& [key, element] : dictionary) {
        // Keys are passed as C strings too, so two keys that differ only after a NUL would become
        // one.
        if (key.find('\0') != std::string::npos) {
          error = fault("a dictionary key holds a NUL character");
          return nullptr;
        }
        plist_t child = makeNode(element, error);
        if (!child) {
          return nullptr;
        }
        plist_dict_set_item(node.get(), key.c_str(), child);
      }
      return node.release();
    }
  };
  return std::visit(Maker{error}, value.value());
}

// Copies a node and everything below it into a value that no longer depends on the tree; gives
// nothing if any part cannot be represented.
std::optional<PropertyList> readNode(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t boolean = 0;
      plist_get_bool_val(node, &boolean);
      return PropertyList(boolean != 0);
    }
    case PLIST_UINT: {
      std::uint64_t integer = 0;
      plist_get_uint_val(node, &integer);
      return PropertyList(static_cast<std::int64_t>(integer));
    }
    case PLIST_REAL: {
      double real = 0;
      plist_get_real_val(node, &real);
      return PropertyList(real);
    }
    case PLIST_STRING: {
      // By pointer and length: plist_get_string_val aborts the process on a text holding a NUL.
      std::uint64_t length = 0;
      // The text still belongs to the node, so it is copied into the result and not freed here.
      const char* text = plist_get_string_ptr(node, &length);
      if (!text) {
        return std::nullopt;
      }
      const std::string_view value(text, length);
      if (value.find('\0') != std::string_view::npos) {
        return std::nullopt;  // the writer could not store it again
      }
      return PropertyList(std::string(value));
    }
    case PLIST_DATA: {
      char* data = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &data, &length);
      // Takes the buffer before the bytes are copied, so it is freed even if that copy throws.
      std::unique_ptr<char, MallocDeleter> owned(data);
      return PropertyList(Bytes(data, data + length));
    }
    case PLIST_DATE: {
      std::int32_t seconds = 0;
      std::int32_t microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      return PropertyList(PropertyList::Date{seconds + microseconds / 1e6});
    }
    case PLIST_ARRAY: {
      PropertyList::Array array;
      const auto count = plist_array_get_size(node);
      for (std::uint32_t index = 0; index < count; ++index) {
        auto element = readNode(plist_array_get_item(node, index));
        // Items are borrowed from the array. An unreadable one fails the whole array, since
        // skipping it would shift the indexes of those after it.
        if (!element) {
          return std::nullopt;
        }
        array.push_back(std::move(*element));
      }
      return PropertyList(std::move(array));
    }
    case PLIST_DICT: {
      PropertyList::Dictionary dictionary;
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      std::unique_ptr<void, MallocDeleter> ownedIterator(iterator);
      while (true) {
        char* key = nullptr;
        plist_t child = nullptr;
        plist_dict_next_item(node, iterator, &key, &child);
        std::unique_ptr<char, MallocDeleter> ownedKey(key);
        // A null child marks the end of the dictionary. Both pointers are declared inside the
        // loop, so each pass starts with them null.
        if (!child) {
          break;
        }
        auto element = readNode(child);
        if (!element) {
          return std::nullopt;
        }
        dictionary.insert_or_assign(std::string(key ? key : ""), std::move(*element));
      }
      return PropertyList(std::move(dictionary));
    }
    // Node types without a counterpart here, such as UID, end up in this case.
    default:
      return std::nullopt;
  }
}

// The deepest nesting of arrays and dictionaries in the text. Over-counts rather than
// under-counts (a tag inside CDATA counts too), which only makes the bound stricter.
std::size_t nestingDepth(std::string_view xml) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
    const std::string_view tag = xml.substr(at);
    if (tag.starts_with("<dict>") || tag.starts_with("<array>")) {
      deepest = std::max(deepest, ++depth);
    } else if ((tag.starts_with("</dict>") || tag.starts_with("</array>")) && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::variant<std::string, FilterError> PropertyListXml::write(const PropertyList& value) {
  std::optional<FilterError> error;
  PlistHandle node(makeNode(value, error));
  if (!node) {
    // A null node without an error means that the library itself gave none, so a general text is
    // used.
    return error.value_or(fault("the value cannot be written"));
  }
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node.get(), &xml, &length);
  std::unique_ptr<char, MallocDeleter> owned(xml);
  if (!xml) {
    return fault("the property list writer failed");
  }
  return std::string(xml, length);
}

std::variant<PropertyList, FilterError> PropertyListXml::read(std::string_view xml) {
  // Comes first, so that oversized text is not scanned at all. It also makes the 32-bit length
  // below exact: the limit is 50,331,648 bytes, well under 2^32.
  if (xml.size() > maximumBytes) {
    return FilterError{
        fmt::format("The filter configuration is {} bytes, more than the {} allowed.", xml.size(),
                    maximumBytes)};
  }
  // No XML text holds a NUL byte; libplist would cut texts short at one.
  if (!xml.starts_with("<?xml") || xml.find('\0') != std::string_view::npos) {
    // The declaration must be at the very first byte, so text with a byte-order mark or a blank
    // before it is refused as well.
    return FilterError{"The filter configuration is not an XML property list."};
  }
  if (nestingDepth(xml) > maximumDepth) {
    return FilterError{
        fmt::format("The filter configuration nests deeper than {} levels.", maximumDepth)};
  }
  // Stays null when parsing fails, which leaves the handle empty for the test below.
  plist_t parsed = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &parsed);
  PlistHandle node(parsed);
  if (!node) {
    return FilterError{"The filter configuration is not a readable property list."};
  }
  auto value = readNode(node.get());
  if (!value) {
    return FilterError{
        "The filter configuration holds a value of an unsupported type or a text with a NUL "
        "character."};
  }
  // The explicit move spares a copy of the whole tree, as the value inside an optional is not
  // moved by itself on return.
  return std::move(*value);
}

}  // namespace vantry
