// Framework containers, strings and owned objects, all allocated through
// alignedMalloc so that a host's GlobalCallbacks sees every byte.
#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "callbacks.h"

namespace DovavavadAir {

// Stateless allocator behind the framework's containers. Alignment is a minimum: a type with a
// stricter alignment of its own gets that instead.
template <class T, size_t Alignment = 16>
struct aligned_allocator {
  using value_type = T;
  // Needed because std::allocator_traits cannot rebind a template that has a non-type parameter
  // such as Alignment.
  template <class U>
  struct rebind {
    using other = aligned_allocator<U, Alignment>;
  };

  aligned_allocator() noexcept = default;
  template <class U>
  aligned_allocator(const aligned_allocator<U, Alignment>&) noexcept {}

  T* allocate(size_t n) {
    // Without this check n * sizeof(T) could wrap and yield a block too small for n elements.
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* p = alignedMalloc(n * sizeof(T), Alignment > alignof(T) ? Alignment : alignof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { alignedFree(p); }

  template <class U>
  bool operator==(const aligned_allocator<U, Alignment>&) const noexcept {
    // Any instance may free what another allocated, which lets containers take over each other's
    // storage on a move.
    return true;
  }
};

// Destroys an object made by makeUnique: destructor, then alignedFree.
template <class T>
struct deleter {
  deleter() noexcept = default;
  // Lets a UniquePtr to a derived class convert to one to its base. The base then needs a virtual
  // destructor and must start at the address of the allocated object, since that pointer is what
  // gets freed.
  template <class U>
  deleter(const deleter<U>&) noexcept {}
  void operator()(T* p) const noexcept {
    if (p == nullptr) return;
    p->~T();
    alignedFree(const_cast<void*>(static_cast<const volatile void*>(p)));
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
    // No UniquePtr owns the block yet when the constructor throws, so it is freed by hand.
    alignedFree(p);
    throw;
  }
}

template <class T>
using Vector = std::vector<T, aligned_allocator<T>>;
using String = std::basic_string<char, std::char_traits<char>, aligned_allocator<char>>;
using String16 = std::basic_string<char16_t, std::char_traits<char16_t>, aligned_allocator<char16_t>>;
template <class K, class V>
using Map = std::map<K, V, std::less<K>, aligned_allocator<std::pair<const K, V>>>;
using Bytes = Vector<unsigned char>;

}  // namespace DovavavadAir
