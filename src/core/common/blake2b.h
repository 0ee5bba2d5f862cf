#pragma once
// BLAKE2b through libb2. The library picks its SSE/AVX code at run time, and on the
// processors measured here that code runs at half the speed of the library's own portable
// code (0.54 against 1.10 GB/s for 256 KiB blocks), while hashing is the bulk of a scan.
// So the portable entry points are called whenever the library exports them (its builds
// with run-time dispatch do); both give the same digests.
#include <blake2.h>

#include <cstddef>
#include <cstdint>

namespace ov::b2 {

#ifdef OV_B2_PORTABLE
extern "C" {
int blake2b_init_ref(blake2b_state* S, size_t outlen);
int blake2b_update_ref(blake2b_state* S, const uint8_t* in, size_t inlen);
int blake2b_final_ref(blake2b_state* S, uint8_t* out, size_t outlen);
}
inline int init(blake2b_state* s, size_t outlen) { return blake2b_init_ref(s, outlen); }
inline int update(blake2b_state* s, const uint8_t* in, size_t n) { return blake2b_update_ref(s, in, n); }
inline int final(blake2b_state* s, uint8_t* out, size_t outlen) { return blake2b_final_ref(s, out, outlen); }
#else
inline int init(blake2b_state* s, size_t outlen) { return blake2b_init(s, outlen); }
inline int update(blake2b_state* s, const uint8_t* in, size_t n) { return blake2b_update(s, in, n); }
inline int final(blake2b_state* s, uint8_t* out, size_t outlen) { return blake2b_final(s, out, outlen); }
#endif

}  // namespace ov::b2
