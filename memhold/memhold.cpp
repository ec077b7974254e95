// memhold: occupies a given amount of memory for a given time.
//
//   memhold holdSeconds sizeKiB
//
// Allocates one block of sizeKiB KiB, writes the byte 0x01 into every byte of
// it so that the memory is really committed, sleeps holdSeconds seconds, frees
// the block and ends with status 0. Prints nothing; ends with status -1 when the
// block cannot be allocated, a negative size included (no heap holds its widened
// byte count). A missing argument, a hold whose millisecond count is out of
// range, or a value that is not a 32-bit number prints the usage line and ends
// with status 1.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The longest hold whose millisecond count fits a signed 32-bit number.
constexpr std::int64_t max_hold_seconds = INT32_MAX / 1000;

// Reads decimal text as the C library's text-to-integer conversion does
// (leading whitespace, an optional sign, digits; text without digits is 0),
// but without overflow: returns false when the value is not a signed 32-bit
// number.
bool parseDecimal(const char* text, std::int64_t& value) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    std::int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > std::int64_t{INT32_MAX} + 1) return false;
    }
    value = negative ? -magnitude : magnitude;
    return value >= INT32_MIN && value <= INT32_MAX;
}

int usage(const char* program) {
    std::printf("Usage: %s holdSeconds sizeKiB\n", program != nullptr ? program : "memhold");
    std::fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    const char* program = argc > 0 ? argv[0] : nullptr;
    std::int64_t holdSeconds = 0;
    std::int64_t sizeKiB = 0;
    if (argc < 3 || !parseDecimal(argv[1], holdSeconds) || !parseDecimal(argv[2], sizeKiB) ||
        holdSeconds < 0 || holdSeconds > max_hold_seconds) {
        return usage(program);
    }
    if (sizeKiB < 0) return -1;
    const DWORD holdMilliseconds = static_cast<DWORD>(holdSeconds * 1000);
    const std::size_t bytes = static_cast<std::size_t>(sizeKiB) << 10;

    unsigned char* block = static_cast<unsigned char*>(std::malloc(bytes));
    if (block == nullptr) return -1;
    std::memset(block, 0x01, bytes);
    // The block is never read: this tells the compiler that its contents are
    // used, so neither the fill nor the allocation is optimised away.
    asm volatile("" : : "r"(block) : "memory");
    Sleep(holdMilliseconds);
    std::free(block);
    return 0;
}
