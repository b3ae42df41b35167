// Checks that the processor it runs on, real or emulated, has what an
// AVX-512 kernel needs and computes it right: AVX-512 F, BW, VBMI2 and the
// ZMM state saved by the system (CPUID and XGETBV), then the byte compress
// and expand and the mask moves and tests on known data, compared with
// results worked out by hand. It exits 0 only if every check passes.
//
// Built on its own, for any x86-64 processor: the AVX-512 code is compiled
// per function and runs only after CPUID and XGETBV have said it may.
//
//   g++ -std=c++20 -O2 -static -o build/bochs/avx512_probe tests/avx512_probe.cpp
//   scripts/bochs_run.sh build/bochs/avx512_probe
//
// Under Debian's Bochs 2.7 three checks fail, and they are Bochs's faults
// (docs/bochs.md): VPCOMPRESSB with all 64 mask bits set writes nothing,
// and VPEXPANDB with a memory operand reads the source bytes at the
// positions of the mask bits instead of one after another.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <cpuid.h>
// GCC 12 warns inside its own header about the self-initialised value that
// stands for "undefined" in _mm512_permutexvar_epi8.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int failures = 0;

void check(bool passed, const char* what) {
  std::printf("%s: %s\n", passed ? "ok" : "FAILED", what);
  if (!passed) {
    ++failures;
  }
}

using Bytes = std::array<std::uint8_t, 64>;

void print_bytes(const char* name, const Bytes& bytes) {
  std::printf("  %s:", name);
  for (const std::uint8_t b : bytes) {
    std::printf(" %u", b);
  }
  std::printf("\n");
}

void check_bytes(const Bytes& got, const Bytes& expected, const char* what) {
  const bool same = got == expected;
  check(same, what);
  if (!same) {
    print_bytes("got     ", got);
    print_bytes("expected", expected);
  }
}

// Byte i holds i: a compressed result then names the bytes it kept.
Bytes counting() {
  Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i);
  }
  return bytes;
}

[[gnu::noipa, gnu::target("avx512f,avx512bw,avx512vbmi2")]] Bytes compress(std::uint64_t mask, const Bytes& in) {
  const __m512i v = _mm512_loadu_si512(in.data());
  Bytes out{};
  _mm512_storeu_si512(out.data(), _mm512_maskz_compress_epi8(_cvtu64_mask64(mask), v));
  return out;
}

// The merging form: the bytes past the kept ones come from `background`.
[[gnu::noipa, gnu::target("avx512f,avx512bw,avx512vbmi2")]] Bytes compress_onto(const Bytes& background,
                                                                                std::uint64_t mask, const Bytes& in) {
  const __m512i v = _mm512_loadu_si512(in.data());
  const __m512i b = _mm512_loadu_si512(background.data());
  Bytes out{};
  _mm512_storeu_si512(out.data(), _mm512_mask_compress_epi8(b, _cvtu64_mask64(mask), v));
  return out;
}

// The memory form, which writes only as many bytes as the mask keeps.
[[gnu::noipa, gnu::target("avx512f,avx512bw,avx512vbmi2")]] Bytes compress_store(std::uint64_t mask, const Bytes& in) {
  const __m512i v = _mm512_loadu_si512(in.data());
  Bytes out;
  out.fill(0xEE);
  _mm512_mask_compressstoreu_epi8(out.data(), _cvtu64_mask64(mask), v);
  return out;
}

// The register form: the asm keeps the compiler from folding the load into
// the instruction, which it otherwise does for VPEXPANDB.
[[gnu::noipa, gnu::target("avx512f,avx512bw,avx512vbmi2")]] Bytes expand(std::uint64_t mask, const Bytes& in) {
  __m512i v;
  asm("vmovdqu8 %1, %0" : "=v"(v) : "m"(in));
  Bytes out{};
  _mm512_storeu_si512(out.data(), _mm512_maskz_expand_epi8(_cvtu64_mask64(mask), v));
  return out;
}

// The memory form, which reads only as many bytes as the mask has bits.
[[gnu::noipa, gnu::target("avx512f,avx512bw,avx512vbmi2")]] Bytes expand_from_memory(std::uint64_t mask,
                                                                                     const Bytes& in) {
  __m512i v;
  asm("vpexpandb %1, %0%{%2%}%{z%}" : "=v"(v) : "m"(in), "Yk"(_cvtu64_mask64(mask)));
  Bytes out{};
  _mm512_storeu_si512(out.data(), v);
  return out;
}

// A mask made by a byte compare, moved to a general register.
[[gnu::noipa, gnu::target("avx512f,avx512bw")]] std::uint64_t equal_mask(const Bytes& in, std::uint8_t value) {
  const __m512i v = _mm512_loadu_si512(in.data());
  return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(value))));
}

struct KortestResult {
  unsigned char all_zero;
  unsigned char all_ones;
};

// KORTESTQ of two masks: ZF when their OR is all zeros, CF when all ones.
[[gnu::noipa, gnu::target("avx512f,avx512bw")]] KortestResult kortest(std::uint64_t a, std::uint64_t b) {
  const __mmask64 ka = _cvtu64_mask64(a);
  const __mmask64 kb = _cvtu64_mask64(b);
  return {_kortestz_mask64_u8(ka, kb), _kortestc_mask64_u8(ka, kb)};
}

// ZMM31 and K7, the registers only the AVX-512 state holds, set and read
// back around many switches to another process that sets them otherwise:
// the system must save and restore them.
[[gnu::noipa, gnu::target("avx512f,avx512bw")]] bool registers_survive_switches(std::uint8_t fill, std::uint64_t mask,
                                                                                int yields) {
  Bytes in;
  in.fill(fill);
  Bytes out{};
  std::uint64_t mask_out = 0;
  // The yields are system calls inside the assembly: a call to a C
  // function could use the registers under test.
  asm volatile("vmovdqu64 (%[in]), %%zmm31\n\t"
               "kmovq %[mask], %%k7\n\t"
               "1:\n\t"
               "mov %[sched_yield], %%eax\n\t"
               "syscall\n\t"
               "dec %[count]\n\t"
               "jnz 1b\n\t"
               "vmovdqu64 %%zmm31, (%[out])\n\t"
               "kmovq %%k7, %[mask_out]\n\t"
               : [count] "+r"(yields), [mask_out] "=r"(mask_out)
               : [in] "r"(in.data()), [out] "r"(out.data()), [mask] "r"(mask), [sched_yield] "i"(SYS_sched_yield)
               : "rax", "rcx", "r11", "memory", "zmm31", "k7");
  return out == in && mask_out == mask;
}

// A masked load or store that stops short of an unreadable page: the
// bytes the mask leaves out are never touched, so there is no fault.
[[gnu::noipa, gnu::target("avx512f,avx512bw")]] Bytes masked_load(const std::uint8_t* from, std::uint64_t mask) {
  Bytes out{};
  _mm512_storeu_si512(out.data(), _mm512_maskz_loadu_epi8(_cvtu64_mask64(mask), from));
  return out;
}

[[gnu::noipa, gnu::target("avx512f,avx512bw")]] void masked_store(std::uint8_t* to, std::uint64_t mask,
                                                                  const Bytes& in) {
  _mm512_mask_storeu_epi8(to, _cvtu64_mask64(mask), _mm512_loadu_si512(in.data()));
}

// ((a << 3) & ~b) >> 1, all in mask registers.
[[gnu::noipa, gnu::target("avx512f,avx512bw")]] std::uint64_t shifted_and_not(std::uint64_t a, std::uint64_t b) {
  const __mmask64 shifted = _kshiftli_mask64(_cvtu64_mask64(a), 3);
  return _cvtmask64_u64(_kshiftri_mask64(_kandn_mask64(_cvtu64_mask64(b), shifted), 1));
}

// VPERMB: byte i of the result is byte (index[i] & 63) of the source.
[[gnu::noipa, gnu::target("avx512f,avx512bw,avx512vbmi")]] Bytes permute(const Bytes& index, const Bytes& in) {
  Bytes out{};
  _mm512_storeu_si512(out.data(),
                      _mm512_permutexvar_epi8(_mm512_loadu_si512(index.data()), _mm512_loadu_si512(in.data())));
  return out;
}

// VPMOVM2B and back with VPMOVB2M.
[[gnu::noipa, gnu::target("avx512f,avx512bw")]] Bytes mask_to_bytes(std::uint64_t mask) {
  Bytes out{};
  _mm512_storeu_si512(out.data(), _mm512_movm_epi8(_cvtu64_mask64(mask)));
  return out;
}

[[gnu::noipa, gnu::target("avx512f,avx512bw")]] std::uint64_t bytes_to_mask(const Bytes& in) {
  return _cvtmask64_u64(_mm512_movepi8_mask(_mm512_loadu_si512(in.data())));
}

bool cpu_has_what_it_needs() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  __get_cpuid(1, &eax, &ebx, &ecx, &edx);
  const bool osxsave = (ecx & bit_OSXSAVE) != 0;
  __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx);
  const bool f = (ebx & bit_AVX512F) != 0;
  const bool bw = (ebx & bit_AVX512BW) != 0;
  const bool vbmi = (ecx & bit_AVX512VBMI) != 0;
  const bool vbmi2 = (ecx & bit_AVX512VBMI2) != 0;
  check(f, "CPUID: AVX-512 F");
  check(bw, "CPUID: AVX-512 BW");
  check(vbmi, "CPUID: AVX-512 VBMI");
  check(vbmi2, "CPUID: AVX-512 VBMI2");
  check(osxsave, "CPUID: the system uses XSAVE (OSXSAVE)");
  bool zmm_state = false;
  if (osxsave) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    std::printf("  XCR0 = %#x\n", low);
    // SSE, AVX, the mask registers, the upper halves of ZMM0-15, ZMM16-31.
    zmm_state = (low & 0xE6) == 0xE6;
  }
  check(zmm_state, "XGETBV: the system saves the SSE, AVX, mask and ZMM state");
  return f && bw && vbmi2 && zmm_state;
}

} // namespace

int main() {
  if (!cpu_has_what_it_needs()) {
    std::printf("the instructions themselves are not tried\n%d checks failed\n", failures);
    return 1;
  }
  const Bytes bytes = counting();

  // Bits 0, 2, 52-55 and 60-63 kept: those bytes, in order, then zeros.
  check_bytes(compress(0xF0F0'0000'0000'0005, bytes), Bytes{0, 2, 52, 53, 54, 55, 60, 61, 62, 63},
              "VPCOMPRESSB, zeroing: 10 of 64 bytes");
  check_bytes(compress(0, bytes), Bytes{}, "VPCOMPRESSB, zeroing: no byte kept");
  check_bytes(compress(~std::uint64_t{0}, bytes), bytes, "VPCOMPRESSB, zeroing: every byte kept");
  // Every other byte, from byte 1: the 32 odd numbers, then zeros.
  Bytes odd{};
  for (std::size_t i = 0; i < 32; ++i) {
    odd[i] = static_cast<std::uint8_t>(2 * i + 1);
  }
  check_bytes(compress(0xAAAA'AAAA'AAAA'AAAA, bytes), odd, "VPCOMPRESSB, zeroing: every other byte");
  // Only the last byte: it moves to the front.
  check_bytes(compress(std::uint64_t{1} << 63, bytes), Bytes{63}, "VPCOMPRESSB, zeroing: the last byte to the front");

  Bytes background;
  background.fill(0xAA);
  Bytes merged = background;
  merged[0] = 3;
  merged[1] = 4;
  merged[2] = 40;
  check_bytes(
      compress_onto(background, (std::uint64_t{1} << 3) | (std::uint64_t{1} << 4) | (std::uint64_t{1} << 40), bytes),
      merged, "VPCOMPRESSB, merging: the rest stays as it was");

  Bytes stored;
  stored.fill(0xEE);
  stored[0] = 7;
  stored[1] = 8;
  stored[2] = 9;
  check_bytes(compress_store(0x380, bytes), stored, "VPCOMPRESSB to memory: only the kept bytes are written");

  // Source bytes 1, 2, 3 to the positions of bits 0, 8 and 63.
  Bytes source{};
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = static_cast<std::uint8_t>(i + 1);
  }
  Bytes expanded{};
  expanded[0] = 1;
  expanded[8] = 2;
  expanded[63] = 3;
  check_bytes(expand(0x8000'0000'0000'0101, source), expanded, "VPEXPANDB, zeroing: three bytes spread out");
  check_bytes(expand(~std::uint64_t{0}, source), source, "VPEXPANDB, zeroing: every position");
  check_bytes(expand_from_memory(0x8000'0000'0000'0101, source), expanded,
              "VPEXPANDB from memory, zeroing: three bytes spread out");
  Bytes every_other{};
  for (std::size_t i = 0; i < 32; ++i) {
    every_other[2 * i] = static_cast<std::uint8_t>(i + 1);
  }
  check_bytes(expand_from_memory(0x5555'5555'5555'5555, source), every_other,
              "VPEXPANDB from memory, zeroing: to every other byte");
  check(compress(0xF0F0'0000'0000'0005, expand(0xF0F0'0000'0000'0005, source)) == Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
        "VPCOMPRESSB undoes VPEXPANDB under the same mask");

  check(equal_mask(bytes, 7) == std::uint64_t{1} << 7, "VPCMPEQB to a mask, KMOVQ out: byte 7 equals 7");
  check(equal_mask(bytes, 63) == std::uint64_t{1} << 63, "VPCMPEQB to a mask, KMOVQ out: the top bit");
  check(equal_mask(bytes, 200) == 0, "VPCMPEQB to a mask, KMOVQ out: no byte equals 200");
  Bytes repeated;
  repeated.fill(5);
  check(equal_mask(repeated, 5) == ~std::uint64_t{0}, "VPCMPEQB to a mask, KMOVQ out: all 64 bits");

  const KortestResult none = kortest(0, 0);
  check(none.all_zero == 1 && none.all_ones == 0, "KORTESTQ: two empty masks set ZF only");
  const KortestResult all = kortest(0xFFFF'FFFF'0000'0000, 0x0000'0000'FFFF'FFFF);
  check(all.all_zero == 0 && all.all_ones == 1, "KORTESTQ: two halves make all ones, CF only");
  const KortestResult some = kortest(std::uint64_t{1} << 63, 0);
  check(some.all_zero == 0 && some.all_ones == 0, "KORTESTQ: one bit set, neither flag");

  check(shifted_and_not(0x00FF'0000'0000'00F0, 0x0F00) == 0x03FC'0000'0000'0040,
        "KSHIFTLQ, KANDNQ, KSHIFTRQ: ((a << 3) & ~b) >> 1");

  Bytes reversed{};
  Bytes reversing{};
  for (std::size_t i = 0; i < 64; ++i) {
    reversed[i] = static_cast<std::uint8_t>(63 - i);
    // Only the low six bits of an index count.
    reversing[i] = static_cast<std::uint8_t>((63 - i) | 0xC0);
  }
  check_bytes(permute(reversing, bytes), reversed, "VPERMB: the 64 bytes reversed");

  Bytes ends{};
  ends[0] = 0xFF;
  ends[63] = 0xFF;
  check_bytes(mask_to_bytes(0x8000'0000'0000'0001), ends, "VPMOVM2B: bits to bytes");
  check(bytes_to_mask(ends) == 0x8000'0000'0000'0001, "VPMOVB2M: bytes' top bits to a mask");

  // Ten readable bytes before a page that cannot be read or written.
  const long page = sysconf(_SC_PAGESIZE);
  auto* const pages = static_cast<std::uint8_t*>(
      mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (pages != MAP_FAILED && mprotect(pages + page, static_cast<std::size_t>(page), PROT_NONE) == 0) {
    std::uint8_t* const edge = pages + page - 10;
    for (std::uint8_t i = 0; i < 10; ++i) {
      edge[i] = static_cast<std::uint8_t>(100 + i);
    }
    check_bytes(masked_load(edge, 0x3FF), Bytes{100, 101, 102, 103, 104, 105, 106, 107, 108, 109},
                "VMOVDQU8 masked load up to an unreadable page, no fault");
    masked_store(edge, 0x3FF, bytes);
    check(std::memcmp(edge, bytes.data(), 10) == 0, "VMOVDQU8 masked store up to an unwritable page, no fault");
  } else {
    check(false, "an unreadable page for the masked load and store");
  }

  // A second process fights over the same registers while this one yields.
  const pid_t other = fork();
  if (other == 0) {
    _exit(registers_survive_switches(0x5A, 0x0123'4567'89AB'CDEF, 2000) ? 0 : 1);
  }
  const bool here = registers_survive_switches(0xC3, 0xFEDC'BA98'7654'3210, 2000);
  int other_status = 1;
  waitpid(other, &other_status, 0);
  check(here && WIFEXITED(other_status) && WEXITSTATUS(other_status) == 0,
        "ZMM31 and K7 survive switches between two processes");

  std::printf("%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
