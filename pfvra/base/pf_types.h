// Fixed-width names used throughout the library.
#pragma once
#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef int8_t i8;
typedef uint16_t u16;
typedef int16_t i16;
typedef uint32_t u32;
typedef int32_t i32;
typedef uint64_t u64;
typedef int64_t i64;
typedef float f32;
typedef double f64;

// Exported calls of libpfvra11.so (PF_ and ROS_ only).  Everything else is hidden by the build.
#define PF_API extern "C" __attribute__((visibility("default")))
