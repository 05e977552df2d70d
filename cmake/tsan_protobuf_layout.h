// Force-included first into every C++ file of the thread-sanitizer folder
// (see Tsan.cmake). protobuf's map fields carry two extra counters when their
// header sees the sanitizer, but the system's libprotobuf was built without
// it: its out-of-line map code (reflection, syncing a map with its repeated
// view) would read and write the fields of an object laid out otherwise, and
// crash. The header is read here once, without the sanitizer's macro, so
// every file agrees with the library on the layout; its include guard keeps
// later includes from reading it again.
#pragma once
#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
