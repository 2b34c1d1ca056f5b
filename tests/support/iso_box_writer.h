// ISO base media boxes written byte by byte for tests and fixture generators: plain and
// full boxes, and the item records of a 'meta' box ('iinf', 'iref', 'iprp'), with
// 16-bit item ids and 32-bit sizes.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace iso_box_writer {

using Bytes = std::vector<std::uint8_t>;

// Out of line: GCC 12 inlines these into tables of cases and misreports vector growth.
[[gnu::noinline]] inline void put(Bytes& out, std::uint64_t value, unsigned size) {
  for (unsigned i = size; i-- > 0;) out.push_back(std::uint8_t(value >> (8 * i)));
}

inline void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) append(out, part);
  return out;
}

// `type` is four characters.
[[gnu::noinline]] inline Bytes box(std::string_view type, const Bytes& payload) {
  Bytes out;
  put(out, payload.size() + 8, 4);
  out.insert(out.end(), type.begin(), type.end());
  append(out, payload);
  return out;
}

inline Bytes fullBox(std::string_view type, std::uint32_t versionAndFlags, const Bytes& payload) {
  Bytes body;
  put(body, versionAndFlags, 4);
  append(body, payload);
  return box(type, body);
}

struct Item {
  std::uint32_t id;
  std::string_view type;  // four characters
  bool hidden = false;
};

// 'iinf' with a version 2 'infe' for each item.
inline Bytes itemInfo(const std::vector<Item>& items) {
  Bytes payload;
  put(payload, items.size(), 2);
  for (const Item& item : items) {
    Bytes entry;
    put(entry, item.id, 2);
    put(entry, 0, 2);
    entry.insert(entry.end(), item.type.begin(), item.type.end());
    entry.push_back(0);
    append(payload, fullBox("infe", (2u << 24) | (item.hidden ? 1 : 0), entry));
  }
  return fullBox("iinf", 0, payload);
}

struct Reference {
  std::string_view type;  // four characters
  std::uint32_t from;
  std::vector<std::uint32_t> to;
};

inline Bytes itemReferences(const std::vector<Reference>& references) {
  Bytes payload;
  for (const Reference& reference : references) {
    Bytes entry;
    put(entry, reference.from, 2);
    put(entry, reference.to.size(), 2);
    for (std::uint32_t to : reference.to) put(entry, to, 2);
    append(payload, box(reference.type, entry));
  }
  return fullBox("iref", 0, payload);
}

// Property indices of one item, 1-based, in order.
using Association = std::pair<std::uint32_t, std::vector<std::uint16_t>>;

// 'iprp': the property boxes in 'ipco', and 'ipma' with indices of `indexBytes` (1 or 2).
inline Bytes itemProperties(const std::vector<Bytes>& properties, const std::vector<Association>& associations,
                            unsigned indexBytes) {
  Bytes container;
  for (const Bytes& property : properties) append(container, property);
  Bytes ipma;
  put(ipma, associations.size(), 4);
  for (const auto& [item, indices] : associations) {
    put(ipma, item, 2);
    ipma.push_back(std::uint8_t(indices.size()));
    for (std::uint16_t index : indices) put(ipma, index, indexBytes);
  }
  return box("iprp", join({box("ipco", container), fullBox("ipma", indexBytes == 2 ? 1 : 0, ipma)}));
}

}  // namespace iso_box_writer
