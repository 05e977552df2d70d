// Framework containers, strings and owned objects, all allocated through
// alignedMalloc so that a host's GlobalCallbacks sees every byte.
#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dovavavad/framework/callbacks.h"

namespace DovavavadAir {

template <class T, size_t Alignment = 16>
struct aligned_allocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = aligned_allocator<U, Alignment>;
  };

  aligned_allocator() noexcept = default;
  template <class U>
  aligned_allocator(const aligned_allocator<U, Alignment>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* p = alignedMalloc(n * sizeof(T), Alignment > alignof(T) ? Alignment : alignof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { alignedFree(p); }

  template <class U>
  bool operator==(const aligned_allocator<U, Alignment>&) const noexcept {
    return true;
  }
};

// Destroys an object made by makeUnique: destructor, then alignedFree of
// the block. A pointer to a base class of a polymorphic object may not be
// the block's address (multiple or virtual inheritance), so the address of
// the most-derived object is taken before it is destroyed.
template <class T>
struct deleter {
  deleter() noexcept = default;
  template <class U>
  deleter(const deleter<U>&) noexcept {}
  void operator()(T* p) const noexcept {
    if (p == nullptr) return;
    const volatile void* block;
    if constexpr (std::is_polymorphic_v<T>) {
      block = dynamic_cast<const volatile void*>(p);
    } else {
      block = p;
    }
    p->~T();
    alignedFree(const_cast<void*>(block));
  }
};

template <class T>
using UniquePtr = std::unique_ptr<T, deleter<T>>;

template <class T, class... Args>
UniquePtr<T> makeUnique(Args&&... args) {
  void* p = alignedMalloc(sizeof(T), alignof(T) > 16 ? alignof(T) : 16);
  if (p == nullptr) throw std::bad_alloc();
  try {
    return UniquePtr<T>(new (p) T(std::forward<Args>(args)...));
  } catch (...) {
    alignedFree(p);
    throw;
  }
}

// For classes whose constructor is protected so that only their own factory
// makes them: the factory allocates a make_constructible<T>, whose public
// constructor forwards to T's, and hands it out as a T.
template <class T>
struct make_constructible : T {
  template <class... Args>
  explicit make_constructible(Args&&... args) : T(std::forward<Args>(args)...) {}
};

// A shared object and its use count in one framework allocation.
template <class T, class... Args>
std::shared_ptr<T> makeShared(Args&&... args) {
  return std::allocate_shared<T>(aligned_allocator<T>(), std::forward<Args>(args)...);
}

template <class T>
using Vector = std::vector<T, aligned_allocator<T>>;
using String = std::basic_string<char, std::char_traits<char>, aligned_allocator<char>>;
using String16 = std::basic_string<char16_t, std::char_traits<char16_t>, aligned_allocator<char16_t>>;
template <class K, class V>
using Map = std::map<K, V, std::less<K>, aligned_allocator<std::pair<const K, V>>>;
using Bytes = Vector<unsigned char>;

}  // namespace DovavavadAir
