// The object type of the value type: members in the order they were added (the written files
// keep it), found through a hash index rather than a scan, so that an object of n members is
// read in time linear in n. Small objects, the common case, are scanned: an index would cost
// more than it saves.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// A namespace of its own: the value type names this template, so any function of the namespace
// would be found for every call with a value (argument-dependent lookup).
namespace platform::json_object {

// The hash of member names: SipHash-1-3 under a key drawn once per process. Names come from
// answers and files others write; with a hash fixed in advance, names chosen to collide would
// make every lookup a scan again.
struct KeyedHash {
  std::size_t operator()(std::string_view text) const noexcept {
    static const std::array<std::uint64_t, 2> key = [] {
      std::random_device device;
      std::array<std::uint64_t, 2> k{};
      for (auto& half : k) half = (std::uint64_t{device()} << 32) ^ device();
      return k;
    }();
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ key[0], v1 = 0x646f72616e646f6dULL ^ key[1];
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ key[0], v3 = 0x7465646279746573ULL ^ key[1];
    const auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    const auto round = [&] {
      v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
      v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
      v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
      v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    const std::size_t whole = text.size() - text.size() % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
      std::uint64_t m;
      std::memcpy(&m, text.data() + i, 8);
      v3 ^= m, round(), v0 ^= m;
    }
    std::uint64_t last = std::uint64_t{text.size()} << 56;
    for (std::size_t i = whole; i < text.size(); ++i) {
      last |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * (i - whole));
    }
    v3 ^= last, round(), v0 ^= last;
    v2 ^= 0xff, round(), round(), round();
    return static_cast<std::size_t>(v0 ^ v1 ^ v2 ^ v3);
  }
};

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>, class Hash = KeyedHash,
          class KeyEqual = std::equal_to<std::string_view>>
class IndexedMap : private std::vector<std::pair<const Key, T>, Allocator> {
  using Container = std::vector<std::pair<const Key, T>, Allocator>;

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = typename Container::value_type;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using allocator_type = Allocator;
  using reference = typename Container::reference;
  using const_reference = typename Container::const_reference;
  using pointer = typename Container::pointer;
  using const_pointer = typename Container::const_pointer;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using reverse_iterator = typename Container::reverse_iterator;
  using const_reverse_iterator = typename Container::const_reverse_iterator;
  using key_compare = std::equal_to<>;

  // Up to this many members an object is scanned and has no index.
  static constexpr size_type kScanLimit = 8;

  IndexedMap() = default;
  explicit IndexedMap(const Allocator& alloc) : Container(alloc) {}
  template <class It>
  IndexedMap(It first, It last, const Allocator& alloc = Allocator()) : Container(alloc) {
    insert(first, last);
  }
  IndexedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : IndexedMap(init.begin(), init.end(), alloc) {}
  IndexedMap(const IndexedMap&) = default;
  IndexedMap(IndexedMap&&) noexcept = default;
  IndexedMap& operator=(const IndexedMap&) = default;
  IndexedMap& operator=(IndexedMap&&) noexcept = default;
  ~IndexedMap() = default;

  using Container::begin;
  using Container::capacity;
  using Container::cbegin;
  using Container::cend;
  using Container::crbegin;
  using Container::crend;
  using Container::empty;
  using Container::end;
  using Container::get_allocator;
  using Container::max_size;
  using Container::rbegin;
  using Container::rend;
  using Container::size;

  void reserve(size_type n) {
    Container::reserve(n);
    if (n > kScanLimit) reserveSlots(n);
  }

  void clear() noexcept {
    Container::clear();
    slots_.clear();
  }

  void swap(IndexedMap& other) noexcept {
    Container::swap(other);
    slots_.swap(other.slots_);
  }

  template <class K>
  std::pair<iterator, bool> emplace(K&& key, T&& value) {
    const std::string_view name(key);
    const size_type hash = hashOf(name);
    if (const size_type at = locate(name, hash); at != npos) return {begin() + offset(at), false};
    Container::emplace_back(std::forward<K>(key), std::move(value));
    indexLast(hash);
    return {std::prev(end()), true};
  }

  // Appends a member the caller knows is not there yet, without looking for it.
  template <class K>
  reference emplace_back(K&& key, T&& value) {
    Container::emplace_back(std::forward<K>(key), std::move(value));
    indexLast(hashOf(std::string_view(Container::back().first)));
    return Container::back();
  }

  std::pair<iterator, bool> insert(const value_type& value) {
    const std::string_view name(value.first);
    const size_type hash = hashOf(name);
    if (const size_type at = locate(name, hash); at != npos) return {begin() + offset(at), false};
    Container::push_back(value);
    indexLast(hash);
    return {std::prev(end()), true};
  }
  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace(value.first, std::move(value.second));
  }
  iterator insert(const_iterator /*hint*/, const value_type& value) { return insert(value).first; }
  template <class It,
            class = std::enable_if_t<std::is_convertible_v<
                typename std::iterator_traits<It>::iterator_category, std::input_iterator_tag>>>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K>
  const T& operator[](K&& key) const {
    return at(std::forward<K>(key));
  }

  template <class K>
  T& at(const K& key) {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }

  template <class K>
  iterator find(const K& key) {
    const std::string_view name(key);
    const size_type at = locate(name, hashOf(name));
    return at == npos ? end() : begin() + offset(at);
  }
  template <class K>
  const_iterator find(const K& key) const {
    const std::string_view name(key);
    const size_type at = locate(name, hashOf(name));
    return at == npos ? end() : begin() + offset(at);
  }

  template <class K>
  size_type count(const K& key) const {
    return find(key) == end() ? 0 : 1;
  }

  template <class K, class = std::enable_if_t<!std::is_convertible_v<K, const_iterator>>>
  size_type erase(const K& key) {
    const auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto removed = std::distance(first, last);
    const auto from = std::distance(begin(), first);
    // The keys are const: each later member is rebuilt in the place of the one removed.
    for (auto it = first; std::next(it, removed) != end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, removed))};
    }
    Container::resize(size() - static_cast<size_type>(removed));
    rebuildIndex();
    return begin() + from;
  }

  friend bool operator==(const IndexedMap& a, const IndexedMap& b) {
    return static_cast<const Container&>(a) == static_cast<const Container&>(b);
  }
  friend auto operator<=>(const IndexedMap& a, const IndexedMap& b) {
    return static_cast<const Container&>(a) <=> static_cast<const Container&>(b);
  }

  // Whether lookups go through the index (true past kScanLimit members).
  bool indexed() const { return !slots_.empty(); }

 private:
  static constexpr size_type npos = static_cast<size_type>(-1);
  // A slot holds a member's position + 1; 0 is empty. Positions fit 32 bits: the answer and
  // file caps keep an object far below four billion members.
  using Slot = std::uint32_t;

  static difference_type offset(size_type at) { return static_cast<difference_type>(at); }
  size_type hashOf(std::string_view name) const {
    return indexed() ? Hash{}(name) : 0;  // a scan needs no hash
  }

  // The position of the member named `name`, or npos.
  size_type locate(std::string_view name, size_type hash) const {
    if (!indexed()) {
      for (size_type i = 0; i < size(); ++i) {
        if (KeyEqual{}(std::string_view(keyAt(i)), name)) return i;
      }
      return npos;
    }
    const size_type mask = slots_.size() - 1;
    for (size_type s = hash & mask;; s = (s + 1) & mask) {
      const Slot slot = slots_[s];
      if (slot == 0) return npos;
      if (KeyEqual{}(std::string_view(keyAt(slot - 1)), name)) return slot - 1;
    }
  }

  const Key& keyAt(size_type i) const { return Container::operator[](i).first; }

  void place(size_type position, size_type hash) {
    const size_type mask = slots_.size() - 1;
    size_type s = hash & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<Slot>(position + 1);
  }

  // Indexes the member just appended (its key hashed to `hash`); when the index cannot grow, the
  // member is taken back, so that no member is ever missing from the index.
  void indexLast(size_type hash) {
    try {
      added(hash);
    } catch (...) {
      Container::pop_back();
      throw;
    }
  }

  void added(size_type hash) {
    if (!indexed()) {
      if (size() > kScanLimit) reserveSlots(size());
    } else if (size() * 2 > slots_.size()) {
      reserveSlots(size());
    } else {
      place(size() - 1, hash);
    }
  }

  // An index with room for n members at most half full, built from the members.
  void reserveSlots(size_type n) {
    size_type want = 16;
    while (want < n * 2) want *= 2;
    if (want <= slots_.size()) return;
    slots_.assign(want, 0);
    for (size_type i = 0; i < size(); ++i) place(i, Hash{}(std::string_view(keyAt(i))));
  }

  void rebuildIndex() {
    slots_.clear();
    if (size() > kScanLimit) reserveSlots(size());
  }

  std::vector<Slot> slots_;
};

}  // namespace platform::json_object
