#pragma once

#include <array>
#include <cstddef>

namespace DovavavadAir::Math {

// A fixed-size vector of float or int components, in order.
template <class C, size_t N>
struct VectorN {
  std::array<C, N> c{};
  C& operator[](size_t i) { return c[i]; }
  const C& operator[](size_t i) const { return c[i]; }
  bool operator==(const VectorN& o) const { return c == o.c; }
};

template <class C>
using Vector2 = VectorN<C, 2>;
template <class C>
using Vector3 = VectorN<C, 3>;
template <class C>
using Vector4 = VectorN<C, 4>;

// Components of a value type: the type itself for scalars.
template <class T>
struct ValueTraits {
  using Component = T;
  static constexpr size_t count = 1;
  static Component& at(T& v, size_t) { return v; }
  static const Component& at(const T& v, size_t) { return v; }
};
template <class C, size_t N>
struct ValueTraits<VectorN<C, N>> {
  using Component = C;
  static constexpr size_t count = N;
  static C& at(VectorN<C, N>& v, size_t i) { return v[i]; }
  static const C& at(const VectorN<C, N>& v, size_t i) { return v[i]; }
};

// A value whose every component is x.
template <class T>
T filled(typename ValueTraits<T>::Component x) {
  T v{};
  for (size_t i = 0; i < ValueTraits<T>::count; ++i) ValueTraits<T>::at(v, i) = x;
  return v;
}

}  // namespace DovavavadAir::Math

// Applies X to each numerical value type of inputs and results, in the
// order of their type codes.
// clang-format off
#define DVV_FOR_EACH_NUMERICAL_TYPE(X)    \
  X(float)                                \
  X(::DovavavadAir::Math::Vector2<float>) \
  X(::DovavavadAir::Math::Vector3<float>) \
  X(::DovavavadAir::Math::Vector4<float>) \
  X(int)                                  \
  X(::DovavavadAir::Math::Vector2<int>)   \
  X(::DovavavadAir::Math::Vector3<int>)   \
  X(::DovavavadAir::Math::Vector4<int>)
// clang-format on
